/*
 * Lets HDF5 append to an existing file in place while keeping enough of the old bytes on disk to
 * undo it. HDF5 opens the file through a driver that shares one state object with the journal:
 * writes past the original end go straight through, while writes below it are held in memory until
 * the bytes they replace are durable in the journal. The caller closes the HDF5 file, then calls
 * finish() and commit(), which removes the journal; otherwise the journal is replayed, by the
 * destructor or by a later recover_journal(). Several files commit as one when their journals name
 * a group file: it is made before they are, and its removal, after each member's finish(), is the
 * commit. SIGINT, SIGTERM and SIGHUP are delayed meanwhile.
 */
#include "monitor/journal.h"

#include <fcntl.h>
#include <hdf5.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <random>

#include "common/errors.h"
#include "export/file_driver.h"

namespace tgrid::monitor {

namespace fs = std::filesystem;

namespace {

// Eight characters with no terminating zero, so the code compares with memcmp and gives the length
// 8 when it builds a string from them.
constexpr char journal_magic[8] = {'T', 'G', 'J', 'O', 'U', 'R', 'N', '1'};
constexpr char group_magic[8] = {'T', 'G', 'G', 'R', 'O', 'U', 'P', '1'};
// Pending overwrites beyond this are journaled and written at once.
constexpr std::size_t pending_limit = std::size_t(256) << 20;

// Reads errno, so it has to run before another call can change it; the helpers below save errno
// across close() for that reason.
std::string why() { return std::strerror(errno); }

// All of n bytes at `at` through pread or pwrite, whatever the pieces they
// come in; false with errno set (EIO where the file ended).
template <typename Byte, typename Io>
bool all_at(Io io, int fd, Byte* p, std::size_t n, off_t at) {
  // One call may move fewer bytes than asked: with n = 10 and a first result of 4, the next round
  // moves 6 from p + 4 at offset at + 4. An interrupted call is simply repeated.
  while (n > 0) {
    const ssize_t k = io(fd, p, n, at);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) {
      if (k == 0) errno = EIO;
      return false;
    }
    p += k;
    n -= static_cast<std::size_t>(k);
    at += k;
  }
  return true;
}

bool write_all(int fd, const void* data, std::size_t n, off_t at) {
  return all_at(::pwrite, fd, static_cast<const char*>(data), n, at);
}

bool read_all(int fd, void* data, std::size_t n, off_t at) {
  return all_at(::pread, fd, static_cast<char*>(data), n, at);
}

// A name created in or removed from a folder is durable only once the folder itself is synced, so
// this follows the making and the unlinking of journals and group files.
bool sync_folder(const fs::path& file) {
  const fs::path dir = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return ok;
}

std::uint32_t checksum(const char* p, std::size_t n, std::uint32_t crc = 0) {
  return static_cast<std::uint32_t>(crc32_z(crc, reinterpret_cast<const Bytef*>(p), n));
}

// Numbers are stored in the machine's own byte order, so a journal has to be read back on a
// machine of the same order.
void put_u32(std::string& s, std::uint32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); }
void put_u64(std::string& s, std::uint64_t v) { s.append(reinterpret_cast<const char*>(&v), 8); }
template <class T>
T get(const std::string& s, std::size_t at) {
  // Copied out because the offset may not be aligned for T: records start after a name of any
  // length. The caller has checked that the bytes are there.
  T v;
  std::memcpy(&v, s.data() + at, sizeof v);
  return v;
}

// A whole small file, or false with errno.
bool slurp(const fs::path& p, std::string& out) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0;
  if (ok) {
    // Sized from fstat; if the file is shorter by the time it is read, read_all ends with EIO and
    // the result is false.
    out.resize(static_cast<std::size_t>(st.st_size));
    ok = read_all(fd, out.data(), out.size(), 0);
  }
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return ok;
}

// The member journals a group file names, relative to its folder; false when
// it is not a whole group file.
bool read_group(const fs::path& group, std::vector<fs::path>& members) {
  std::string s;
  // 16 bytes is the least there can be: magic 8, count 4 and checksum 4, with no members.
  if (!slurp(group, s) || s.size() < 16 || std::memcmp(s.data(), group_magic, 8) != 0) return false;
  const std::uint32_t crc = get<std::uint32_t>(s, s.size() - 4);
  if (checksum(s.data(), s.size() - 4) != crc) return false;
  const std::uint32_t n = get<std::uint32_t>(s, 8);
  std::size_t at = 12;
  for (std::uint32_t k = 0; k < n; ++k) {
    // The last four bytes are the checksum, so each length and each name must end before size - 4.
    if (at + 4 > s.size() - 4) return false;
    const std::uint32_t len = get<std::uint32_t>(s, at);
    at += 4;
    if (at + len > s.size() - 4) return false;
    members.push_back(group.parent_path() / s.substr(at, len));
    at += len;
  }
  return true;
}

