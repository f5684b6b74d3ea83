#include "output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace spei {

namespace {

void append_fixed6(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NA";
    return;
  }
  char buffer[400];  // room for the largest double in fixed notation
  auto result = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed, 6);
  out.append(buffer, result.ptr);
}

}  // namespace

void format_output(const station& s, int scale, const spei_series& series, std::string& out) {
  out.clear();
  out.reserve(128 + s.name.size() + series.index.size() * 36);
  char buffer[64];

  out += "SPEI scale ";
  out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, scale).ptr);
  out += ' ';
  out += s.name;
  out += "\nlatitude ";
  out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, s.latitude).ptr);
  out += '\n';
  // Read back as "(i4,1x,i2)": year right-justified in 4 columns, month in 2.
  const int len = std::snprintf(buffer, sizeof buffer, "%4d;%02d\n", s.start_year, s.start_month);
  out.append(buffer, static_cast<std::size_t>(len));
  out += "spei pet balance\n";

  for (std::size_t t = 0; t < series.index.size(); ++t) {
    append_fixed6(out, series.index[t]);
    out += ' ';
    append_fixed6(out, series.pet[t]);
    out += ' ';
    append_fixed6(out, series.balance[t]);
    out += '\n';
  }
}

bool write_output_file(const char* path, std::string_view data, std::string& error) {
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".tmp%ld", static_cast<long>(::getpid()));
  const std::string temp = std::string(path) + suffix;

  auto fail = [&](const char* what) {
    error = std::string(what) + ": " + std::strerror(errno);
    return false;
  };

  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail("cannot create");
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t put = ::write(fd, data.data() + done, data.size() - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      const int saved = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      errno = saved;
      return fail("cannot write");
    }
    done += static_cast<std::size_t>(put);
  }
  if (::close(fd) != 0) {
    const int saved = errno;
    ::unlink(temp.c_str());
    errno = saved;
    return fail("cannot write");
  }
  if (::rename(temp.c_str(), path) != 0) {
    const int saved = errno;
    ::unlink(temp.c_str());
    errno = saved;
    return fail("cannot rename into place");
  }
  return true;
}

}  // namespace spei
