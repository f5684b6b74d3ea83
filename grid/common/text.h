#pragma once
// Small text helpers shared by the subcommands' messages and records.
#include <string>
#include <vector>

namespace tgrid {

std::string lower(std::string s);
std::string join(const std::vector<std::string>& parts, const std::string& sep = ", ");
std::string month_text(int year, int month);  // "2012-07"
// A word of a command line as a user would type it: quoted only when the
// shell would otherwise split or expand it.
std::string shell_word(const std::string& s);

}  // namespace tgrid
