#include "records/format.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "records/digits.h"
#include "records/format_numbers.h"
#include "records/shaped_quad.h"

namespace {

// ---- translation ------------------------------------------------------------

constexpr int max_depth = 20;

bool is_data(entry_kind k) { return k <= entry_kind::L; }

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

struct translator {
  std::string_view s;
  std::size_t i = 0;
  format& out;

  bool at_end() { return i >= s.size(); }
  void skip_blanks() {
    while (i < s.size() && s[i] == ' ') ++i;
  }
  // The next non-blank character, upper case; 0 at the end of the text.
  char peek() {
    skip_blanks();
    return at_end() ? '\0' : upper(s[i]);
  }
  bool digit_next() {
    skip_blanks();
    return !at_end() && s[i] >= '0' && s[i] <= '9';
  }

  // Digits with blanks between them. Returns false on a value beyond 32 bits.
  bool digits(std::int32_t& v) {
    std::int64_t n = 0;
    bool ok = true;
    while (digit_next()) {
      n = n * 10 + (s[i++] - '0');
      if (n > 2147483647) {
        ok = false;
        n = 2147483647;
      }
    }
    v = static_cast<std::int32_t>(n);
    return ok;
  }

  // A descriptor's number (width, digits, distance): optional sign, then
  // digits. Returns 1 when present, 0 when absent, -1 when malformed.
  int number(std::int32_t& v) {
    char c = peek();
    bool neg = false;
    if (c == '+' || c == '-') {
      neg = c == '-';
      ++i;
      if (!digit_next()) return -1;
    } else if (!digit_next()) {
      return 0;
    }
    if (!digits(v)) return -1;
    if (neg) v = -v;
    return 1;
  }

  format_entry& add(entry_kind k) {
    format_entry e{};
    e.kind = k;
    out.entries.push_back(e);
    return out.entries.back();
  }

  int literal(std::size_t from, std::size_t len) {
    format_entry& e = add(entry_kind::literal);
    e.lit = static_cast<std::uint32_t>(out.literals.size());
    e.litlen = static_cast<std::uint32_t>(len);
    out.literals.append(s.substr(from, len));
    return 0;
  }

  int quoted(char q) {
    ++i;
    format_entry& e = add(entry_kind::literal);
    e.lit = static_cast<std::uint32_t>(out.literals.size());
    for (;;) {
      if (at_end()) return err_quotes;
      char c = s[i++];
      if (c == q) {
        if (i < s.size() && s[i] == q) {
          ++i;
        } else {
          break;
        }
      }
      out.literals.push_back(c);
    }
    e.litlen = static_cast<std::uint32_t>(out.literals.size() - e.lit);
    return 0;
  }

  // Iw, Iw.m and the like: width and minimum digits, both optional, neither
  // negative.
  int integer(entry_kind k, std::int32_t count) {
    std::int32_t w = -1, m = -1;
    int has_w = number(w);
    if (has_w < 0 || (has_w && w < 0)) return err_format;
    if (has_w && peek() == '.') {
      ++i;
      if (number(m) != 1 || m < 0) return err_format;
    }
    format_entry& e = add(k);
    e.repeat = count;
    e.w = w;
    e.d = m;
    return 0;
  }

  // Reals: a width needs ".d"; `exp_part` allows "Ee" after it.
  int real(entry_kind k, std::int32_t count, bool exp_part, bool zero_width_ok) {
    std::int32_t w = -1, d = -1, ex = -1;
    int has_w = number(w);
    if (has_w < 0 || (has_w && w < 0)) return err_format;
    if (has_w) {
      if (w == 0 && !zero_width_ok) return err_format;
      if (peek() != '.') return err_format;
      ++i;
      if (number(d) != 1 || d < 0) return err_format;
      if (exp_part && peek() == 'E') {
        ++i;
        if (number(ex) != 1 || ex < 0) return err_format;
      }
    }
    format_entry& e = add(k);
    e.repeat = count;
    e.w = w;
    e.d = d;
    e.e = ex;
    return 0;
  }

  int control(entry_kind k, std::int32_t n) {
    add(k).n = n;
    return 0;
  }

  // Tn, TLn, TRn: a column or distance of 1 or more must follow.
  int tab(entry_kind k) {
    std::int32_t n = 0;
    if (number(n) != 1 || n < 0) return err_format;
    return control(k, n);
  }

