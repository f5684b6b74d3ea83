// The calculator's work on a 150-year record, in process: parsing, the index,
// and formatting the output, each on its own and together.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>

#include "output_file.h"
#include "series.h"
#include "sort_values.h"
#include "station_file.h"

namespace {

std::string station_text(int years) {
  std::string text = "ppt_tmp\n  43.25\n1901;01\n12\n";
  std::mt19937 rng(42);
  std::gamma_distribution<double> rain(2.0, 30.0);
  std::normal_distribution<double> noise(0.0, 2.0);
  char line[64];
  for (int t = 0; t < years * 12; ++t) {
    const double temp = 10.0 - 12.0 * std::cos(2.0 * 3.141592653589793 * (t % 12) / 12.0) +
                        noise(rng);
    std::snprintf(line, sizeof line, " %-14.6G;%-14.6G", rain(rng), temp);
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

}  // namespace

BENCHMARK_MAIN();
