#pragma once
// The drought classes of the pictures and their colours (ColorBrewer BrBG,
// eight classes: browns dry, blue-greens wet, near normal split at zero into
// two light tones so that small bars of a series stay visible).
#include <array>
#include <cmath>
#include <cstdint>
#include <string>

namespace tgrid {

struct rgb {
  std::uint8_t r, g, b;
  bool operator==(const rgb&) const = default;
};

struct spei_class {
  const char* name;    // "extremely dry"
  const char* bounds;  // "≤ −2"
  rgb colour;
};

inline constexpr int class_count = 8;

// From dry to wet; a bound belongs to the class farther from zero (-2 is
// extremely dry, 1 is moderately wet), 0 to the wet half of near normal.
inline constexpr std::array<spei_class, class_count> spei_classes = {{
    {"extremely dry", "\u2264 \u22122", {0x8c, 0x51, 0x0a}},
    {"severely dry", "\u22122 \u2026 \u22121.5", {0xbf, 0x81, 0x2d}},
    {"moderately dry", "\u22121.5 \u2026 \u22121", {0xdf, 0xc2, 0x7d}},
    {"near normal", "\u22121 \u2026 0", {0xf6, 0xe8, 0xc3}},
    {"near normal", "0 \u2026 1", {0xc7, 0xea, 0xe5}},
    {"moderately wet", "1 \u2026 1.5", {0x80, 0xcd, 0xc1}},
    {"severely wet", "1.5 \u2026 2", {0x35, 0x97, 0x8f}},
    {"extremely wet", "\u2265 2", {0x01, 0x66, 0x5e}},
}};

inline constexpr rgb no_index_colour = {0xd0, 0xd0, 0xd0};
inline constexpr const char* no_index_label = "no index";

// The class of a value, 0 (extremely dry) to 7 (extremely wet); -1 for NaN.
inline int classify(float v) {
  if (std::isnan(v)) return -1;
  if (v <= -2.0f) return 0;
  if (v <= -1.5f) return 1;
  if (v <= -1.0f) return 2;
  if (v < 0.0f) return 3;
  if (v < 1.0f) return 4;
  if (v < 1.5f) return 5;
  if (v < 2.0f) return 6;
  return 7;
}

inline rgb class_colour(int c) { return c < 0 ? no_index_colour : spei_classes[c].colour; }

}  // namespace tgrid