// The group file removed once none of its members' journals is left.
void tidy_group(const fs::path& group) {
  std::vector<fs::path> members;
  // A group file that cannot be read whole is left alone.
  if (!read_group(group, members)) return;
  std::error_code ec;
  // One journal still present keeps the group file: undo() takes a missing group for a committed
  // one and would drop that journal without rolling its file back.
  for (const fs::path& m : members)
    if (fs::exists(m, ec)) return;
  if (::unlink(group.c_str()) == 0) sync_folder(group);
}

// ---- SIGINT, SIGTERM and SIGHUP held while any journal is open ----

constexpr int held_signals[3] = {SIGINT, SIGTERM, SIGHUP};
// Guards the count and the saved handlers. Holds nest, one for each open journal and one for a
// group, so handlers go in at the first hold and come out at the last release.
std::mutex hold_mutex;
int holders = 0;
struct sigaction old_actions[3];
bool installed[3] = {};
volatile std::sig_atomic_t pending_signal = 0;

extern "C" void note_signal(int sig) {
  // Keeps the first signal and ignores later ones. Storing to a sig_atomic_t is among the few
  // things a handler may do.
  if (pending_signal == 0) pending_signal = sig;
}

void hold_signals() {
  std::lock_guard<std::mutex> lock(hold_mutex);
  if (holders++ > 0) return;
  pending_signal = 0;
  for (int k = 0; k < 3; ++k) {
    struct sigaction now {};
    installed[k] = ::sigaction(held_signals[k], nullptr, &old_actions[k]) == 0 &&
                   old_actions[k].sa_handler != SIG_IGN;  // what was ignored stays so
    if (!installed[k]) continue;
    now.sa_handler = note_signal;
    // System calls that the signal interrupts are resumed where the system allows it, rather than
    // failing with EINTR in the middle of an append.
    now.sa_flags = SA_RESTART;
    sigfillset(&now.sa_mask);
    ::sigaction(held_signals[k], &now, nullptr);
  }
}

void release_signals() {
  std::lock_guard<std::mutex> lock(hold_mutex);
  if (--holders > 0) return;
  for (int k = 0; k < 3; ++k)
    if (installed[k]) ::sigaction(held_signals[k], &old_actions[k], nullptr);
  // Raised again once the old handlers are back, so the signal has its usual effect, only later.
  // With the default action the process ends here.
  if (const int sig = pending_signal) {
    pending_signal = 0;
    ::raise(sig);
  }
}

// Disjoint byte ranges [a, b).
struct range_set {
  // Start to end of each range; add() keeps them apart, so the ends rise in the same order as the
  // starts.
  std::map<std::uint64_t, std::uint64_t> r;
  // The parts of [a, b) not in the set.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> missing(std::uint64_t a, std::uint64_t b) const {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    // With [0,10) and [20,30) in the set, missing(5, 25) steps back to [0,10), moves a to 10,
    // emits [10,20) and moves a to 30, which ends the loop. An empty [a, b) gives nothing.
    auto it = r.upper_bound(a);
    if (it != r.begin() && std::prev(it)->second > a) --it;
    for (; a < b && it != r.end() && it->first < b; ++it) {
      if (it->first > a) out.emplace_back(a, it->first);
      a = std::max(a, it->second);
    }
    if (a < b) out.emplace_back(a, b);
    return out;
  }
  void add(std::uint64_t a, std::uint64_t b) {
    // Ranges that merely touch are joined too, hence >= and <=. Adding [10,20) to [0,10) and
    // [20,30) takes both out and leaves the single range [0,30).
    auto it = r.upper_bound(a);
    if (it != r.begin() && std::prev(it)->second >= a) --it;
    while (it != r.end() && it->first <= b) {
      a = std::min(a, it->first);
      b = std::max(b, it->second);
      it = r.erase(it);
    }
    r.emplace(a, b);
  }
};

// What undo() found. Callers go on in each case, but recover_journal() has a message only for
// `rolled_back` and `replaced`.
enum class undone { none, untouched, committed, replaced, rolled_back };

// Header: magic, original size, device, inode, group name length, group name, checksum.
constexpr std::size_t fixed_header = 8 + 8 + 8 + 8 + 4;

