#pragma once
// Four fields of a grid row at once. A row of "(1x,i4,12f6.1)" is twelve
// real fields of one shape side by side; where the processor has 256-bit
// integer vectors, four of them are checked against their shapes and
// converted together, with the same values shaped_word, shaped_real and
// plain_integer give one by one (elsewhere it is done one by one).

#include <cstddef>
#include <cstdint>

#include "records/fast_fields.h"

// Four consecutive fields of one kind (all Fw.d or all Iw, each of at most 8
// columns and with a shape from make_shape), lane by lane.
struct quad_shape {
  // Each pair of lanes is taken from a window of 16 characters of the
  // record and put in place by one byte shuffle.
  std::uint32_t window[2] = {};    // where each pair's window starts
  std::size_t reach = 0;           // record length the windows up to this group need
  std::uint8_t shuffle[32] = {};   // window byte of every byte of the words; 0x80: none
  std::uint64_t fill[4] = {};      // blanks in the bytes in front of each field
  std::uint64_t point[4] = {};     // the point's byte; 0 for an integer field
  std::uint64_t after[4] = {};     // the bytes after the point, all digits
  std::uint64_t before[4] = {};    // the bytes in front of the point
  std::uint64_t close[4] = {};     // the bytes moved up over the point
  double inverse[4] = {};          // 10^-d of a real field
  std::uint32_t at[4] = {};        // first column of each field, 0-based
  std::uint32_t width[4] = {};
  plain_shape shapes[4];
};

// Sets lane j: the field's shape, its first column (0-based) and width (1
// to 8), and 10^-d for a real field.
void set_quad_lane(quad_shape& q, int j, const plain_shape& s, std::uint32_t at,
                   std::uint32_t width, double inverse);
// Works out the windows once every lane is set; false when the two fields
// of a pair do not lie within 16 columns.
bool set_quad_windows(quad_shape& q);

// The fields of count consecutive groups q[0..count) of the record rec,
// which holds at least q[count - 1].reach characters. True when every
// field is of its shape, with the 4 * count values in out; false when any
// is not (out is then unspecified).
bool shaped_quad_reals(const char* rec, const quad_shape* q, std::size_t count, float* out);
bool shaped_quad_integers(const char* rec, const quad_shape* q, std::size_t count,
                          std::int32_t* out);

// Whether shaped_quad_reals and shaped_quad_integers run on the vectors of
// this processor (else they run the field-by-field functions below).
bool quads_use_vectors();

// The same, field by field: what a processor without the vectors runs.
bool quad_reals_one_by_one(const char* rec, const quad_shape* q, std::size_t count, float* out);
bool quad_integers_one_by_one(const char* rec, const quad_shape* q, std::size_t count,
                              std::int32_t* out);
