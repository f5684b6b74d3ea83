/*
 * Small text helpers for the rest of the program: quoting for a shell, shortened lists, dates,
 * splitting and number parsing, and the handling of control characters. They work on bytes and
 * keep no state. Most return a new string; refuse_control_characters throws instead, building its
 * message from control_character and printable.
 */
#include "common/text.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include "common/errors.h"

namespace tgrid {

std::string lower(std::string s) {
  // tolower is undefined for negative values, which a plain char above 0x7f can have.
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
        // Two hex digits are written even for small values, and the shell reads at most two, so
        // byte 1 followed by "a" becomes \x01a and is not misread.
        std::snprintf(hex, sizeof hex, "\\x%02x", c);
        q += hex;
      } else {
        q.push_back(static_cast<char>(c));
      }
    }
    return q + "'";
  }
  // An empty word would vanish from the command line and a leading ~ would be expanded, so both
  // are quoted.
  bool plain = !s.empty() && s[0] != '~';
  for (unsigned char c : s)
    plain = plain && (std::isalnum(c) || std::string_view("_./:=,+@%-").find(static_cast<char>(c)) !=
                                              std::string_view::npos);
  return plain ? s : shell_quote(s);
}

std::string shell_quote(const std::string& s) {
  std::string q = "'";
  // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added and
  // a new one opened: it's becomes 'it'\''s'.
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string capped_list(const std::vector<std::string>& items, const std::string& sep,
                        const std::string& more_sep, const std::string& noun, std::size_t shown) {
  std::string s;
  for (std::size_t i = 0; i < items.size() && i < shown; ++i) s.append(i ? sep : "").append(items[i]);
  // With 5 items, 3 shown, noun "files" and a blank as more_sep, the list ends in " and 2 more
  // files".
  if (items.size() > shown) {
    s.append(more_sep).append("and ").append(std::to_string(items.size() - shown)).append(" more");
    if (!noun.empty()) s.append(" ").append(noun);
  }
  return s;
}

std::string utc_now() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Empty fields are kept: "a<tab><tab>b" gives three, and an empty line gives one empty field.
// Callers that compare counts rely on this.
std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t tab = line.find('\t', start);
    out.push_back(line.substr(start, tab - start));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  return out;
}

// Numbers are appended to out, which is not cleared first, and those before a bad one stay in it
// when the result is false. Blank text is a valid, empty list.
bool number_list(const std::string& text, std::vector<double>& out) {
  const char* p = text.c_str();
  for (;;) {
    while (*p == ' ' || *p == '\t') ++p;
    if (!*p) return true;
    char* end = nullptr;
    double x = std::strtod(p, &end);
    // A number must end at a blank or at the end of the text, so "1,2" and "3x" are refused.
    if (end == p || (*end && *end != ' ' && *end != '\t')) return false;
    out.push_back(x);
    p = end;
  }
}

static std::string escape(unsigned char c) {
  switch (c) {
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      return buf;
    }
  }
}

// Returns the first offender in its escaped form, or "" when there is none. A tab counts only with
// tab_too, for text where a tab would be taken as a separator.
std::string control_character(const std::string& text, bool tab_too) {
  for (unsigned char c : text)
    if ((c < 0x20 && (tab_too || c != '\t')) || c == 0x7f) return escape(c);
  return "";
}

// For messages only: a backslash is not escaped itself, so the original text cannot be recovered
// with certainty.
std::string printable(const std::string& text) {
  std::string out;
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f)
      out += escape(c);
    else
      out += static_cast<char>(c);
  return out;
}

void refuse_control_characters(const std::string& what, const std::string& text, bool tab_too) {
  const std::string c = control_character(text, tab_too);
  // The text goes through printable so that the message itself stays on one line.
  if (!c.empty())
    throw input_error(what + " '" + printable(text) + "' holds a control character (" + c +
                      "), which a work directory's files cannot hold");
}

}  // namespace tgrid
