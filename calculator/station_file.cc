/*
 * Turns a station's text file into a name, a latitude, a start month and two parallel monthly
 * series. The file's bytes come from a memory mapping where one can be had, otherwise from a read
 * loop, and both routes end in the same parser. That parser takes four header lines in fixed
 * order, each cut from the front of one shrinking view, then walks the months with a bare pointer.
 * The first fault stops the parse and is reported with its line number, leaving the station partly
 * filled.
 */
#include "station_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>
#include <cstdint>
#include <cstring>

namespace spei {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// True when only blanks and line ends are left.
bool only_blank_lines(const char* p, const char* last) {
  for (; p != last; ++p) {
    if (!is_blank(*p) && *p != '\n') return false;
  }
  return true;
}

bool parse_whole(std::string_view field, int& value) {
  field = trim(field);
  if (field.empty()) return false;
  const char* first = field.data();
  const char* last = first + field.size();
  // from_chars accepts a minus sign but no plus, so a plus is stepped over here. A lone "+" leaves
  // an empty range and is refused below.
  if (*first == '+') ++first;
  auto [end, ec] = std::from_chars(first, last, value);
  // Stopping short of the end refuses "12x" or "1990.5", and a number too big for int comes back
  // as an error code.
  return ec == std::errc() && end == last && first != last;
}

// Splits off the next line; strips its end-of-line.
std::string_view next_line(std::string_view& rest) {
  const void* nl = std::memchr(rest.data(), '\n', rest.size());
  std::size_t len = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - rest.data())
                       : rest.size();
  std::string_view line = rest.substr(0, len);
  rest.remove_prefix(nl ? len + 1 : len);
  return line;
}

// One month's "precipitation;temperature", from its first non-blank
// character; returns the start of the next line, or nullptr when the line is
// anything else. The line is read in one pass, so the padding after the
// numbers is passed over only once.
const char* read_month_line(const char* p, const char* last, double& precip, double& temp) {
  p = scan_free_real(p, last, precip);
  if (p == nullptr) return nullptr;
  p = skip_blanks(p, last);
  if (p == last || *p != ';') return nullptr;
  p = scan_free_real(skip_blanks(p + 1, last), last, temp);
  if (p == nullptr) return nullptr;
  p = skip_blanks(p, last);
  // A last month without a line end is complete too; returning the end stops the caller's loop.
  if (p == last) return p;
  return *p == '\n' ? p + 1 : nullptr;
}

// Always returns false, so a caller can record the fault and leave in one statement.
bool fail(read_error& error, int line, const char* message) {
  error.line = line;
  error.message = message;
  return false;
}

}  // namespace

bool parse_station(std::string_view text, station& out, read_error& error) {
  std::string_view rest = text;
  if (rest.empty()) return fail(error, 1, "empty file, expected the station name");
  out.name = std::string(trim(next_line(rest)));

  if (rest.empty()) return fail(error, 2, "missing latitude");
  double latitude;
  // NaN has to be refused here, since both range comparisons below are false for it.
  if (!parse_free_real(next_line(rest), latitude) || std::isnan(latitude))
    return fail(error, 2, "latitude is not a number");
  if (latitude < -90.0 || latitude > 90.0) return fail(error, 2, "latitude out of range");
  out.latitude = latitude;

  if (rest.empty()) return fail(error, 3, "missing start year and month");
  {
    std::string_view line = next_line(rest);
    const std::size_t semi = line.find(';');
    int year, month;
    // The missing semicolon must be tested first: npos + 1 wraps to 0, and the whole line would be
    // read as the month.
    if (semi == std::string_view::npos || !parse_whole(line.substr(0, semi), year) ||
        !parse_whole(line.substr(semi + 1), month))
      return fail(error, 3, "expected start year;month");
    if (year < -999 || year > 9999) return fail(error, 3, "start year out of range");
    if (month < 1 || month > 12) return fail(error, 3, "start month not in 1..12");
    out.start_year = year;
    out.start_month = month;
  }

  if (rest.empty()) return fail(error, 4, "missing values per year");
  {
    int per_year;
    if (!parse_whole(next_line(rest), per_year))
      return fail(error, 4, "values per year is not a whole number");
    if (per_year != 12) return fail(error, 4, "only 12 values per year (monthly) are accepted");
  }

  // Roughly 16 characters a month at the least: room for all without regrowing.
  const std::size_t capacity = rest.size() / 16 + 1;
  out.precip.clear();
  out.temp.clear();
  out.precip.reserve(capacity);
  out.temp.reserve(capacity);
  const char* p = rest.data();
  const char* const last = p + rest.size();
  int line_number = 4;
  while (p != last) {
    ++line_number;
    // Blank lines at the very end are tolerated, nowhere else.
    const char* const start = skip_blanks(p, last);
    // The rest of the text is scanned only when this line is blank, so ordinary months don't pay
    // for it.
    if ((start == last || *start == '\n') && only_blank_lines(start, last)) break;
    double precip, temp;
    p = read_month_line(start, last, precip, temp);
    if (p == nullptr) return fail(error, line_number, "expected precipitation;temperature");
    // Both series grow together, so one offset means the same month in each.
    out.precip.push_back(precip);
    out.temp.push_back(temp);
  }
  return true;
}

bool read_station_file(const char* path, station& out, read_error& error) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error.line = 0;
    error.message = std::string("cannot open: ") + std::strerror(errno);
    return false;
  }
  struct stat st;
  // Pipes and the like, and files reporting size 0, go to the read loop, which needs no size
  // beforehand.
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (regular && st.st_size > 0) {
    // Mapped with its pages filled in one go: no copy, and no page fault per page.
    const std::size_t size = static_cast<std::size_t>(st.st_size);
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (map != MAP_FAILED) {
      ::close(fd);
      // The mapping outlives the closed descriptor, and the station copies what it keeps, so
      // unmapping afterwards leaves nothing dangling.
      const bool ok = parse_station({static_cast<const char*>(map), size}, out, error);
      ::munmap(map, size);
      return ok;
    }
  }
  std::string text;
  // The spare byte leaves room for the read that reports the end: a 1000-byte file fills 1000 of
  // 1001, and the next read returns 0 without the buffer growing.
  if (regular && st.st_size > 0) text.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t used = 0;
  for (;;) {
    // A full buffer must grow first, as a read of zero bytes would look like the end of the file.
    if (used == text.size()) text.resize(text.size() < 4096 ? 4096 : text.size() * 2);
    const ssize_t got = ::read(fd, text.data() + used, text.size() - used);
    if (got < 0) {
      if (errno == EINTR) continue;
      error.line = 0;
      // The message is built before close, which may change errno.
      error.message = std::string("cannot read: ") + std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  ::close(fd);
  // Cuts off the unfilled tail, whose zero bytes would otherwise be parsed as text.
  text.resize(used);
  return parse_station(text, out, error);
}

}  // namespace spei
