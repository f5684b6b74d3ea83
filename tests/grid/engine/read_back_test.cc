#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/cell_chain.h"

namespace tgrid::engine {
namespace {

// Everything tarnovex's reader leaves of one output, to compare: the month
// buffer and counts, or the end of the run with what it said.
struct read_result {
  std::vector<std::uint32_t> months;  // bit patterns
  std::int32_t startyear = 0, startmonth = 0, lastpos = 0, nyears = 0;
  int ended = -1;  // the run's exit status, when it ended
  std::string console;
  bool operator==(const read_result&) const = default;
};

read_result read(cell_workspace& w, const spei::spei_series& series,
                 const spei::month_tails* tails) {
  read_result r;
  w.console_text.clear();
  try {
    if (tails) read_back(w, 3, series, *tails);
    else read_back(w, 3, series);
  } catch (const run_end& e) {
    r.ended = e.status;
  }
  r.startyear = w.res.startyear;
  r.startmonth = w.res.startmonth;
  r.lastpos = w.res.lastpos;
  r.nyears = w.res.nyears;
  for (float v : w.res.monthbuf) r.months.push_back(std::bit_cast<std::uint32_t>(v));
  r.console = w.console_text;
  return r;
}

// The month buffer read from spei's own output text (its PET and balance
// written out) against the one read with the unread line ends, over seeded
// series of every length around a year and around the month buffer's size
// (where tarnovex's copy puts in an empty line), with indices, PET and
// balance of every kind spei writes: NaN and infinities ("NA"), both zeros,
// values that round to a signed zero, ties of the sixth place, and numbers
// too large for the short form.
TEST(read_back, unread_line_ends_give_the_month_buffer_of_spei_output) {
  const double odd[] = {std::nan(""),
                        std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity(),
                        0.0,
                        -0.0,
                        -4e-7,
                        5e-7,
                        -2.5e-6,
                        0.0000015,
                        3.09,
                        -3.09,
                        1e300,
                        -1.7e308,
                        123456.789,
                        std::numeric_limits<double>::denorm_min()};
  std::mt19937_64 rng(21);
  std::normal_distribution<double> normal(0.0, 1.2);
  cell_workspace a, b;
  spei::spei_series series;
  spei::month_tails own;
  int cases = 0, ended = 0;
  for (std::size_t months : {0u, 1u, 11u, 12u, 13u, 1199u, 1200u, 1787u, 1788u, 1789u, 1799u,
                             1800u, 1801u, 1812u, 2000u}) {
    for (int start_month : {1, 5, 12}) {
      series.index.resize(months);
      series.pet.resize(months);
      series.balance.resize(months);
      for (std::size_t t = 0; t < months; ++t) {
        const bool rare = rng() % 5 == 0;
        series.index[t] = rare ? odd[rng() % std::size(odd)] : normal(rng);
        series.pet[t] = rare ? odd[rng() % std::size(odd)] : 200.0 * std::fabs(normal(rng));
        series.balance[t] = rare ? odd[rng() % std::size(odd)] : 150.0 * normal(rng);
      }
      for (cell_workspace* w : {&a, &b}) {
        w->station.name = "ppt_tmp";
        w->station.latitude = -43.25;
        w->station.start_year = 1901;
        w->station.start_month = start_month;
      }
      spei::format_tails(series, own);
      const read_result want = read(a, series, &own), got = read(b, series, nullptr);
      ASSERT_EQ(want, got) << months << " months from month " << start_month;
      ended += want.ended >= 0;
      ++cases;
    }
  }
  EXPECT_EQ(45, cases);
  EXPECT_GT(ended, 0);  // more months than the buffer holds
  EXPECT_LT(ended, cases);
}

}  // namespace
}  // namespace tgrid::engine
