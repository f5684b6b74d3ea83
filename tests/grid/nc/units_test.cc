/*
 * Checks how unit texts found in real files are read before values are converted. Temperatures go
 * through read_temperature, which needs the shared unit database and returns the spelling it
 * settled on together with a conversion to degC, or a reason for refusing. Precipitation texts are
 * only respelled, and the result is then given to the database.
 */
#include "nc/units.h"

#include <gtest/gtest.h>

#include <string>

namespace tgrid::units {
namespace {

// Built on first use and shared by the tests, so the unit system is set up once per run.
const system& db() {
  static system s;
  return s;
}

TEST(TemperatureUnits, SpellingsOfRealFilesReadAsMeant) {
  // A value in the file and what it is in degC.
  struct row {
    const char* text;
    // The normalised spelling, in which different texts for one unit meet: "degC/10" and "0.1
    // degrees Celsius" both become "0.1 degC".
    const char* read_as;
    double value, degc;
  } rows[] = {
      {"degrees Celsius", "degC", 8.6, 8.6},  // every CRU TS temperature file
      {"degree Celsius", "degC", 8.6, 8.6},
      {"deg C", "degC", -3.2, -3.2},
      {"degrees C", "degC", 8.6, 8.6},
      {"degC", "degC", 8.6, 8.6},
      {"Celsius", "degC", 8.6, 8.6},
      {"celsius", "degC", 8.6, 8.6},
      {"Celsius_scale", "degC", 8.6, 8.6},
      {"degree_Celsius", "degC", 8.6, 8.6},
      {"\xC2\xB0" "C", "degC", 8.6, 8.6},
      {"\xB0" "C", "degC", 8.6, 8.6},  // Latin-1
      {"  degrees Celsius\0", "degC", 8.6, 8.6},
      {"degrees K", "K", 281.75, 8.6},
      {"degree K", "K", 281.75, 8.6},
      {"Kelvin", "K", 281.75, 8.6},
      {"K", "K", 281.75, 8.6},
      {"degF", "degF", 50, 10},
      {"degrees Fahrenheit", "degF", 50, 10},
      {"0.1 degC", "0.1 degC", 86, 8.6},  // tenths, as station archives store them
      {"0.1 degrees Celsius", "0.1 degC", 86, 8.6},
      {"degC/10", "0.1 degC", 86, 8.6},
      {"0.1 K", "0.1 K", 2817.5, 8.6},
      {"100 K", "100 K", 2.8175, 8.6},
  };
  for (const auto& r : rows) {
    std::string why;
    auto got = read_temperature(db(), r.text, why);
    ASSERT_TRUE(got.has_value()) << r.text << ": " << why;
    EXPECT_EQ(r.read_as, got->read_as) << r.text;
    // The scale is applied before the offset: 2.8175 in units of 100 K is 281.75 K, and less
    // 273.15 that is 8.6 degC.
    EXPECT_NEAR(r.degc, got->to_degc(r.value), 1e-9) << r.text;
  }
}

TEST(TemperatureUnits, OtherTextsOnlyAsTemperaturesWithoutAnAngle) {
  // UDUNITS-2 alone takes each of these as a temperature times arc degrees.
  for (const char* text : {"degrees degC", "degree \xC2\xB0" "C", "arcdeg K", "sr K"}) {
    std::string why;
    // Shows that the database itself would convert the text, so the refusal on the next line is
    // read_temperature's own decision.
    ASSERT_TRUE(db().conversion(text, "degC").has_value()) << text;
    EXPECT_FALSE(read_temperature(db(), text, why).has_value()) << text;
    EXPECT_NE(std::string::npos, why.find("UDUNITS-2 reads it as")) << text << ": " << why;
    EXPECT_NE(std::string::npos, why.find("rad")) << text << ": " << why;
  }
  // These can be read as units but measure something else, hence a different reason from that for
  // "bananas", which is no unit at all.
  for (const char* text : {"mm", "degrees", "degrees_north", "W m-2"}) {
    std::string why;
    EXPECT_FALSE(read_temperature(db(), text, why).has_value()) << text;
    EXPECT_NE(std::string::npos, why.find("not a temperature")) << text << ": " << why;
  }
  std::string why;
  EXPECT_FALSE(read_temperature(db(), "bananas", why).has_value());
  EXPECT_EQ("cannot be read as a unit", why);
  // Read by UDUNITS-2 when it is a temperature alone, scaled or shifted.
  auto r = read_temperature(db(), "degrees_Kelvin", why);
  ASSERT_TRUE(r.has_value()) << why;
  // 273.15 K is 0 degC, so the offset is applied for this spelling as well as the scale.
  EXPECT_NEAR(0, r->to_degc(273.15), 1e-9);
}

// Only "mon" standing as a whole word is respelled, in either case and also before an exponent;
// "mmon" must come back untouched.
TEST(PrecipitationUnits, MonthSpelledMonIsAMonth) {
  struct row {
    const char* text;
    const char* spelled;
  } rows[] = {{"mm/mon", "mm/month"},         {"mm mon-1", "mm month-1"},
              {"kg m-2 mon-1", "kg m-2 month-1"}, {"mm/month", "mm/month"},
              {"mm month-1", "mm month-1"},   {"Mon", "month"},
              {"mm/day", "mm/day"},           {"mmon", "mmon"}};
  for (const auto& r : rows) {
    EXPECT_EQ(r.spelled, precipitation_spelling(r.text)) << r.text;
  }
  for (const char* text : {"mm/mon", "mm mon-1"}) {
    auto c = db().conversion(precipitation_spelling(text), "mm/month");
    ASSERT_TRUE(c.has_value()) << text;
    // A factor of 1 proves that the respelled text means a calendar-style month to the database
    // and not some other unit.
    EXPECT_NEAR(1, c->factor, 1e-12) << text;
  }
}

}  // namespace
}  // namespace tgrid::units
