/*
 * Moves text records between numbered units and files, console or memory, and turns failures into
 * codes or a thrown run_end. On input, fetch finds the next record in data_, calling fill when a
 * record runs past what has been read, and hands out a view into the data or a cleaned copy in
 * rec_. On output, a record is built in rec_, written by end_record through put into out_ or a
 * caller's string, and sent on by flush. A unit must be opened before records pass through it,
 * except the console units, which hold descriptors 0 and 1 from construction. Input failures come
 * back as codes that settle can weigh against a statement's exits, while output failures throw
 * through ioreport.
 */
#include "records/unit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// First size of an input buffer and the limit up to which output is collected; a piece of output
// this long or longer bypasses out_.
constexpr std::size_t block = 1 << 16;
// Least free room fill wants before it reads, and the amount by which it enlarges a buffer that
// has less.
constexpr std::size_t grow_step = 8192;

const char* layer_message(int code) {
  switch (code) {
    case err_alloc: return "Buffer allocation failed";
    case err_format: return "Error in format string";
    case err_repeat: return "Illegal repeat count";
    case err_hollerith: return "Hollerith count exceeds remaining format string";
    case err_open_paren: return "Format string missing opening (";
    case err_parens: return "Format string has unmatched parens";
    case err_quotes: return "Format string has unmatched quotes";
    case err_nonrepeatable: return "Non-repeatable format descriptor";
    case err_eof: return "Attempt to read past end of file";
    case err_filespec: return "Bad file specification";
    case err_groups: return "Format group table overflow";
    case err_numeric: return "Illegal character in numeric input";
    case err_reclen: return "Attempt to write a record longer than specified record length";
    default: return nullptr;
  }
}

const char* stmt_name(stmt_kind k) {
  switch (k) {
    case stmt_kind::read: return "READ";
    case stmt_kind::write: return "WRITE";
    case stmt_kind::open: return "OPEN";
    case stmt_kind::close: return "CLOSE";
    case stmt_kind::inquire: return "INQUIRE";
    case stmt_kind::backspace: return "BACKSPACE";
    case stmt_kind::rewind: return "REWIND";
    case stmt_kind::endfile: return "ENDFILE";
  }
  return "READ";
}

bool is_layer_code(int code) { return code >= err_layer_first && code <= err_layer_last; }

// Writes all n bytes; 0, or the system's error number of the write that
// failed.
int write_fully(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t k = ::write(fd, p, n);
    // A short write only advances p and the loop goes on. A result of 0 sets no errno, so it is
    // reported as EIO rather than retried forever.
    if (k <= 0) {
      if (k < 0 && errno == EINTR) continue;
      return k < 0 ? errno : EIO;
    }
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return 0;
}

void write_all(int fd, const char* p, std::size_t n, int unit) {
  if (int err = write_fully(fd, p, n)) ioreport(err, stmt_kind::write, unit);
}

// Whether a raw record holds a CR, or a tab to expand. Nearly every record
// holds no control character at all: one pass looks for any character
// below ' ', 8 at a time; only a record that has one is searched for the two.
bool needs_cleaning(std::string_view raw, bool tabs) {
  constexpr std::uint64_t ones = 0x0101010101010101ull;
  constexpr std::uint64_t high = 0x8080808080808080ull;
  bool control = false;
  std::size_t i = 0;
  for (; i + 8 <= raw.size() && !control; i += 8) {
    std::uint64_t x;
    std::memcpy(&x, raw.data() + i, 8);
    // Subtracting 0x20 from each byte sets its top bit when the byte is below ' ': a tab gives
    // 0x09 - 0x20 = 0xE9. The ~x term discards bytes of 0x80 and up, so 0xC3, which gives 0xA3,
    // does not count. A borrow can mark a neighbour wrongly, but only when a lower byte really is
    // below ' ', so the yes or no stays exact.
    control = ((x - ones * ' ') & ~x & high) != 0;
  }
  for (; i < raw.size() && !control; ++i) control = static_cast<unsigned char>(raw[i]) < ' ';
  if (!control) return false;
  return raw.find('\r') != std::string_view::npos ||
         (tabs && raw.find('\t') != std::string_view::npos);
}

