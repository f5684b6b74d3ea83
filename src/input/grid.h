#pragma once
// The grid store: one gridded monthly variable in memory. Each cell's months
// are held contiguously and only as many as were read, so memory grows with
// the data, not with the capacity.

#include <cstdint>
#include <vector>

constexpr std::int32_t maxcells = 20000;
constexpr std::int32_t maxmonths = 1800;

struct gridstore {
  std::int32_t ncells = 0;
  std::vector<float> lon;                  // per cell, as read from its header line
  std::vector<float> lat;
  std::vector<std::int32_t> firstyear;     // year of the cell's first yearly row
  std::vector<std::int32_t> nmonths;       // 12 times the yearly rows read
  std::vector<std::vector<float>> values;  // values[c][m], 0-based

  // Value of cell c, month m (both 1-based). Months no row filled hold 0.0.
  float value(std::int32_t c, std::int32_t m) const {
    const std::vector<float>& v = values[static_cast<std::size_t>(c - 1)];
    std::size_t i = static_cast<std::size_t>(m - 1);
    return i < v.size() ? v[i] : 0.0f;
  }
};
