#include "common/text.h"

#include <cctype>
#include <cstdio>

namespace tgrid {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string join(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (const auto& s : parts) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

std::string month_text(int year, int month) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d", year, month);
  return buf;
}

std::string shell_word(const std::string& s) {
  // Control characters as $'...' escapes, so that the word stays on one line.
  bool control = false;
  for (unsigned char c : s) control = control || c < 0x20 || c == 0x7f;
  if (control) {
    std::string q = "$'";
    for (unsigned char c : s) {
      char hex[8];
      if (c == '\'' || c == '\\') {
        q.push_back('\\');
        q.push_back(static_cast<char>(c));
      } else if (c == '\n') {
        q += "\\n";
      } else if (c == '\t') {
        q += "\\t";
      } else if (c < 0x20 || c == 0x7f) {
        std::snprintf(hex, sizeof hex, "\\x%02x", c);
        q += hex;
      } else {
        q.push_back(static_cast<char>(c));
      }
    }
    return q + "'";
  }
  if (!s.empty() && s.find_first_of(" \t'\"\\$`()*?[]{};&|<>!#~") == std::string::npos) return s;
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

}  // namespace tgrid
