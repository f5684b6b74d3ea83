// A minimal calculator for the whole-run benchmark: it ignores its station
// file and writes one fixed, valid output of 120 years under the name given
// as its last argument.
#include <fcntl.h>
#include <unistd.h>

#include <string>

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  std::string text = "SPEI fixed output\nof the benchmark calculator\n1901 01\nvalues\n";
  for (int m = 0; m < 1440; ++m) text += (m % 7 == 3) ? "NA\n" : "-0.731250\n";
  int fd = ::open(argv[argc - 1], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return 1;
  const char* p = text.data();
  std::size_t n = text.size();
  while (n > 0) {
    ssize_t k = ::write(fd, p, n);
    if (k <= 0) return 1;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return ::close(fd) == 0 ? 0 : 1;
}
