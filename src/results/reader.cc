#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "records/format.h"
#include "records/listio.h"
#include "results/reader.h"
#include "text/text.h"

namespace {

struct reader_formats {
  format i4 = compile("(i4)");
  format start = compile("(i4,1x,i2)");
  format notfound[4] = {compile("(/1x,'** Warning file ',a,' not found')"),
                        compile("(1x,'This probably means the spei executable program')"),
                        compile("(1x,'is not in this directory. Find it and put it')"),
                        compile("(1x,'here and try again. Program Terminating')")};
  format badmonth = compile("(/1x,'** Error file ',a,' gives the start month ',i0,', not 1 to 12')");
  format toolong = compile("(/1x,'** Error file ',a,' holds more values than fit into ',i0,' months')");
  format terminating = compile("(1x,'Program Terminating')");
  format failedrun = compile("(1x,'The calculator run for it ended with status ',i0)");
  format failedoutput =
      compile("(/1x,'** Error file ',a,' was left by a calculator run that ended with status ',i0)");
  format badcopy = compile("(/1x,'** Error file ',a,' was not copied whole into tmp.spei')");
};

const reader_formats& formats() {
  static const reader_formats f;
  return f;
}

// Reads from a file descriptor, retrying when interrupted: bytes read, 0 at
// the end, -1 on a failure.
ssize_t read_some(int fd, char* buf, std::size_t n) {
  ssize_t got;
  do got = ::read(fd, buf, n);
  while (got < 0 && errno == EINTR);
  return got;
}

// A file opened for reading, closed with the object.
struct read_fd {
  int fd;
  explicit read_fd(const char* path) : fd(::open(path, O_RDONLY | O_CLOEXEC)) {}
  ~read_fd() {
    if (fd >= 0) ::close(fd);
  }
  read_fd(const read_fd&) = delete;
  read_fd& operator=(const read_fd&) = delete;
};

// The copy, read in blocks and compared with the bytes it must hold.
class copy_reader {
 public:
  explicit copy_reader(const char* path) : file_(path) {}

  // Whether the next n bytes of the copy are those at p.
  bool take(const char* p, std::size_t n) {
    while (n > 0) {
      if (pos_ == len_ && !fill()) return false;
      const std::size_t k = std::min(n, len_ - pos_);
      if (std::memcmp(buf_ + pos_, p, k) != 0) return false;
      pos_ += k;
      p += k;
      n -= k;
    }
    return true;
  }
  // Whether the copy ends here.
  bool at_end() { return pos_ == len_ && !fill() && !failed_; }

 private:
  bool fill() {
    if (file_.fd < 0) failed_ = true;
    if (failed_) return false;
    const ssize_t got = read_some(file_.fd, buf_, sizeof buf_);
    if (got < 0) failed_ = true;
    if (got <= 0) return false;
    pos_ = 0;
    len_ = static_cast<std::size_t>(got);
    return true;
  }

  read_fd file_;
  bool failed_ = false;
  char buf_[65536];
  std::size_t pos_ = 0, len_ = 0;
};

// Whether `copy` holds what the copy command makes of `source`: its lines,
// each ended by a line feed, with an empty line before line `insert_before`.
bool copied_whole(const char* source, const char* copy, std::int32_t insert_before) {
  read_fd src(source);
  if (src.fd < 0) return false;
  copy_reader dst(copy);
  std::int32_t lines = 0;  // line feeds passed, counted up to the inserted line
  bool line_start = true;
  char buf[65536];
  for (;;) {
    const ssize_t got = read_some(src.fd, buf, sizeof buf);
    if (got < 0) return false;
    if (got == 0) break;
    const char* p = buf;
    std::size_t left = static_cast<std::size_t>(got);
    while (left > 0) {
      if (lines >= insert_before) {
        if (!dst.take(p, left)) return false;
        line_start = p[left - 1] == '\n';
        break;
      }
      if (line_start && lines + 1 == insert_before) {
        if (!dst.take("\n", 1)) return false;
        lines = insert_before;
        continue;
      }
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', left));
      const std::size_t n = nl ? static_cast<std::size_t>(nl - p) + 1 : left;
      if (!dst.take(p, n)) return false;
      line_start = nl != nullptr;
      if (nl) ++lines;
      p += n;
      left -= n;
    }
  }
  if (!line_start && !dst.take("\n", 1)) return false;
  return dst.at_end();
}

}  // namespace