// Where the first character below ' ' lies in p[0, n), or n. A record
// nearly always holds none before its LF: found in one pass, 16 at a time,
// the LF ends a record that needs no cleaning.
std::size_t first_control(const char* p, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i top = _mm_set1_epi8(0x1f);
  for (; i + 16 <= n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // The unsigned minimum with 0x1f equals the byte itself only for bytes up to 0x1f, so bytes of
    // 0x80 and up are not taken for control characters. Bit k of m stands for byte k, and the
    // lowest set bit is the first hit.
    const int m = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(x, top), x));
    if (m != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(m)));
  }
#endif
  for (; i < n; ++i)
    if (static_cast<unsigned char>(p[i]) < ' ') return i;
  return n;
}

}  // namespace

// Tries the known texts first, then a numbered message for other codes in the layer's range; only
// codes outside that range reach strerror.
std::string code_message(int code) {
  if (const char* m = layer_message(code)) return m;
  if (is_layer_code(code)) return "Run-time error " + std::to_string(code);
  return std::strerror(code);
}

[[noreturn]] void stop(int status) { throw run_end{status}; }

// Throws instead of exiting, so destructors run on the way up and the report itself is left to
// whoever catches the run_end.
[[noreturn]] void ioreport(int code, stmt_kind stmt, int unit) {
  run_end e;
  e.status = 255;
  e.fatal = true;
  e.code = code;
  e.stmt = stmt;
  e.unit = unit;
  throw e;
}

void write_report(const run_end& e, int fd) {
  std::string s;
  if (is_layer_code(e.code))
    s += "? Tarnovex run-time I/O error\n";
  else
    s += "? System Error:\n";
  s += "? " + code_message(e.code) + "\n";
  s += "? ";
  s += stmt_name(e.stmt);
  s += "(UNIT=";
  if (e.unit == console_unit)
    s += "*";
  else if (e.unit == internal_unit)
    s += "INTERNAL";
  else
    s += std::to_string(e.unit);
  s += ",...\n";
  write_fully(fd, s.data(), s.size());  // nothing is left to report a failure to
}

// End of file prefers the end exit and falls back to the error exit; any other failure can use
// only the error exit. With exits::end, err_numeric therefore ends the run while err_eof gives
// outcome::end.
outcome settle(int code, exits ex, stmt_kind stmt, int unit) {
  if (code == 0) return outcome::ok;
  bool has_end = ex == exits::end || ex == exits::both;
  bool has_err = ex == exits::error || ex == exits::both;
  if (code == err_eof) {
    if (has_end) return outcome::end;
    if (has_err) return outcome::error;
    ioreport(err_eof, stmt, unit);
  }
  if (has_err) return outcome::error;
  ioreport(code, stmt, unit);
}

int tab_size() {
  static const int size = [] {
    const char* v = std::getenv("TABSIZE");
    if (!v || !*v) return 8;
    long n = 0;
    for (const char* p = v; *p; ++p) {
      // One character that is not a digit rejects the whole value: "4x" and "-1" both give 8.
      if (*p < '0' || *p > '9') return 8;
      n = n * 10 + (*p - '0');
      // Checked after every digit, so n cannot overflow however long the text is.
      if (n > 1000000) return 8;
    }
    return static_cast<int>(n);
  }();
  return size;
}

void clean_record(std::string_view raw, int tabsize, std::string& out) {
  out.clear();
  for (char c : raw) {
    if (c == '\r') continue;
    if (c == '\t' && tabsize > 0) {
      // Goes to the next multiple of tabsize, always at least one blank: with tabs of 8, a tab
      // after 3 characters adds 5 blanks, and one after 8 adds 8. The column is counted in out, so
      // dropped CRs take no room.
      std::size_t next = (out.size() / tabsize + 1) * tabsize;
      out.append(next - out.size(), ' ');
      continue;
    }
    out.push_back(c);
  }
}

