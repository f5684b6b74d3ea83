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

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// True when only blanks and line ends are left.
bool only_blank_lines(std::string_view s) {
  for (char c : s) {
    if (!is_blank(c) && c != '\n') return false;
  }
  return true;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool parse_whole(std::string_view field, int& value) {
  field = trim(field);
  if (field.empty()) return false;
  const char* first = field.data();
  const char* last = first + field.size();
  if (*first == '+') ++first;
  auto [end, ec] = std::from_chars(first, last, value);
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

bool fail(read_error& error, int line, const char* message) {
  error.line = line;
  error.message = message;
  return false;
}

}  // namespace

bool parse_free_real(std::string_view field, double& value) {
  field = trim(field);
  std::string_view body = field;
  const bool negative = !body.empty() && body[0] == '-';
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  if (!body.empty() && !is_digit(body[0]) && body[0] != '.' &&
      (equals_ignoring_case(body, "nan") || equals_ignoring_case(body, "na") ||
       equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity"))) {
    value = std::numeric_limits<double>::quiet_NaN();
    return true;
  }

  // sign? digits [. digits] [exponent], at least one digit in the mantissa.
  // The digits are gathered on the way for the exact fast path below.
  const char* p = body.data();
  const char* const end = p + body.size();
  std::uint64_t mantissa = 0;
  int digits = 0;
  int exponent10 = 0;
  while (p != end && is_digit(*p)) {
    mantissa = mantissa * 10 + static_cast<unsigned>(*p++ - '0');
    ++digits;
  }
  if (p != end && *p == '.') {
    ++p;
    while (p != end && is_digit(*p)) {
      mantissa = mantissa * 10 + static_cast<unsigned>(*p++ - '0');
      ++digits;
      --exponent10;
    }
  }
  if (digits == 0) return false;
  const std::size_t mantissa_end = static_cast<std::size_t>(p - body.data());
  if (p != end) {
    const char e = lower(*p++);
    if (e != 'e' && e != 'd') return false;
    bool exponent_negative = false;
    if (p != end && (*p == '+' || *p == '-')) exponent_negative = *p++ == '-';
    const char* const exponent_digits = p;
    int exponent = 0;
    while (p != end && is_digit(*p)) {
      if (exponent < 100000) exponent = exponent * 10 + (*p - '0');
      ++p;
    }
    if (p == exponent_digits || p != end) return false;
    exponent10 += exponent_negative ? -exponent : exponent;
  }

  // A mantissa of at most 2^53 and a power of ten up to 1e22 are both exact
  // doubles, so one multiplication or division rounds correctly.
  static constexpr double power10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                       1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                       1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  if (digits <= 19 && mantissa == 0) {
    value = negative ? -0.0 : 0.0;
    return true;
  }
  if (digits <= 19 && mantissa <= (std::uint64_t{1} << 53) && exponent10 >= -22 &&
      exponent10 <= 22) {
    const double m = static_cast<double>(mantissa);
    const double v = exponent10 < 0 ? m / power10[-exponent10] : m * power10[exponent10];
    value = negative ? -v : v;
    return true;
  }

  // from_chars takes neither a leading '+' nor a 'd' exponent.
  char buffer[64];
  if (field.size() >= sizeof buffer) return false;
  std::size_t len = 0;
  if (negative) buffer[len++] = '-';
  std::memcpy(buffer + len, body.data(), body.size());
  if (mantissa_end < body.size()) buffer[len + mantissa_end] = 'e';
  len += body.size();
  auto [stop, ec] = std::from_chars(buffer, buffer + len, value);
  if (ec == std::errc::result_out_of_range) {
    // Too large for a double counts as infinite, hence missing; too small is zero.
    value = exponent10 + digits > 0 ? std::numeric_limits<double>::quiet_NaN() : (negative ? -0.0 : 0.0);
    return true;
  }
  return ec == std::errc() && stop == buffer + len;
}

bool parse_station(std::string_view text, station& out, read_error& error) {
  std::string_view rest = text;
  if (rest.empty()) return fail(error, 1, "empty file, expected the station name");
  out.name = std::string(trim(next_line(rest)));

  if (rest.empty()) return fail(error, 2, "missing latitude");
  double latitude;
  if (!parse_free_real(next_line(rest), latitude) || std::isnan(latitude))
    return fail(error, 2, "latitude is not a number");
  if (latitude < -90.0 || latitude > 90.0) return fail(error, 2, "latitude out of range");
  out.latitude = latitude;

  if (rest.empty()) return fail(error, 3, "missing start year and month");
  {
    std::string_view line = next_line(rest);
    const std::size_t semi = line.find(';');
    int year, month;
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

  // Blank lines at the very end are tolerated, nowhere else.
  if (only_blank_lines(rest)) rest = {};
  std::size_t capacity = rest.size() / 16 + 1;
  out.precip.clear();
  out.temp.clear();
  out.precip.reserve(capacity);
  out.temp.reserve(capacity);
  int line_number = 4;
  while (!rest.empty()) {
    ++line_number;
    std::string_view line = next_line(rest);
    if (only_blank_lines(rest)) rest = {};
    const std::size_t semi = line.find(';');
    double p, t;
    if (semi == std::string_view::npos || !parse_free_real(line.substr(0, semi), p) ||
        !parse_free_real(line.substr(semi + 1), t))
      return fail(error, line_number, "expected precipitation;temperature");
    out.precip.push_back(p);
    out.temp.push_back(t);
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
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (regular && st.st_size > 0) {
    // Mapped with its pages filled in one go: no copy, and no page fault per page.
    const std::size_t size = static_cast<std::size_t>(st.st_size);
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (map != MAP_FAILED) {
      ::close(fd);
      const bool ok = parse_station({static_cast<const char*>(map), size}, out, error);
      ::munmap(map, size);
      return ok;
    }
  }
  std::string text;
  if (regular && st.st_size > 0) text.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t used = 0;
  for (;;) {
    if (used == text.size()) text.resize(text.size() < 4096 ? 4096 : text.size() * 2);
    const ssize_t got = ::read(fd, text.data() + used, text.size() - used);
    if (got < 0) {
      if (errno == EINTR) continue;
      error.line = 0;
      error.message = std::string("cannot read: ") + std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  ::close(fd);
  text.resize(used);
  return parse_station(text, out, error);
}

}  // namespace spei
