#include "nc/units.h"

#include <udunits2.h>

#include "common/errors.h"

namespace tgrid::units {

unit& unit::operator=(unit&& o) noexcept {
  if (this != &o) {
    ut_free(u_);
    u_ = o.u_;
    o.u_ = nullptr;
  }
  return *this;
}

unit::~unit() { ut_free(u_); }

system::system() {
  // UDUNITS-2 reports on standard error by default; the callers give their own messages.
  ut_set_error_message_handler(ut_ignore);
  sys_ = ut_read_xml(nullptr);
  if (!sys_) throw input_error("cannot load the UDUNITS-2 unit database (libudunits2-data)");
}

system::~system() { ut_free_system(sys_); }

unit system::parse(const std::string& text) const {
  std::string t = text;
  while (!t.empty() && (t.back() == ' ' || t.back() == '\0')) t.pop_back();
  while (!t.empty() && t.front() == ' ') t.erase(t.begin());
  if (t.empty()) return unit();
  return unit(ut_parse(sys_, t.c_str(), UT_UTF8));
}

std::optional<system::linear> system::conversion(const unit& from, const unit& to) const {
  if (!from || !to || !ut_are_convertible(from.get(), to.get())) return std::nullopt;
  cv_converter* c = ut_get_converter(from.get(), to.get());
  if (!c) return std::nullopt;
  linear l;
  l.offset = cv_convert_double(c, 0.0);
  l.factor = cv_convert_double(c, 1.0) - l.offset;
  cv_free(c);
  return l;
}

std::optional<system::linear> system::conversion(const std::string& from,
                                                 const std::string& to) const {
  return conversion(parse(from), parse(to));
}

}  // namespace tgrid::units
