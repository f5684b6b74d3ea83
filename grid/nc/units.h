#pragma once
// RAII over UDUNITS-2: the unit database loaded once, parsed units and
// converters freed on every path.
#include <memory>
#include <optional>
#include <string>

struct ut_system;
union ut_unit;
union cv_converter;

namespace tgrid::units {

class unit {
 public:
  unit() = default;
  explicit unit(ut_unit* u) : u_(u) {}
  unit(unit&& o) noexcept : u_(o.u_) { o.u_ = nullptr; }
  unit& operator=(unit&& o) noexcept;
  unit(const unit&) = delete;
  ~unit();
  ut_unit* get() const { return u_; }
  explicit operator bool() const { return u_ != nullptr; }

 private:
  ut_unit* u_ = nullptr;
};

class system {
 public:
  // The database Debian's libudunits2-data installs (or UDUNITS2_XML_PATH).
  system();
  ~system();
  system(const system&) = delete;
  system& operator=(const system&) = delete;

  // An empty unit when the text cannot be parsed.
  unit parse(const std::string& text) const;
  // The factor and offset of a linear conversion from `from` to `to`:
  // to = factor * from + offset; nullopt when the two are not convertible.
  struct linear {
    double factor = 1, offset = 0;
    double operator()(double v) const { return factor * v + offset; }
  };
  std::optional<linear> conversion(const unit& from, const unit& to) const;
  std::optional<linear> conversion(const std::string& from, const std::string& to) const;

 private:
  ut_system* sys_ = nullptr;
};

}  // namespace tgrid::units
