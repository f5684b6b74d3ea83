#include "records/listio.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string_view>

#include "records/decimal.h"
#include "records/digits.h"

namespace {

// ---- number texts ---------------------------------------------------------

// Longest texts: " -2147483648" (12) and " -1.234567E-45" (14).
constexpr int number_text_max = 32;

int integer_chars(std::int32_t v, char* out) {
  int n = 0;
  out[n++] = ' ';
  std::uint32_t m;
  if (v < 0) {
    out[n++] = '-';
    m = 0u - static_cast<std::uint32_t>(v);
  } else {
    out[n++] = ' ';
    m = static_cast<std::uint32_t>(v);
  }
  char tmp[12];
  int k = 0;
  do {
    tmp[k++] = static_cast<char>('0' + m % 10);
    m /= 10;
  } while (m != 0);
  while (k > 0) out[n++] = tmp[--k];
  return n;
}

// Rounds digits[0..n-1] at digit n (looking at digits[n] only). Returns true
// when the carry ran out of the first digit: the digits are then "1000..."
// with one more leading digit, so the caller raises the exponent.
bool round_digits(char* d, int n) {
  if (d[n] < '5') return false;
  for (int i = n - 1; i >= 0; --i) {
    if (d[i] != '9') {
      ++d[i];
      return false;
    }
    d[i] = '0';
  }
  d[0] = '1';
  return true;
}

int real_chars_complete(float x, char* out) {
  if (x == 0.0f) x = 0.0f;  // minus zero is written as zero
  int n = 0;
  out[n++] = ' ';
  out[n++] = std::signbit(x) ? '-' : ' ';
  if (std::isnan(x)) {
    std::memcpy(out + n, "NaN", 3);
    return n + 3;
  }
  if (std::isinf(x)) {
    std::memcpy(out + n, "INF", 3);
    return n + 3;
  }

  char exact[9];
  int c_exact = exact_digits(x, exact, 8);

  char d7[9];
  std::memcpy(d7, exact, 8);
  int c7 = c_exact;
  if (round_digits(d7, 7)) ++c7;

  if (x == 0.0f || (c7 >= 0 && c7 <= 6)) {
    // Fixed form: 6 significant digits, 6 - c7 decimals.
    int decimals = 6 - c7;
    int sig = c_exact + decimals;  // 5 or 6 digits of the exact expansion
    char d[9];
    std::memcpy(d, exact, 8);
    int e = c_exact;
    if (round_digits(d, sig)) {
      ++e;
      // The integer part gained a digit: one decimal fewer keeps 6 digits.
      if (e > 0 && decimals > 0) --decimals;
    }
    auto digit = [&](int i) { return i >= 0 && i < sig ? d[i] : '0'; };
    if (e <= 0) out[n++] = '0';
    for (int i = 0; i < e; ++i) out[n++] = digit(i);
    out[n++] = '.';
    for (int j = 0; j < decimals; ++j) out[n++] = digit(e + j);
    return n;
  }

  // Exponent form: 7 significant digits.
  out[n++] = d7[0];
  out[n++] = '.';
  for (int i = 1; i < 7; ++i) out[n++] = d7[i];
  out[n++] = 'E';
  int ex = c7 - 1;
  out[n++] = ex < 0 ? '-' : '+';
  if (ex < 0) ex = -ex;
  // A single precision exponent has at most two digits.
  out[n++] = static_cast<char>('0' + ex / 10);
  out[n++] = static_cast<char>('0' + ex % 10);
  return n;
}

int real_chars(float x, char* out) {
  const int n = tenths_real_chars(x, out);
  return n >= 0 ? n : real_chars_complete(x, out);
}

// ---- the record of one free-form write ------------------------------------

// Either a record sink (an output unit, whose open record is continued, or a
// sink over a text buffer), or a text buffer written in place. In place, only
// the first record lands in the buffer; later records are only measured, as
// the length rules still apply to them.
class list_record {
 public:
  explicit list_record(record_sink& s) : sink_(&s), rec_(&s.record()), limit_(s.limit()) {}
  explicit list_record(std::span<char> b) : buf_(b), limit_(b.size()) {}

  std::size_t size() const { return rec_ ? rec_->size() : len_; }
  std::size_t limit() const { return limit_; }

