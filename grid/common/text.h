#pragma once
// Small text helpers shared by the subcommands' messages and records.
#include <cstddef>
#include <string>
#include <vector>

namespace tgrid {

std::string lower(std::string s);
std::string join(const std::vector<std::string>& parts, const std::string& sep = ", ");
std::string month_text(int year, int month);  // "2012-07"
// The time now as a history line starts it: "2026-12-25T15:48:54Z".
std::string utc_now();
// A word of a command line as a user would type it: quoted only when the
// shell would otherwise split or expand it.
// The one quoting of a value for the shell, which every user value that goes
// into a script or a printed command goes through: always in single quotes,
// or (shell_word) only when the shell would otherwise split or expand it.
std::string shell_quote(const std::string& s);
std::string shell_word(const std::string& s);

// Items joined by `sep`, the first `shown` of them, then "and N more" (after
// `more_sep`) and `noun` when there are more: "0001, 0002 and 3 more".
std::string capped_list(const std::vector<std::string>& items, const std::string& sep,
                        const std::string& more_sep = " ", const std::string& noun = "",
                        std::size_t shown = 10);

// A tab-separated line's fields (a line without tab is one field).
std::vector<std::string> split_tabs(const std::string& line);

// The blank-separated numbers of `text`; false when a word is not one.
bool number_list(const std::string& text, std::vector<double>& out);

// The first control character (a byte below 0x20 or 0x7f; a tab only when
// `tab_too`) in `text`, as "\n" or "\x01", or "" when there is none.
std::string control_character(const std::string& text, bool tab_too = true);
// input_error "WHAT 'TEXT' holds a control character (\n)..." when `text`
// holds one: names and values that go into the work directory's files.
void refuse_control_characters(const std::string& what, const std::string& text,
                               bool tab_too = true);
// `text` with control characters written as escapes, for a one-line message.
std::string printable(const std::string& text);

}  // namespace tgrid
