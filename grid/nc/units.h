#pragma once
// RAII over UDUNITS-2: the unit database loaded once, parsed units and
// converters freed on every path.
#include <future>
#include <memory>
#include <mutex>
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
  // The database Debian's libudunits2-data installs (or UDUNITS2_XML_PATH),
  // read on a thread of its own while the caller opens its files; the first
  // parse waits for it, and throws input_error when it could not be read.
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
  ut_system* loaded() const;    // the database once read; null when it could not be
  ut_system* database() const;  // the same, or input_error

  mutable std::future<ut_system*> loading_;
  mutable std::once_flag loaded_;
  mutable ut_system* sys_ = nullptr;
};

// A temperature's units text as it is meant: the spellings of real files
// ("degrees Celsius", "deg C", "Celsius_scale", "degrees K", "0.1 degC", ...)
// by name, any other text through UDUNITS-2 as long as it is a temperature
// and not a temperature times an angle (how UDUNITS-2 reads "degrees C").
struct temperature_reading {
  system::linear to_degc;
  std::string read_as;  // "degC", "0.1 degC", "K", "degF" or UDUNITS-2's definition
};
// nullopt with `why` set ("is not a temperature ...") when the text is none.
std::optional<temperature_reading> read_temperature(const system& sys, const std::string& text,
                                                    std::string& why);

// Precipitation units with "mon" spelled "month", as UDUNITS-2 knows it:
// "mm/mon", "mm mon-1", "kg m-2 mon-1".
std::string precipitation_spelling(const std::string& text);

// UDUNITS-2's definition of a unit in base units ("0.0174532925199433 K.rad").
std::string definition(const unit& u);

}  // namespace tgrid::units
