/*
 * Turns unit texts into UDUNITS-2 units and linear conversions, and decides whether a text names a
 * temperature. The database is read on its own thread, and whatever needs it first goes through
 * loaded(), which waits for that thread once and keeps the pointer. read_temperature tries a table
 * of spellings first, after splitting off a numeric scale, and hands the text to UDUNITS-2 only
 * when the table has no match. That second path also checks the unit's definition, since being
 * convertible to degC does not prove a plain temperature.
 */
#include "nc/units.h"

#include <udunits2.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "common/errors.h"
#include "common/text.h"

namespace tgrid::units {

// The unit held before is freed first. The self-assignment test keeps that from freeing the very
// unit about to be taken over.
unit& unit::operator=(unit&& o) noexcept {
  if (this != &o) {
    ut_free(u_);
    u_ = o.u_;
    o.u_ = nullptr;
  }
  return *this;
}

unit::~unit() { ut_free(u_); }

// The message handler is replaced before the thread starts, so a failed read prints nothing. It
// shows up as a null pointer, which database() turns into an input_error.
system::system() {
  // UDUNITS-2 reports on standard error by default; the callers give their own messages.
  ut_set_error_message_handler(ut_ignore);
  // Its XML takes about as long to read as a netCDF file takes to open.
  loading_ = std::async(std::launch::async, [] { return ut_read_xml(nullptr); });
}

// Going through loaded() waits for the reading thread, so the database is freed even when nothing
// was ever parsed.
system::~system() {
  if (ut_system* db = loaded()) ut_free_system(db);
}

ut_system* system::loaded() const {
  // A future gives its value only once, so later calls, from whichever thread, must use the stored
  // sys_.
  std::call_once(loaded_, [this] { sys_ = loading_.get(); });
  return sys_;
}

ut_system* system::database() const {
  ut_system* const db = loaded();
  if (!db) throw input_error("cannot load the UDUNITS-2 unit database (libudunits2-data)");
  return db;
}

// The database is asked for first, so a missing one throws even for blank text. NetCDF attributes
// can carry trailing NULs, hence their removal with the blanks.
unit system::parse(const std::string& text) const {
  ut_system* const db = database();
  std::string t = text;
  while (!t.empty() && (t.back() == ' ' || t.back() == '\0')) t.pop_back();
  while (!t.empty() && t.front() == ' ') t.erase(t.begin());
  if (t.empty()) return unit();
  // The returned unit owns the parse result; a null from a failed parse makes it an empty unit.
  return unit(ut_parse(db, t.c_str(), UT_UTF8));
}

std::optional<system::linear> system::conversion(const unit& from, const unit& to) const {
  if (!from || !to || !ut_are_convertible(from.get(), to.get())) return std::nullopt;
  cv_converter* c = ut_get_converter(from.get(), to.get());
  if (!c) return std::nullopt;
  linear l;
  // Two samples fix a straight line: the value at 0 is the offset, and the value at 1 less that is
  // the factor. From degF to degC they are about -17.78 and -17.22, giving a factor of about
  // 0.556.
  l.offset = cv_convert_double(c, 0.0);
  l.factor = cv_convert_double(c, 1.0) - l.offset;
  cv_free(c);
  return l;
}

std::optional<system::linear> system::conversion(const std::string& from,
                                                 const std::string& to) const {
  return conversion(parse(from), parse(to));
}

std::string definition(const unit& u) {
  char buf[256];
  int n = u ? ut_format(u.get(), buf, sizeof buf, UT_ASCII | UT_DEFINITION) : -1;
  // A length that fills the buffer means the text was cut short. It gives "?", as an empty unit
  // does, and kelvin_alone then refuses it.
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof buf) return "?";
  return std::string(buf, static_cast<std::size_t>(n));
}

namespace {

std::string trimmed(const std::string& text) {
  const char* blank = " \t\r\n";
  auto a = text.find_first_not_of(blank);
  if (a == std::string::npos) return "";
  auto b = text.find_last_not_of(std::string(blank) + '\0');
  return text.substr(a, b - a + 1);
}

// The scale a temperature spelling names, by its letters alone: blanks,
// underscores, dots and hyphens taken out, the degree sign read as "deg".
std::optional<std::string> named_scale(const std::string& text) {
  // The keys must be lower case and without separators, as the loop below builds them. "C" and "F"
  // are therefore temperatures here, where UDUNITS-2 has coulomb and farad.
  static const std::map<std::string, std::string> names = {
      {"c", "degC"},         {"degc", "degC"},           {"degreec", "degC"},
      {"degreesc", "degC"},  {"degcelsius", "degC"},     {"degreecelsius", "degC"},
      {"degreescelsius", "degC"}, {"celsius", "degC"},   {"celsiusscale", "degC"},
      {"celsiusdegree", "degC"},  {"celsiusdegrees", "degC"}, {"celcius", "degC"},
      {"degreescelcius", "degC"}, {"degreecelcius", "degC"}, {"centigrade", "degC"},
      {"degreescentigrade", "degC"}, {"degreecentigrade", "degC"},
      {"k", "K"},            {"degk", "K"},              {"degreek", "K"},
      {"degreesk", "K"},     {"kelvin", "K"},            {"kelvins", "K"},
      {"degkelvin", "K"},    {"degreekelvin", "K"},      {"degreeskelvin", "K"},
      {"f", "degF"},         {"degf", "degF"},           {"degreef", "degF"},
      {"degreesf", "degF"},  {"fahrenheit", "degF"},     {"degfahrenheit", "degF"},
      {"degreefahrenheit", "degF"}, {"degreesfahrenheit", "degF"}};
  std::string key;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char ch = static_cast<unsigned char>(text[i]);
    // U+00B0 DEGREE SIGN and U+00BA MASCULINE ORDINAL, often typed for it.
    if (ch == 0xC2 && i + 1 < text.size() &&
        (static_cast<unsigned char>(text[i + 1]) == 0xB0 ||
         static_cast<unsigned char>(text[i + 1]) == 0xBA)) {
      key += "deg";
      ++i;
    } else if (ch == 0xB0 || ch == 0xBA) {  // the same in Latin-1
      key += "deg";
    } else if (ch == ' ' || ch == '_' || ch == '.' || ch == '-' || ch == '\t') {
      continue;
    } else {
      key += static_cast<char>(std::tolower(ch));
    }
  }
  auto it = names.find(key);
  if (it == names.end()) return std::nullopt;
  return it->second;
}

