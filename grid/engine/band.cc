/*
 * Turns cells held as integer tenths into index values by way of fixed-width text. A band is
 * started, filled cell by cell, and then handed to compute_cells in runs. Each run is formatted
 * into temperature and precipitation text, parsed back into two grid stores, and taken cell by
 * cell through the station and calculator steps for the job's scales. Results land in per-scale
 * arrays at offsets set by the cell's grid position, so runs of different cells write to separate
 * slices. The error text is the one field they contend for, hence its mutex.
 */
#include "engine/band.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "common/result_table.h"
#include "common/tile_fields.h"
#include "input/readgrid.h"
#include "monitor/monitor_cell.h"
#include "records/digits.h"

namespace tgrid::engine {

namespace {

void read_grid(cell_workspace& w, const std::string& text, gridstore& store, variable var) {
  store.clear();
  dialogue_state dlg;
  // Must match the row tile_text writes: one blank, a four-digit year, then twelve six-wide
  // numbers with one decimal.
  dlg.readfmt.assign("(1x,i4,12f6.1)");
  w.io.u21.open_view(text);
  readgrid(w.io, dlg, store, var);
  w.console_text.clear();
}

// The values export reads from the result table's rows of w.res; false
// when one is not finite, which the rows then give.
bool table_values(const cell_workspace& w, std::size_t months, float* out) {
  // With no result years nothing is written, and the cell keeps the NaN that start() put there.
  const std::size_t rows = static_cast<std::size_t>(std::max(0, w.res.nyears));
  // A partial last year (an append ending inside a year) gives its months only.
  for (std::size_t y = 0; y < rows && y * 12 < months; ++y)
    for (std::size_t m = 0; m < 12 && y * 12 + m < months; ++m) {
      float v;
      // By now earlier months of `out` may already be filled; the caller's fallback goes through
      // the same rows again and overwrites them.
      if (!table_value(w.res.monthbuf[y * 12 + m], v)) return false;
      out[y * 12 + m] = v == result_missing ? std::nanf("") : v;
    }
  return true;
}

// An empty error means no failure yet. The first caller to take the lock sets the message and
// later ones are dropped, so with several threads it need not be the lowest cell.
void fail(band& b, const band_cell& c, const std::string& why) {
  std::lock_guard<std::mutex> lock(b.error_mutex);
  if (b.error.empty())
    b.error = "cell " + std::to_string(c.cell) + " at " + c.lon + " " + c.lat + ": " + why;
}

}  // namespace

bool table_value(float x, float& value) {
  std::uint32_t units = 0;
  if (fixed_units(x, 6, units) && units < 10000000) {
    // " -d.dddddd": read_f10_6 divides its digits by 10^6 in double.
    const double a = static_cast<double>(units) / 1e6;
    // 1.234567 becomes 1234567 units and divides back to 1.234567. A tiny negative that rounds to
    // 0 units gives plain 0, not -0.
    value = static_cast<float>(x < 0 && units != 0 ? -a : a);
    return true;
  }
  // Magnitudes from 10 up go through the real ten-character field, so its width decides what can
  // be read back.
  char field[fixed_field_max];
  if (!fixed_field(x, 10, 6, false, field)) return false;
  if (!read_f10_6(field, value)) value = result_missing;
  return true;
}

void band::start(const grid_job& job, std::size_t first_row, std::size_t row_count) {
  row0 = first_row;
  rows = row_count;
  cells.clear();
  tas.clear();
  pr.clear();
  values.resize(job.scales.size());
  for (auto& v : values) {
    v.resize(rows * job.inner * job.months);
    // resize() keeps old contents when a band is reused, so without the fill a position with no
    // cell would show the previous band's values.
    std::fill(v.begin(), v.end(), std::nanf(""));
  }
  error.clear();
  if (job.monitor) {
    flags.resize(job.scales.size());
    for (auto& f : flags) f.assign(rows * job.inner * job.months, 0);
    if (job.monitor->stored) job.monitor->stored->read_band(row0, rows, job.scales, fits);
    else fits.assign(job.monitor->keep_fits ? rows * job.inner : 0, monitor::cell_fit{});
  }
}

// Cell c's months must start at c * months in tas and pr, so the three vectors grow together, and
// both record arrays must hold job.months values.
void band::add(const grid_job& job, const import::cell_record& rec) {
  cells.push_back({rec.cell, rec.lon, rec.lat, rec.outer, rec.inner});
  tas.insert(tas.end(), rec.tas_tenths, rec.tas_tenths + job.months);
  pr.insert(pr.end(), rec.pr_tenths, rec.pr_tenths + job.months);
}

std::size_t band::bytes(const grid_job& job, std::size_t rows) {
  const std::size_t cells = rows * job.inner;
  // With 4-byte floats, two scales and a monitor, a cell month takes 2 * 5 + 8 = 18 bytes.
  const std::size_t per_value = sizeof(float) + (job.monitor ? sizeof(std::uint8_t) : 0);
  return cells * job.months * (per_value * job.scales.size() + 2 * sizeof(std::int32_t)) +
         cells * sizeof(band_cell);
}

void tile_text(const grid_job& job, const band& b, std::size_t c0, std::size_t c1,
               bool precipitation, std::string& out) {
  out.clear();
  const std::vector<std::int32_t>& v = precipitation ? b.pr : b.tas;
  // Rounds up to whole years: 30 months need 3 rows.
  const int years = static_cast<int>((job.months + 11) / 12);
  constexpr std::size_t row = 5 + 12 * 6 + 1;
  for (std::size_t c = c0; c < c1; ++c) {
    out.append(b.cells[c].lon).append(" ").append(b.cells[c].lat).append("\n");
    const std::int32_t* t = v.data() + c * job.months;
    std::size_t at = out.size();
    out.resize(at + row * static_cast<std::size_t>(years));
    // Taken after the resize, which may move the buffer, and taken anew for each cell for the same
    // reason.
    char* p = out.data() + at;
    for (int y = 0; y < years; ++y, p += row) {
      year_at(p, job.first_year + y);
      // A year the inputs end inside is completed with the months of the year
      // before: with a stored fit no month depends on the months after it.
      for (std::size_t m = 0; m < 12; ++m) {
        // With 30 months, July of the third year is k = 30 and takes t[18], July of the second. A
        // partial year therefore needs a full one before it.
        const std::size_t k = static_cast<std::size_t>(y) * 12 + m;
        f61_at(p + 5 + 6 * m, t[k < job.months ? k : k - 12]);
      }
      p[row - 1] = '\n';
    }
  }
}

// Stops at the first failing cell, leaving the values of those before it in place. The workspace
// is overwritten throughout, so concurrent runs each need their own.
void compute_cells(const grid_job& job, band& b, std::size_t c0, std::size_t c1,
                   cell_workspace& w) {
  if (c0 >= c1) return;
  gridstore& tgrid = w.tgrid;
  gridstore& pgrid = w.pgrid;
  std::string text;
  try {
    tile_text(job, b, c0, c1, false, text);
    read_grid(w, text, tgrid, variable::temperature);
    tile_text(job, b, c0, c1, true, text);
    read_grid(w, text, pgrid, variable::precipitation);
  } catch (const run_end&) {
    // The run is parsed as one text, so a failure here is reported against its first cell.
    fail(b, b.cells[c0], "tarnovex cannot read the cell's tile rows");
    return;
  }
  for (std::size_t c = c0; c < c1; ++c) {
    const band_cell& cell = b.cells[c];
    // Within a tile every cell has its own coordinates, so tarnovex pairs
    // each temperature cell with the precipitation cell of the same place.
    const auto k = static_cast<std::int32_t>(c - c0 + 1);
    std::string error;
    // Uses the grid position, not c, so gaps between cells stay NaN. With row0 100, inner 720 and
    // 12 months, outer 102 and inner 5 give (2 * 720 + 5) * 12 = 17340.
    const std::size_t at = ((cell.outer - b.row0) * job.inner + cell.inner) * job.months;
    try {
      if (!station_of_cell(w, tgrid, pgrid, k, k, error)) {
        fail(b, cell, "spei refuses its station file: " + error);
        return;
      }
      auto scale_done = [&](std::size_t s, const spei::spei_series& series) {
            read_back(w, job.scales[s], series);
            float* out = b.values[s].data() + at;
            if (table_values(w, job.months, out)) return;
            // Slow path, for a value that is not finite: the rows are produced as text and parsed.
            // Each is 125 bytes, with twelve ten-wide fields from offset 4, so December starts at
            // 114.
            table_rows(w);
            const char* row = w.rows_text.data();
            const std::size_t rows = static_cast<std::size_t>(w.res.nyears);
            for (std::size_t y = 0; y < rows && y * 12 < job.months; ++y, row += 125) {
              for (std::size_t m = 0; m < 12 && y * 12 + m < job.months; ++m) {
                float v;
                if (!read_f10_6(row + 4 + 10 * m, v)) v = result_missing;
                out[y * 12 + m] = v == result_missing ? std::nanf("") : v;
              }
            }
          };
      bool ok = true;
      if (!job.monitor) {
        ok = compute_cell(w.station, job.scales, job.reference, w.series, scale_done, error);
      } else {
        const std::size_t here = (cell.outer - b.row0) * job.inner + cell.inner;
        auto with_flags = [&](std::size_t s, const spei::spei_series& series,
                              std::span<const spei::value_flag> flags) {
          scale_done(s, series);
          std::uint8_t* f = b.flags[s].data() + at;
          // Months beyond the end of `flags` keep the 0 from start().
          for (std::size_t m = 0; m < job.months && m < flags.size(); ++m)
            f[m] = static_cast<std::uint8_t>(flags[m]);
        };
        if (job.monitor->stored) {
          const monitor::cell_fit& fit = b.fits[here];
          // A cell without a stored fit is skipped without an error: its values stay NaN and its
          // flags 0.
          if (fit.present) monitor::apply_cell(w.station, job.scales, fit, w.series, w.flags, with_flags);
        } else {
          ok = monitor::fit_cell(w.station, job.scales, job.reference, w.series, w.flags,
                                 job.monitor->keep_fits ? &b.fits[here] : nullptr, with_flags,
                                 error);
        }
      }
      if (!ok) {
        fail(b, cell, "spei: " + error);
        return;
      }
    } catch (const run_end&) {
      fail(b, cell, "tarnovex cannot read spei's output for it");
      return;
    }
  }
}

}  // namespace tgrid::engine
