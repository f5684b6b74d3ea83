#pragma once
// Format control of a format with groups, shared by input and output: the
// walk over the entries with its repeat counts, group stack, reversion and
// ":". Formats without groups are walked by the straight loops of reading
// and writing, in the same order.

#include <array>
#include <cstddef>
#include <cstdint>

#include "records/compiled_format.h"
#include "records/unit.h"

// Where a statement stands, to tell whether a pass through a group changed
// anything.
struct format_mark {
  std::uint64_t rec;
  std::int64_t pos;
  std::size_t len;
  bool operator==(const format_mark&) const = default;
};

// Walks the compiled format for one statement. `io` is the reader or the
// writer: it applies control entries, ends records and reports its mark.
template <class io>
class format_cursor {
 public:
  format_cursor(const format& f, io& x) : f_(f), x_(x) {}

  // Applies control entries up to the next data entry and returns it; null
  // when the statement stops there (no items remain and a data entry, a ":"
  // or the end of the format is met, or output has nothing left to serve
  // the items). `err` receives a failure (end of file on input).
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
          if (depth_ == max_format_depth) {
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

  // Takes one more repetition of the data entry just returned, if any.
  bool repeat_left() {
    if (data_left_ == 0) return false;
    --data_left_;
    return true;
  }

 private:
  // (No member initialisers: the group stack of every statement is left
  // unset until a group is opened.)
  struct group_frame {
    std::uint32_t open;
    std::int32_t left;
    format_mark pass;
    signed char inert;  // -1 unknown; 1 when it holds no data entry and no "/"
  };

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
  std::array<group_frame, max_format_depth> stack_;
  int depth_ = 0;
  bool rev_known_ = false;
  bool rev_has_data_ = false;
  std::size_t rev_ = 0;
};
