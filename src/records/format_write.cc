#include "records/format_write.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "records/digits.h"
#include "records/format_cursor.h"

namespace {

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The state of one output statement: the record being built, the position
// in it and the statement's modes.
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

  format_mark where() const { return {recno, pos, rec->size()}; }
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
        return render_fixed(v.f, e.w < 0 ? 15 : e.w, e.w < 0 ? 6 : e.d, plus, *this);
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

// E, D, ES, EN and G output are not used by the program's own formats: a
// plain exponent form, right-justified.
void writer::exponent(float x, std::int64_t w, std::int64_t d, char letter) {
  if (std::isnan(x) || std::isinf(x)) return render_fixed(x, w, d, plus, *this);
  char t[80];
  int prec = d > 40 ? 40 : static_cast<int>(d);
  int n = std::snprintf(t, sizeof t, plus ? "%+.*E" : "%.*E", prec, static_cast<double>(x));
  if (n < 0 || n >= static_cast<int>(sizeof t)) return stars(w);
  if (letter != 'E')
    if (char* p = std::strchr(t, 'E')) *p = letter;
  justified(std::string_view(t, static_cast<std::size_t>(n)), w);
}

// A format without groups, as result rows have, walked in one straight loop
// in the cursor's order (as read_flat of format_read.cc does). At the end of
// the format with items left, a format with a data entry starts a new record
// from its first entry; one without stops, as the cursor does.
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
  if (!f.grouped) {
    write_flat(o, f, items);
    s.finish(o.dollar);
    return 0;
  }
  format_cursor<writer> cur(f, o);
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

void write_checked(record_sink& s, const format& f, values items) {
  int err;
  try {
    err = write_statement(s, f, items);
  } catch (const std::bad_alloc&) {
    err = err_alloc;
  }
  if (err) ioreport(err, stmt_kind::write, s.unit_number());
}

}  // namespace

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
