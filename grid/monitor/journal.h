#pragma once
// A NetCDF-4 file updated in place and undone by a rollback journal. HDF5
// opens the file through a file driver of our own that passes every call to
// sec2 and, before the first write to any byte below the file's original
// end, saves that region's original bytes in a journal beside the file
// (".NAME.journal"), made durable before the overwrite. Removing the journal
// is the commit; a journal found later (a run killed, a power loss) puts the
// file back as it was, byte for byte. Several files committed together name
// one group file in their journals: removing it commits them all.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tgrid::monitor {

// The kinds of writing of a journaled update, where a test may stop one.
enum class journal_step {
  record,     // original bytes into the journal
  sync,       // the journal made durable
  overwrite,  // bytes below the file's original end
  extend,     // bytes past it
  truncate,   // the file cut to the end HDF5 uses
  finish,     // the file made durable before the commit
  commit,     // the journal (or the group file) removed
};

struct journal_options {
  // Called before each step with its count of that kind from 1; a nonzero
  // errno makes the step fail with it.
  std::function<int(journal_step, std::size_t)> inject;
  // The group file of files committed together; "" for a file alone.
  std::filesystem::path group;
};

// ".NAME.journal" beside `file`.
std::filesystem::path journal_path(const std::filesystem::path& file);

// A journal left beside `file` by an update that did not finish: the file
// put back as it was before it (or, where its group had committed, the
// journal removed). "" when there was nothing to undo, else one line saying
// what was done. input_error naming the file when it cannot be put back.
std::string recover_journal(const std::filesystem::path& file);

// SIGINT, SIGTERM and SIGHUP are held from the first journal made until the
// last is committed or rolled back, then take their course. True when one
// came meanwhile: the update should roll back now.
bool interrupt_pending();

class journaled_file {
 public:
  // The journal made and durable, holding `file`'s size; input_error naming
  // the file when it cannot be.
  explicit journaled_file(const std::filesystem::path& file, journal_options opt = {});
  ~journaled_file();  // rolls back unless committed
  journaled_file(const journaled_file&) = delete;
  journaled_file& operator=(const journaled_file&) = delete;

  // A file access property list opening the file through the journal.
  std::int64_t fapl() const;
  // The first failed write's message ("" none): HDF5's own says less.
  std::string failure() const;
  // Writes refused from now on: what HDF5 still holds is dropped.
  void abandon();
  // After HDF5 has closed the file: the file made durable; input_error on a failure.
  void finish();
  // The journal removed. A file in a group commits with its group; its
  // journal's removal only tidies up, and never fails.
  void commit();
  // The file as it was; input_error when it cannot be (the journal then kept
  // for the next run).
  void roll_back();

  struct state;

 private:
  std::unique_ptr<state> s_;
};

class journal_group {
 public:
  // A group file beside the first of `files` naming their journals, durable.
  explicit journal_group(const std::vector<std::filesystem::path>& files,
                         std::function<int(journal_step, std::size_t)> inject = {});
  ~journal_group();  // removed: its members, rolled back by then, are as they were
  journal_group(const journal_group&) = delete;
  journal_group& operator=(const journal_group&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Every member finished: the group file removed, which commits them all.
  void commit();

 private:
  std::filesystem::path path_;
  std::function<int(journal_step, std::size_t)> inject_;
  std::size_t commits_ = 0;
  bool committed_ = false;
};

}  // namespace tgrid::monitor
