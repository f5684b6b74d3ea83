#pragma once
// The row plan: grid rows are read by a format of Iw and Fw.d fields at
// fixed columns ("(1x,i4,12f6.1)"). The column of every field is worked out
// once, when the format is translated; a record that holds all the fields an
// input statement needs is then read field by field at those columns, each
// field taken as one 64-bit word: first checked against the column's usual
// layout (shaped_word), which is cheaper, then by plain_word. Runs of such
// fields of one kind are first tried four at a time (shaped_quad_reals,
// shaped_quad_integers), and one by one where a group is refused. As soon as
// a field is not of the plain shape, or does not suit its item, the statement
// is read again from the start of the same record by the general loop, which
// gives the same values for the fields before and decides the rest:
// outcomes, codes and values are those of the general loop in every case.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "records/fast_fields.h"
#include "records/item.h"
#include "records/shaped_quad.h"

struct format;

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
  std::vector<plan_field> fields;
  std::vector<quad_shape> quads;
  std::size_t max_items = 0;  // statements of up to this many items use the plan
};

// Fields beyond this many are left to the general loop.
constexpr std::size_t plan_limit = 256;

// The plan of a translated format without groups (none for one with groups).
void make_plan(const format& f, row_plan& p);

// Reads the items from the record by the plan; false (items after the first
// refused field untouched) when the general loop must read the record.
bool read_planned(const row_plan& p, std::string_view rec, targets items);