// The file put back from its journal, the journal removed. input_error when
// the file cannot be written; the journal is then kept.
undone undo(const fs::path& file, const fs::path& journal) {
  std::string j;
  if (!slurp(journal, j)) {
    if (errno == ENOENT) return undone::none;
    throw input_error(file.string() + ": cannot read its journal " + journal.string() + ": " + why());
  }
  // Every way of settling a journal ends here. One that is already gone counts as removed; one
  // that cannot be removed is an error, since it would be replayed at the next recovery.
  const auto drop = [&](undone what) {
    if (::unlink(journal.c_str()) != 0 && errno != ENOENT)
      throw input_error(file.string() + ": cannot remove its journal " + journal.string() + ": " + why());
    sync_folder(journal);
    return what;
  };
  // A journal not whole was never durable, and nothing was written before it was.
  if (j.size() < fixed_header + 4 || std::memcmp(j.data(), journal_magic, 8) != 0)
    return drop(undone::untouched);
  const std::uint64_t original = get<std::uint64_t>(j, 8);
  const std::uint32_t glen = get<std::uint32_t>(j, 32);
  // The name starts at byte 36 and a checksum follows it: with a name of 20 bytes the header is 60
  // bytes long and the first record starts at 60.
  const std::size_t header = fixed_header + std::size_t(glen) + 4;
  if (j.size() < header || checksum(j.data(), header - 4) != get<std::uint32_t>(j, header - 4))
    return drop(undone::untouched);
  const fs::path group = glen > 0 ? journal.parent_path() / j.substr(fixed_header, glen) : fs::path();
  if (glen > 0) {
    // The group's commit is the removal of its file. When it is gone this append stands, even
    // though its own journal was left behind.
    std::error_code ec;
    if (!fs::exists(group, ec)) return drop(undone::committed);
  }
  const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) throw input_error(file.string() + ": cannot open to roll back an append: " + why());
  struct stat st;
  // Written anew since (a writer renames a whole file into place): not this
  // journal's. The inode only: a disk may come back under another device number.
  if (::fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_ino) != get<std::uint64_t>(j, 24)) {
    ::close(fd);
    drop(undone::replaced);
    if (glen > 0) tidy_group(group);
    return undone::replaced;
  }
  bool ok = true;
  // Records after a torn one were never written: the file's bytes there are whole.
  for (std::size_t at = header; ok && at + 20 <= j.size();) {
    // A record is offset 8, length 8, the bytes, checksum 4, so 20 bytes besides the data. The
    // length is compared by subtraction because a garbage value added to `at` could wrap round.
    const std::uint64_t off = get<std::uint64_t>(j, at), len = get<std::uint64_t>(j, at + 8);
    if (len > j.size() - at - 20) break;
    const std::size_t end = at + 16 + static_cast<std::size_t>(len);
    if (checksum(j.data() + at, end - at) != get<std::uint32_t>(j, end)) break;
    // A range is journaled once, before its first overwrite, so the order of replay does not
    // matter, and a rollback cut short can be run again from the start.
    ok = write_all(fd, j.data() + at + 16, static_cast<std::size_t>(len), static_cast<off_t>(off));
    at = end + 4;
  }
  // Cuts off what was appended, or lengthens a file that had been cut. The sync has to come before
  // drop(): with the journal gone, a crash could leave the restored bytes unwritten.
  ok = ok && ::ftruncate(fd, static_cast<off_t>(original)) == 0 && ::fdatasync(fd) == 0;
  const int saved = errno;
  ::close(fd);
  errno = saved;
  if (!ok) throw input_error(file.string() + ": cannot roll back an append: " + why());
  drop(undone::rolled_back);
  if (glen > 0) tidy_group(group);
  return undone::rolled_back;
}

}  // namespace

// ---- the state of one journaled file, shared with the driver ----

struct journaled_file::state {
  // Borrowed by the driver for as long as HDF5 has the file open, so the journaled_file must
  // outlive each HDF5 file opened with its fapl().
  fs::path file, journal;
  journal_options opt;
  // `ro_fd` reads the original bytes around HDF5 and later syncs the file; `jfd` writes the
  // journal, whose next record goes at `jsize`.
  int ro_fd = -1, jfd = -1;
  std::uint64_t original = 0, jsize = 0;
  range_set saved;                                     // originals durable in the journal
  std::map<std::uint64_t, std::vector<char>> pending;  // overwrites not yet made, disjoint
  std::size_t pending_bytes = 0;
  std::string failure;
  // `refused`: nothing more goes into the file. `done`: the journal is settled and the destructor
  // has nothing to do. `holding`: one release_signals() is still owed.
  bool refused = false, done = false, holding = false;
  std::array<std::size_t, 7> counts{};
  hid_t fapl = -1;

