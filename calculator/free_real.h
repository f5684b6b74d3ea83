#pragma once

#include <string_view>

namespace spei {

// Blanks around numbers: space, tab, and the carriage return of a CRLF line end.
const char* skip_blanks(const char* first, const char* last);

// Reads the free-form real that starts at `first`: optional sign, digits with
// an optional point, optional exponent (e, E, d or D). NaN, NA, INF and
// INFINITY in any case, signed or not, are a missing value, NaN; so is a
// number too large for a double. Returns where the number ends, or nullptr
// when no number starts at `first`. It stops at the first character that
// cannot continue the number; what may follow is the caller's business.
const char* scan_free_real(const char* first, const char* last, double& value);

// One field holding a free-form real, blanks around it allowed. False when
// `field` is not a number.
bool parse_free_real(std::string_view field, double& value);

}  // namespace spei
