#pragma once
// The grid store: one gridded monthly variable in memory. Each cell's months
// are held contiguously, cell after cell, and only as many as were read, so
// memory grows with the data, not with the capacity.

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

constexpr std::int32_t maxcells = 20000;
constexpr std::int32_t maxmonths = 1800;

// Room for the months of every cell a store can hold, taken as address
// space when the first cell comes and filled from the front: only the pages
// written take memory. Where the system gives huge pages the room asks for
// them, which spares a page fault every 4 KiB of a large grid. Where the
// address space is limited, a smaller room is taken, which serves the grids
// that fit in it.
class month_space {
 public:
  month_space() = default;
  ~month_space();
  month_space(month_space&& o) noexcept
      : huge_pages(o.huge_pages), base_(o.base_), bytes_(o.bytes_) {
    o.base_ = nullptr;
    o.bytes_ = 0;
  }
  month_space& operator=(month_space o) noexcept {
    std::swap(huge_pages, o.huge_pages);
    std::swap(base_, o.base_);
    std::swap(bytes_, o.bytes_);
    return *this;
  }

  // Room for n months from offset on, or null when there is none; the room
  // is taken at the first call.
  float* at(std::size_t offset, std::size_t n);
  const float* at(std::size_t offset) const { return base_ + offset; }

  // Taken in huge pages where the system gives them (the default), which
  // spares a page fault every 4 KiB of a large grid. Small grids read again
  // and again, one store to a thread, do better without: each huge page
  // taken afresh is cleared whole.
  bool huge_pages = true;

 private:
  float* base_ = nullptr;
  std::size_t bytes_ = 0;
};

struct gridstore {
  std::int32_t ncells = 0;
  std::vector<float> lon;                  // per cell, as read from its header line
  std::vector<float> lat;
  std::vector<std::int32_t> firstyear;     // year of the cell's first yearly row
  std::vector<std::int32_t> nmonths;       // 12 times the yearly rows read
  std::vector<std::size_t> start;          // where the cell's months begin in `months`
  month_space months;

  // Where the months of the next cell go: room for maxmonths of them, or
  // null when the store has no more room.
  float* next_cell() { return months.at(used_, maxmonths); }
  // Ends the next cell, whose n months were written at next_cell().
  void end_cell(float cell_lon, float cell_lat, std::int32_t cell_firstyear, std::int32_t n);
  // A cell whose months are given (as many as maxmonths).
  void add_cell(float cell_lon, float cell_lat, std::int32_t cell_firstyear,
                std::span<const float> values);
  // No cells, the room for months kept for the next grid read into it.
  void clear();

  // Value of cell c, month m (both 1-based). Months no row filled hold 0.0.
  float value(std::int32_t c, std::int32_t m) const {
    const auto k = static_cast<std::size_t>(c - 1);
    const auto i = static_cast<std::size_t>(m - 1);
    return i < static_cast<std::size_t>(nmonths[k]) ? months.at(start[k])[i] : 0.0f;
  }

 private:
  std::size_t used_ = 0;  // months held, all cells
};