  // False (the failure kept) when a test stops this step.
  bool step(journal_step k, const std::string& what) {
    // Counted from 1 for each kind of step, so a test can stop, say, the third overwrite. The
    // error it returns becomes errno, and fail() reports it like a real one.
    const std::size_t n = ++counts[static_cast<std::size_t>(k)];
    if (!opt.inject) return true;
    if (const int e = opt.inject(k, n)) {
      errno = e;
      return fail(what);
    }
    return true;
  }
  bool fail(const std::string& what) {
    // Only the first failure is kept, as later ones may just follow from it. The result is false
    // so that callers can return it directly.
    if (failure.empty()) failure = what + ": " + why();
    refused = true;
    return false;
  }
  std::string records_what() const { return "cannot save its original bytes in " + journal.string(); }

  // The original bytes of `ranges` journaled and made durable.
  bool save(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges) {
    if (ranges.empty()) return true;
    // The range [100,150) becomes a 70-byte record: offset 100, length 50, the 50 bytes and their
    // checksum. The bytes are still the originals, since nothing overwrites a range before it is
    // in `saved`.
    std::string rec;
    for (const auto& [a, b] : ranges) {
      rec.clear();
      put_u64(rec, a);
      put_u64(rec, b - a);
      rec.resize(16 + (b - a));
      if (!read_all(ro_fd, rec.data() + 16, b - a, static_cast<off_t>(a)))
        return fail("cannot read its original bytes");
      put_u32(rec, checksum(rec.data(), rec.size()));
      if (!step(journal_step::record, records_what())) return false;
      if (!write_all(jfd, rec.data(), rec.size(), static_cast<off_t>(jsize))) return fail(records_what());
      jsize += rec.size();
    }
    const std::string what = "cannot make its journal " + journal.string() + " durable";
    if (!step(journal_step::sync, what)) return false;
    if (::fdatasync(jfd) != 0) return fail(what);
    // Marked only after the sync. Marked sooner, a range could be overwritten while its original
    // bytes were not yet on disk, and a crash would lose them.
    for (const auto& [a, b] : ranges) saved.add(a, b);
    return true;
  }

  void hold(haddr_t addr, const char* p, std::size_t n) {
    if (n == 0) return;
    std::uint64_t a = addr, b = addr + n;
    // Steps back to the block before `a` if that one reaches past it. Blocks that only touch stay
    // separate.
    auto it = pending.upper_bound(a);
    if (it != pending.begin() && std::prev(it)->first + std::prev(it)->second.size() > a) --it;
    if (it == pending.end() || it->first >= b) {
      pending.emplace(a, std::vector<char>(p, p + n));
      pending_bytes += n;
      return;
    }
    // Overlapping ones merged, the new bytes over them.
    std::vector<std::pair<std::uint64_t, std::vector<char>>> old;
    while (it != pending.end() && it->first < b) {
      pending_bytes -= it->second.size();
      old.emplace_back(it->first, std::move(it->second));
      it = pending.erase(it);
    }
    // Holding [5,15) over blocks [0,10) and [12,20) gives one block [0,20): the old bytes are
    // copied first, then the new ones over 5 to 15. No gap is left, because whatever the old
    // blocks lack the new bytes cover.
    const std::uint64_t lo = std::min(a, old.front().first);
    const std::uint64_t hi = std::max<std::uint64_t>(b, old.back().first + old.back().second.size());
    std::vector<char> merged(hi - lo);
    for (const auto& [s, d] : old) std::memcpy(merged.data() + (s - lo), d.data(), d.size());
    std::memcpy(merged.data() + (a - lo), p, n);
    pending_bytes += merged.size();
    pending.emplace(lo, std::move(merged));
  }

  void overlay(haddr_t addr, std::size_t n, void* buf) const {
    // HDF5 must read back what it wrote, even while that is only held. Each block's overlap with
    // [addr, addr + n) is laid over the bytes read from the file; the block stepped back to may
    // have none.
    const std::uint64_t a = addr, b = addr + n;
    auto it = pending.upper_bound(a);
    if (it != pending.begin()) --it;
    for (; it != pending.end() && it->first < b; ++it) {
      const std::uint64_t s = std::max(a, it->first), e = std::min<std::uint64_t>(b, it->first + it->second.size());
      if (s < e) std::memcpy(static_cast<char*>(buf) + (s - a), it->second.data() + (s - it->first), e - s);
    }
  }

  bool pending_overlaps(std::uint64_t a, std::uint64_t b) const {
    auto it = pending.upper_bound(a);
    if (it != pending.begin() && std::prev(it)->first + std::prev(it)->second.size() > a) return true;
    return it != pending.end() && it->first < b;
  }

  std::string write_what() const { return "cannot write the new months into it"; }

