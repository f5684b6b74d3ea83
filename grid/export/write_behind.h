#pragma once
// Writes to an HDF5 file that return at once: a file driver that does what
// HDF5's default driver (sec2) does, except that the bytes of a write are
// copied and written to the file by a thread of this object, outside
// HDF5's one lock. The kernel's part of a write (the page cache, on a
// machine that gives memory out slowly) then runs for several files side
// by side instead of one call at a time; the HDF5 calls of every thread
// return sooner. Writes at consecutive addresses go out together. Reads,
// flushes, truncation and closing wait for the writes before them; after a
// write fails, every call fails, and failure() gives its errno.
#include <cstddef>
#include <cstdint>
#include <memory>

namespace tgrid::exporter {

class write_behind {
 public:
  write_behind();
  ~write_behind();  // after HDF5 has closed the file
  write_behind(const write_behind&) = delete;
  write_behind& operator=(const write_behind&) = delete;

  // A file access property list that opens one file at a time through this
  // object; the caller closes it. -1 when HDF5 cannot make it.
  std::int64_t fapl();
  // Returns once at most `bytes` wait to be written, or a write has failed.
  void wait_below(std::size_t bytes);
  // The errno of the write that failed, else 0.
  int failure() const;

  struct state;

 private:
  std::unique_ptr<state> s_;
};

}  // namespace tgrid::exporter