  int run();
};

int translator::run() {
  out.entries.clear();
  out.literals.clear();
  std::array<std::uint32_t, max_depth> open{};
  int depth = 0;

  if (peek() != '(') return err_open_paren;
  ++i;
  for (;;) {
    // A comma between two items is optional; stray commas are passed over.
    while (peek() == ',') ++i;
    if (at_end()) return err_parens;

    std::int32_t count = 1;
    bool has_count = false;
    char c = peek();
    if (c == '+' || c == '-' || (c >= '0' && c <= '9')) {
      if (number(count) != 1) return err_format;
      has_count = true;
    }
    c = peek();
    if (at_end()) return err_parens;
    if (has_count && count <= 0 && c != 'P') return err_repeat;

    switch (c) {
      case '(': {
        if (depth == max_depth) return err_groups;
        ++i;
        open[depth++] = static_cast<std::uint32_t>(out.entries.size());
        add(entry_kind::group_open).repeat = count;
        break;
      }
      case ')': {
        if (has_count) return err_repeat;
        ++i;
        if (depth == 0) return 0;  // the balancing parenthesis: the rest is ignored
        std::uint32_t o = open[--depth];
        format_entry& e = add(entry_kind::group_close);
        e.match = static_cast<std::int32_t>(o);
        out.entries[o].match = static_cast<std::int32_t>(out.entries.size() - 1);
        break;
      }
      case '\'':
      case '"': {
        if (has_count) return err_nonrepeatable;
        if (int r = quoted(s[i])) return r;
        break;
      }
      case 'H': {
        ++i;
        std::size_t n = static_cast<std::size_t>(count);
        if (n > s.size() - i) return err_hollerith;
        literal(i, n);
        i += n;
        break;
      }
      case 'I':
      case 'O':
      case 'Z': {
        ++i;
        entry_kind k = c == 'I' ? entry_kind::I : c == 'O' ? entry_kind::O : entry_kind::Z;
        if (int r = integer(k, count)) return r;
        break;
      }
      case 'B': {
        ++i;
        char n = peek();
        if (n == 'N' || n == 'Z') {
          if (has_count) return err_repeat;
          ++i;
          add(n == 'N' ? entry_kind::BN : entry_kind::BZ);
        } else if (int r = integer(entry_kind::B, count)) {
          return r;
        }
        break;
      }
      case 'F':
        ++i;
        if (int r = real(entry_kind::F, count, false, true)) return r;
        break;
      case 'D':
        ++i;
        if (int r = real(entry_kind::D, count, true, false)) return r;
        break;
      case 'E': {
        ++i;
        char n = peek();
        int r;
        if (n == 'S') {
          ++i;
          r = real(entry_kind::ES, count, false, true);
        } else if (n == 'N') {
          ++i;
          r = real(entry_kind::EN, count, false, true);
        } else {
          r = real(entry_kind::E, count, true, true);
        }
        if (r) return r;
        break;
      }
      case 'G':
        ++i;
        if (int r = real(entry_kind::G, count, true, true)) return r;
        break;
      case 'Q': {
        ++i;
        if (digit_next() || peek() == '-' || peek() == '+') {
          if (int r = real(entry_kind::Q, count, false, true)) return r;
          if (out.entries.back().w < 0) return err_format;
        } else {
          if (has_count) return err_nonrepeatable;
          add(entry_kind::Q);
        }
        break;
      }
      case 'A': {
        ++i;
        std::int32_t w = -1;
        int has_w = number(w);
        if (has_w < 0 || (has_w && w < 0)) return err_format;
        format_entry& e = add(entry_kind::A);
        e.repeat = count;
        e.w = w;
        break;
      }
      case 'L': {
        ++i;
        std::int32_t w = -1;
        int has_w = number(w);
        if (has_w < 0 || (has_w && w <= 0)) return err_format;
        format_entry& e = add(entry_kind::L);
        e.repeat = count;
        e.w = w;
        break;
      }
      case 'X':
        ++i;
        control(entry_kind::X, count);
        break;
      case 'P':
        ++i;
        control(entry_kind::P, count);
        break;
      case 'T': {
        if (has_count) return err_nonrepeatable;
        ++i;
        char n = peek();
        entry_kind k = entry_kind::T;
        if (n == 'L' || n == 'R') {
          ++i;
          k = n == 'L' ? entry_kind::TL : entry_kind::TR;
        }
        if (int r = tab(k)) return r;
        break;
      }
      case '/':
      case ':':
      case '$':
      case '\\':
        if (has_count) return err_nonrepeatable;
        ++i;
        add(c == '/' ? entry_kind::slash : c == ':' ? entry_kind::colon : entry_kind::dollar);
        break;
      case 'S': {
        if (has_count) return err_nonrepeatable;
        ++i;
        char n = peek();
        if (at_end()) return err_parens;
        if (n == 'S' || n == 'P') {
          ++i;
          add(n == 'S' ? entry_kind::SS : entry_kind::SP);
        } else if (n == ',' || n == ')') {
          add(entry_kind::S);
        } else {
          return err_format;
        }
        break;
      }
      default:
        return err_format;
    }
  }
}

// ---- format control ---------------------------------------------------------

// Where a statement stands, to tell whether a pass through a group changed
// anything.
// (No member initialisers: the group stack of every statement is left
// unset until a group is opened.)
struct mark {
  std::uint64_t rec;
  std::int64_t pos;
  std::size_t len;
  bool operator==(const mark&) const = default;
};

struct group_frame {
  std::uint32_t open;
  std::int32_t left;
  mark pass;
  signed char inert;  // -1 unknown; 1 when it holds no data entry and no "/"
};

// Walks the compiled format for one statement. `io` is the reader or the
// writer: it applies control entries, ends records and reports its mark.
template <class io>
class cursor {
 public:
  cursor(const format& f, io& x) : f_(f), x_(x) {}

  // Applies control entries up to the next data entry and returns it; null
  // when the statement stops there (no items remain and a data entry, a ":"
  // or the end of the format is met, or output has nothing left to serve
  // the items). `err` receives a failure (end of file on input).
  // Takes one more repetition of the data entry just returned, if any.
  bool repeat_left() {
    if (data_left_ == 0) return false;
    --data_left_;
    return true;
  }

  const format_entry* next(bool more, int& err) {
    const auto& es = f_.entries;
    if (data_left_ > 0) {
      if (!more) return nullptr;
      --data_left_;
      return &es[data_idx_];
    }
    for (;;) {
      if (idx_ == es.size()) {
        if (!more) return nullptr;
        if (!rev_known_) find_reversion();
        if (!x_.may_revert(rev_has_data_)) return nullptr;
        if ((err = x_.end_record())) return nullptr;
        idx_ = rev_;
        depth_ = 0;
        continue;
      }
      const format_entry& e = es[idx_];
      switch (e.kind) {
        case entry_kind::group_open:
          if (depth_ == max_depth) {
            err = err_groups;
            return nullptr;
          }
          stack_[depth_++] = {static_cast<std::uint32_t>(idx_), e.repeat, x_.where(), -1};
          ++idx_;
          break;
        case entry_kind::group_close: {
          group_frame& g = stack_[depth_ - 1];
          if (--g.left > 0 && !settled(g)) {
            g.pass = x_.where();
            idx_ = g.open + 1;
          } else {
            --depth_;
            ++idx_;
          }
          break;
        }
        case entry_kind::colon:
          if (!more) return nullptr;
          ++idx_;
          break;
        default:
          if (is_data(e.kind)) {
            if (!more) return nullptr;
            data_idx_ = idx_;
            data_left_ = e.repeat - 1;
            ++idx_;
            return &e;
          }
          if ((err = x_.control(e, f_))) return nullptr;
          ++idx_;
      }
    }
  }

