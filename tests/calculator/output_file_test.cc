#include "output_file.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace spei {
namespace {

std::string fixed6(double v) {
  char buffer[400];
  return std::string(buffer, format_fixed6(buffer, v));
}

std::string printf6(double v) {
  char buffer[400];
  std::snprintf(buffer, sizeof buffer, "%.6f", v);
  return buffer;
}

TEST(Fixed6, Table) {
  struct row {
    double v;
    std::string text;
  };
  const row rows[] = {
      {0.0, "0.000000"},
      {-0.0, "-0.000000"},
      {12.3, "12.300000"},
      {-3.09, "-3.090000"},
      {4.9999999e-7, "0.000000"},
      {5.0000001e-7, "0.000001"},
      {-0.0000004, "-0.000000"},
      {0.1234565, "0.123456"},  // the double lies just below the half
      {999999999.9999995, "1000000000.000000"},
      {1234567.0, "1234567.000000"},
      {1e300, printf6(1e300)},
      {std::numeric_limits<double>::denorm_min(), "0.000000"},
  };
  for (const row& r : rows) EXPECT_EQ(r.text, fixed6(r.v)) << r.text;
}

// Every double of every magnitude the months can have, as printf writes it.
TEST(Fixed6, AgreesWithPrintf) {
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
  std::uniform_int_distribution<int> exponent(-30, 32);
  for (int i = 0; i < 200000; ++i) {
    const double v = std::ldexp(mantissa(rng), exponent(rng));
    ASSERT_EQ(printf6(v), fixed6(v)) << v;
  }
  // Values written with seven decimals sit near the rounding edge.
  for (int i = 0; i < 100000; ++i) {
    const double v = static_cast<double>(static_cast<long>(rng() % 2000000000) - 1000000000) /
                         1e7 + 5e-8;
    ASSERT_EQ(printf6(v), fixed6(v)) << v;
  }
}

// Where the quick digits stop and start: powers of two and ten, and the
// values that round up across them.
TEST(Fixed6, AgreesWithPrintfAtTheEdges) {
  std::vector<double> edges;
  for (int e = -30; e <= 33; ++e) edges.push_back(std::ldexp(1.0, e));
  double ten = 1.0;
  for (int k = 0; k <= 10; ++k, ten *= 10.0) {
    edges.push_back(ten);
    edges.push_back(ten - 5e-7);
    edges.push_back(ten - 4e-7);
  }
  edges.insert(edges.end(), {5e-7, 4.9999999999999998e-7, 1e-6, 1.5e-6, 2.5e-6, 8191.9999995,
                             8191.9999994, 9999.9999995, 0.0, std::numeric_limits<double>::min(),
                             std::numeric_limits<double>::denorm_min()});
  for (double edge : edges) {
    double v = edge;
    for (int i = 0; i < 4; ++i) v = std::nextafter(v, 0.0);
    for (int i = 0; i < 9; ++i, v = std::nextafter(v, INFINITY)) {
      ASSERT_EQ(printf6(v), fixed6(v)) << v;
      ASSERT_EQ(printf6(-v), fixed6(-v)) << -v;
    }
  }
}

// An odd number of 128ths is exactly halfway between two millionths: ties
// go to the even one, and the doubles beside them to the nearer.
TEST(Fixed6, TiesToEven) {
  EXPECT_EQ("0.007812", fixed6(1.0 / 128));
  EXPECT_EQ("0.023438", fixed6(3.0 / 128));
  EXPECT_EQ("-0.007812", fixed6(-1.0 / 128));
  for (long k = 1; k < 2 * 8192 * 128; k += 2 * 37) {
    const double tie = static_cast<double>(k) / 128;
    for (double v : {tie, std::nextafter(tie, 0.0), std::nextafter(tie, INFINITY)}) {
      ASSERT_EQ(printf6(v), fixed6(v)) << v;
      ASSERT_EQ(printf6(-v), fixed6(-v)) << -v;
    }
  }
}

// The doubles next to halves of a millionth, of every magnitude the months'
// quick digits serve: there the product by 10^6 is rounded too close to the
// half to tell the side, and the exact integers must.
TEST(Fixed6, AgreesWithPrintfNextToHalves) {
  std::mt19937_64 rng(13);
  for (int i = 0; i < 20000; ++i) {
    const double whole = static_cast<double>(rng() % 8192000000ull >> (rng() % 33));
    const double half = (whole + 0.5) / 1e6;
    double v = half;
    for (int k = 0; k < 4; ++k) v = std::nextafter(v, 0.0);
    for (int k = 0; k < 9; ++k, v = std::nextafter(v, INFINITY)) {
      ASSERT_EQ(printf6(v), fixed6(v)) << v;
      ASSERT_EQ(printf6(-v), fixed6(-v)) << -v;
    }
  }
}

// The months' text: indices, PET and balances of every size a month has.
TEST(Fixed6, AgreesWithPrintfOnMonthValues) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> index(-3.09, 3.09);
  std::uniform_real_distribution<double> mm(-2000.0, 12000.0);
  for (int i = 0; i < 300000; ++i) {
    const double a = index(rng), b = mm(rng);
    ASSERT_EQ(printf6(a), fixed6(a)) << a;
    ASSERT_EQ(printf6(b), fixed6(b)) << b;
  }
}