  void push(char c) {
    if (rec_) {
      rec_->push_back(c);
      return;
    }
    if (first_ && len_ < buf_.size()) buf_[len_] = c;
    ++len_;
  }
  void append(const char* p, std::size_t n) {
    if (rec_) {
      rec_->append(p, n);
      return;
    }
    for (std::size_t i = 0; i < n; ++i) push(p[i]);
  }

  void end_record() {
    if (sink_) {
      sink_->end_record();
      return;
    }
    if (first_ && len_ < buf_.size())
      std::memset(buf_.data() + len_, ' ', buf_.size() - len_);
    first_ = false;
    len_ = 0;
  }

  void finish() {
    if (sink_) {
      sink_->finish(false);
      return;
    }
    if (first_) end_record();
  }

 private:
  record_sink* sink_ = nullptr;
  std::string* rec_ = nullptr;
  std::span<char> buf_;
  std::size_t len_ = 0;
  bool first_ = true;
  std::size_t limit_;
};

void write_items(list_record& r, values items) {
  bool aftertext = true;
  r.push(' ');
  const std::size_t limit = r.limit();
  for (const value& v : items) {
    if (v.kind == item_kind::text) {
      auto put = [&](char c) {
        r.push(c);
        if (r.size() == limit) {
          r.end_record();
          r.push(' ');
        }
      };
      if (!aftertext) put(' ');
      for (char c : v.t) put(c);
      aftertext = true;
      continue;
    }
    char t[number_text_max];
    int n = v.kind == item_kind::integer ? integer_chars(v.i, t) : real_chars(v.f, t);
    std::size_t len = static_cast<std::size_t>(n);
    if (len > limit) ioreport(err_reclen, stmt_kind::write, internal_unit);
    if (r.size() + len > limit) {
      r.end_record();
      r.push(' ');
    }
    r.append(t, len);
    aftertext = false;
  }
  r.finish();
}

// ---- free-form read --------------------------------------------------------

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool ends_value(char c) { return c == ' ' || c == '\t' || c == ',' || c == '/'; }

int to_integer(std::string_view s, std::int32_t& out) {
  std::size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  std::int64_t v = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return err_numeric;
    v = v * 10 + (c - '0');
    if (v > std::int64_t{1} << 31) return err_numeric;
  }
  if (neg) v = -v;
  if (v > std::numeric_limits<std::int32_t>::max()) return err_numeric;
  out = static_cast<std::int32_t>(v);
  return 0;
}

// Up to 15 digits are exact doubles: a record of such a value needs no
// separator rules to be read.
constexpr int max_exact_digits = 15;

int to_real(std::string_view s, float& out) {
  std::size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i < s.size()) {
    char c = s[i];
    if (c == 'I' || c == 'i') {
      out = neg ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
      return 0;
    }
    if (c == 'N' || c == 'n') {
      out = std::numeric_limits<float>::quiet_NaN();
      return 0;
    }
  }

  // Up to 19 significant digits are kept; further integer digits only scale
  // the value, further decimals are dropped.
  constexpr int max_sig = 19;
  char buf[max_sig];
  int nsig = 0;
  long dexp = 0;
  bool point = false;
  bool digits = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '.') {
      if (point) return err_numeric;
      point = true;
      continue;
    }
    if (c < '0' || c > '9') break;
    digits = true;
    if (nsig == 0 && c == '0') {
      if (point) --dexp;
      continue;
    }
    if (nsig < max_sig) {
      buf[nsig++] = c;
      if (point) --dexp;
    } else if (!point) {
      ++dexp;
    }
  }

  long ex = 0;
  if (i < s.size()) {
    if (!digits) return err_numeric;  // an exponent needs a number before it
    char c = s[i];
    if (c == 'E' || c == 'e' || c == 'D' || c == 'd') {
      ++i;
      c = i < s.size() ? s[i] : '\0';
    } else if (c != '+' && c != '-') {
      return err_numeric;
    }
    bool eneg = false;
    if (c == '+' || c == '-') {
      eneg = c == '-';
      ++i;
    }
    for (; i < s.size(); ++i) {
      char d = s[i];
      if (d < '0' || d > '9') return err_numeric;
      if (ex < 1000000) ex = ex * 10 + (d - '0');
    }
    if (eneg) ex = -ex;
  }

  if (nsig == 0) {
    out = neg ? -0.0f : 0.0f;
    return 0;
  }
  std::uint64_t m = 0;
  for (int k = 0; k < nsig; ++k) m = m * 10 + static_cast<unsigned>(buf[k] - '0');
  const float f = to_single(decimal_value(m, dexp + ex));
  out = neg ? -f : f;
  return 0;
}

