#include "records/format_read.h"

#include <cstring>
#include <new>

#include "records/fast_fields.h"
#include "records/field_rules.h"
#include "records/format_cursor.h"

namespace {

// The state of one input statement: the record, the position in it and the
// statement's modes.
struct reader {
  input_unit& u;
  std::string_view rec;
  std::size_t pos = 0;
  std::uint64_t recno = 0;
  bool blanks_zero = false;
  int scale = 0;

  format_mark where() const { return {recno, static_cast<std::int64_t>(pos), 0}; }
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

int read_statement(input_unit& u, const format& f, targets items) {
  reader r{u, {}};
  if (int c = u.next_record(r.rec)) return c;
  if (!f.grouped) {
    if (read_planned(f.plan, r.rec, items)) return 0;
    return read_flat(r, f, items);
  }
  format_cursor<reader> cur(f, r);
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

}  // namespace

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
