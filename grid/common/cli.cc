/*
 * Turns the words after a subcommand's name into option values and positionals, and the same
 * option declarations into help text. parse_args files each value under the option's long name,
 * whichever form was typed, and the lookups read that map afterwards. The converters at the end
 * take the looked-up text and check its form and range. A bad command line leaves as a usage_error
 * that names the option, so callers get either usable values or an exception.
 */
#include "common/cli.h"

#include <cerrno>
#include <algorithm>
#include <cstdlib>

#include "common/errors.h"

namespace tgrid {

std::optional<std::string> parsed_args::get(const std::string& name) const {
  auto it = values.find(name);
  // A flag is stored with an empty string as its value, so a flag that was given yields "" here,
  // not nullopt.
  if (it == values.end() || it->second.empty()) return std::nullopt;
  return it->second.back();
}

std::string parsed_args::get_or(const std::string& name, const std::string& fallback) const {
  auto v = get(name);
  return v ? *v : fallback;
}

parsed_args parse_args(const std::vector<std::string>& args,
                       const std::vector<option_spec>& specs) {
  parsed_args out;
  auto find_long = [&](const std::string& n) -> const option_spec* {
    for (const auto& s : specs)
      if (s.name == n) return &s;
    return nullptr;
  };
  auto find_short = [&](char c) -> const option_spec* {
    for (const auto& s : specs)
      if (s.short_name == c) return &s;
    return nullptr;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // The "--" itself is dropped, and the words after it are kept unread, even those that start
    // with a dash.
    if (a == "--") {
      for (++i; i < args.size(); ++i) out.positional.push_back(args[i]);
      break;
    }
    // Parsing goes on after --help, so an unknown option later on the line still throws.
    if (a == "--help" || a == "-h") {
      out.help = true;
      continue;
    }
    const option_spec* spec = nullptr;
    std::optional<std::string> inline_value;
    std::string shown = a;
    if (a.rfind("--", 0) == 0) {
      std::string name = a.substr(2);
      // The first '=' splits, so "--name=a=b" gives the value "a=b", and "--name=" gives an empty
      // value that still counts as given.
      auto eq = name.find('=');
      if (eq != std::string::npos) {
        inline_value = name.substr(eq + 1);
        name = name.substr(0, eq);
        shown = "--" + name;
      }
      spec = find_long(name);
      if (!spec) throw usage_error("unknown option '" + shown + "'");
    } else if (a.size() >= 2 && a[0] == '-' && !(a[1] >= '0' && a[1] <= '9')) {
      // A dash followed by a digit does not get here, so "-5" is a positional, as is a lone "-".
      // The rest of the word is the value: "-ofile" gives "file", and short flags cannot be
      // bundled.
      spec = find_short(a[1]);
      if (!spec) throw usage_error("unknown option '" + a.substr(0, 2) + "'");
      shown = a.substr(0, 2);
      if (a.size() > 2) inline_value = a.substr(2);
    } else {
      out.positional.push_back(a);
      continue;
    }
    if (!spec->takes_value) {
      if (inline_value) throw usage_error("option '" + shown + "' takes no value");
      // The entry's presence is what has() tests; the empty string is just a placeholder.
      out.values[spec->name].push_back("");
      continue;
    }
    if (!inline_value) {
      if (i + 1 >= args.size()) throw usage_error("option '" + shown + "' needs a value");
      // The next word is taken whatever it looks like, so a value may start with a dash; ++i keeps
      // the loop from reading it again.
      inline_value = args[++i];
    }
    out.values[spec->name].push_back(*inline_value);
  }
  return out;
}

std::string options_help(const std::vector<option_spec>& specs) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& s : specs) {
    std::string left = s.short_name ? std::string("-") + s.short_name + ", --" + s.name
                                    : "--" + s.name;
    if (s.takes_value) left += " " + (s.value.empty() ? std::string("VALUE") : s.value);
    rows.emplace_back(left, s.help);
  }
  rows.emplace_back("-h, --help", "this help");
  std::size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.first.size());
  // One long option must not push the whole help column to the right. Past 24 characters the left
  // part stands on a line of its own and its help starts on the next, in the same column as the
  // others.
  width = std::min<std::size_t>(width, 24);
  std::string out = "Options:\n";
  for (const auto& [left, help] : rows) {
    std::string line = "  " + left;
    if (left.size() > width) line.append("\n").append(width + 2, ' ');
    else line += std::string(width - left.size(), ' ');
    std::size_t start = 0;
    for (;;) {
      auto nl = help.find('\n', start);
      line += "  " + help.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      out += line + "\n";
      if (nl == std::string::npos) break;
      start = nl + 1;
      line = std::string(width + 2, ' ');
    }
  }
  return out;
}

long parse_long(const std::string& option, const std::string& text, long min, long max) {
  // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would reject
  // a good number.
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  // end must reach the terminator, so "12x" is refused. The range test also lets callers cast the
  // result to int without loss.
  if (text.empty() || *end != '\0' || errno == ERANGE || v < min || v > max)
    throw usage_error("--" + option + " must be a whole number from " + std::to_string(min) +
                      " to " + std::to_string(max) + ", not '" + text + "'");
  return v;
}

std::pair<int, int> parse_year_range(const std::string& option, const std::string& text) {
  auto colon = text.find(':');
  if (colon == std::string::npos)
    throw usage_error("--" + option + " must be FIRST:LAST, not '" + text + "'");
  int first = static_cast<int>(parse_long(option, text.substr(0, colon), 1, 9999));
  // A second colon ends up in this part: "1961:1990:2" leaves "1990:2", which parse_long refuses.
  // Equal years are a valid range of one year.
  int last = static_cast<int>(parse_long(option, text.substr(colon + 1), 1, 9999));
  if (first > last)
    throw usage_error("--" + option + " " + text + ": the first year is after the last");
  return {first, last};
}

std::vector<int> parse_intervals(const std::string& text) {
  std::vector<int> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    // Without a further comma the length is npos - start, which substr cuts to the rest of the
    // text. An empty item, as in "3,,6", is refused by parse_long.
    const int k = static_cast<int>(parse_long("interval", text.substr(start, comma - start), 1, 99));
    // The first mention keeps its place: "3,12,3" gives 3, 12.
    if (std::find(out.begin(), out.end(), k) == out.end()) out.push_back(k);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace tgrid