void to_text(std::string_view s, std::span<char> out) {
  std::size_t k = s.size() < out.size() ? s.size() : out.size();
  if (k > 0) std::memcpy(out.data(), s.data(), k);
  if (out.size() > k) std::memset(out.data() + k, ' ', out.size() - k);
}

int store(const target& t, std::string_view v) {
  switch (t.kind) {
    case item_kind::integer: return to_integer(v, *t.i);
    case item_kind::real: return to_real(v, *t.f);
    case item_kind::text: to_text(v, t.t); return 0;
  }
  return 0;
}

// The value of eight digit bytes, the most significant first: pairs, then
// fours, then the whole.
std::uint64_t digits_value(std::uint64_t d) {
  d = (d * 10 + (d >> 8)) & 0x00ff00ff00ff00ffu;
  d = (d & 0x000000ff000000ffu) * 100 + ((d >> 16) & 0x000000ff000000ffu);
  return (d & 0xffffffffu) * 10000 + (d >> 32);
}

// The digits at rec[i] of a number d...d or d...d.d...d with eight digits at
// most and whole digits first, taken from eight bytes at once (and the one
// after them): no branch on where the point falls, which varies from value
// to value. i moves past them; false, with nothing changed, for any other
// form, which the caller reads digit by digit.
bool eight_digits(std::string_view rec, std::size_t& i, std::uint64_t& m, std::size_t& digits,
                  long& frac) {
  if (rec.size() - i < 8) return false;
  constexpr std::uint64_t ones = 0x0101010101010101u, high = ones * 0x80;
  static_assert(std::endian::native == std::endian::little, "first byte lowest");
  std::uint64_t w;
  std::memcpy(&w, rec.data() + i, 8);
  // A byte is a digit exactly when its xor with '0' is below 10; the high
  // bit of every other byte, with no carry between bytes.
  const std::uint64_t v = w ^ (ones * '0');
  const std::uint64_t other = (((v & ~high) + ones * (0x80 - 10)) | v) & high;
  if (other == 0 || (other & 0x80) != 0) return false;
  const int point = std::countr_zero(other) / 8;  // 1 ... 7
  const auto digit_at = [&](std::size_t k) {
    return k < rec.size() && static_cast<unsigned char>(rec[k]) - unsigned{'0'} < 10;
  };
  if (static_cast<char>(w >> (8 * point)) != '.') {
    m = digits_value(v << (8 * (8 - point)));
    digits = static_cast<std::size_t>(point);
    frac = 0;
    i += static_cast<std::size_t>(point);
    return true;
  }
  // The first byte after the point that is no digit, if among the eight;
  // else the ninth must not be one.
  const std::uint64_t after = point == 7 ? 0 : other >> (8 * (point + 1)) << (8 * (point + 1));
  const int stop = after != 0 ? std::countr_zero(after) / 8 : 8;
  if (stop == 8 && digit_at(i + 8)) return false;
  const std::uint64_t whole = v & (~std::uint64_t{0} >> (8 * (8 - point)));
  const std::uint64_t fraction = point == 7 ? 0 : v >> (8 * (point + 1)) << (8 * point);
  const int count = stop - 1;
  m = digits_value((whole | fraction) << (8 * (8 - count)));
  digits = static_cast<std::size_t>(count);
  frac = stop - 1 - point;
  i += static_cast<std::size_t>(stop);
  return true;
}