 private:
  // A group without data entries and without "/" whose last pass changed
  // nothing would change nothing in the passes left: they are skipped.
  bool settled(group_frame& g) {
    if (!(x_.where() == g.pass)) return false;
    if (g.inert < 0) {
      g.inert = 1;
      auto end = static_cast<std::size_t>(f_.entries[g.open].match);
      for (std::size_t k = g.open + 1; k < end; ++k) {
        entry_kind kind = f_.entries[k].kind;
        if (is_data(kind) || kind == entry_kind::slash) {
          g.inert = 0;
          break;
        }
      }
    }
    return g.inert == 1;
  }

  void find_reversion() {
    int depth = 0;
    for (std::size_t k = 0; k < f_.entries.size(); ++k) {
      entry_kind kind = f_.entries[k].kind;
      if (kind == entry_kind::group_open) {
        if (depth == 0) rev_ = k;
        ++depth;
      } else if (kind == entry_kind::group_close) {
        --depth;
      }
    }
    for (std::size_t k = rev_; k < f_.entries.size(); ++k)
      if (is_data(f_.entries[k].kind)) rev_has_data_ = true;
    rev_known_ = true;
  }

  const format& f_;
  io& x_;
  std::size_t idx_ = 0;
  std::size_t data_idx_ = 0;
  std::int32_t data_left_ = 0;
  std::array<group_frame, max_depth> stack_;
  int depth_ = 0;
  bool rev_known_ = false;
  bool rev_has_data_ = false;
  std::size_t rev_ = 0;
};

// ---- input ------------------------------------------------------------------

struct reader {
  input_unit& u;
  std::string_view rec;
  std::size_t pos = 0;
  std::uint64_t recno = 0;
  bool blanks_zero = false;
  int scale = 0;

  mark where() const { return {recno, static_cast<std::int64_t>(pos), 0}; }
  // A format without data entries still consumes records until end of file.
  bool may_revert(bool) const { return true; }
  int end_record() {
    ++recno;
    pos = 0;
    return u.next_record(rec);
  }

  void move_to(std::int64_t p) {
    if (p < 0) p = 0;
    pos = static_cast<std::uint64_t>(p) > rec.size() ? rec.size() : static_cast<std::size_t>(p);
  }

  int control(const format_entry& e, const format&) {
    switch (e.kind) {
      case entry_kind::X:
      case entry_kind::TR:
        move_to(static_cast<std::int64_t>(pos) + e.n);
        break;
      case entry_kind::TL:
        move_to(static_cast<std::int64_t>(pos) - e.n);
        break;
      case entry_kind::T:
        move_to(static_cast<std::int64_t>(e.n) - 1);
        break;
      case entry_kind::literal:
        move_to(static_cast<std::int64_t>(pos) + e.litlen);
        break;
      case entry_kind::slash:
        return end_record();
      case entry_kind::BN:
        blanks_zero = false;
        break;
      case entry_kind::BZ:
        blanks_zero = true;
        break;
      case entry_kind::P:
        scale = e.n;
        break;
      default:  // S, SP, SS, "$": nothing on input
        break;
    }
    return 0;
  }

  // The next w characters, or what is left of the record.
  std::string_view take(std::int64_t w) {
    std::size_t left = rec.size() - pos;
    std::size_t n = w < 0 ? 0 : (static_cast<std::uint64_t>(w) < left ? static_cast<std::size_t>(w) : left);
    std::string_view f = rec.substr(pos, n);
    pos += n;
    return f;
  }

  // A numeric field ends before a comma inside it; the comma is consumed.
  std::string_view take_numeric(std::int64_t w) {
    std::size_t left = rec.size() - pos;
    std::size_t n = w < 0 ? 0 : (static_cast<std::uint64_t>(w) < left ? static_cast<std::size_t>(w) : left);
    std::string_view f = rec.substr(pos, n);
    for (std::size_t k = 0; k < n; ++k) {
      if (f[k] == ',') {
        pos += k + 1;
        return f.substr(0, k);
      }
    }
    pos += n;
    return f;
  }

  int text(std::int64_t w, std::span<char> t) {
    std::size_t n = t.size();
    if (w < 0) w = static_cast<std::int64_t>(n);
    std::string_view f = take(w);
    if (static_cast<std::uint64_t>(w) >= n) {
      // The rightmost n characters of the w-character field; those beyond the
      // record are blanks.
      std::size_t from = static_cast<std::size_t>(w) - n;
      for (std::size_t k = 0; k < n; ++k)
        t[k] = from + k < f.size() ? f[from + k] : ' ';
    } else {
      std::memcpy(t.data(), f.data(), f.size());
      std::memset(t.data() + f.size(), ' ', n - f.size());
    }
    return 0;
  }

  int real(const format_entry& e, float& out) {
    std::int64_t w = e.w < 0 ? 15 : e.w;
    int d = e.w < 0 ? 6 : e.d;
    return read_real_field(take_numeric(w), d, scale, blanks_zero, out);
  }

