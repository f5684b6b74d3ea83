#pragma once
// A small long-option parser in the getopt_long style: `--name value`,
// `--name=value`, `-o value` for the short forms a subcommand declares,
// `--` ends the options, everything else is a positional argument.
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tgrid {

// One option of a subcommand, declared once: the parser reads it and the
// --help text is made from it, so the two cannot drift apart.
struct option_spec {
  std::string name;     // long name without the dashes, e.g. "cells-per-tile"
  char short_name = 0;  // e.g. 'o', or 0
  bool takes_value = true;
  std::string value;    // the value's name in the help, e.g. "N"; "" for a flag
  std::string help;     // what it does; '\n' starts a continuation line
};

// Options with a value: {"cells-per-tile", "N", "cells per tile"}; with a
// short form: {"output", 'o', "WORKDIR", "..."}; flags: flag("classic", "...").
inline option_spec opt(std::string name, std::string value, std::string help) {
  return {std::move(name), 0, true, std::move(value), std::move(help)};
}
inline option_spec opt(std::string name, char short_name, std::string value, std::string help) {
  return {std::move(name), short_name, true, std::move(value), std::move(help)};
}
inline option_spec flag(std::string name, std::string help) {
  return {std::move(name), 0, false, "", std::move(help)};
}

// The "Options:" section of --help, one entry per declared option and -h last.
std::string options_help(const std::vector<option_spec>& specs);

struct parsed_args {
  std::map<std::string, std::vector<std::string>> values;  // by long name
  std::vector<std::string> positional;
  bool help = false;

  bool has(const std::string& name) const { return values.count(name) != 0; }
  // The last value given for an option, or nullopt.
  std::optional<std::string> get(const std::string& name) const;
  std::string get_or(const std::string& name, const std::string& fallback) const;
};

// Parses args (without the program and subcommand names). `--help`/`-h` are
// always known. Throws usage_error for an unknown option or a missing value.
parsed_args parse_args(const std::vector<std::string>& args,
                       const std::vector<option_spec>& specs);

// Whole-number and year-range values of options; usage_error naming the option
// when the text is not one.
long parse_long(const std::string& option, const std::string& text, long min, long max);
std::pair<int, int> parse_year_range(const std::string& option, const std::string& text);
// --interval's "K[,K2,...]": SPEI intervals of 1 to 99 months, each once, in
// the order given.
std::vector<int> parse_intervals(const std::string& text);

}  // namespace tgrid
