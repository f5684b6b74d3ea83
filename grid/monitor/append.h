#pragma once
// --append: new months added along time to an SPEI file that export or spei
// wrote, in place through HDF5 with a rollback journal, so that the months it
// held stay as they were and a failed or interrupted run leaves it whole.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "common/geometry.h"
#include "monitor/journal.h"

namespace tgrid {
class task_pool;
}

namespace tgrid::monitor {

// What an existing SPEI file holds along time.
struct output_months {
  std::string calendar;
  long first = 0;        // year * 12 + month - 1 of its first month
  std::size_t count = 0;
  int interval = 0;      // its scale_months
  long last() const { return first + static_cast<long>(count) - 1; }
};
// input_error naming the file when it is not such a file.
output_months read_output_months(const std::filesystem::path& file);

// "2022-01"
std::string month_label(long month);

struct append_options {
  journal_options journal;
  // The new months through HDF5's own chunk cache and filters rather than
  // compressed here on every core: the general path the fast one stands for.
  bool hdf5_filters = false;
  // The run's threads for the new months' chunks; else threads of its own.
  task_pool* pool = nullptr;
};

class spei_appender {
 public:
  // Months [first_new, first_new + count) of interval `interval` onto `file`:
  // refused, naming the file, when the first of them is not the month after
  // its last one (a month it already holds, or a gap), or when the file's
  // interval, calendar or grid is not `interval`, `geo`'s calendar and grid.
  // The file is opened with its journal made.
  spei_appender(const std::filesystem::path& file, const geometry& geo, int interval,
                long first_new, std::size_t count, append_options options = {});
  ~spei_appender();  // rolls the file back unless committed
  spei_appender(const spei_appender&) = delete;
  spei_appender& operator=(const spei_appender&) = delete;

  // Outer rows [row0, row0 + rows), every inner cell, the new months:
  // values[(row * inner + i) * count + m] (NaN: no index), flags likewise
  // (written where the file has spei_flag). A signal held meanwhile makes
  // it roll back (input_error).
  void put_rows(std::size_t row0, std::size_t rows, const float* values,
                const std::uint8_t* flags);
  // The file complete and durable, with `history_line` before its history;
  // its journal still there.
  void close(const std::string& history_line);
  // Closed (with this history line if not yet): the journal removed.
  void commit(const std::string& history_line);

 private:
  struct impl;
  std::unique_ptr<impl> p_;
};

}  // namespace tgrid::monitor
