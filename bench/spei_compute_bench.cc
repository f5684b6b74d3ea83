// The calculator's work on a 150-year record, in process: parsing, the index,
// and formatting the output, each on its own and together.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "output_file.h"
#include "series.h"
// Built against an older calculator too, for a figure before and after: its
// own sort is left out where that has none.
#if __has_include("sort_values.h")
#include "sort_values.h"
#define SPEI_OWN_SORT 1
#endif
#include "station_file.h"

namespace {

// As Tarnovex writes a station: values of one decimal in free-form text, six
// significant digits (an exponent below 0.1), the line padded to 31 columns.
void put_value(std::string& line, double v) {
  char text[32];
  if (v == 0.0) std::snprintf(text, sizeof text, "0.000000");
  else if (std::fabs(v) < 0.1) std::snprintf(text, sizeof text, "%.6E", v);
  else std::snprintf(text, sizeof text, "%#.6G", v);
  line += text;
}

std::string station_text(int years, unsigned seed = 42) {
  std::string text = "ppt_tmp\n  43.25\n1901;01\n12\n";
  std::mt19937 rng(seed);
  std::gamma_distribution<double> rain(2.0, 30.0);
  std::normal_distribution<double> noise(0.0, 2.0);
  for (int t = 0; t < years * 12; ++t) {
    const double temp = 10.0 - 12.0 * std::cos(2.0 * 3.141592653589793 * (t % 12) / 12.0) +
                        noise(rng);
    std::string line = " ";
    put_value(line, std::round(rain(rng) * 10.0) / 10.0);
    line += ';';
    put_value(line, std::round(temp * 10.0) / 10.0);
    line.resize(31, ' ');
    text += line;
    text += '\n';
  }
  return text;
}

const std::string& record() {
  static const std::string text = station_text(150);
  return text;
}

void parse(benchmark::State& state) {
  spei::station s;
  spei::read_error e;
  for (auto _ : state) {
    benchmark::DoNotOptimize(spei::parse_station(record(), s, e));
  }
}
BENCHMARK(parse)->Unit(benchmark::kMicrosecond);

void index(benchmark::State& state) {
  spei::station s;
  spei::read_error e;
  spei::parse_station(record(), s, e);
  spei::spei_series out;
  for (auto _ : state) {
    spei::compute_spei(s, static_cast<int>(state.range(0)), out);
    benchmark::DoNotOptimize(out.index.data());
  }
}
BENCHMARK(index)->Arg(1)->Arg(3)->Arg(12)->Arg(48)->Unit(benchmark::kMicrosecond);

void format(benchmark::State& state) {
  spei::station s;
  spei::read_error e;
  spei::parse_station(record(), s, e);
  spei::spei_series out;
  spei::compute_spei(s, 3, out);
  std::string text;
  for (auto _ : state) {
    spei::format_output(s, 3, out, text);
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(format)->Unit(benchmark::kMicrosecond);

// What one run computes, from the file's text to the output's text.
void whole_computation(benchmark::State& state) {
  spei::station s;
  spei::read_error e;
  spei::spei_series out;
  std::string text;
  for (auto _ : state) {
    spei::parse_station(record(), s, e);
    spei::compute_spei(s, 3, out);
    spei::format_output(s, 3, out, text);
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(whole_computation)->Unit(benchmark::kMicrosecond);

// The same steps over 64 stations of 100 years in turn, as cells come one
// after another: a single record repeated lets the processor learn its
// branches, which no grid allows.
const std::vector<std::string>& cells() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> t;
    for (unsigned i = 0; i < 64; ++i) t.push_back(station_text(100, 1000 + i));
    return t;
  }();
  return texts;
}

// Each step on its own, the others done beforehand for every station.
void cells_step(benchmark::State& state, int step) {  // 0 parse, 1 index, 2 format, 3 all
  std::vector<spei::station> stations(cells().size());
  std::vector<spei::spei_series> series(cells().size());
  spei::read_error e;
  for (std::size_t i = 0; i < cells().size(); ++i) {
    spei::parse_station(cells()[i], stations[i], e);
    spei::compute_spei(stations[i], 3, series[i]);
  }
  spei::station s;
  spei::spei_series out;
  std::string text;
  std::size_t i = 0;
  for (auto _ : state) {
    const std::size_t c = i++ % cells().size();
    if (step == 0 || step == 3) spei::parse_station(cells()[c], s, e);
    if (step == 1) spei::compute_spei(stations[c], 3, out);
    if (step == 3) spei::compute_spei(s, 3, out);
    if (step == 2) spei::format_output(stations[c], 3, series[c], text);
    if (step == 3) spei::format_output(s, 3, out, text);
    benchmark::DoNotOptimize(text.data());
    benchmark::DoNotOptimize(out.index.data());
  }
}
BENCHMARK_CAPTURE(cells_step, parse, 0)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(cells_step, index, 1)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(cells_step, format, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(cells_step, whole, 3)->Unit(benchmark::kMicrosecond);

// The six-decimal text of 4096 month values: indices, PET and balances.
void fixed6(benchmark::State& state) {
  std::mt19937 rng(8);
  std::uniform_real_distribution<double> index(-3.09, 3.09), pet(0.0, 180.0), balance(-150.0, 400.0);
  std::vector<double> values;
  for (int i = 0; i < 4096 / 3; ++i) values.insert(values.end(), {index(rng), pet(rng), balance(rng)});
  std::vector<char> text(values.size() * 16 + 400);
  for (auto _ : state) {
    char* p = text.data();
    for (double v : values) {
      p = spei::format_fixed6(p, v);
      *p++ = ' ';
    }
    benchmark::DoNotOptimize(p);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<long>(values.size()));
}
BENCHMARK(fixed6);

// A calendar month's sample of 100 years, sorted by the library and by spei's own sort.
std::vector<std::vector<double>> samples() {
  std::mt19937 rng(5);
  std::gamma_distribution<double> rain(2.0, 90.0);
  std::vector<std::vector<double>> all(4096, std::vector<double>(100));
  for (auto& s : all)
    for (double& x : s) x = rain(rng) - 120.0;
  return all;
}

void sort_std(benchmark::State& state) {
  const auto all = samples();
  std::vector<double> v;
  std::size_t i = 0;
  for (auto _ : state) {
    v = all[i++ % all.size()];
    std::sort(v.begin(), v.end());
    benchmark::DoNotOptimize(v.data());
  }
}
BENCHMARK(sort_std);

#ifdef SPEI_OWN_SORT
void sort_spei(benchmark::State& state) {
  const auto all = samples();
  std::vector<double> v;
  std::size_t i = 0;
  for (auto _ : state) {
    v = all[i++ % all.size()];
    spei::sort_values(v);
    benchmark::DoNotOptimize(v.data());
  }
}
BENCHMARK(sort_spei);
#endif

}  // namespace

BENCHMARK_MAIN();
