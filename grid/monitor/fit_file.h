#pragma once
// The fit file of --save-fit and --fit: per cell, calendar month and interval
// the three log-logistic parameters, per cell the Thornthwaite heat index and
// exponent, and what they were made from, as one CF NetCDF file.
#include <array>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/geometry.h"
#include "fit_params.h"

namespace tgrid {
class task_pool;
}

namespace tgrid::monitor {

struct fit_info {
  geometry geo;
  std::vector<int> intervals;
  std::string reference;          // "" (the whole record) or "1961:1990"
  int first_year = 0, last_year = 0;  // the record fitted, which gave the heat index
  std::string pet_method = "Thornthwaite (1948)";
  std::string distribution = "log-logistic";
  std::string fitting = "unbiased probability-weighted moments";
};

// A band's fits as read from a fit file: per cell the heat terms, per
// interval asked for and calendar month read the parameters and counts,
// [(interval * months_read + slot) * cells + cell].
// An allocator that leaves the elements it makes unset: a block's values are
// all written before they are read, and its pages are first touched by the
// threads that fill them, not by the thread that sizes it.
template <class T>
struct unset_allocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = unset_allocator<U>;
  };
  unset_allocator() = default;
  template <class U>
  unset_allocator(const unset_allocator<U>&) noexcept {}
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    if constexpr (sizeof...(Args) == 0) ::new (static_cast<void*>(p)) U;
    else ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

struct fit_block {
  std::size_t cells = 0, months_read = 0;
  std::array<int, 12> slot{};  // -1: a calendar month not read
  std::vector<double, unset_allocator<double>> heat, exponent, alpha, beta, gamma;
  std::vector<int, unset_allocator<int>> counts;
  // Interval j's fit of cell c, a month not read as no fit.
  void scale(std::size_t j, std::size_t c, spei::scale_fit& out) const;
};

// One cell's fit: heat terms and one scale_fit per interval of the file, in
// its order. `present` is false for a cell that was left out. A fit read for
// a band has no `scales` but its place in the band's block.
struct cell_fit {
  bool present = false;
  spei::heat_terms heat;
  std::vector<spei::scale_fit> scales;
  const fit_block* block = nullptr;
  std::size_t at = 0;
  // Interval j's fit: from `scales`, or made in `room` from the block.
  const spei::scale_fit& scale(std::size_t j, spei::scale_fit& room) const {
    if (!block) return scales[j];
    block->scale(j, at, room);
    return room;
  }
};

class fit_writer {
 public:
  // Defines the file under a temporary name beside `final_name`.
  fit_writer(const std::filesystem::path& final_name, const fit_info& info,
             const std::string& history);
  ~fit_writer();  // removes the temporary file unless committed
  fit_writer(const fit_writer&) = delete;
  fit_writer& operator=(const fit_writer&) = delete;

  // Outer rows [row0, row0 + rows) of the source's storage order, every inner
  // cell: cells[row * inner + i]. Rows may come in any order.
  void put_rows(std::size_t row0, std::size_t rows, const cell_fit* cells);
  void commit();

 private:
  struct impl;
  std::unique_ptr<impl> p_;
};

class fit_reader {
 public:
  // input_error naming the file when it is not a fit file of this program.
  explicit fit_reader(const std::filesystem::path& path);
  ~fit_reader();

  const fit_info& info() const;
  const std::filesystem::path& path() const;
  // input_error naming the fit file and the input, and what differs: the kind
  // of grid, an axis (its length or its first differing value), the station
  // ids, the calendar, or an interval the fit does not hold.
  void check_matches(const geometry& input, const std::string& input_name,
                     const std::vector<int>& intervals) const;
  // Rows [row0, row0 + rows) for the given intervals (each in the file), in
  // their order: out[row * inner + i].
  void read_rows(std::size_t row0, std::size_t rows, const std::vector<int>& intervals,
                 std::vector<cell_fit>& out) const;
  // As read_rows, each cell's fits left in a block the reader holds until
  // release_band(row0): nothing unpacked per cell on the reading thread.
  // Both on the one thread that reads; the cells' fits read on any.
  void read_band(std::size_t row0, std::size_t rows, const std::vector<int>& intervals,
                 std::vector<cell_fit>& out) const;
  void release_band(std::size_t row0) const;
  // From now on read_rows reads the fits of these calendar months only (0 =
  // January); the others come back as no fit: an append whose new months
  // fall in them decompresses no other month.
  void only_months(const std::array<bool, 12>& months);
  // From now on the fits of those months for these intervals are held whole,
  // read at once with their chunks decompressed on `pool`'s threads, where
  // they take at most `budget` bytes and the file is stored as this program
  // writes it; else bands are read as before. (An append's one month of a
  // global 0.5-degree grid at five intervals takes some 44 MB.)
  void hold_whole(const std::vector<int>& intervals, task_pool* pool, std::size_t budget);

 private:
  struct impl;
  std::unique_ptr<impl> p_;
};

// "1, 3, 6"
std::string interval_list(const std::vector<int>& intervals);

}  // namespace tgrid::monitor