  // Grid rows are Iw and Fw.d fields of the common plain shape: read
  // straight from the record. False (nothing taken) for any other field,
  // which item() then reads by the complete rule.
  bool plain(const format_entry& e, const target& t) {
    if (blanks_zero || e.w <= 0) return false;
    std::size_t left = rec.size() - pos;
    std::size_t n = static_cast<std::size_t>(e.w) < left ? static_cast<std::size_t>(e.w) : left;
    plain_field pf;
    if (e.kind == entry_kind::F && t.kind == item_kind::real) {
      if (!plain_field_at(rec, pos, n, pf) || !plain_real(pf, e.d, scale, *t.f)) return false;
    } else if (e.kind == entry_kind::I && t.kind == item_kind::integer) {
      if (!plain_field_at(rec, pos, n, pf) || !plain_integer(pf, *t.i)) return false;
    } else {
      return false;
    }
    pos += n;
    return true;
  }

  int integer(const format_entry& e, int base, std::int64_t dflt, std::int32_t& out) {
    std::int64_t w = e.w < 0 ? dflt : e.w;
    return read_integer_field(take_numeric(w), base, blanks_zero, out);
  }

  // A descriptor that does not suit its item is an error of the field.
  int item(const format_entry& e, const target& t) {
    switch (e.kind) {
      case entry_kind::I:
      case entry_kind::B:
      case entry_kind::O:
      case entry_kind::Z: {
        if (t.kind != item_kind::integer) return err_numeric;
        int base = e.kind == entry_kind::I ? 10 : e.kind == entry_kind::B ? 2
                 : e.kind == entry_kind::O ? 8 : 16;
        return integer(e, base, 12, *t.i);
      }
      case entry_kind::F:
      case entry_kind::E:
      case entry_kind::D:
      case entry_kind::EN:
      case entry_kind::ES:
        if (t.kind != item_kind::real) return err_numeric;
        return real(e, *t.f);
      case entry_kind::G:
        if (t.kind == item_kind::real) return real(e, *t.f);
        if (t.kind == item_kind::integer) return integer(e, 10, 15, *t.i);
        return text(e.w, t.t);
      case entry_kind::Q: {
        if (e.w >= 0) {
          if (t.kind != item_kind::real) return err_numeric;
          return real(e, *t.f);
        }
        // Q alone: the number of characters left in the record.
        auto left = static_cast<std::int64_t>(rec.size() - pos);
        if (left > 2147483647) left = 2147483647;
        if (t.kind == item_kind::integer) {
          *t.i = static_cast<std::int32_t>(left);
          return 0;
        }
        if (t.kind == item_kind::real) {
          *t.f = static_cast<float>(left);
          return 0;
        }
        return err_numeric;
      }
      case entry_kind::A:
        if (t.kind != item_kind::text) return err_numeric;
        return text(e.w, t.t);
      case entry_kind::L: {
        bool v = read_logical_field(take(e.w < 0 ? 2 : e.w));
        if (t.kind != item_kind::integer) return err_numeric;
        *t.i = v ? 1 : 0;
        return 0;
      }
      default:
        return err_format;
    }
  }
};

// A format without groups, as grid rows have, walked in one straight loop:
// the same order as the cursor's (controls up to the next data entry, a
// data entry serving its repeats, the controls after the last item up to a
// data entry, a ":" or the end), and at the end with items left the next
// record and the first entry again.
int read_flat(reader& r, const format& f, targets items) {
  const format_entry* const first = f.entries.data();
  const format_entry* const end = first + f.entries.size();
  std::size_t k = 0;
  for (const format_entry* e = first;;) {
    if (e == end) {
      if (k == items.size()) return 0;
      // An empty format keeps ending records until end of file.
      if (int err = r.end_record()) return err;
      e = first;
      continue;
    }
    if (is_data(e->kind)) {
      for (std::int32_t n = e->repeat; n > 0; --n) {
        if (k == items.size()) return 0;
        const target& t = items[k++];
        if (r.plain(*e, t)) continue;
        if (int err = r.item(*e, t)) return err;
      }
    } else if (e->kind == entry_kind::colon) {
      if (k == items.size()) return 0;
    } else if (int err = r.control(*e, f)) {
      return err;
    }
    ++e;
  }
}

bool has_groups(const format& f) {
  for (const format_entry& e : f.entries)
    if (e.kind == entry_kind::group_open) return true;
  return false;
}

// ---- row plan ---------------------------------------------------------------

// Grid rows are read by a format of Iw and Fw.d fields at fixed columns
// ("(1x,i4,12f6.1)"). For such a format the column of every field is worked
// out once; a record that holds all the fields an input statement needs is
// then read field by field at those columns, each field taken as one 64-bit
// word: first checked against the column's usual layout (shaped_word), which
// is cheaper, then by plain_word. Runs of such fields of one kind are first
// tried four at a time (shaped_quad_reals, shaped_quad_integers), and one
// by one where a group is refused. As soon as a field is not of the plain
// shape, or does not suit its item, the statement is read again from the
// start of the same record by the general loop, which gives the same values
// for the fields before and decides the rest: outcomes, codes and values are
// those of read_flat in every case.
struct plan_field {
  std::uint32_t at;     // first column of the field, 0-based
  std::uint32_t width;
  std::uint32_t load;   // where the field's word is loaded from
  unsigned shift;       // bits the word is moved up (a field within the first 8 columns)
  std::uint64_t keep;   // the bytes of the word that are the field's
  std::size_t need;     // record length the fields up to this one need
  std::int32_t d;
  bool real;
  bool wide;            // more than 8 columns: left to plain_field_at
  bool shaped;          // the column's usual layout is tried first
  double inverse;       // 10^-d of a shaped real field, for shaped_real
  plain_shape shape;
  // A run of groups of four shaped fields of one kind begins at this field:
  // the first group's index and how many follow in the run.
  std::uint32_t quad = 0;
  std::uint32_t quads = 0;
};

struct row_plan {
  std::vector<format_entry> key;  // the entries the plan was made for
  std::vector<plan_field> fields;
  std::vector<quad_shape> quads;
  std::size_t max_items = 0;      // statements of up to this many items use the plan
  bool grouped = false;
};

// Only what input looks at: literal texts are passed over by their length.
bool same_entries(const std::vector<format_entry>& a, const std::vector<format_entry>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    const format_entry& x = a[k];
    const format_entry& y = b[k];
    if (x.kind != y.kind || x.repeat != y.repeat || x.w != y.w || x.d != y.d ||
        x.e != y.e || x.n != y.n || x.litlen != y.litlen)
      return false;
  }
  return true;
}