void copycommand(text_field& cmdline, const text_field& outname, std::int32_t linecount) {
  // The shell gets characters 1 to 57: the rest of the buffer stays NUL.
  std::fill(cmdline.data(), cmdline.data() + cmdline.size(), '\0');
  const value awk[] = {"awk 'NR==    {print \"\"}1'                   > tmp.spei"};
  listwrite(cmdline.part(1, 57), awk);
  const value name[] = {outname};
  listwrite(cmdline.part(27, 40), name);
  const value count[] = {linecount};
  fmtwrite(cmdline.part(11, 14), formats().i4, count);
}

void copyresult(units& io, text_field& cmdline, float missing, const run_tables& runs,
                std::int32_t k, result_state& res) {
  const reader_formats& f = formats();
  std::fill(res.monthbuf.begin(), res.monthbuf.end(), missing);
  const text_field& outname = runs.outnames[static_cast<std::size_t>(k - 1)];
  const std::string path = outname.trimmed();
  const std::int32_t status = runs.statuses[static_cast<std::size_t>(k - 1)];
  if (::access(path.c_str(), F_OK) != 0) {
    const value name[] = {outname};
    fmtwrite(io.con_out, f.notfound[0], name);
    for (int i = 1; i < 4; ++i) fmtwrite(io.con_out, f.notfound[i], {});
    // A calculator that refused the cell is not an absent one.
    if (status != 0) {
      const value code[] = {status};
      fmtwrite(io.con_out, f.failedrun, code);
    }
    stop(1);
  }
  if (status != 0) {
    const value why[] = {outname, status};
    fmtwrite(io.con_out, f.failedoutput, why);
    fmtwrite(io.con_out, f.terminating, {});
    stop(1);
  }

  io.u21.open(path);
  res.linecount = 1;
  // A free-form read without targets takes exactly one record: fetched
  // directly, with the same end exit.
  std::string_view rec;
  for (std::int32_t i = 0; i < maxpos; ++i) {
    if (settle(io.u21.next_record(rec), exits::end, stmt_kind::read, io.u21.number()) ==
        outcome::end)
      break;
    ++res.linecount;
  }
  ++res.linecount;
  io.u21.close();

  // Made afresh by the shell's redirection: a link left at the name is
  // replaced, not written through.
  removestale(io, "tmp.spei");
  copycommand(cmdline, outname, res.linecount);
  syscmd(cmdline);
  // The copy's status does not tell a full disk; its bytes do.
  if (!copied_whole(path.c_str(), "tmp.spei", res.linecount)) {
    const value name[] = {outname};
    fmtwrite(io.con_out, f.badcopy, name);
    fmtwrite(io.con_out, f.terminating, {});
    stop(1);
  }

  io.u21.open("tmp.spei");
}

void readresult(units& io, const text_field& outname, float missing, result_state& res) {
  const reader_formats& f = formats();
  input_unit& in = io.u21;
  listread(in, {}, exits::none);
  listread(in, {}, exits::none);
  const target start[] = {res.startyear, res.startmonth};
  fmtread(in, f.start, start, exits::none);
  listread(in, {}, exits::none);

  if (res.startmonth < 1 || res.startmonth > 12) {
    const value why[] = {outname, res.startmonth};
    fmtwrite(io.con_out, f.badmonth, why);
    fmtwrite(io.con_out, f.terminating, {});
    in.close(true);
    stop(1);
  }

  float v = 0.0f;
  const target item[] = {v};
  std::int32_t p = res.startmonth;
  // A null value (a line "," or "/") leaves its month as it was: missing.
  for (v = missing; listread(in, item, exits::end) != outcome::end; v = missing) {
    if (p > maxpos) {
      const value why[] = {outname, maxpos};
      fmtwrite(io.con_out, f.toolong, why);
      fmtwrite(io.con_out, f.terminating, {});
      in.close(true);
      stop(1);
    }
    res.monthbuf[static_cast<std::size_t>(p - 1)] = v == v ? v : missing;
    ++p;
  }
  res.lastpos = p - 1;
  in.close(true);
  res.nyears = res.lastpos / 12 + (res.lastpos % 12 > 0 ? 1 : 0);
}