// A number before the unit ("0.1 degC", "0.1*degC") or a divisor or factor
// after it ("degC/10", "degC*0.1"); the rest in `rest`.
double scale_of(const std::string& text, std::string& rest) {
  rest = text;
  const char* p = text.c_str();
  char* end = nullptr;
  double v = std::strtod(p, &end);
  // The number must be followed by a blank or '*', so "0.1degC" is not split here. Zero is refused
  // because it would make every value the same.
  if (end != p && std::isfinite(v) && v != 0 && (*end == ' ' || *end == '*')) {
    while (*end == ' ' || *end == '*') ++end;
    if (*end != '\0') {
      rest = trimmed(end);
      return v;
    }
  }
  // The last operator is used and its tail must be a number to the end: "degC/10" gives 0.1 with
  // "degC" in rest, while "K/day" is left whole with scale 1.
  auto op = text.find_last_of("/*");
  if (op != std::string::npos && op > 0) {
    std::string tail = trimmed(text.substr(op + 1));
    const char* q = tail.c_str();
    double w = std::strtod(q, &end);
    if (!tail.empty() && end != q && *end == '\0' && std::isfinite(w) && w != 0) {
      rest = trimmed(text.substr(0, op));
      return text[op] == '/' ? 1 / w : w;
    }
  }
  return 1;
}

std::string number_text(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.9g", v);
  return buf;
}

// "K", "0.1 K", "K @ 273.15", "0.555555555555556 K @ 459.67": kelvin alone,
// scaled or shifted, and no other base unit (an angle, a solid angle).
bool kelvin_alone(const std::string& def) {
  std::string d = def;
  if (auto at = d.find(" @ "); at != std::string::npos) d.erase(at);
  const char* p = d.c_str();
  char* end = nullptr;
  std::strtod(p, &end);
  // "0.1 K" becomes "K" here, but "0.0174532925199433 K.rad" becomes "K.rad" and fails the
  // comparison.
  if (end != p && *end == ' ') d = end + 1;
  return d == "K";
}

}  // namespace

std::optional<temperature_reading> read_temperature(const system& sys, const std::string& text,
                                                    std::string& why) {
  const std::string t = trimmed(text);
  std::string rest;
  const double scale = scale_of(t, rest);
  temperature_reading r;
  if (auto name = named_scale(rest)) {
    auto c = sys.conversion(*name, "degC");
    if (!c) throw input_error("the UDUNITS-2 unit database does not know " + *name);
    // The scale applies to the stored value before the shift, so the offset stays as it is. For
    // "0.1 K" the factor is 0.1 and the offset -273.15: a stored 2931.5 is 293.15 K, or 20 degC.
    r.to_degc = {c->factor * scale, c->offset};
    r.read_as = scale == 1 ? *name : number_text(scale) + " " + *name;
    return r;
  }
  // The whole text is parsed, not rest, so UDUNITS-2 applies any scale itself and the one split
  // off above must not be used again.
  unit u = sys.parse(t);
  if (!u) {
    why = "cannot be read as a unit";
    return std::nullopt;
  }
  const std::string def = definition(u);
  auto c = sys.conversion(u, sys.parse("degC"));
  if (!c) {
    why = "is not a temperature (convertible to degC)";
    return std::nullopt;
  }
  if (!kelvin_alone(def)) {
    why = "is not a temperature: UDUNITS-2 reads it as " + def +
          ", a temperature times another unit (an angle: 'degrees' taken as arc degrees)";
    return std::nullopt;
  }
  r.to_degc = *c;
  r.read_as = def;
  return r;
}

// Whole runs of letters are compared, ignoring case, so "mm mon-1" becomes "mm month-1" while
// "monsoon" stays. Other words keep their case, which matters in unit symbols.
std::string precipitation_spelling(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (!std::isalpha(static_cast<unsigned char>(text[i]))) {
      out += text[i++];
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && std::isalpha(static_cast<unsigned char>(text[j]))) ++j;
    std::string word = text.substr(i, j - i);
    std::string low = lower(word);
    out += low == "mon" || low == "mons" || low == "months" ? "month" : word;
    i = j;
  }
  return out;
}

}  // namespace tgrid::units
