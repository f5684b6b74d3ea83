#include "text/text.h"

#include <algorithm>
#include <cstdlib>
#include <string>

void blank(std::span<char> field) { std::fill(field.begin(), field.end(), ' '); }

void stringclean(std::span<char> field, std::size_t n) {
  if (n <= 1) return;
  n = std::min(n, field.size());
  auto last = std::remove(field.begin(), field.begin() + n, ' ');
  std::fill(last, field.begin() + n, ' ');
}

void syscmd(text_field& cmdline) {
  std::string cmd = cmdline.command();
  int status = std::system(cmd.c_str());
  (void)status;  // a failing command leaves its messages on the console
  std::fill(cmdline.data(), cmdline.data() + cmdline.size(), '\0');
}