// The month lines as printf writes each value, "NA" where it is not finite.
std::string printf_months(const spei_series& x) {
  auto value = [](double v) { return std::isfinite(v) ? printf6(v) : std::string("NA"); };
  std::string out;
  for (std::size_t t = 0; t < x.index.size(); ++t)
    out += value(x.index[t]) + " " + value(x.pet[t]) + " " + value(x.balance[t]) + "\n";
  return out;
}

std::string months_of(const std::string& output) {
  std::size_t at = 0;
  for (int line = 0; line < 4; ++line) at = output.find('\n', at) + 1;
  return output.substr(at);
}

// Whole outputs of long records, with values of every length up to the
// longest a double gives, and one set of tails serving several indices.
TEST(Output, MonthLinesAsPrintfWritesThem) {
  std::mt19937_64 rng(12);
  std::uniform_real_distribution<double> index(-3.09, 3.09), mm(-300.0, 900.0);
  const double odd[] = {1e300, -1.7976931348623157e308, 123456789.25, -0.0, 4e-7, 1e9,
                        std::numeric_limits<double>::infinity(), std::nan("")};
  station s;
  s.name = "ppt_tmp";
  s.latitude = 43.25;
  s.start_year = 1901;
  spei_series x;
  const std::size_t n = 3000;
  x.pet.resize(n);
  x.balance.resize(n);
  x.index.resize(n);
  for (std::size_t t = 0; t < n; ++t) {
    x.pet[t] = rng() % 40 == 0 ? odd[rng() % std::size(odd)] : mm(rng) + 300.0;
    x.balance[t] = rng() % 40 == 0 ? odd[rng() % std::size(odd)] : mm(rng);
  }
  month_tails tails;
  format_tails(x, tails);
  std::string text;
  for (int scale : {1, 3, 12}) {
    for (std::size_t t = 0; t < n; ++t)
      x.index[t] = t + 1 < static_cast<std::size_t>(scale) || rng() % 50 == 0 ? std::nan("")
                                                                               : index(rng);
    format_output(s, scale, x, tails, text);
    ASSERT_EQ(printf_months(x), months_of(text)) << "scale " << scale;
    std::string alone;
    format_output(s, scale, x, alone);
    ASSERT_EQ(text, alone);
  }
  EXPECT_EQ(0u, text.find("SPEI scale 12 ppt_tmp\nlatitude 43.25\n1901;01\nspei pet balance\n"));
}

}  // namespace
}  // namespace spei
