#include "output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace spei {

namespace {

// "00" to "99": the six decimals go out two at a time.
constexpr std::array<char, 200> digit_pairs = [] {
  std::array<char, 200> pairs{};
  for (int i = 0; i < 100; ++i) {
    pairs[2 * i] = static_cast<char>('0' + i / 10);
    pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}();

char* put_pair(char* out, std::uint32_t v) {
  std::memcpy(out, &digit_pairs[2 * v], 2);
  return out + 2;
}

}  // namespace

namespace {

// The general case: any double below 10^9, the rounding done on its exact
// binary value.
char* fixed6_exact(char* out, double v) {
  const double a = std::fabs(v);
  // a = m·2^e exactly; a·10^6 = m·10^6·2^e fits in 128 bits, so the rounding to
  // a whole number of millionths (ties to even, as printf) is exact.
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(a);
  const int biased = static_cast<int>(bits >> 52);
  std::uint64_t m = bits & ((std::uint64_t{1} << 52) - 1);
  int e;
  if (biased == 0) {
    e = -1074;
  } else {
    m |= std::uint64_t{1} << 52;
    e = biased - 1075;
  }
  const unsigned __int128 n = static_cast<unsigned __int128>(m) * 1000000u;
  std::uint64_t units;
  if (e >= 0) {
    units = static_cast<std::uint64_t>(n << e);
  } else if (e < -100) {
    units = 0;  // n < 2^73, so a·10^6 < 2^-27
  } else {
    const int shift = -e;
    unsigned __int128 q = n >> shift;
    const unsigned __int128 rest = n - (q << shift);
    const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
    if (rest > half || (rest == half && (q & 1) != 0)) ++q;
    units = static_cast<std::uint64_t>(q);
  }
  if (std::signbit(v)) *out++ = '-';
  // a < 10^9, so units <= 10^15 and its whole part fits 32 bits.
  out = std::to_chars(out, out + 24, static_cast<std::uint32_t>(units / 1000000)).ptr;
  *out++ = '.';
  const auto fraction = static_cast<std::uint32_t>(units % 1000000);
  out = put_pair(out, fraction / 10000);
  out = put_pair(out, fraction / 100 % 100);
  return put_pair(out, fraction % 100);
}

std::uint32_t pair_bits(std::uint32_t v) {
  std::uint16_t b;
  std::memcpy(&b, &digit_pairs[2 * v], 2);
  return b;
}

}  // namespace

char* format_fixed6(char* out, double v) {
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
  const int biased = static_cast<int>(bits >> 52) & 0x7ff;
  // The months' values lie in 2^-22 <= |v| < 2^13, where the shift below
  // stays in range and the whole part has at most four digits.
  if (biased < 1023 - 22 || biased >= 1023 + 13) {
    if (!(std::fabs(v) < 1e9)) {
      // Rare: huge or not finite. The library does those exactly, only slower.
      return std::to_chars(out, out + 400, v, std::chars_format::fixed, 6).ptr;
    }
    return fixed6_exact(out, v);
  }
  // |v|·10^6 < 2^33 rounded to a whole number of millionths. Halves are
  // doubles there, and rounding keeps order, so the rounded product lies on
  // the exact one's side of every half: its nearest whole number is the exact
  // one's, unless it is a half itself, where the exact integers decide.
  const double a = std::fabs(v);
  const double scaled = a * 1e6;
  const double nearest = (scaled + 0x1.8p52) - 0x1.8p52;  // ties to even
  if (std::fabs(scaled - nearest) == 0.5) return fixed6_exact(out, v);
  const auto units = static_cast<std::uint64_t>(nearest);

  // A '-' always written, kept only for a negative value.
  *out = '-';
  out += bits >> 63;
  // The whole part, below 10^4: four digits, less the leading zeros. Their
  // number is taken from v itself, so that where the next value goes does
  // not wait for this one's digits: 10, 100 and 1000 millionths-rounded are
  // reached from the first doubles above 9.9999995, 99.9999995, 999.9999995.
  const auto whole = static_cast<std::uint32_t>(units / 1000000);
  const std::uint32_t four = pair_bits(whole / 100) | pair_bits(whole % 100) << 16;
  const int zeros = (a < 0x1.3ffffef390860p+3) + (a < 0x1.8fffffde7210cp+6) +
                    (a < 0x1.f3fffffbce422p+9);
  const std::uint32_t digits = four >> (8 * zeros);
  std::memcpy(out, &digits, 4);
  out += 4 - zeros;
  // '.' and six decimals in one eight-byte store; the eighth byte is scratch.
  const auto fraction = static_cast<std::uint32_t>(units % 1000000);
  const std::uint64_t tail = std::uint64_t{'.'} |
                             static_cast<std::uint64_t>(pair_bits(fraction / 10000)) << 8 |
                             static_cast<std::uint64_t>(pair_bits(fraction / 100 % 100)) << 24 |
                             static_cast<std::uint64_t>(pair_bits(fraction % 100)) << 40;
  std::memcpy(out, &tail, 8);
  return out + 7;
}

namespace {

// An overflowed PET is as unusable as a missing one.
char* put_value(char* out, double v) {
  if (!std::isfinite(v)) {
    out[0] = 'N';
    out[1] = 'A';
    return out + 2;
  }
  return format_fixed6(out, v);
}

}  // namespace

void format_tails(const spei_series& series, month_tails& tails) {
  const std::size_t n = series.index.size();
  constexpr std::size_t longest_tail = 2 * 400 + 3;
  // Written straight into the text, grown whenever the longest tail might
  // not fit: about 24 characters a month.
  std::string& text = tails.text;
  text.resize(n * 24 + longest_tail);
  tails.ends.resize(n);
  std::size_t used = 0;
  for (std::size_t t = 0; t < n; ++t) {
    if (text.size() - used < longest_tail) text.resize(2 * text.size());
    char* const start = text.data() + used;
    char* p = start;
    *p++ = ' ';
    p = put_value(p, series.pet[t]);
    *p++ = ' ';
    p = put_value(p, series.balance[t]);
    *p++ = '\n';
    used += static_cast<std::size_t>(p - start);
    tails.ends[t] = used;
  }
  text.resize(used);
}

void format_output(const station& s, int scale, const spei_series& series, std::string& out) {
  month_tails tails;
  format_tails(series, tails);
  format_output(s, scale, series, tails, out);
}

void format_output(const station& s, int scale, const spei_series& series,
                   const month_tails& tails, std::string& out) {
  char buffer[64];
  std::string head = "SPEI scale ";
  head.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, scale).ptr);
  head += ' ';
  head += s.name;
  head += "\nlatitude ";
  head.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, s.latitude).ptr);
  head += '\n';
  // Read back as "(i4,1x,i2)": year right-justified in 4 columns, month in 2.
  const int len = std::snprintf(buffer, sizeof buffer, "%4d;%02d\n", s.start_year, s.start_month);
  head.append(buffer, static_cast<std::size_t>(len));
  head += "spei pet balance\n";

  // Months are put together in a small buffer that is appended whenever it
  // is nearly full: the output grows only by what is written, in a few large
  // copies. A line needs at most 3 * 400 + 3 characters.
  constexpr std::size_t longest_line = 3 * 400 + 3;
  const std::size_t n = series.index.size();
  out.clear();
  out.reserve(head.size() + n * 12 + tails.text.size());
  out += head;
  char chunk[8192];
  std::size_t used = 0;
  std::size_t tail_begin = 0;
  for (std::size_t t = 0; t < n; ++t) {
    if (sizeof chunk - used < longest_line) {
      out.append(chunk, used);
      used = 0;
    }
    char* p = chunk + used;
    p = put_value(p, series.index[t]);
    const std::size_t tail_len = tails.ends[t] - tail_begin;
    // A month's tail is short: copied as 32 bytes where the text has them,
    // the bytes beyond it overwritten by the next month.
    if (tail_len <= 32 && tail_begin + 32 <= tails.text.size())
      std::memcpy(p, tails.text.data() + tail_begin, 32);
    else
      std::memcpy(p, tails.text.data() + tail_begin, tail_len);
    p += tail_len;
    tail_begin = tails.ends[t];
    used = static_cast<std::size_t>(p - chunk);
  }
  out.append(chunk, used);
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
  // Renaming over an existing file makes ext4 force the new data to disk
  // first, which costs more than the whole computation; removing the old
  // output first avoids that, and a failure still leaves no output.
  if (::unlink(path) != 0 && errno != ENOENT) {
    const int saved = errno;
    ::unlink(temp.c_str());
    errno = saved;
    return fail("cannot replace");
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