// A record whose first value is a plain decimal number (sign, digits, at
// most one point, no exponent) of few digits, read into one real target:
// the value the complete read gives, without its separators and repeat
// rules, which cannot apply to it. False for anything else.
bool plain_real_record(std::string_view rec, float& out) {
  std::size_t i = 0;
  while (i < rec.size() && is_blank(rec[i])) ++i;
  if (i == rec.size()) return false;
  bool neg = false;
  if (rec[i] == '+' || rec[i] == '-') neg = rec[i++] == '-';
  // The digits before and after the point, as one number: it reaches
  // 10^max_exact_digits exactly at the significant digit one too many.
  constexpr std::uint64_t too_many = 1000000000000000ull;
  static_assert(max_exact_digits == 15);
  std::uint64_t m = 0;
  std::size_t digits = 0;
  long frac = 0;
  if (!eight_digits(rec, i, m, digits, frac)) {
    const std::size_t first = i;
    unsigned d;
    for (; i < rec.size() && (d = static_cast<unsigned char>(rec[i]) - unsigned{'0'}) < 10; ++i)
      if ((m = m * 10 + d) >= too_many) return false;
    digits = i - first;
    if (i < rec.size() && rec[i] == '.') {
      const std::size_t after = ++i;
      for (; i < rec.size() && (d = static_cast<unsigned char>(rec[i]) - unsigned{'0'}) < 10; ++i)
        if ((m = m * 10 + d) >= too_many) return false;
      frac = static_cast<long>(i - after);
      digits += i - after;
    }
  }
  if (i < rec.size() && !ends_value(rec[i])) return false;
  if (digits == 0 || frac > max_exact_pow10) return false;
  if (m == 0) {
    out = neg ? -0.0f : 0.0f;
    return true;
  }
  // The product by the rounded 10^-frac is within 2 units of the last place
  // of the quotient; the float is the same unless the 29 bits rounded away
  // lie near a tie, where the division decides. m < 10^15 and frac <= 22
  // keep both inside the float range.
  const double x = static_cast<double>(m);
  double v = x * inverse_pow10[frac];
  const std::uint64_t low = std::bit_cast<std::uint64_t>(v) & ((1ull << 29) - 1);
  if (low - ((1ull << 28) - 8) <= 16) v = x / exact_pow10[frac];
  const float f = static_cast<float>(v);
  out = neg ? -f : f;
  return true;
}

// The state of one free-form read.
class list_reader {
 public:
  list_reader(input_unit& u, std::string_view first) : u_(u), rec_(first) {}

  // Serves one target. Returns 0, err_eof, a failure code, or stop_code when
  // a slash ended the statement.
  int serve(const target& t) {
    if (repeat_ > 0) {
      --repeat_;
      return repeat_null_ ? 0 : store(t, val_);
    }
    for (;;) {
      int rc = skip_to_item();
      if (rc != 0) return rc;
      char c = rec_[pos_];
      if (c == '/') return stop_code;
      if (c != ',') break;
      ++pos_;
      if (!eorvalue_) return 0;  // a null value
      // The comma is the separator of the value that ended the last record.
      eorvalue_ = false;
      while (pos_ < rec_.size() && is_blank(rec_[pos_])) ++pos_;
      if (pos_ < rec_.size()) {
        c = rec_[pos_];
        if (c == '/') return stop_code;
        if (c == ',') {
          ++pos_;
          return 0;
        }
        break;
      }
    }
    eorvalue_ = false;

    int count = 1;
    repeat_null_ = false;
    std::size_t d = pos_;
    while (d < rec_.size() && rec_[d] >= '0' && rec_[d] <= '9') ++d;
    if (d > pos_ && d < rec_.size() && rec_[d] == '*') {
      // A count beyond the int range serves every remaining target alike.
      long r = 0;
      for (std::size_t k = pos_; k < d; ++k)
        if (r < std::numeric_limits<int>::max()) r = r * 10 + (rec_[k] - '0');
      if (r >= 1) {
        count = r < std::numeric_limits<int>::max() ? static_cast<int>(r)
                                                    : std::numeric_limits<int>::max();
        pos_ = d + 1;
        if (pos_ >= rec_.size() || ends_value(rec_[pos_])) repeat_null_ = true;
      }
    }

    if (!repeat_null_) {
      char c = rec_[pos_];
      if (t.kind == item_kind::text && (c == '\'' || c == '"')) {
        int rc = quoted(c);
        if (rc != 0) return rc;
        val_ = quoted_;
      } else {
        std::size_t b = pos_;
        while (pos_ < rec_.size() && !ends_value(rec_[pos_])) ++pos_;
        val_ = rec_.substr(b, pos_ - b);
      }
    }
    after_value();
    repeat_ = count - 1;
    return repeat_null_ ? 0 : store(t, val_);
  }

