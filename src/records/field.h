#pragma once
// Fixed-length text fields: every text value of the program (names, formats,
// command lines, header records) is a field of fixed length, blank-padded on
// the right.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

// Holds nothing but blanks (the blank is the space: a tab that TABSIZE=0
// keeps in a record is not one).
inline bool all_blank(std::string_view s) {
  return s.find_first_not_of(' ') == std::string_view::npos;
}

class text_field {
 public:
  explicit text_field(std::size_t n) : s_(n, ' ') {}

  // Fixed-length assignment: cut to the field, or padded with blanks.
  void assign(std::string_view v) {
    std::size_t k = v.size() < s_.size() ? v.size() : s_.size();
    s_.replace(0, k, v.substr(0, k));
    s_.replace(k, s_.size() - k, s_.size() - k, ' ');
  }
  text_field& operator=(std::string_view v) {
    assign(v);
    return *this;
  }

  std::size_t size() const { return s_.size(); }
  char* data() { return s_.data(); }
  const char* data() const { return s_.data(); }
  char& operator[](std::size_t i) { return s_[i]; }
  char operator[](std::size_t i) const { return s_[i]; }
  std::string_view view() const { return s_; }
  std::span<char> span() { return {s_.data(), s_.size()}; }

  // Columns first..last (1-based, inclusive) as a writable text buffer.
  std::span<char> part(std::size_t first, std::size_t last) {
    return {s_.data() + first - 1, last - first + 1};
  }

  // A name handed to the file system: no leading or trailing blanks.
  std::string trimmed() const {
    std::size_t b = s_.find_first_not_of(' ');
    if (b == std::string::npos) return {};
    std::size_t e = s_.find_last_not_of(' ');
    return s_.substr(b, e - b + 1);
  }

  // A command handed to the shell: no trailing blanks (only blanks).
  std::string command() const {
    std::size_t e = s_.find_last_not_of(' ');
    return e == std::string::npos ? std::string() : s_.substr(0, e + 1);
  }

  bool operator==(std::string_view v) const { return s_ == v; }

 private:
  std::string s_;
};