// Fields beyond this many are left to the general loop.
constexpr std::size_t plan_limit = 256;

void make_plan(const format& f, row_plan& p) {
  p.key = f.entries;
  p.fields.clear();
  p.max_items = 0;
  p.grouped = has_groups(f);
  if (p.grouped) return;
  const auto& es = f.entries;
  std::uint64_t col = 0;
  std::size_t need = 0;
  std::size_t k = 0;
  for (; k < es.size(); ++k) {
    const format_entry& e = es[k];
    const bool moves = e.kind == entry_kind::X || e.kind == entry_kind::TR ||
                       e.kind == entry_kind::literal;
    if (moves) {
      col += e.kind == entry_kind::literal ? e.litlen : static_cast<std::uint64_t>(e.n);
      continue;
    }
    // Controls that change nothing on input while blanks are ignored.
    if (e.kind == entry_kind::BN || e.kind == entry_kind::S || e.kind == entry_kind::SP ||
        e.kind == entry_kind::SS)
      continue;
    if ((e.kind != entry_kind::I && e.kind != entry_kind::F) || e.w <= 0) break;
    const auto w = static_cast<std::uint32_t>(e.w);
    std::int32_t n = e.repeat;
    for (; n > 0 && p.fields.size() < plan_limit; --n) {
      if (col + w > (1u << 30)) break;
      plan_field pf{};
      pf.at = static_cast<std::uint32_t>(col);
      pf.width = w;
      pf.d = e.d;
      pf.real = e.kind == entry_kind::F;
      pf.wide = w > 8;
      pf.shaped = make_shape(e.w, e.d, pf.real, pf.shape);
      // A shaped real field has at most 7 columns for digits and d < 8.
      pf.inverse = pf.shaped && pf.real ? plain_detail::inverse[e.d] : 1.0;
      const std::uint64_t end = col + w;
      if (!pf.wide) {
        pf.keep = ~0ull << (8 * (8 - w));
        if (end >= 8) {
          pf.load = static_cast<std::uint32_t>(end - 8);
        } else {
          pf.load = pf.at;
          pf.shift = 8 * (8 - w);
        }
      }
      const std::size_t reach = static_cast<std::size_t>(pf.wide || end >= 8 ? end : col + 8);
      if (reach > need) need = reach;
      pf.need = need;
      p.fields.push_back(pf);
      col = end;
    }
    if (n > 0) break;
  }
  p.max_items = p.fields.size();
  // Runs of shaped fields of one kind, in groups of four.
  p.quads.clear();
  for (std::size_t j = 0; j < p.fields.size();) {
    std::size_t end = j;
    while (end < p.fields.size() && p.fields[end].shaped && !p.fields[end].wide &&
           p.fields[end].real == p.fields[j].real)
      ++end;
    const std::size_t groups = (end - j) / 4;
    if (groups == 0) {
      j = end > j ? end : j + 1;
      continue;
    }
    // A group whose pairs do not lie within 16 columns ends the run there.
    const std::size_t first = p.quads.size();
    std::size_t reach = 0;
    for (std::size_t g = 0; g < groups; ++g) {
      quad_shape q;
      for (int l = 0; l < 4; ++l) {
        const plan_field& f = p.fields[j + 4 * g + static_cast<std::size_t>(l)];
        set_quad_lane(q, l, f.shape, f.at, f.width, f.inverse);
      }
      if (!set_quad_windows(q)) break;
      reach = std::max(reach, q.reach);
      q.reach = reach;
      p.quads.push_back(q);
    }
    const std::size_t made = p.quads.size() - first;
    if (made > 0) {
      p.fields[j].quad = static_cast<std::uint32_t>(first);
      p.fields[j].quads = static_cast<std::uint32_t>(made);
    }
    j += 4 * (made > 0 ? made : 1);
  }
  // A statement that takes every planned field goes on with the controls
  // up to the next data entry, ":" or the end: a "/" among them would take
  // a record, which only the general loop does.
  for (std::size_t j = k; j < es.size() && !is_data(es[j].kind); ++j) {
    if (es[j].kind == entry_kind::colon) break;
    if (es[j].kind == entry_kind::slash) {
      if (p.max_items > 0) --p.max_items;
      break;
    }
  }
}

// The plan of the format read last: the grid reader reads one format row
// after row.
const row_plan& plan_for(const format& f) {
  thread_local row_plan p;
  thread_local bool made = false;
  if (!made || !same_entries(p.key, f.entries)) {
    made = false;
    make_plan(f, p);
    made = true;
  }
  return p;
}

// Groups of four fields by their shapes; false (the items untouched) when
// one of them is not of its shape or does not suit its item.
bool read_quads(const quad_shape* q, std::size_t count, bool real, std::string_view rec,
                const target* items) {
  const item_kind kind = real ? item_kind::real : item_kind::integer;
  const std::size_t n = 4 * count;
  if (rec.size() < q[count - 1].reach) return false;
  for (std::size_t j = 0; j < n; ++j)
    if (items[j].kind != kind) return false;
  if (real) {
    float v[plan_limit];
    if (!shaped_quad_reals(rec.data(), q, count, v)) return false;
    for (std::size_t j = 0; j < n; ++j) *items[j].f = v[j];
  } else {
    std::int32_t v[plan_limit];
    if (!shaped_quad_integers(rec.data(), q, count, v)) return false;
    for (std::size_t j = 0; j < n; ++j) *items[j].i = v[j];
  }
  return true;
}

