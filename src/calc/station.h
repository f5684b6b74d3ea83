#pragma once
// Station files: the calculator's input for one pair of cells.

#include <cstdint>
#include <string>
#include <vector>

#include "input/grid.h"
#include "records/field.h"
#include "records/unit.h"

// The scratch text of the monthly station lines, reused from line to line.
struct station_scratch {
  std::string month_text;  // free-form record of one month, any length
  std::string number_text;

  // Free-form texts of recently written values, by bit pattern: monthly
  // series repeat few distinct values, and each text is exact for its bits.
  struct real_memo {
    std::uint32_t bits = 0;
    std::uint8_t len = 0;  // 0: empty slot
    char text[15];         // the longest free-form real without its lead blank
  };
  std::vector<real_memo> memo = std::vector<real_memo>(4096);
};

// Writes the station file `inname` for temperature cell t and precipitation
// cell p (1-based) on unit 69, and closes it.
void stationfile(units& io, const text_field& answer, const gridstore& tgrid,
                 const gridstore& pgrid, std::int32_t t, std::int32_t p, const text_field& inname,
                 station_scratch& s);

// The records of that station file, written to `out`, which is left open.
void station_records(output_unit& out, const text_field& answer, const gridstore& tgrid,
                     const gridstore& pgrid, std::int32_t t, std::int32_t p, station_scratch& s);
