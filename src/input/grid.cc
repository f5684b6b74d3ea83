/*
 * Stores the months of a grid back to back in one mapped room, with a vector entry per cell for
 * its coordinates, first year, length and start. A cell is written at next_cell and then closed by
 * end_cell, which moves the fill mark on; add_cell does both.
 */
#include "input/grid.h"

#include <sys/mman.h>

#include <cstring>
#include <new>

namespace {

constexpr std::size_t huge_page = std::size_t{2} << 20;

}  // namespace

month_space::~month_space() {
  if (base_) ::munmap(base_, bytes_);
}

float* month_space::at(std::size_t offset, std::size_t n) {
  if (!base_) {
    const std::size_t all = static_cast<std::size_t>(maxcells) * maxmonths * sizeof(float);
    // The full room is 20000 * 1800 * 4 = 144000000 bytes, rounded up to 69 pages of 2 MiB. A
    // refusal halves the request, until it would fall below one page.
    for (std::size_t want = (all + huge_page - 1) / huge_page * huge_page; want >= huge_page;
         want /= 2) {
      void* p = ::mmap(nullptr, want, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (p == MAP_FAILED) continue;
#ifdef MADV_HUGEPAGE
      // A hint only: without huge pages the room works the same.
      if (huge_pages) ::madvise(p, want, MADV_HUGEPAGE);
#endif
      base_ = static_cast<float*>(p);
      bytes_ = want;
      break;
    }
  }
  if (!base_ || (offset + n) * sizeof(float) > bytes_) return nullptr;
  return base_ + offset;
}

void gridstore::end_cell(float cell_lon, float cell_lat, std::int32_t cell_firstyear,
                         std::int32_t n) {
  ++ncells;
  lon.push_back(cell_lon);
  lat.push_back(cell_lat);
  firstyear.push_back(cell_firstyear);
  nmonths.push_back(n);
  // Recorded before used_ moves: cells of 24 and 12 months start at 0 and 24, leaving used_ at 36.
  start.push_back(used_);
  used_ += static_cast<std::size_t>(n);
}

void gridstore::clear() {
  ncells = 0;
  lon.clear();
  lat.clear();
  firstyear.clear();
  nmonths.clear();
  start.clear();
  used_ = 0;
}

void gridstore::add_cell(float cell_lon, float cell_lat, std::int32_t cell_firstyear,
                         std::span<const float> values) {
  const std::size_t n = values.size() < static_cast<std::size_t>(maxmonths)
                            ? values.size()
                            : static_cast<std::size_t>(maxmonths);
  float* room = next_cell();
  if (!room) throw std::bad_alloc();
  // An empty span may carry a null pointer, which memcpy need not accept.
  if (n > 0) std::memcpy(room, values.data(), n * sizeof(float));
  end_cell(cell_lon, cell_lat, cell_firstyear, static_cast<std::int32_t>(n));
}