  // The held overwrites journaled (one sync for all of them) and made.
  // Refused, they stay held: HDF5 then closes the file cleanly, writing nothing.
  bool apply(H5FD_t* inner, hid_t dxpl) {
    // True here means no new failure, not that the bytes were written; drv_flush therefore tests
    // `refused` as well.
    if (refused || pending.empty()) return true;
    // Only parts not yet journaled are saved, all of them before the first overwrite.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> todo;
    for (const auto& [s, d] : pending)
      for (const auto& r : saved.missing(s, s + d.size())) todo.push_back(r);
    if (!save(todo)) return false;
    const haddr_t eoa = H5FDget_eoa(inner, H5FD_MEM_DEFAULT);
    for (const auto& [s, d] : pending) {
      // Past the end HDF5 uses now, the bytes are free space.
      const std::uint64_t e = std::min<std::uint64_t>(s + d.size(), eoa);
      if (e <= s) continue;
      if (!step(journal_step::overwrite, write_what())) return false;
      // `pending` does not keep the type of each write, and one block may merge several, so all go
      // out as raw data.
      if (H5FDwrite(inner, H5FD_MEM_DRAW, dxpl, s, e - s, d.data()) < 0) return fail(write_what());
    }
    pending.clear();
    pending_bytes = 0;
    return true;
  }

  // HDF5 is told of no failure: once one has happened, what it writes is only
  // held, for its own reads, so that it closes the file cleanly; the failure
  // is the journal's to report (failure()), the file's to roll back.
  void write(H5FD_t* inner, H5FD_mem_t type, hid_t dxpl, haddr_t addr, std::size_t n, const void* buf) {
    // After a failure the whole buffer is held, including any part already written; reads then
    // find the same bytes either way.
    if (refused || !write_through(inner, type, dxpl, addr, n, buf)) hold(addr, static_cast<const char*>(buf), n);
  }

  bool write_through(H5FD_t* inner, H5FD_mem_t type, hid_t dxpl, haddr_t addr, std::size_t n, const void* buf) {
    const char* p = static_cast<const char*>(buf);
    std::uint64_t a = addr, b = addr + n;
    // With an original size of 1000, a write of [900,1100) puts [1000,1100) out at once, since a
    // rollback just cuts it off, and leaves [900,1000) for the steps below.
    if (b > original) {
      const std::uint64_t from = std::max<std::uint64_t>(a, original);
      if (!step(journal_step::extend, write_what())) return false;
      if (H5FDwrite(inner, type, dxpl, from, b - from, p + (from - a)) < 0) return fail(write_what());
      b = from;
    }
    if (a >= b) return true;
    // Direct only if the originals are already durable and no held block overlaps; otherwise that
    // older block, applied later, would cover these newer bytes.
    if (saved.missing(a, b).empty() && !pending_overlaps(a, b)) {
      if (!step(journal_step::overwrite, write_what())) return false;
      if (H5FDwrite(inner, type, dxpl, a, b - a, p) < 0) return fail(write_what());
      return true;
    }
    hold(a, p, b - a);
    // At the limit everything held is journaled and written, which bounds the memory used.
    return pending_bytes < pending_limit || apply(inner, dxpl);
  }

  bool truncate(H5FD_t* inner, hid_t dxpl, hbool_t closing) {
    if (refused) return true;
    // Held bytes go out first, while their originals can still be read at the old size.
    if (!apply(inner, dxpl)) return false;
    const haddr_t eoa = H5FDget_eoa(inner, H5FD_MEM_DEFAULT);
    // Bytes cut off below the original end are put back by a rollback too.
    if (eoa < original && !save(saved.missing(eoa, original))) return false;
    const std::string what = "cannot set its size";
    // HDF5 may ask for the size the file already has; that is not counted as a step.
    if (H5FDget_eof(inner, H5FD_MEM_DEFAULT) != eoa && !step(journal_step::truncate, what)) return false;
    if (H5FDtruncate(inner, dxpl, closing) < 0) return fail(what);
    return true;
  }

  void close_fds() {
    if (jfd >= 0) ::close(jfd), jfd = -1;
    if (ro_fd >= 0) ::close(ro_fd), ro_fd = -1;
  }
  // May be called again: each part is marked as released when it is. The signals come last,
  // because a held one is raised there and may end the process.
  void release() {
    if (fapl >= 0) H5Pclose(fapl), fapl = -1;
    close_fds();
    if (holding) holding = false, release_signals();
  }
};

