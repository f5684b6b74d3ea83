#include "records/row_plan.h"

#include <algorithm>

#include "records/compiled_format.h"

namespace {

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

}  // namespace

void make_plan(const format& f, row_plan& p) {
  p = row_plan{};
  if (f.grouped) return;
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
      pf.inverse = pf.shaped && pf.real ? inverse_pow10[e.d] : 1.0;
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
