#pragma once
// Calendar months as the pictures name and count them.
#include <optional>
#include <string>

namespace tgrid {

struct year_month {
  int year = 0, month = 0;  // month 1..12
  bool operator==(const year_month&) const = default;
  int index() const { return year * 12 + month - 1; }
};

// "2012-07" as a month; nullopt when the text is not YYYY-MM.
std::optional<year_month> parse_year_month(const std::string& text);

std::string month_name(int month);  // 7 -> "July"
std::string month_text(year_month m);  // "2012-07"

}  // namespace tgrid