namespace {

// ---- the file driver: sec2 underneath, the journal in front ----

struct driver_file {
  // Must stay the first member: HDF5 hands back a pointer to it, and as() casts that to the whole
  // driver_file.
  H5FD_t pub;  // filled in by HDF5
  H5FD_t* inner = nullptr;
  journaled_file::state* s = nullptr;
};

driver_file* as(H5FD_t* f) { return reinterpret_cast<driver_file*>(f); }
const driver_file* as(const H5FD_t* f) { return reinterpret_cast<const driver_file*>(f); }

void* info_get(H5FD_t* f) { return exporter::driver_info_of(as(f)->s); }

H5FD_t* drv_open(const char* name, unsigned flags, hid_t fapl, haddr_t maxaddr) {
  // Without a state in the access list there is no journal, so the open is refused.
  auto* s = static_cast<journaled_file::state*>(exporter::driver_state(fapl));
  if (!s) return nullptr;
  const hid_t sec2 = H5Pcreate(H5P_FILE_ACCESS);
  if (sec2 < 0) return nullptr;
  H5FD_t* inner = H5Pset_fapl_sec2(sec2) >= 0 ? H5FDopen(name, flags, sec2, maxaddr) : nullptr;
  H5Pclose(sec2);
  if (!inner) return nullptr;
  auto* f = new (std::nothrow) driver_file;
  if (!f) {
    H5FDclose(inner);
    return nullptr;
  }
  f->inner = inner;
  f->s = s;
  return &f->pub;
}

herr_t drv_close(H5FD_t* file) {
  driver_file* f = as(file);
  // Writes what is still held before sec2 closes the file. After a failure or abandon() it does
  // nothing, and the held bytes go with the state.
  f->s->apply(f->inner, H5P_DEFAULT);
  const herr_t r = H5FDclose(f->inner);
  delete f;
  return r;
}

// Each open has its own wrapper, so whether two are the same file is decided on the sec2 files
// beneath.
int drv_cmp(const H5FD_t* a, const H5FD_t* b) { return H5FDcmp(as(a)->inner, as(b)->inner); }

herr_t drv_query(const H5FD_t* f, unsigned long* flags) {
  // HDF5 may ask with no file open; the answer is then what sec2 says of itself.
  const herr_t r = f ? (H5FDquery(as(f)->inner, flags) < 0 ? -1 : 0) : H5FDdriver_query(H5FD_SEC2, flags);
  // Nobody writes past the driver through the descriptor.
  if (r >= 0) *flags &= ~static_cast<unsigned long>(H5FD_FEAT_POSIX_COMPAT_HANDLE);
  return r;
}

haddr_t drv_get_eoa(const H5FD_t* f, H5FD_mem_t type) {
  return H5FDget_eoa(as(const_cast<H5FD_t*>(f))->inner, type);
}
herr_t drv_set_eoa(H5FD_t* f, H5FD_mem_t type, haddr_t addr) { return H5FDset_eoa(as(f)->inner, type, addr); }
haddr_t drv_get_eof(const H5FD_t* f, H5FD_mem_t type) {
  return H5FDget_eof(as(const_cast<H5FD_t*>(f))->inner, type);
}
herr_t drv_get_handle(H5FD_t* f, hid_t fapl, void** handle) {
  return H5FDget_vfd_handle(as(f)->inner, fapl, handle);
}

herr_t drv_read(H5FD_t* file, H5FD_mem_t type, hid_t dxpl, haddr_t addr, size_t size, void* buf) {
  driver_file* f = as(file);
  // The file first, then the held bytes over it; the other way round, stale bytes would win.
  if (H5FDread(f->inner, type, dxpl, addr, size, buf) < 0) return -1;
  f->s->overlay(addr, size, buf);
  return 0;
}

// Failures of writing are the journal's to report (see write).
herr_t drv_write(H5FD_t* file, H5FD_mem_t type, hid_t dxpl, haddr_t addr, size_t size, const void* buf) {
  driver_file* f = as(file);
  f->s->write(f->inner, type, dxpl, addr, size, buf);
  return 0;
}

herr_t drv_flush(H5FD_t* file, hid_t dxpl, hbool_t closing) {
  driver_file* f = as(file);
  if (f->s->apply(f->inner, dxpl) && !f->s->refused) H5FDflush(f->inner, dxpl, closing);
  return 0;
}

herr_t drv_truncate(H5FD_t* file, hid_t dxpl, hbool_t closing) {
  driver_file* f = as(file);
  f->s->truncate(f->inner, dxpl, closing);
  return 0;
}

herr_t drv_lock(H5FD_t* f, hbool_t rw) { return H5FDlock(as(f)->inner, rw); }
herr_t drv_unlock(H5FD_t* f) { return H5FDunlock(as(f)->inner); }

hid_t driver_id() {
  // Registered at first use and once per process; later journals share the id, each with its state
  // in its own access list.
  static hid_t id = [] {
    static H5FD_class_t c = exporter::driver_class("tarnovex_journal", info_get);
    c.open = drv_open;
    c.close = drv_close;
    c.cmp = drv_cmp;
    c.query = drv_query;
    c.get_eoa = drv_get_eoa;
    c.set_eoa = drv_set_eoa;
    c.get_eof = drv_get_eof;
    c.get_handle = drv_get_handle;
    c.read = drv_read;
    c.write = drv_write;
    c.flush = drv_flush;
    c.truncate = drv_truncate;
    c.lock = drv_lock;
    c.unlock = drv_unlock;
    return H5FDregister(&c);
  }();
  return id;
}

std::string random_token() {
  std::random_device rd;
  const std::uint64_t v = (std::uint64_t(rd()) << 32) ^ rd();
  // Sixteen hex digits, padded with zeros, and the terminating zero.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

}  // namespace

// "data/a.nc" gives "data/.a.nc.journal". The name depends on the file's alone, so a later run
// finds a journal left behind without any record of it.
fs::path journal_path(const fs::path& file) {
  std::string name = ".";
  name += file.filename().string();
  name += ".journal";
  return file.parent_path() / name;
}

// Lets a long append notice a held signal and stop early; the signal itself waits for the last
// release.
bool interrupt_pending() { return pending_signal != 0; }

std::string recover_journal(const fs::path& file) {
  const fs::path journal = journal_path(file);
  std::error_code ec;
  if (!fs::exists(journal, ec)) return "";
  // Held so that a signal does not cut the rollback short; it takes effect afterwards.
  hold_signals();
  undone what;
  try {
    what = undo(file, journal);
  } catch (...) {
    release_signals();
    throw;
  }
  release_signals();
  if (what == undone::replaced)
    return file.string() + ": removed " + journal.filename().string() +
           ", left by an append that did not finish: the file has been written anew since";
  if (what != undone::rolled_back) return "";
  return file.string() + ": rolled back an append that did not finish (" + journal.filename().string() +
         " was left beside it): the file is as it was before that append";
}

journaled_file::journaled_file(const fs::path& file, journal_options opt) : s_(std::make_unique<state>()) {
  state& s = *s_;
  s.file = file;
  s.journal = journal_path(file);
  s.opt = std::move(opt);
  hold_signals();
  s.holding = true;
  // Set once this object has created the journal. If O_EXCL found one already there, it belongs to
  // another append and the cleanup below must not remove it.
  bool made = false;
  try {
    const auto fail = [&](const std::string& what) { throw input_error(file.string() + ": " + what + ": " + why()); };
    s.ro_fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (s.ro_fd < 0 || ::fstat(s.ro_fd, &st) != 0) fail("cannot open to append");
    s.original = static_cast<std::uint64_t>(st.st_size);
    // O_EXCL: an append already under way here is not joined.
    s.jfd = ::open(s.journal.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (s.jfd < 0) fail("cannot create its journal " + s.journal.string());
    made = true;
    std::string header(journal_magic, 8);
    put_u64(header, s.original);
    put_u64(header, static_cast<std::uint64_t>(st.st_dev));
    put_u64(header, static_cast<std::uint64_t>(st.st_ino));
    std::string group;
    // Stored relative to the journal's folder, so it still holds when the whole tree is moved: a
    // group file one folder up becomes "../" and its name.
    if (!s.opt.group.empty())
      group = fs::absolute(s.opt.group).lexically_relative(fs::absolute(s.journal).parent_path()).string();
    put_u32(header, static_cast<std::uint32_t>(group.size()));
    header += group;
    put_u32(header, checksum(header.data(), header.size()));
    const std::string what = "cannot write its journal " + s.journal.string();
    // The header and the journal's name are both durable before HDF5 gets an access list to write
    // with, so there is no changed file without a journal to undo it.
    if (!write_all(s.jfd, header.data(), header.size(), 0) || ::fdatasync(s.jfd) != 0 ||
        !sync_folder(s.journal))
      fail(what);
    s.jsize = header.size();
    s.fapl = H5Pcreate(H5P_FILE_ACCESS);
    // The journal's O_EXCL keeps appends apart; HDF5's lock would also turn
    // away a reader this process still has open.
    if (s.fapl < 0 || !exporter::set_driver(s.fapl, driver_id(), &s) ||
        H5Pset_file_locking(s.fapl, false, true) < 0)
      throw input_error(file.string() + ": cannot set up HDF5's file driver for the journal");
  } catch (...) {
    s.close_fds();
    if (made) ::unlink(s.journal.c_str());
    s.release();
    throw;
  }
}

journaled_file::~journaled_file() {
  // Not committed means rolled back, also when an exception unwinds. The HDF5 file should be
  // closed by then.
  if (s_->done) return;
  try {
    roll_back();
  } catch (const std::exception& e) {
    // The journal stays: the next append puts the file back.
    std::fprintf(stderr, "%s\n", e.what());
    s_->release();
  }
}

// Owned by the state: valid until commit() or roll_back(), and -1 after that.
std::int64_t journaled_file::fapl() const { return s_->fapl; }

std::string journaled_file::failure() const { return s_->failure; }

// Later writes are only held, so HDF5 can still close its file normally before the rollback.
void journaled_file::abandon() { s_->refused = true; }

void journaled_file::finish() {
  state& s = *s_;
  const std::string what = "cannot make it durable";
  // HDF5 was told that its writes succeeded, so an earlier failure first surfaces here or in
  // failure().
  if (!s.failure.empty()) throw input_error(s.file.string() + ": " + s.failure);
  // The sync covers the file's data whichever descriptor wrote it. It must precede commit(): once
  // the journal is gone, a crash could no longer be undone.
  if (!s.step(journal_step::finish, what) || ::fdatasync(s.ro_fd) != 0) {
    s.fail(what);
    throw input_error(s.file.string() + ": " + s.failure);
  }
}

void journaled_file::commit() {
  state& s = *s_;
  if (s.done) return;
  // Alone, failing to remove the journal fails the commit, `done` stays false and the destructor
  // rolls back. In a group the append already stands, and a leftover journal is dropped by undo()
  // because its group is gone.
  const bool grouped = !s.opt.group.empty();
  const std::string what = "cannot remove its journal " + s.journal.string();
  // In a group the commit was the group file's removal: what follows only tidies up.
  if ((!s.step(journal_step::commit, what) || ::unlink(s.journal.c_str()) != 0) && !grouped) {
    s.fail(what);
    throw input_error(s.file.string() + ": " + s.failure);
  }
  sync_folder(s.journal);
  s.done = true;
  s.release();
}

void journaled_file::roll_back() {
  state& s = *s_;
  if (s.done) return;
  abandon();
  s.close_fds();
  try {
    undo(s.file, s.journal);
  } catch (...) {
    // Set even on failure, so that the destructor does not try again; the journal stays on disk
    // for recover_journal().
    s.done = true;
    s.release();
    throw;
  }
  s.done = true;
  s.release();
}

// Must be built before the members' journals, as a journal whose group file is missing counts as
// committed. The file lies beside the first member and lists the journals' paths relative to its
// own folder, each after its length.
journal_group::journal_group(const std::vector<fs::path>& files,
                             std::function<int(journal_step, std::size_t)> inject)
    : inject_(std::move(inject)) {
  if (files.empty()) throw std::logic_error("journal_group: no files");
  std::string name = ".";
  name += files[0].filename().string();
  name += '.';
  name += random_token();
  name += ".group";
  path_ = files[0].parent_path() / name;
  std::string s(group_magic, 8);
  put_u32(s, static_cast<std::uint32_t>(files.size()));
  const fs::path here = fs::absolute(path_).parent_path();
  for (const fs::path& f : files) {
    const std::string rel = fs::absolute(journal_path(f)).lexically_relative(here).string();
    put_u32(s, static_cast<std::uint32_t>(rel.size()));
    s += rel;
  }
  put_u32(s, checksum(s.data(), s.size()));
  hold_signals();
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  const bool ok = fd >= 0 && write_all(fd, s.data(), s.size(), 0) && ::fdatasync(fd) == 0 && sync_folder(path_);
  // Taken before close() and unlink() can change errno.
  const std::string failed = why();
  if (fd >= 0) ::close(fd);
  if (!ok) {
    // Only a file opened here is removed; if O_EXCL refused, the existing one is not ours.
    if (fd >= 0) ::unlink(path_.c_str());
    release_signals();
    throw input_error(files[0].string() + ": cannot create the journal group " + path_.string() + ": " + failed);
  }
}

journal_group::~journal_group() {
  // commit() has already released the signals. Otherwise the members should be rolled back before
  // this runs, so that the group file can go too.
  if (committed_) return;
  // Members whose rollback failed keep the group, so that theirs still happens.
  tidy_group(path_);
  release_signals();
}

void journal_group::commit() {
  if (committed_) return;
  if (inject_) {
    if (const int e = inject_(journal_step::commit, ++commits_)) {
      errno = e;
      throw input_error(path_.string() + ": cannot remove: " + why());
    }
  }
  // This one unlink commits all members together: before it each journal rolls its file back,
  // after it each is just dropped. Every member's finish() must have succeeded first; their own
  // commit() calls come after.
  if (::unlink(path_.c_str()) != 0 || !sync_folder(path_))
    throw input_error(path_.string() + ": cannot remove: " + why());
  committed_ = true;
  release_signals();
}

}  // namespace tgrid::monitor