// ---- input units ----------------------------------------------------------

input_unit::input_unit(int number) : number_(number) {
  if (number == console_unit) fd_ = 0;
}

input_unit::~input_unit() {
  if (fd_ > 0 && fd_ != memory_fd) ::close(fd_);
}

void input_unit::open_text(std::string_view text) {
  close();
  buf_.assign(text.begin(), text.end());
  start_memory(std::string_view(buf_.data(), buf_.size()));
}

void input_unit::open_view(std::string_view text) {
  close();
  start_memory(text);
}

void input_unit::start_memory(std::string_view text) {
  data_ = text.data();
  fd_ = memory_fd;
  path_.clear();
  beg_ = prev_ = 0;
  end_ = text.size();
  has_prev_ = at_eof_ = replay_ = false;
  // Marks the data as complete, which keeps fetch from calling fill; fill would read from
  // memory_fd, which is no real descriptor, and point data_ at buf_.
  data_end_ = true;
  taken_ = 0;
}

void input_unit::open(const std::string& path) {
  close();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) ioreport(errno, stmt_kind::open, number_);
  struct stat st;
  // Opening a directory read-only succeeds on POSIX systems, so it is turned down here, as an OPEN
  // failure, instead of at the first read.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    ioreport(EISDIR, stmt_kind::open, number_);
  }
  fd_ = fd;
  path_ = path;
  beg_ = end_ = prev_ = 0;
  has_prev_ = at_eof_ = data_end_ = replay_ = false;
  taken_ = 0;
}

void input_unit::close(bool delete_file) {
  if (fd_ < 0 || number_ == console_unit) return;
  if (fd_ != memory_fd) ::close(fd_);
  fd_ = -1;
  if (delete_file && !path_.empty()) {
    // A file that is already gone counts as deleted.
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT)
      ioreport(errno, stmt_kind::close, number_);
  }
  path_.clear();
  // One block is kept for the next file (the result phase opens two files
  // per cell); a buffer grown for long records is given back.
  if (buf_.size() > block) {
    buf_.clear();
    buf_.shrink_to_fit();
  }
  data_ = buf_.data();
  beg_ = end_ = prev_ = 0;
  has_prev_ = at_eof_ = data_end_ = replay_ = false;
  taken_ = 0;
}