// Reads the items by the plan; false (items after the first refused field
// untouched) when the general loop must read the record.
bool read_planned(const row_plan& p, std::string_view rec, targets items) {
  const std::size_t n = items.size();
  if (n == 0 || n > p.max_items || rec.size() < p.fields[n - 1].need) return false;
  const std::uint64_t blanks = plain_detail::ones * ' ';
  for (std::size_t k = 0; k < n; ++k) {
    const plan_field& pf = p.fields[k];
    if (pf.quads > 0) {
      const std::size_t groups = std::min<std::size_t>(pf.quads, (n - k) / 4);
      if (groups > 0 && read_quads(&p.quads[pf.quad], groups, pf.real, rec, &items[k])) {
        k += 4 * groups - 1;
        continue;
      }
    }
    const target& t = items[k];
    plain_field v;
    if (pf.wide) {
      if (!plain_field_at(rec, pf.at, pf.width, v)) return false;
    } else {
      std::uint64_t x = plain_detail::load8(rec.data() + pf.load) << pf.shift;
      x = (x & pf.keep) | (blanks & ~pf.keep);
      if (pf.shaped && shaped_word(x, pf.shape, v)) {
        if (pf.real) {
          if (t.kind != item_kind::real) return false;
          *t.f = shaped_real(v.digits, v.neg, pf.inverse);
          continue;
        }
      } else if (!plain_word(x, v)) {
        return false;
      }
    }
    if (pf.real) {
      if (t.kind != item_kind::real || !plain_real(v, pf.d, 0, *t.f)) return false;
    } else if (t.kind != item_kind::integer || !plain_integer(v, *t.i)) {
      return false;
    }
  }
  return true;
}

int read_statement(input_unit& u, const format& f, targets items) {
  reader r{u, {}};
  if (int c = u.next_record(r.rec)) return c;
  const row_plan& plan = plan_for(f);
  if (!plan.grouped) {
    if (read_planned(plan, r.rec, items)) return 0;
    return read_flat(r, f, items);
  }
  cursor<reader> cur(f, r);
  int err = 0;
  for (std::size_t k = 0; k < items.size();) {
    const format_entry* e = cur.next(true, err);
    if (err) return err;
    if (!e) return 0;
    if (!r.plain(*e, items[k]) && (err = r.item(*e, items[k]))) return err;
    ++k;
    // The further items of a repeated data entry, without walking the format.
    for (; k < items.size() && cur.repeat_left(); ++k)
      if (!r.plain(*e, items[k]) && (err = r.item(*e, items[k]))) return err;
  }
  cur.next(false, err);
  return err;
}

// ---- output -----------------------------------------------------------------

struct writer {
  record_sink& sink;
  std::string* rec;
  std::size_t base;     // where this record's column 1 is (after an open record)
  std::int64_t pos;     // absolute position in rec
  std::size_t limit;    // a text buffer's length; characters beyond are dropped
  std::uint64_t recno = 0;
  bool plus = false;
  bool dollar = false;

  explicit writer(record_sink& s)
      : sink(s), rec(&s.record()), base(rec->size()),
        pos(static_cast<std::int64_t>(base)), limit(s.limit()) {}

  mark where() const { return {recno, pos, rec->size()}; }
  // Output under a format with nothing to serve the items would never end.
  bool may_revert(bool has_data) const { return has_data; }

  int end_record() {
    ++recno;
    if (dollar && !sink.is_buffer()) {
      // After "$" a record ends without LF: the next one runs on in the line.
      base = rec->size();
    } else {
      sink.end_record();
      rec = &sink.record();
      base = 0;
    }
    pos = static_cast<std::int64_t>(base);
    return 0;
  }

  // Writes n characters (or n copies of c when p is null) at the position.
  void place(const char* p, char c, std::int64_t n) {
    if (n <= 0) return;
    auto at = static_cast<std::uint64_t>(pos);
    pos += n;
    if (at >= limit) return;
    auto count = static_cast<std::uint64_t>(n);
    if (count > limit - at) count = limit - at;
    std::string& r = *rec;
    if (at > r.size()) r.append(static_cast<std::size_t>(at) - r.size(), ' ');
    std::size_t k = static_cast<std::size_t>(at);
    std::size_t over = r.size() - k < count ? r.size() - k : static_cast<std::size_t>(count);
    if (p) {
      std::memcpy(r.data() + k, p, over);
      r.append(p + over, static_cast<std::size_t>(count) - over);
    } else {
      std::memset(r.data() + k, c, over);
      r.append(static_cast<std::size_t>(count) - over, c);
    }
  }
  void put(const char* p, std::int64_t n) { place(p, 0, n); }
  void put(std::string_view s) { place(s.data(), 0, static_cast<std::int64_t>(s.size())); }
  void fill(char c, std::int64_t n) { place(nullptr, c, n); }
  void stars(std::int64_t w) { fill('*', w > 0 ? w : 1); }

  // A text right-justified in w columns (w = 0: as wide as the text); w
  // asterisks when it does not fit.
  void justified(std::string_view s, std::int64_t w) {
    auto n = static_cast<std::int64_t>(s.size());
    if (w == 0) w = n;
    if (n > w) return stars(w);
    fill(' ', w - n);
    put(s);
  }

