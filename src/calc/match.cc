#include <bit>
#include <cmath>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "calc/match.h"
#include "calc/station.h"
#include "records/format.h"
#include "records/listio.h"
#include "text/text.h"

namespace {

struct match_formats {
  format nopartner = compile("(/1x,'>>> No Corresponding Precipitation data at this location <<<')");
  format otheryears = compile(
      "(/1x,'>>> Precipitation data from ',i0,' (',i0,' rows) do not cover temperature data from ',"
      "i0,' (',i0,' rows) <<<')");
};

// The coordinates under a message about the cell.
void write_location(units& io, float lon, float lat) {
  const value items[] = {"                 ", lon, "  ", lat};
  listwrite(io.con_out, items);
}

// Key of a cell's coordinates: the exact bit patterns of latitude and
// longitude, with -0.0 taken as 0.0 so that equal floats share one key.
std::uint64_t coord_key(float lat, float lon) {
  if (lat == 0.0f) lat = 0.0f;
  if (lon == 0.0f) lon = 0.0f;
  return (std::uint64_t{std::bit_cast<std::uint32_t>(lat)} << 32) |
         std::bit_cast<std::uint32_t>(lon);
}

// The precipitation cells of every coordinate pair, each list in storage
// order: first cell per key in `first`, the following ones chained in `next`.
struct cell_index {
  std::unordered_map<std::uint64_t, std::pair<std::int32_t, std::int32_t>> ends;  // first, last
  std::vector<std::int32_t> next;  // next[p-1]: next cell with p's coordinates, 0 at the end

  explicit cell_index(const gridstore& g) : next(static_cast<std::size_t>(g.ncells), 0) {
    ends.reserve(static_cast<std::size_t>(g.ncells));
    for (std::int32_t p = 1; p <= g.ncells; ++p) {
      float lat = g.lat[static_cast<std::size_t>(p - 1)];
      float lon = g.lon[static_cast<std::size_t>(p - 1)];
      if (std::isnan(lat) || std::isnan(lon)) continue;  // matches nothing
      auto [it, fresh] = ends.try_emplace(coord_key(lat, lon), p, p);
      if (!fresh) {
        next[static_cast<std::size_t>(it->second.second - 1)] = p;
        it->second.second = p;
      }
    }
  }

  std::int32_t first(float lat, float lon) const {
    if (std::isnan(lat) || std::isnan(lon)) return 0;
    auto it = ends.find(coord_key(lat, lon));
    return it == ends.end() ? 0 : it->second.first;
  }
};

}  // namespace

void matchcells(units& io, text_field& cmdline, text_field& answer, const gridstore& tgrid,
                const gridstore& pgrid, std::int32_t interval, run_tables& runs) {
  station_scratch scratch;
  cmdline.assign("chmod +x spei");
  syscmd(cmdline);
  runs.seqno = 1;
  answer.assign(";");
  paircells(io, tgrid, pgrid, [&](std::int32_t t, std::int32_t p) {
    const std::size_t tc = static_cast<std::size_t>(t - 1);
    worknames(io, runs);
    stationfile(io, answer, tgrid, pgrid, t, p, runs.inname, scratch);
    runspei(io, cmdline, interval, runs);
    cellheader(tgrid.lon[tc], tgrid.lat[tc], interval, runs);
    ++runs.seqno;
  });
  runs.nruns = runs.seqno - 1;
}

void paircells(units& io, const gridstore& tgrid, const gridstore& pgrid,
               const std::function<void(std::int32_t, std::int32_t)>& pair) {
  static const match_formats f;
  const cell_index index(pgrid);
  const std::int32_t ncells = tgrid.ncells;
  for (std::int32_t t = 1; t <= ncells; ++t) {
    const std::size_t tc = static_cast<std::size_t>(t - 1);
    const float lon = tgrid.lon[tc];
    const float lat = tgrid.lat[tc];
    bool found = false;
    for (std::int32_t p = index.first(lat, lon); p != 0;
         p = index.next[static_cast<std::size_t>(p - 1)]) {
      found = true;
      // Months are paired by position: a partner of other years, or a
      // shorter one, would give the calculator another period.
      const std::size_t pc = static_cast<std::size_t>(p - 1);
      if (tgrid.nmonths[tc] > 0 && (pgrid.firstyear[pc] != tgrid.firstyear[tc] ||
                                    pgrid.nmonths[pc] < tgrid.nmonths[tc])) {
        const value years[] = {pgrid.firstyear[pc], pgrid.nmonths[pc] / 12, tgrid.firstyear[tc],
                               tgrid.nmonths[tc] / 12};
        fmtwrite(io.con_out, f.otheryears, years);
        write_location(io, lon, lat);
        continue;
      }
      pair(t, p);
    }
    if (!found) {
      fmtwrite(io.con_out, f.nopartner, {});
      write_location(io, lon, lat);
    }
  }
}