int input_unit::fill() {
  // Keep the record read last, for backspace.
  std::size_t keep = has_prev_ ? prev_ : beg_;
  // Moves the kept bytes to the front of the buffer, and the offsets with them. Views handed out
  // earlier become invalid here.
  if (keep > 0) {
    std::memmove(buf_.data(), buf_.data() + keep, end_ - keep);
    end_ -= keep;
    beg_ -= keep;
    if (has_prev_) prev_ -= keep;
  }
  // With an empty buffer this allocates 65536 bytes; a full one of that size grows to 73728.
  if (buf_.size() - end_ < grow_step) {
    std::size_t want = buf_.empty() ? block : buf_.size() + grow_step;
    if (want < block) want = block;
    buf_.resize(want);
  }
  data_ = buf_.data();
  for (;;) {
    ssize_t k = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
    if (k < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    end_ += static_cast<std::size_t>(k);
    return static_cast<int>(k);
  }
}

std::string_view input_unit::take(std::size_t stop_at, std::size_t next) {
  const std::string_view raw(data_ + beg_, stop_at - beg_);
  prev_ = beg_;
  has_prev_ = true;
  beg_ = next;
  at_eof_ = false;
  prev_len_ = raw.size();
  // Stored relative to prev_, so it still holds after fill has shifted the data.
  prev_next_ = next - prev_;
  return raw;
}

int input_unit::next_record(std::string_view& rec) {
  try {
    return fetch(rec);
  } catch (const std::bad_alloc&) {
    // A record too long for memory.
    return err_alloc;
  }
}

int input_unit::fetch(std::string_view& rec) {
  if (fd_ < 0) return EBADF;
  // After a backspace the record is given again from the saved lengths, or from rec_ if it had
  // been cleaned, and beg_ moves past it once more.
  if (replay_) {
    replay_ = false;
    rec = prev_raw_ ? std::string_view(data_ + prev_, prev_len_) : std::string_view(rec_);
    beg_ = prev_ + prev_next_;
    has_prev_ = true;
    ++taken_;
    return 0;
  }
  const std::size_t c = beg_ + first_control(data_ + beg_, end_ - beg_);
  // If the first control character is the LF, the record has neither CR nor tab and can be handed
  // out as it stands.
  if (c < end_ && data_[c] == '\n') {
    rec = take(c, c + 1);
    prev_raw_ = true;
    ++taken_;
    return 0;
  }
  // A record with a CR, a tab or another control character, one that runs
  // past the data read so far, or the last one.
  std::size_t scan = beg_;
  const char* lf = nullptr;
  for (;;) {
    if (end_ > scan)
      lf = static_cast<const char*>(std::memchr(data_ + scan, '\n', end_ - scan));
    if (lf || data_end_) break;
    std::size_t old = end_ - beg_;
    int k = fill();
    if (k < 0) return -k;
    if (k == 0) data_end_ = true;
    // fill may have changed beg_, so the place to resume is worked out again from the count
    // already searched; those bytes hold no LF.
    scan = beg_ + old;
  }
  std::size_t stop_at;
  std::size_t next;
  if (lf) {
    stop_at = static_cast<std::size_t>(lf - data_);
    next = stop_at + 1;
  } else {
    if (end_ == beg_) {
      at_eof_ = true;
      has_prev_ = false;
      return err_eof;
    }
    stop_at = next = end_;  // a last line without LF
  }
  const std::string_view raw = take(stop_at, next);
  ++taken_;
  int ts = tab_size();
  prev_raw_ = !needs_cleaning(raw, ts > 0);
  if (prev_raw_) {
    rec = raw;
  } else {
    clean_record(raw, ts, rec_);
    rec = rec_;
  }
  return 0;
}

void input_unit::backspace() {
  // After end of file, a backspace only clears the flag and leaves the position behind the last
  // record.
  if (at_eof_) {
    at_eof_ = false;
    return;
  }
  if (has_prev_) {
    beg_ = prev_;
    // Only one record is remembered, so a second backspace in a row does nothing.
    has_prev_ = false;
    replay_ = true;
    --taken_;
  }
}

void input_unit::rewind() {
  at_eof_ = false;
  has_prev_ = false;
  replay_ = false;
  if (fd_ < 0 || number_ == console_unit) return;
  if (fd_ == memory_fd) {
    beg_ = prev_ = 0;
    taken_ = 0;
    return;
  }
  if (::lseek(fd_, 0, SEEK_SET) < 0) ioreport(errno, stmt_kind::rewind, number_);
  // Drops the buffered data, since the descriptor now stands at the start and will deliver it
  // again.
  beg_ = end_ = prev_ = 0;
  data_end_ = false;
  taken_ = 0;
}

// ---- output units ---------------------------------------------------------

output_unit::output_unit(int number) : number_(number) {
  if (number == console_unit) fd_ = 1;
}

output_unit::~output_unit() { close_quietly(); }

void output_unit::create(const std::string& path) {
  close();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) ioreport(errno, stmt_kind::open, number_);
  struct stat st;
  regular_ = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  fd_ = fd;
  rec_.clear();
  shown_ = 0;
  out_.clear();
  out_.reserve(block);
}

void output_unit::create_text(std::string& text) {
  close();
  text.clear();
  text_ = &text;
  fd_ = memory_fd;
  regular_ = true;
  rec_.clear();
  shown_ = 0;
  out_.clear();
}

