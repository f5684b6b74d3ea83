/*
 * Turns one cell's record into a water balance and then, scale by scale, into an index series with
 * a flag per month. fit_cell takes the heat terms and the fits from the record itself, while
 * apply_cell takes both from a stored cell_fit. Each scale writes into the same `series` and
 * `flags`, so scale_done must use or copy a result before the next scale overwrites it.
 */
#include "monitor/monitor_cell.h"

#include "fit_params.h"

namespace tgrid::monitor {

bool fit_cell(const spei::station& s, std::span<const int> scales,
              const spei::reference_period& reference, spei::spei_series& series,
              std::vector<spei::value_flag>& flags, cell_fit* keep, const scale_done_fn& scale_done,
              std::string& error) {
  if (reference.given()) {
    error = spei::reference_years_problem(s, reference);
    if (!error.empty()) return false;
  }
  const spei::heat_terms heat = spei::record_heat_terms(s);
  spei::cell_balance(s, heat, series.pet, series.balance);
  const std::size_t n = s.precip.size();
  series.index.resize(n);
  flags.resize(n);
  if (keep) {
    keep->present = true;
    keep->heat = heat;
    keep->scales.resize(scales.size());
  }
  spei::scale_fit fit;
  for (std::size_t i = 0; i < scales.size(); ++i) {
    spei::fit_scale(series.balance, s.start_year, s.start_month, scales[i], reference,
                    series.index, flags, fit);
    for (int c = 0; c < 12; ++c) {
      series.fit_values[c] = fit[c].values;
      // A calendar month counts as failed only if the record reaches it. With a start in November
      // and 3 months, January is 2 months in and is checked, February is 3 months in and is not.
      series.fit_failed[c] = static_cast<std::size_t>((c - (s.start_month - 1) + 12) % 12) < n &&
                             !fit[c].ok;
    }
    // A refusal here comes before this scale's scale_done, but earlier scales have already been
    // handed over.
    if (reference.given()) {
      error = spei::reference_values_problem(reference, series.fit_values);
      if (!error.empty()) return false;
    }
    if (keep) keep->scales[i] = fit;
    scale_done(i, series, flags);
  }
  return true;
}

void apply_cell(const spei::station& s, std::span<const int> scales, const cell_fit& stored,
                spei::spei_series& series, std::vector<spei::value_flag>& flags,
                const scale_done_fn& scale_done) {
  spei::cell_balance(s, stored.heat, series.pet, series.balance);
  const std::size_t n = s.precip.size();
  series.index.resize(n);
  flags.resize(n);
  spei::scale_fit room;
  for (std::size_t i = 0; i < scales.size(); ++i) {
    const spei::scale_fit& fit = stored.scale(i, room);
    spei::apply_scale(series.balance, s.start_month, scales[i], fit, series.index, flags);
    for (int c = 0; c < 12; ++c) {
      series.fit_values[c] = fit[c].values;
      series.fit_failed[c] = !fit[c].ok;
    }
    scale_done(i, series, flags);
  }
}

}  // namespace tgrid::monitor