  int control(const format_entry& e, const format& f) {
    switch (e.kind) {
      case entry_kind::X:
      case entry_kind::TR:
        pos += e.n;
        break;
      case entry_kind::TL: {
        std::int64_t p = pos - e.n;
        pos = p < static_cast<std::int64_t>(base) ? static_cast<std::int64_t>(base) : p;
        break;
      }
      case entry_kind::T:
        pos = static_cast<std::int64_t>(base) + (e.n > 0 ? e.n - 1 : 0);
        break;
      case entry_kind::literal:
        put(f.literals.data() + e.lit, e.litlen);
        break;
      case entry_kind::slash:
        return end_record();
      case entry_kind::dollar:
        dollar = true;
        break;
      case entry_kind::SP:
        plus = true;
        break;
      case entry_kind::S:
      case entry_kind::SS:
        plus = false;
        break;
      default:  // BN, BZ, P: nothing the program's output needs
        break;
    }
    return 0;
  }

  void integer(std::int32_t v, std::int64_t w, std::int64_t m, int base) {
    if (w < 0) w = 12;
    if (m < 0) m = 1;
    char digits[40];
    std::uint32_t mag = v < 0 && base == 10 ? 0u - static_cast<std::uint32_t>(v)
                                            : static_cast<std::uint32_t>(v);
    auto r = std::to_chars(digits, digits + sizeof digits, mag, base);
    auto n = static_cast<std::int64_t>(r.ptr - digits);
    if (base == 16)
      for (char* p = digits; p < r.ptr; ++p) *p = upper(*p);
    char sign = base != 10 ? 0 : v < 0 ? '-' : plus ? '+' : 0;
    std::int64_t zeros = m > n ? m - n : 0;
    std::int64_t total = (sign ? 1 : 0) + zeros + n;
    if (w == 0) w = total;
    if (total > w) return stars(w);
    fill(' ', w - total);
    if (sign) put(&sign, 1);
    fill('0', zeros);
    put(digits, n);
  }

  void fixed(float x, std::int64_t w, std::int64_t d);
  void exponent(float x, std::int64_t w, std::int64_t d, char letter);

  void text(std::string_view t, std::int64_t w) {
    auto n = static_cast<std::int64_t>(t.size());
    if (w < 0) w = n;
    if (w > n) {
      fill(' ', w - n);
      put(t);
    } else {
      put(t.data(), w);
    }
  }

  // A descriptor that does not suit its item writes asterisks.
  void item(const format_entry& e, const value& v) {
    switch (e.kind) {
      case entry_kind::I:
      case entry_kind::B:
      case entry_kind::O:
      case entry_kind::Z: {
        if (v.kind != item_kind::integer) return stars(e.w < 0 ? 12 : e.w);
        int base = e.kind == entry_kind::I ? 10 : e.kind == entry_kind::B ? 2
                 : e.kind == entry_kind::O ? 8 : 16;
        return integer(v.i, e.w, e.d, base);
      }
      case entry_kind::F: {
        if (v.kind != item_kind::real) return stars(e.w < 0 ? 15 : e.w);
        char field[fixed_field_max];
        if (e.w > 0 && fixed_field(v.f, e.w, e.d, plus, field)) return put(field, e.w);
        return fixed(v.f, e.w < 0 ? 15 : e.w, e.w < 0 ? 6 : e.d);
      }
      case entry_kind::E:
      case entry_kind::D:
      case entry_kind::EN:
      case entry_kind::ES:
      case entry_kind::Q:
        if (v.kind != item_kind::real || (e.kind == entry_kind::Q && e.w < 0))
          return e.kind == entry_kind::Q && e.w < 0 ? void() : stars(e.w < 0 ? 15 : e.w);
        return exponent(v.f, e.w < 0 ? 15 : e.w, e.w < 0 ? 6 : e.d,
                        e.kind == entry_kind::D ? 'D' : 'E');
      case entry_kind::G:
        if (v.kind == item_kind::integer) return integer(v.i, e.w < 0 ? 15 : e.w, -1, 10);
        if (v.kind == item_kind::text) return text(v.t, e.w);
        return exponent(v.f, e.w < 0 ? 15 : e.w, e.w < 0 ? 6 : e.d, 'E');
      case entry_kind::A:
        if (v.kind != item_kind::text) return stars(e.w < 0 ? 1 : e.w);
        return text(v.t, e.w);
      case entry_kind::L:
        if (v.kind != item_kind::integer) return stars(e.w < 0 ? 2 : e.w);
        return justified(v.i ? "T" : "F", e.w < 0 ? 2 : e.w);
      default:
        return;
    }
  }
};

// Fw.d of a single precision value: the first 8 significant digits of the
// exact value, rounded once at the last place shown (or at the 8th digit).
void writer::fixed(float x, std::int64_t w, std::int64_t d) {
  if (std::isnan(x) || std::isinf(x)) {
    char t[5];
    int n = 0;
    if (std::signbit(x))
      t[n++] = '-';
    else if (plus)
      t[n++] = '+';
    std::memcpy(t + n, std::isnan(x) ? "NaN" : "INF", 3);
    return justified(std::string_view(t, static_cast<std::size_t>(n + 3)), w);
  }
  if (x == 0) x = 0.0f;  // minus zero is written as zero
  bool neg = x < 0;
  char sign = neg ? '-' : plus ? '+' : 0;
  char dg[8];
  const std::int64_t i = fixed_digits(x, d, dg);
  auto digits = [&](std::int64_t from, std::int64_t n) {
    std::int64_t shown = from < 8 ? (n < 8 - from ? n : 8 - from) : 0;
    if (shown > 0) put(dg + from, shown);
    fill('0', n - (shown > 0 ? shown : 0));
  };
  std::int64_t W = sign ? w - 1 : w;
  if (i > 0) {
    std::int64_t e = W - d - 1;
    if (w == 0) e = i;
    if (e - i < 0) return stars(w);
    fill(' ', e - i);
    if (sign) put(&sign, 1);
    digits(0, i);
    put(".", 1);
    digits(i, d);
  } else if (i + d <= 0) {
    // Rounds to zero at d places: no sign.
    if (w == 0) w = d + 2;
    if (w < d + 2) return stars(w);
    fill(' ', w - d - 2);
    put("0.", 2);
    fill('0', d);
  } else {
    std::int64_t e = W - d - 1;
    if (w == 0) e = 1;
    if (e < 1) return stars(w);
    fill(' ', e - 1);
    if (sign) put(&sign, 1);
    put("0.", 2);
    fill('0', -i);
    digits(0, d + i);
  }
}

