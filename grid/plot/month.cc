/*
 * Turns YYYY-MM text into a year_month and months back into names and text; the shape and digits
 * are checked first, so std::stoi meets nothing it would throw on.
 */
#include "plot/month.h"

#include <cctype>
#include <cstdio>

#include "common/text.h"

namespace tgrid {

std::optional<year_month> parse_year_month(const std::string& text) {
  if (text.size() != 7 || text[4] != '-') return std::nullopt;
  for (int i : {0, 1, 2, 3, 5, 6})
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
  year_month ym{std::stoi(text.substr(0, 4)), std::stoi(text.substr(5, 2))};
  if (ym.month < 1 || ym.month > 12) return std::nullopt;
  return ym;
}

std::string month_name(int month) {
  static const char* names[] = {"January", "February", "March",     "April",   "May",      "June",
                                "July",    "August",   "September", "October", "November", "December"};
  // A month outside 1 to 12 gives "?" rather than an index outside the table.
  return month >= 1 && month <= 12 ? names[month - 1] : "?";
}

std::string month_text(year_month m) { return month_text(m.year, m.month); }

}  // namespace tgrid
