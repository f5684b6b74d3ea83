#pragma once
// An SPEI NetCDF file written by a child process of its own, so that several
// files are compressed at once and beside the reading (netCDF-C and HDF5 are
// not thread-safe, separate processes are). The child holds the spei_writer;
// the rows go to it through a pipe.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "export/writer.h"

namespace tgrid::engine {

class writer_process {
 public:
  // Memory of a child: its writer's buffer (spei_writer::put_rows) and at
  // most this many bytes of packed rows taken off the pipe beyond it, so
  // that it reads on while it compresses a row of chunks.
  static constexpr std::size_t queue_bytes = std::size_t(8) << 20;
  // What a child is allowed beside the parent's bands: the queue, its
  // packed row of chunks and the row being read. A global 0.5-degree land
  // grid of 120 years holds 15 MB of land per row of chunks on average, but
  // 42 MB in its densest (Antarctica's 11 rows): there a child takes ~70 MB.
  static constexpr std::size_t memory_per_file = std::size_t(80) << 20;

  // Starts the child, which defines the file under a temporary name. Start
  // every child before any thread of this process.
  writer_process(const std::filesystem::path& final_name, const exporter::output_spec& spec);
  ~writer_process();  // without commit: the child removes its temporary file
  writer_process(const writer_process&) = delete;
  writer_process& operator=(const writer_process&) = delete;

  // As spei_writer::put_rows; returns once the child has taken the rows.
  void put_rows(std::size_t row0, std::size_t rows, const float* values,
                const std::uint8_t* flags = nullptr);
  // Every row given: the child closes the file; input_error with the child's
  // message when it failed.
  void close();
  // After close: the child renames the file into place.
  void commit();

 private:
  void send(std::uint64_t kind, std::size_t row0, std::size_t rows, const float* values,
            const std::uint8_t* flags = nullptr);
  void await(char want);
  std::filesystem::path final_;
  std::size_t row_values_ = 0;  // floats per outer row
  pid_t pid_ = -1;
  int to_child_ = -1, from_child_ = -1;
};

}  // namespace tgrid::engine
