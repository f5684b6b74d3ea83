#pragma once
// Cell matching, station files, work-file names and calculator runs.

#include <cstdint>
#include <string>
#include <vector>

#include "input/grid.h"
#include "records/field.h"
#include "records/format.h"
#include "records/unit.h"

struct run_tables {
  std::int32_t seqno = 0;            // sequence number of the next run
  text_field inname{12};             // station file name of the current run
  std::vector<text_field> outnames;  // entry k-1: output file name of run k (13 chars)
  std::vector<text_field> headers;   // entry k-1: header record of run k (80 chars)
  std::int32_t nruns = 0;
};

// Pairs every temperature cell with the precipitation cells at exactly its
// coordinates; one station file and one calculator run per pair.
void matchcells(units& io, text_field& cmdline, text_field& answer, const gridstore& tgrid,
                const gridstore& pgrid, std::int32_t interval, run_tables& runs);

// Work-file names stay unique up to this many runs (five digits).
constexpr std::int32_t maxruns = 99999;

// The constant formats of the phase, translated once, and the scratch text of
// the monthly station lines, reused from line to line.
struct calc_work {
  format name_digits[5] = {compile("(i1)"), compile("(i2)"), compile("(i3)"), compile("(i4)"),
                           compile("(i5)")};
  format station_a = compile("(a)");
  format station_lat = compile("(f7.2)");
  format station_start = compile("(i4,a1,a2)");
  format station_i2 = compile("(i2)");
  format command = compile("(a,1x,i2,1x,2(a,1x))");
  format nopartner = compile("(/1x,'>>> No Corresponding Precipitation data at this location <<<')");
  format toomany = compile("(/1x,'** More than ',i5,' matched cell pairs: no work-file name for run ',i6)");
  format noremove = compile("(/1x,'** Cannot remove the earlier file ',a,' : ',a)");
  format terminating = compile("(1x,'Program Terminating')");
  text_field linebuf{30};
  std::string month_text;  // free-form record of one month, any length
  std::string number_text;

  // Free-form texts of recently written values, by bit pattern: monthly
  // series repeat few distinct values, and each text is exact for its bits.
  struct real_memo {
    std::uint32_t bits = 0;
    std::uint8_t len = 0;  // 0: empty slot
    char text[15];
  };
  std::vector<real_memo> memo = std::vector<real_memo>(4096);
};

// Names the work files of run `runs.seqno`: `inname` and its entry of
// `outnames`. Past `maxruns` the run ends (status 1) before anything is written.
void worknames(units& io, run_tables& runs, const calc_work& w);

// Writes the station file `runs.inname` for temperature cell t and
// precipitation cell p (1-based) on unit 69, and closes it.
void stationfile(units& io, const text_field& answer, const gridstore& tgrid,
                 const gridstore& pgrid, std::int32_t t, std::int32_t p, const text_field& inname,
                 calc_work& w);

// Runs the calculator for run `runs.seqno` through the shell. Any file left
// under the run's output name is removed first, so that only this run can
// have written what the result phase reads; a file that cannot be removed
// ends the run (status 1).
void runspei(units& io, text_field& cmdline, std::int32_t interval, const run_tables& runs,
             const calc_work& w);

// Keeps the header record of run `runs.seqno`.
void cellheader(float lon, float lat, std::int32_t interval, run_tables& runs);