void output_unit::put(const char* p, std::size_t n) {
  if (text_) {
    text_->append(p, n);
    return;
  }
  // Flushes before a piece that would not fit, and also before one written directly, so bytes
  // leave in the order they were put.
  if (out_.size() + n > block && !out_.empty()) flush();
  if (n >= block) {
    write_all(fd_, p, n, number_);
    return;
  }
  out_.insert(out_.end(), p, p + n);
}

void output_unit::flush() {
  if (out_.empty() || fd_ < 0) return;
  std::vector<char> pending;
  // Emptied before the write, so that if the write throws, a later close does not send the same
  // bytes again.
  pending.swap(out_);
  out_.reserve(block);
  write_all(fd_, pending.data(), pending.size(), number_);
}

void output_unit::end_record(bool newline) {
  try {
    write_record(newline);
  } catch (const std::bad_alloc&) {
    ioreport(err_alloc, stmt_kind::write, number_);
  }
}

void output_unit::write_record(bool newline) {
  if (fd_ < 0) ioreport(EBADF, stmt_kind::write, number_);
  if (rec_.size() > shown_) {
    std::string_view rest(rec_.data() + shown_, rec_.size() - shown_);
    // CR characters of a record are dropped on the way out.
    if (rest.find('\r') == std::string_view::npos) {
      put(rest.data(), rest.size());
    } else {
      for (char c : rest)
        if (c != '\r') put(&c, 1);
    }
  }
  if (newline) {
    put("\n", 1);
    rec_.clear();
    shown_ = 0;
  } else {
    // Remembers how much of the open record is out: after "abc" with no newline shown_ is 3, and
    // if the next statement adds "de", only "de" and the LF are written.
    shown_ = rec_.size();
  }
}

void output_unit::write_whole_record(std::string_view text) {
  if (text_ && fd_ >= 0 && rec_.empty()) {
    text_->append(text);
    text_->push_back('\n');
    return;
  }
  rec_.append(text);
  end_record();
  end_statement();
}

void output_unit::end_statement() {
  if (number_ == console_unit || !regular_) flush();
}

void output_unit::close() {
  if (fd_ < 0) return;
  // Text added to a record but not yet written still goes out, without an LF.
  if (shown_ < rec_.size()) end_record(false);
  flush();
  if (number_ == console_unit) return;
  int fd = fd_;
  // Cleared before ::close, so a reported failure cannot lead to a second close of the same
  // descriptor.
  fd_ = -1;
  rec_.clear();
  shown_ = 0;
  if (text_) {
    text_ = nullptr;
    return;
  }
  if (::close(fd) != 0) ioreport(errno, stmt_kind::close, number_);
}

void output_unit::close_quietly() {
  try {
    close();
  } catch (const run_end&) {
    // fd_ is still set only if close threw before giving the descriptor up, that is, while
    // writing.
    if (fd_ >= 0 && number_ != console_unit && !text_) ::close(fd_);
    if (number_ != console_unit) fd_ = -1;
    text_ = nullptr;
    out_.clear();
  }
}

// ---- statement sinks ------------------------------------------------------

record_sink::record_sink(std::span<char> buf) : buf_(buf) {}

void record_sink::end_record() {
  if (unit_) {
    unit_->end_record(true);
    return;
  }
  // A longer record is cut and a shorter one padded: "abc" in a buffer of 5 becomes "abc" and two
  // blanks.
  if (!filled_) {
    std::size_t n = rec_.size() < buf_.size() ? rec_.size() : buf_.size();
    std::memcpy(buf_.data(), rec_.data(), n);
    std::memset(buf_.data() + n, ' ', buf_.size() - n);
    filled_ = true;
  }
  rec_.clear();
}

void record_sink::finish(bool keep_open) {
  if (unit_) {
    unit_->end_record(!keep_open);
    unit_->end_statement();
    return;
  }
  // Fills the buffer even when the statement ended no record itself; keep_open makes no difference
  // here.
  if (!filled_) end_record();
}

void units::close_all() {
  con_out.close_quietly();
  u69.close_quietly();
  u70.close_quietly();
  // Without deletion this close has nothing to report, so it needs no quiet variant.
  u21.close(false);
}
