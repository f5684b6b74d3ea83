#pragma once
// Limits on the address space of a test's child process, for the cases
// where memory runs out. The address sanitizer needs more address space than
// such a limit leaves: TARNOVEX_ASAN is defined under it, to skip them.

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

#if defined(__SANITIZE_ADDRESS__)
#define TARNOVEX_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARNOVEX_ASAN 1
#endif
#endif

// Limits the address space to what the process has now and `room` more.
inline bool limit_address_space(rlim_t room) {
  long pages = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  if (pages == 0) return false;
  const rlim_t have = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
  const rlimit lim{have + room, have + room};
  return setrlimit(RLIMIT_AS, &lim) == 0;
}