// E, D, ES, EN and G output are not used by the program's own formats: a
// plain exponent form, right-justified.
void writer::exponent(float x, std::int64_t w, std::int64_t d, char letter) {
  if (std::isnan(x) || std::isinf(x)) return fixed(x, w, d);
  char t[80];
  int prec = d > 40 ? 40 : static_cast<int>(d);
  int n = std::snprintf(t, sizeof t, plus ? "%+.*E" : "%.*E", prec, static_cast<double>(x));
  if (n < 0 || n >= static_cast<int>(sizeof t)) return stars(w);
  if (letter != 'E')
    if (char* p = std::strchr(t, 'E')) *p = letter;
  justified(std::string_view(t, static_cast<std::size_t>(n)), w);
}

// A format without groups, as result rows have, walked in one straight loop
// in the cursor's order (see read_flat). At the end of the format with items
// left, a format with a data entry starts a new record from its first entry;
// one without stops, as the cursor does.
void write_flat(writer& o, const format& f, values items) {
  const format_entry* const first = f.entries.data();
  const format_entry* const end = first + f.entries.size();
  std::size_t k = 0;
  for (const format_entry* e = first;; ++e) {
    if (e == end) {
      if (k == items.size()) return;
      bool has_data = false;
      for (const format_entry* x = first; x != end && !has_data; ++x) has_data = is_data(x->kind);
      if (!has_data) return;
      o.end_record();
      e = first;
    }
    if (is_data(e->kind)) {
      for (std::int32_t n = e->repeat; n > 0; --n) {
        if (k == items.size()) return;
        o.item(*e, items[k++]);
      }
    } else if (e->kind == entry_kind::colon) {
      if (k == items.size()) return;
    } else {
      o.control(*e, f);
    }
  }
}

int write_statement(record_sink& s, const format& f, values items) {
  writer o(s);
  if (!has_groups(f)) {
    write_flat(o, f, items);
    s.finish(o.dollar);
    return 0;
  }
  cursor<writer> cur(f, o);
  int err = 0;
  for (const value& v : items) {
    const format_entry* e = cur.next(true, err);
    if (err) return err;
    if (!e) break;
    o.item(*e, v);
  }
  cur.next(false, err);
  if (err) return err;
  s.finish(o.dollar);
  return 0;
}

// ---- text-held formats ------------------------------------------------------

// The last text translated, with its outcome: the grid reader and the
// result writer use the same text statement after statement.
struct translation_cache {
  std::string text;
  format f;
  int code = 0;
  bool valid = false;

  const format& get(std::string_view t, int& c) {
    if (!valid || text != t) {
      valid = false;
      code = trans_format(t, f);
      text.assign(t);
      valid = true;
    }
    c = code;
    return f;
  }
};

translation_cache& read_cache() {
  thread_local translation_cache c;
  return c;
}

translation_cache& write_cache() {
  thread_local translation_cache c;
  return c;
}

void write_checked(record_sink& s, const format& f, values items) {
  int err;
  try {
    err = write_statement(s, f, items);
  } catch (const std::bad_alloc&) {
    err = err_alloc;
  }
  if (err) ioreport(err, stmt_kind::write, s.unit_number());
}

void write_text(record_sink& s, std::string_view fmt_text, values items) {
  int code = 0;
  const format* f = nullptr;
  try {
    f = &write_cache().get(fmt_text, code);
  } catch (const std::bad_alloc&) {
    code = err_alloc;
  }
  if (code) ioreport(code, stmt_kind::write, s.unit_number());
  write_checked(s, *f, items);
}

}  // namespace

int trans_format(std::string_view text, format& out) {
  try {
    translator t{text, 0, out};
    return t.run();
  } catch (const std::bad_alloc&) {
    return err_alloc;
  }
}

format compile(std::string_view text) {
  format f;
  if (int code = trans_format(text, f)) {
    std::fprintf(stderr, "constant format %.*s does not translate (%d)\n",
                 static_cast<int>(text.size()), text.data(), code);
    std::abort();
  }
  return f;
}

outcome fmtread(input_unit& u, const format& f, targets items, exits ex, int* code) {
  int c;
  try {
    c = read_statement(u, f, items);
  } catch (const std::bad_alloc&) {
    c = err_alloc;
  }
  if (code) *code = c;
  return settle(c, ex, stmt_kind::read, u.number());
}

outcome fmtread(input_unit& u, std::string_view fmt_text, targets items, exits ex,
                int* code) {
  int c = 0;
  const format* f = nullptr;
  try {
    f = &read_cache().get(fmt_text, c);
  } catch (const std::bad_alloc&) {
    c = err_alloc;
  }
  if (c) {
    if (code) *code = c;
    return settle(c, ex, stmt_kind::read, u.number());
  }
  return fmtread(u, *f, items, ex, code);
}

void fmtwrite(record_sink& sink, const format& f, values items) {
  write_checked(sink, f, items);
}

void fmtwrite(output_unit& u, const format& f, values items) {
  record_sink s(u);
  write_checked(s, f, items);
}

void fmtwrite(std::span<char> buffer, const format& f, values items) {
  record_sink s(buffer);
  write_checked(s, f, items);
}

void fmtwrite(output_unit& u, std::string_view fmt_text, values items) {
  record_sink s(u);
  write_text(s, fmt_text, items);
}

void fmtwrite(std::span<char> buffer, std::string_view fmt_text, values items) {
  record_sink s(buffer);
  write_text(s, fmt_text, items);
}