  static constexpr int stop_code = -1;

 private:
  // Skips blanks and tabs, passing over used-up and empty records.
  int skip_to_item() {
    for (;;) {
      while (pos_ < rec_.size() && is_blank(rec_[pos_])) ++pos_;
      if (pos_ < rec_.size()) return 0;
      int rc = u_.next_record(rec_);
      if (rc != 0) return rc;
      pos_ = 0;
    }
  }

  // A quoted string from pos_ (at its opening mark), possibly across records.
  int quoted(char mark) {
    quoted_.clear();
    ++pos_;
    for (;;) {
      if (pos_ >= rec_.size()) {
        int rc = u_.next_record(rec_);
        if (rc != 0) return rc;
        pos_ = 0;
        continue;
      }
      char c = rec_[pos_++];
      if (c == mark) {
        if (pos_ < rec_.size() && rec_[pos_] == mark) {
          quoted_.push_back(mark);
          ++pos_;
          continue;
        }
        break;
      }
      quoted_.push_back(c);
    }
    if (quoted_.empty()) quoted_.push_back(' ');
    return 0;
  }

  // The separator after a value.
  void after_value() {
    if (pos_ >= rec_.size()) {
      eorvalue_ = true;
      return;
    }
    char c = rec_[pos_];
    if (c == ',') {
      ++pos_;
      return;
    }
    if (!is_blank(c)) return;  // a slash stays for the next target
    while (pos_ < rec_.size() && is_blank(rec_[pos_])) ++pos_;
    if (pos_ >= rec_.size())
      eorvalue_ = true;
    else if (rec_[pos_] == ',')
      ++pos_;
  }

  input_unit& u_;
  std::string_view rec_;
  std::size_t pos_ = 0;
  bool eorvalue_ = false;
  int repeat_ = 0;
  bool repeat_null_ = false;
  std::string_view val_;
  std::string quoted_;
};

}  // namespace

int tenths_real_chars(float x, char* out) {
  out[0] = ' ';
  const int n = tenths_text(x, out + 1, true);
  return n > 0 ? n + 1 : -1;
}

void real_text_complete(float x, std::string& out) {
  char t[number_text_max];
  out.assign(t, static_cast<std::size_t>(real_chars_complete(x, t)));
}

void real_text(float x, std::string& out) {
  char t[number_text_max];
  out.assign(t, static_cast<std::size_t>(real_chars(x, t)));
}

void integer_text(std::int32_t v, std::string& out) {
  char t[number_text_max];
  out.assign(t, static_cast<std::size_t>(integer_chars(v, t)));
}

void listwrite(record_sink& sink, values items) {
  try {
    list_record r(sink);
    write_items(r, items);
  } catch (const std::bad_alloc&) {
    ioreport(err_alloc, stmt_kind::write, sink.unit_number());
  }
}

void listwrite(output_unit& u, values items) {
  record_sink sink(u);
  listwrite(sink, items);
}

void listwrite(std::span<char> buffer, values items) {
  try {
    list_record r(buffer);
    write_items(r, items);
  } catch (const std::bad_alloc&) {
    ioreport(err_alloc, stmt_kind::write, internal_unit);
  }
}

namespace {

int read_statement(input_unit& u, targets items) {
  std::string_view rec;
  int rc = u.next_record(rec);
  if (rc == 0 && items.size() == 1 && items[0].kind == item_kind::real &&
      plain_real_record(rec, *items[0].f))
    return 0;
  if (rc == 0 && !items.empty()) {
    list_reader reader(u, rec);
    for (const target& t : items) {
      rc = reader.serve(t);
      if (rc != 0) break;
    }
    if (rc == list_reader::stop_code) rc = 0;
  }
  return rc;
}

}  // namespace

outcome listread(input_unit& u, targets items, exits ex, int* code) {
  int rc;
  try {
    rc = read_statement(u, items);
  } catch (const std::bad_alloc&) {
    rc = err_alloc;
  }
  if (code) *code = rc;
  return settle(rc, ex, stmt_kind::read, u.number());
}
