/*
 * Plans and paints two pictures with cairo: a map of index classes by cell and a bar series of one
 * cell's months. Each picture has a planning step that measures text and fixes the plot area,
 * lettering sizes, legend and ticks, and the public layout and draw functions both go through it,
 * so a reported layout matches what is painted. The font selected on the cairo context is shared
 * state: the measuring helpers use whichever was set last, so a font call has to come before the
 * measurement or text that relies on it. Painting runs from title to clipped plot contents, then
 * the frame, ticks and labels, and last the legend.
 */
#include "plot/draw.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>

#include "plot/cairo_api.h"
#include "plot/palette.h"

namespace tgrid {

namespace {

constexpr const char* face = "DejaVu Sans";

void colour(cairo_t* cr, rgb c) { cairo().set_source_rgb(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0); }
void grey(cairo_t* cr, double v) { cairo().set_source_rgb(cr, v, v, v); }

// Changes the context and nothing puts the old font back, so a helper that calls this leaves its
// own font selected for its caller.
void font(cairo_t* cr, double size, bool bold = false) {
  cairo().select_font_face(cr, face, CAIRO_FONT_SLANT_NORMAL,
                         bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
  cairo().set_font_size(cr, size);
}

// The advance, not the inked width, so spaces at either end count too.
double text_width(cairo_t* cr, const std::string& s) {
  cairo_text_extents_t e;
  cairo().text_extents(cr, s.c_str(), &e);
  return e.x_advance;
}

double line_height(cairo_t* cr) {
  cairo_font_extents_t e;
  cairo().font_extents(cr, &e);
  return e.ascent + e.descent;
}

// Text placed by its horizontal anchor (0 left, 0.5 centre, 1 right) and
// vertically centred on y.
void text(cairo_t* cr, const std::string& s, double x, double y, double anchor) {
  cairo_font_extents_t fe;
  cairo().font_extents(cr, &fe);
  // The baseline is moved down so that the font's box, not the glyphs' ink, is centred on y. With
  // ascent 14 and descent 4 it lies 5 below y and the box runs from y - 9 to y + 9. Labels on one
  // row therefore line up whatever letters they hold.
  cairo().move_to(cr, x - anchor * text_width(cr, s), y + (fe.ascent - fe.descent) / 2);
  cairo().show_text(cr, s.c_str());
}

// The text with every byte that is not part of valid UTF-8 replaced by U+FFFD:
// cairo draws nothing of a string it cannot decode.
std::string valid_utf8(const std::string& s) {
  std::string out;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  for (std::size_t i = 0; i < n;) {
    unsigned char c = p[i];
    // The sequence length follows from the lead byte. Length 0 marks bytes that cannot start a
    // character: stray continuation bytes, 0xc0 and 0xc1 (always overlong) and anything above
    // 0xf4.
    std::size_t len = c < 0x80 ? 1 : c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3
                    : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
    // A sequence cut off by the end of the string is invalid, and this test also keeps the reads
    // below within the string.
    bool ok = len > 0 && i + len <= n;
    for (std::size_t k = 1; ok && k < len; ++k) ok = (p[i + k] & 0xc0) == 0x80;
    if (ok && len > 2) {
      unsigned char d = p[i + 1];  // no overlong forms, surrogates or values past U+10FFFF
      ok = !(c == 0xe0 && d < 0xa0) && !(c == 0xed && d > 0x9f) && !(c == 0xf0 && d < 0x90) &&
           !(c == 0xf4 && d > 0x8f);
    }
    if (!ok) {
      out += "\ufffd";
      // Just one byte is skipped, so a valid character after a broken lead byte survives: the
      // bytes E2 41 give U+FFFD and then "A".
      ++i;
      continue;
    }
    out.append(s, i, len);
    i += len;
  }
  return out;
}

// A path shortened from the left until it fits the width.
std::string fit_text(cairo_t* cr, const std::string& s, double width) {
  // Measured in the current font, so the caller selects the one it will draw with.
  if (text_width(cr, s) <= width) return s;
  std::string t = s;
  while (t.size() > 1) {
    // Removes a whole character: the lead byte here, then its continuation bytes, so what remains
    // is still valid UTF-8. The loop ends at one byte, so with very little room the result can
    // still be wider than asked.
    t.erase(0, 1);
    while (!t.empty() && (static_cast<unsigned char>(t[0]) & 0xc0) == 0x80) t.erase(0, 1);
    if (text_width(cr, "\u2026" + t) <= width) break;
  }
  return "\u2026" + t;
}

// Formats the magnitude and puts the sign back only if a digit other than 0 is left, so -0.04 with
// one decimal reads "0.0" and not a negative zero. The sign is U+2212, not a hyphen.
std::string number(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, std::fabs(v));
  std::string s = buf;
  return (v < 0 && s.find_first_not_of("0.") != std::string::npos ? "\u2212" : "") + s;
}

// Up to four decimals, at least two, for a cell's coordinates.
std::string coordinate(double v) {
  char buf[64];
  // Trailing zeros then go while more than two decimals remain: 98.2 gives "98.2000" and ends as
  // "98.20", while 98.125 gives "98.1250" and ends as "98.125".
  std::snprintf(buf, sizeof buf, "%.4f", v);
  std::string s = buf;
  while (s.back() == '0' && s[s.size() - 3] != '.') s.pop_back();
  if (s[0] == '-') s = "\u2212" + s.substr(1);
  return s;
}

struct tick_plan {
  double step = 1;
  int decimals = 0;
};

// Picks the smallest listed step that puts no more than max_ticks steps in the span, and 90 if
// none does. A span of 50 with room for 8 ticks rejects 5 (10 steps) and takes 10 (5 steps). The
// decimals are those needed to write multiples of the step exactly.
tick_plan nice_step(double span, double max_ticks) {
  static const double steps[] = {0.1, 0.2, 0.25, 0.5, 1, 2, 2.5, 5, 10, 15, 20, 30, 45, 60, 90};
  tick_plan p;
  p.step = 90;
  for (double s : steps)
    if (span / s <= std::max(1.0, max_ticks)) {
      p.step = s;
      break;
    }
  p.decimals = p.step == 0.25 ? 2 : p.step < 1 ? 1 : p.step == 2.5 ? 1 : 0;
  return p;
}

std::vector<double> ticks_in(double lo, double hi, double step) {
  std::vector<double> t;
  // Starts at the first multiple of step at or above lo: -10.5 with step 5 gives ceil(-2.1) * 5 =
  // -10. The 1e-9 tolerances keep a tick that falls on either limit despite rounding, and a value
  // that close to zero is stored as exactly 0.
  for (double v = std::ceil(lo / step - 1e-9) * step; v <= hi + 1e-9 * step; v += step)
    t.push_back(std::fabs(v) < 1e-9 ? 0 : v);
  return t;
}

// Font sizes and outer padding, in pixels.
struct sizes {
  double title, sub, label, pad;
};

// A scale of 1 gives the full sizes and the lower bounds keep small canvases legible: at 0.25 the
// title would be 7.5 and becomes 11, and the padding is 6.
sizes sizes_for(double u) {
  return {std::max(11.0, 30 * u), std::max(9.0, 18 * u), std::max(9.0, 18 * u),
          std::max(6.0, 24 * u)};
}

// The legend: a heading, the classes from wet (top) to dry, then no index.
struct legend_plan {
  // In pixels: entry is the height of one row, swatch the side of a colour square and bounds_w the
  // width of the column that holds the class limits.
  double width = 0, height = 0, entry = 0, swatch = 0, bounds_w = 0;
};

legend_plan plan_legend(cairo_t* cr, const sizes& s, double room) {
  legend_plan p;
  font(cr, s.label);
  for (const auto& c : spei_classes) p.bounds_w = std::max(p.bounds_w, text_width(cr, c.bounds));
  double names_w = text_width(cr, no_index_label);
  for (const auto& c : spei_classes) names_w = std::max(names_w, text_width(cr, c.name));
  // The legend is class_count + 2.5 rows high: the heading, the classes, half a row of space and
  // the no-index row. Where that exceeds the room, the rows shrink to fit, and the swatches with
  // them to at most 0.85 of a row. The text keeps its size.
  p.entry = std::min(s.label * 1.6, room / (class_count + 2.5));
  p.swatch = std::min(s.label * 1.2, p.entry * 0.85);
  p.width = p.swatch + s.label * 0.6 + p.bounds_w + s.label * 0.8 + names_w;
  // The heading is drawn bold, so it is measured bold. This font stays selected on return.
  font(cr, s.label, true);
  p.width = std::max(p.width, text_width(cr, "SPEI class"));
  p.height = p.entry * (class_count + 2.5);
  return p;
}

// The swatches' boxes, extremely dry first and no index last.
std::vector<box> legend_boxes(const legend_plan& p, double x, double y) {
  std::vector<box> b(class_count + 1);
  for (int c = 0; c < class_count; ++c) {
    // The boxes are indexed by class number but stacked in reverse: the last class is centred 1.5
    // rows below y, just under the heading, and class 0 at class_count + 0.5 rows.
    double cy = y + p.entry * (1.5 + (class_count - 1 - c));
    b[c] = {x, cy - p.swatch / 2, x + p.swatch, cy + p.swatch / 2};
  }
  // The extra half row sets the no-index swatch apart from the classes. Its centre, at class_count
  // + 2 rows, ends the legend at the height plan_legend computed.
  double cy = y + p.entry * (1.5 + class_count + 0.5);
  b[class_count] = {x, cy - p.swatch / 2, x + p.swatch, cy + p.swatch / 2};
  return b;
}

// The boxes must come from legend_boxes with the same plan and the same x and y, otherwise the
// heading and the text columns do not line up with the swatches.
void draw_legend(cairo_t* cr, const sizes& s, const legend_plan& p, const std::vector<box>& b,
                 double x, double y) {
  font(cr, s.label, true);
  grey(cr, 0.1);
  text(cr, "SPEI class", x, y + p.entry * 0.5, 0);
  font(cr, s.label);
  for (int c = 0; c <= class_count; ++c) {
    const box& r = b[c];
    // Whole pixels, so that every swatch shows its colour unblended.
    double x0 = std::round(r.x0), y0 = std::round(r.y0), x1 = std::round(r.x1), y1 = std::round(r.y1);
    // The box after the classes is the no-index one, whose colour is asked for as class -1.
    colour(cr, class_colour(c < class_count ? c : -1));
    cairo().rectangle(cr, x0, y0, x1 - x0, y1 - y0);
    cairo().fill(cr);
    grey(cr, 0.45);
    cairo().set_line_width(cr, 1);
    // A one-pixel line is centred on its path, so the path is set in by half a pixel. The outline
    // then covers exactly the swatch's outermost pixels.
    cairo().rectangle(cr, x0 + 0.5, y0 + 0.5, x1 - x0 - 1, y1 - y0 - 1);
    cairo().stroke(cr);
    grey(cr, 0.1);
    double cy = (r.y0 + r.y1) / 2;
    double tx = r.x1 + s.label * 0.6;
    if (c < class_count) {
      text(cr, spei_classes[c].bounds, tx, cy, 0);
      text(cr, spei_classes[c].name, tx + p.bounds_w + s.label * 0.8, cy, 0);
    } else {
      text(cr, no_index_label, tx, cy, 0);
    }
  }
}

void draw_title(cairo_t* cr, const sizes& s, double width, const std::string& title_text,
                const std::string& sub_text) {
  // Titles can hold file and station names in any encoding. They are made valid first because
  // fit_text removes characters by their UTF-8 structure.
  const std::string title = valid_utf8(title_text), sub = valid_utf8(sub_text);
  font(cr, s.title, true);
  grey(cr, 0.05);
  double y = s.pad + line_height(cr) / 2;
  text(cr, fit_text(cr, title, width - 2 * s.pad), s.pad, y, 0);
  double h = line_height(cr);
  font(cr, s.sub);
  grey(cr, 0.3);
  text(cr, fit_text(cr, sub, width - 2 * s.pad), s.pad, s.pad + h + s.sub * 0.3 + line_height(cr) / 2, 0);
}

// Repeats the vertical arithmetic of draw_title and adds 0.8 of the padding as a gap, so a change
// to the spacing in one belongs in the other too.
double title_height(cairo_t* cr, const sizes& s) {
  font(cr, s.title, true);
  double h = line_height(cr);
  font(cr, s.sub);
  return s.pad + h + s.sub * 0.3 + line_height(cr) + s.pad * 0.8;
}

std::string scale_name(const plot_source& src) {
  return src.interval ? "SPEI-" + std::to_string(src.interval) : std::string("SPEI");
}

// The path runs half a pixel outside the rounded plot area, so the line surrounds the contents and
// hides none of their pixels.
void frame(cairo_t* cr, const box& p) {
  grey(cr, 0.25);
  cairo().set_line_width(cr, 1);
  cairo().rectangle(cr, std::round(p.x0) - 0.5, std::round(p.y0) - 0.5,
                  std::round(p.x1) - std::round(p.x0) + 1, std::round(p.y1) - std::round(p.y0) + 1);
  cairo().stroke(cr);
}

struct map_geometry {
  map_layout layout;
  sizes s;
  legend_plan legend;
  tick_plan lon_ticks, lat_ticks;
};

double wrap360(double lon) {
  double l = std::fmod(lon, 360);
  return l < 0 ? l + 360 : l;
}

struct lon_window {
  double west, east;
};

// The narrowest longitudes that hold every cell: the data's own, unless
// cutting the circle at another meridian is narrower by more than a cell
// (a region across the seam of data on 0..360, or across 180 on -180..180).
lon_window fit_longitudes(const std::vector<plot_cell>& cells, double size) {
  lon_window own{1e300, -1e300};
  if (cells.empty()) return {0, 1};
  for (const auto& c : cells) own.west = std::min(own.west, c.west), own.east = std::max(own.east, c.east);
  std::vector<double> at;
  at.reserve(cells.size());
  for (const auto& c : cells) at.push_back(wrap360(c.lon));
  std::sort(at.begin(), at.end());
  // Looks for the widest empty stretch between cell centres on the circle, beginning with the one
  // from the last centre round to the first. The circle is cut there, and start is the first
  // centre after the cut.
  double gap = at.front() + 360 - at.back(), start = at.front();
  for (std::size_t i = 1; i < at.size(); ++i)
    if (at[i] - at[i - 1] > gap) gap = at[i] - at[i - 1], start = at[i];
  lon_window cut{1e300, -1e300};
  for (const auto& c : cells) {
    // Moves each cell by whole turns so that its centre lies at or east of start. One-degree cells
    // centred on 0.5 and 359.5 span 0..360 as given. The widest gap is 359, so start is 359.5, the
    // first cell moves to 360..361 and the cut window is 359..361.
    double shift = start + wrap360(c.lon - start) - c.lon;
    cut.west = std::min(cut.west, c.west + shift), cut.east = std::max(cut.east, c.east + shift);
  }
  // Demanding a gain of more than a cell keeps data that fills the whole circle on its own
  // longitudes, where cutting elsewhere gains nothing.
  if (!(cut.east - cut.west < own.east - own.west - size)) return own;
  // Takes a turn off a window that starts at 180 or beyond: 359..361 becomes -1..1.
  if (cut.west >= 180) cut.west -= 360, cut.east -= 360;
  return cut;
}

struct view_box {
  double west, south, east, north;
};

// What the map is to show before it is shaped to its canvas: the box asked
// for, or the cells with a margin.
view_box view_of(const plot_source& src, const map_request& req) {
  double south = 1e300, north = -1e300, size = 0;
  for (const auto& c : src.cells) {
    south = std::min(south, c.south);
    north = std::max(north, c.north);
    size = std::max(size, c.size);
  }
  lon_window lons = fit_longitudes(src.cells, size);
  double west = lons.west, east = lons.east;
  // Cells that go round the circle to within one cell count as global and get no margin to the
  // west and east.
  const bool global = east - west >= 360 - size;
  if (req.bbox) {
    // The requested box is moved only if it misses the cells altogether and a whole turn makes it
    // meet them. For cells on 0..360, a box from -100 to -90 becomes 260 to 270. A box that
    // already touches the cells stays as given.
    auto b = *req.bbox;
    // A view given in -180..180 for cells in 0..360, or the other way round.
    for (double shift : {360.0, -360.0})
      if ((b[2] < west || b[0] > east) && b[2] + shift >= west && b[0] + shift <= east) {
        b[0] += shift;
        b[2] += shift;
        break;
      }
    west = b[0], south = b[1], east = b[2], north = b[3];
  } else {
    // The margin is 4% of the longer side but at least half the largest cell: 20 by 10 degrees of
    // half-degree cells get 0.8 degrees.
    double m = std::max(0.04 * std::max(east - west, north - south), 0.5 * size);
    // A lone point without size would give a view of no extent, by which plan_map then divides, so
    // it gets one degree on each side.
    if (m <= 0) m = 1;
    // A map of the whole circle ends at its cells' edges.
    if (!global) west -= m, east += m;
    south = std::max(-90.0, std::min(south, 90.0) - m);
    north = std::min(90.0, std::max(north, -90.0) + m);
  }
  return {west, south, east, north};
}

// The room between the title and the tick labels below, in the label font.
struct frame_plan {
  double top, line, tick, bottom;
};

frame_plan plan_frame(cairo_t* cr, const sizes& s, double H) {
  frame_plan f;
  // title_height selects the title fonts, so the label font is set after it and before the line is
  // measured.
  f.top = title_height(cr, s);
  font(cr, s.label);
  f.line = line_height(cr);
  f.tick = s.label * 0.4;
  f.bottom = H - s.pad - f.line - f.tick - s.label * 0.3;
  return f;
}

map_geometry plan_map(cairo_t* cr, const plot_source& src, const map_request& req) {
  map_geometry g;
  const double W = req.width, H = req.height;
  // Lettering has its full size on a canvas of 1600 by 1000 and follows the tighter dimension: 800
  // by 1000 gives a scale of 0.5. A type_height keeps the lettering unchanged when the canvas is
  // given another height.
  g.s = sizes_for(std::min(W / 1600, (req.type_height ? req.type_height : H) / 1000));
  const sizes& s = g.s;
  const frame_plan f = plan_frame(cr, s, H);
  const double top = f.top, tick = f.tick, bottom = f.bottom;
  g.legend = plan_legend(cr, s, bottom - top);

  const view_box v = view_of(src, req);
  const bool fixed = req.bbox.has_value();
  const double west = v.west, south = v.south, east = v.east, north = v.north;

  double left_w = text_width(cr, lat_label(-88, 0));
  box area;
  // The plot's width depends on the latitude labels, the labels on the tick step and the step on
  // the plot's size. The first pass assumes a two-digit label without decimals, and a second one
  // runs if the real labels turn out wider.
  for (int pass = 0; pass < 2; ++pass) {
    area = {s.pad + left_w + tick + s.label * 0.3, top, W - 2 * s.pad - g.legend.width, bottom};
    // Equirectangular with its standard parallel through the middle of the view.
    double mid = std::clamp((south + north) / 2, -75.0, 75.0);
    double a = std::cos(mid * std::numbers::pi / 180);
    double vw = east - west, vh = north - south;
    // Pixels per degree of latitude; a degree of longitude gets k * a. At 60 degrees a is 0.5, so
    // a view of 20 by 10 degrees in an area of 1000 by 800 gives min(100, 80) = 80 and fills 800
    // by 800 pixels.
    double k = std::min(area.width() / (vw * a), area.height() / vh);
    map_layout& L = g.layout;
    // A requested box is shown exactly: the plot shrinks to its shape, centred across the area and
    // starting at its top.
    if (fixed) {
      double pw = vw * a * k, ph = vh * k;
      double x0 = area.x0 + (area.width() - pw) / 2;
      L.plot = {x0, area.y0, x0 + pw, area.y0 + ph};
      L.west = west, L.east = east, L.south = south, L.north = north;
    } else {
      // Without a requested box the view grows to fill the area instead. The spare room is turned
      // back into degrees at the same scale and shared equally between opposite sides.
      double ew = area.width() / (k * a) - vw, eh = area.height() / k - vh;
      L.plot = area;
      L.west = west - ew / 2, L.east = east + ew / 2, L.south = south - eh / 2, L.north = north + eh / 2;
      // No longitude twice: a wider view than the circle is narrowed, the map centred.
      if (L.east - L.west > std::max(360.0, vw)) {
        // The limit is 360 degrees, or the cells' own extent where that is more, so no cell is cut
        // off. The plot narrows at an unchanged scale.
        double pw = std::max(360.0, vw) * a * k;
        L.west = west - (std::max(360.0, vw) - vw) / 2, L.east = L.west + std::max(360.0, vw);
        L.plot.x0 = area.x0 + (area.width() - pw) / 2, L.plot.x1 = L.plot.x0 + pw;
      }
      // The extra height stays within the poles; where it cannot, the map is lower.
      if (L.north - L.south > 180) {
        L.south = std::max(-90.0, std::min(south, L.south)), L.north = std::min(90.0, std::max(north, L.north));
        // The height is recomputed from the clipped latitudes with the same k, which keeps the
        // map's proportions.
        L.plot.y1 = L.plot.y0 + (L.north - L.south) * k;
      } else if (L.north > 90) {
        // The span is at most 180 here, so sliding the view keeps its height without passing the
        // other pole: 35..95 becomes 30..90.
        L.south -= L.north - 90, L.north = 90;
      } else if (L.south < -90) {
        L.north += -90 - L.south, L.south = -90;
      }
    }
    // Each longitude tick gets 1.8 times the width of a three-digit label, as -188.8 wraps round
    // to "171°E". Latitude ticks get four label lines each.
    g.lon_ticks = nice_step(L.east - L.west, L.plot.width() / (text_width(cr, lon_label(-188.8, 0)) * 1.8));
    g.lat_ticks = nice_step(L.north - L.south, L.plot.height() / (f.line * 4));
    // One step on both axes, as on a graticule.
    if (g.lon_ticks.step < g.lat_ticks.step) g.lon_ticks = g.lat_ticks;
    else g.lat_ticks = g.lon_ticks;
    double need = 0;
    for (double v : ticks_in(L.south, L.north, g.lat_ticks.step))
      need = std::max(need, text_width(cr, lat_label(v, g.lat_ticks.decimals)));
    if (need <= left_w) break;
    left_w = need;
  }
  // Placed from the plot's final right edge, since the plot can be narrower than the area.
  double lx = g.layout.plot.x1 + s.pad;
  g.layout.swatches = legend_boxes(g.legend, lx, g.layout.plot.y0);
  // The taller of map and legend, plus the strip below the plot for ticks, labels and padding.
  g.layout.height_needed =
      std::min(H, std::max(g.layout.plot.y1, g.layout.plot.y0 + g.legend.height) + (H - bottom));
  return g;
}

}  // namespace

// Wraps the longitude into -180..180 before choosing the letter, so 261.8 with two decimals gives
// "98.20°W".
std::string lon_label(double lon, int decimals) {
  double l = std::fmod(lon + 180, 360);
  if (l < 0) l += 360;
  l -= 180;
  if (l == -180) l = 180;
  std::string n = number(std::fabs(l), decimals);
  bool zero = n.find_first_not_of("0.") == std::string::npos;
  // Decided on the rounded text: 179.99 without decimals reads "180°", which like "0°" belongs to
  // neither hemisphere and gets no letter.
  if (zero || n == number(180, decimals)) return n + "\u00b0";
  return n + "\u00b0" + (l < 0 ? "W" : "E");
}

std::string lat_label(double lat, int decimals) {
  std::string n = number(std::fabs(lat), decimals);
  if (n.find_first_not_of("0.") == std::string::npos) return n + "\u00b0";
  return n + "\u00b0" + (lat < 0 ? "S" : "N");
}

// Shares plan_map with draw_map, so for the same context, source and request the boxes returned
// are those that get drawn.
map_layout layout_map(cairo_t* cr, const plot_source& src, const map_request& req) {
  return plan_map(cr, src, req).layout;
}

// The values must match src.cells one for one and in the same order. NaN stands for no index.
void draw_map(cairo_t* cr, const plot_source& src, const map_request& req,
              const std::vector<float>& values) {
  map_geometry g = plan_map(cr, src, req);
  const map_layout& L = g.layout;
  const sizes& s = g.s;
  auto px = [&](double lon) { return L.plot.x0 + (lon - L.west) / (L.east - L.west) * L.plot.width(); };
  // Pixels grow downwards and latitudes upwards, so this measures from the plot's bottom edge.
  auto py = [&](double lat) { return L.plot.y1 - (lat - L.south) / (L.north - L.south) * L.plot.height(); };

  long with_index = 0;
  for (float v : values) with_index += !std::isnan(v);
  std::string title = scale_name(src) + " \u00b7 " + month_name(req.month.month) + " " +
                      std::to_string(req.month.year);
  std::string sub = src.file + " \u00b7 " + std::to_string(src.cells.size()) +
                    (src.stations ? " stations" : " cells") + ", " +
                    std::to_string(static_cast<long>(values.size()) - with_index) + " without index";
  draw_title(cr, s, req.width, title, sub);

  const auto lon_t = ticks_in(L.west, L.east, g.lon_ticks.step);
  const auto lat_t = ticks_in(L.south, L.north, g.lat_ticks.step);
  // The clip cuts off cells that reach beyond the view. The grid is drawn first, so it shows only
  // where no cell covers it.
  cairo().save(cr);
  cairo().rectangle(cr, L.plot.x0, L.plot.y0, L.plot.width(), L.plot.height());
  cairo().clip(cr);
  grey(cr, 0.9);
  cairo().set_line_width(cr, 1);
  for (double v : lon_t) {
    double x = std::round(px(v)) + 0.5;
    cairo().move_to(cr, x, L.plot.y0);
    cairo().line_to(cr, x, L.plot.y1);
  }
  for (double v : lat_t) {
    double y = std::round(py(v)) + 0.5;
    cairo().move_to(cr, L.plot.x0, y);
    cairo().line_to(cr, L.plot.x1, y);
  }
  cairo().stroke(cr);
  for (std::size_t i = 0; i < src.cells.size(); ++i) {
    // k counts the whole turns that bring the cell into view. For a view of -100..-90 and a cell
    // at 262..263 both limits are -1, which draws it at -98..-97. A cell out of view has k0 > k1
    // and is skipped.
    const plot_cell& c = src.cells[i];
    // The cell wherever the view shows its longitude, a whole turn away included.
    const double k0 = std::ceil((L.west - c.east) / 360), k1 = std::floor((L.east - c.west) / 360);
    for (double k = k0; k <= k1; ++k) {
      // Edges on whole pixels: neighbouring cells meet without a seam.
      double x0 = std::round(px(c.west + 360 * k)), x1 = std::round(px(c.east + 360 * k));
      double y0 = std::round(py(c.north)), y1 = std::round(py(c.south));
      // A cell smaller than a pixel still gets one, so it does not vanish from a coarse map.
      if (x1 <= x0) x1 = x0 + 1;
      if (y1 <= y0) y1 = y0 + 1;
      colour(cr, class_colour(classify(values[i])));
      cairo().rectangle(cr, x0, y0, x1 - x0, y1 - y0);
      cairo().fill(cr);
    }
  }
  // Marks get their own loop after the cells, so that no neighbouring cell is painted over them. A
  // mark is a square reaching c.mark degrees from the cell's centre, and its turns are chosen by
  // that centre.
  for (std::size_t i = 0; i < src.cells.size(); ++i) {
    const plot_cell& c = src.cells[i];
    if (c.mark <= 0) continue;
    const double k0 = std::ceil((L.west - c.lon) / 360), k1 = std::floor((L.east - c.lon) / 360);
    for (double k = k0; k <= k1; ++k) {
      double x0 = std::round(px(c.lon + 360 * k - c.mark)), x1 = std::round(px(c.lon + 360 * k + c.mark));
      double y0 = std::round(py(c.lat + c.mark)), y1 = std::round(py(c.lat - c.mark));
      if (x1 <= x0) x1 = x0 + 1;
      if (y1 <= y0) y1 = y0 + 1;
      colour(cr, class_colour(classify(values[i])));
      cairo().rectangle(cr, x0, y0, x1 - x0, y1 - y0);
      cairo().fill(cr);
    }
  }
  cairo().restore(cr);
  // Drawn after the clip is lifted, because the frame lies just outside the plot area.
  frame(cr, L.plot);

  font(cr, s.label);
  double tick = s.label * 0.4;
  grey(cr, 0.25);
  for (double v : lon_t) {
    double x = std::round(px(v)) + 0.5;
    cairo().move_to(cr, x, L.plot.y1);
    cairo().line_to(cr, x, L.plot.y1 + tick);
  }
  for (double v : lat_t) {
    double y = std::round(py(v)) + 0.5;
    cairo().move_to(cr, L.plot.x0, y);
    cairo().line_to(cr, L.plot.x0 - tick, y);
  }
  cairo().stroke(cr);
  grey(cr, 0.1);
  double lh = line_height(cr);
  for (double v : lon_t)
    text(cr, lon_label(v, g.lon_ticks.decimals), px(v), L.plot.y1 + tick + s.label * 0.2 + lh / 2, 0.5);
  for (double v : lat_t)
    text(cr, lat_label(v, g.lat_ticks.decimals), L.plot.x0 - tick - s.label * 0.3, py(v), 1);

  draw_legend(cr, s, g.legend, L.swatches, L.swatches[0].x0, L.plot.y0);
}

namespace {

struct series_geometry {
  series_layout layout;
  sizes s;
  legend_plan legend;
  int year_step = 1;
};

series_geometry plan_series(cairo_t* cr, const plot_source&, const series_request& req) {
  series_geometry g;
  const double W = req.width, H = req.height;
  // Full size here means a canvas of 1600 by 500, and the lettering is then reduced by a tenth: at
  // that size the title is 27 pixels.
  g.s = sizes_for(std::min(W / 1600, H / 500) * 0.9);
  const sizes& s = g.s;
  const frame_plan f = plan_frame(cr, s, H);
  const double top = f.top, tick = f.tick, bottom = f.bottom;
  g.legend = plan_legend(cr, s, bottom - top);
  // Room for the widest kind of index label, a signed number with one decimal.
  double left_w = text_width(cr, number(-1.5, 1));
  series_layout& L = g.layout;
  L.plot = {s.pad + left_w + tick + s.label * 0.3, top, W - 2 * s.pad - g.legend.width, bottom};
  double years = req.steps / 12.0;
  double max_ticks = L.plot.width() / (text_width(cr, "8888") * 1.8);
  // Takes the first step whose labels fit, each with 1.8 times the width of a four-digit year. For
  // 120 years and room for 15 labels, 5 gives 24 and 10 gives 12, so the step is 10.
  for (int step : {1, 2, 5, 10, 20, 25, 50, 100, 200, 500}) {
    g.year_step = step;
    if (years / step <= max_ticks) break;
  }
  L.swatches = legend_boxes(g.legend, L.plot.x1 + s.pad, L.plot.y0);
  return g;
}

}  // namespace

series_layout layout_series(cairo_t* cr, const plot_source& src, const series_request& req) {
  return plan_series(cr, src, req).layout;
}

namespace {

// Where a month step and an index value stand in the series' plot area.
struct series_scale {
  const series_layout& L;
  const series_request& req;
  double x(double step) const { return L.plot.x0 + (step - req.first_step) / req.steps * L.plot.width(); }
  // Zero falls in the middle of the default -3.3..3.3 range. Values beyond the range land outside
  // the plot, where draw_series clips them.
  double y(double v) const { return L.plot.y1 - (v - L.y_min) / (L.y_max - L.y_min) * L.plot.height(); }
};

// For a cell, the subtitle also gives the point asked for, since the title shows the chosen cell's
// own coordinates. A station is named in the title instead.
void draw_series_title(cairo_t* cr, const plot_source& src, const series_request& req, const sizes& s,
                       year_month a, year_month b) {
  const plot_cell& cell = src.cells[req.cell];
  std::string title = scale_name(src) + (req.station ? " at station " + *req.station + "," : " at") + " " +
                      coordinate(cell.lon) + ", " + coordinate(cell.lat) + " (" + lon_label(cell.lon, 2) + " " +
                      lat_label(cell.lat, 2) + ")";
  std::string sub = (req.station ? std::string()
                                 : "the cell nearest to " + coordinate(req.at_lon) + ", " + coordinate(req.at_lat) +
                                       " \u00b7 ") +
                    month_text(a) + " to " + month_text(b) + " \u00b7 " + src.file;
  draw_title(cr, s, req.width, title, sub);
}

// One month's bar from zero to `v`, or a full-height no-index band.
void fill_bar(cairo_t* cr, const series_scale& sc, double x0, double x1, float v) {
  const series_layout& L = sc.L;
  if (std::isnan(v)) {
    colour(cr, no_index_colour);
    cairo().rectangle(cr, x0, L.plot.y0, x1 - x0, L.plot.height());
  } else {
    colour(cr, class_colour(classify(v)));
    // Wet bars rise from the zero line and dry ones hang from it, so the top edge is whichever y
    // is smaller.
    double y0 = sc.y(0), y1 = sc.y(v);
    cairo().rectangle(cr, x0, std::min(y0, y1), x1 - x0, std::fabs(y1 - y0));
  }
  cairo().fill(cr);
}

void draw_bars(cairo_t* cr, const series_scale& sc, const std::vector<float>& values) {
  const series_layout& L = sc.L;
  const series_request& req = sc.req;
  const double per_month = L.plot.width() / req.steps;
  if (per_month >= 2) {
    // Whole-pixel edges, so that neighbouring bars meet without a seam.
    for (int i = 0; i < req.steps; ++i)
      fill_bar(cr, sc, std::round(sc.x(req.first_step + i)), std::round(sc.x(req.first_step + i + 1)),
               values[req.first_step + i]);
    return;
  }
  // Bars narrower than two pixels: each pixel column shows the driest and
  // the wettest of its months in their own colours, so no extreme is lost
  // and no colour is blended with the background.
  for (double x = std::floor(L.plot.x0); x < L.plot.x1; ++x) {
    // The months that overlap this pixel column. At half a pixel per month, the column 10 pixels
    // into the plot covers months 20 and 21.
    int i0 = static_cast<int>(std::floor((x - L.plot.x0) / per_month));
    int i1 = static_cast<int>(std::ceil((x + 1 - L.plot.x0) / per_month));
    // The first column can begin left of a fractional plot edge and give a negative month, and the
    // last can reach past the end. The clamps keep the indices within the series and leave at
    // least one month per column.
    i0 = std::clamp(i0, 0, req.steps - 1);
    i1 = std::clamp(i1, i0 + 1, req.steps);
    // Starting from zero keeps the two extremes on their own sides: dry stays 0 without a negative
    // month and wet without a positive one, and then no bar is drawn for that side.
    float dry = 0, wet = 0;
    bool any = false;
    for (int i = i0; i < i1; ++i) {
      float v = values[req.first_step + i];
      if (std::isnan(v)) continue;
      any = true;
      dry = std::min(dry, v);
      wet = std::max(wet, v);
    }
    // The no-index band needs a column in which no month has a value; a single valid month is
    // enough to suppress it.
    if (!any) {
      fill_bar(cr, sc, x, x + 1, std::nanf(""));
      continue;
    }
    if (dry < 0) fill_bar(cr, sc, x, x + 1, dry);
    if (wet > 0) fill_bar(cr, sc, x, x + 1, wet);
  }
}

// Dashed lines at the class limits and a solid one at zero.
void draw_class_lines(cairo_t* cr, const series_scale& sc) {
  const series_layout& L = sc.L;
  cairo().set_line_width(cr, 1);
  grey(cr, 0.45);
  const double dash[] = {6, 4};
  cairo().set_dash(cr, dash, 2, 0);
  for (double v : {-2.0, -1.5, -1.0, 1.0, 1.5, 2.0}) {
    double y = std::round(sc.y(v)) + 0.5;
    cairo().move_to(cr, L.plot.x0, y);
    cairo().line_to(cr, L.plot.x1, y);
  }
  cairo().stroke(cr);
  // The dash pattern stays on the context until it is cleared, and the zero line has to be solid.
  cairo().set_dash(cr, nullptr, 0, 0);
  grey(cr, 0.15);
  double y = std::round(sc.y(0)) + 0.5;
  cairo().move_to(cr, L.plot.x0, y);
  cairo().line_to(cr, L.plot.x1, y);
  cairo().stroke(cr);
}

// Year ticks (and month ticks where months are wide) below, index ticks on
// the left, and their labels.
void draw_series_ticks(cairo_t* cr, const plot_source& src, const series_scale& sc, const sizes& s,
                       int year_step, year_month a, year_month b) {
  const series_layout& L = sc.L;
  const series_request& req = sc.req;
  font(cr, s.label);
  double tick = s.label * 0.4;
  double lh = line_height(cr);
  std::vector<int> years;
  // Rounds the first year up to a multiple of the step, so labels fall on round years: 1951 with a
  // step of 10 starts at 1960.
  for (int yr = (a.year + year_step - 1) / year_step * year_step; yr <= b.year; yr += year_step) {
    int step = src.step_of({yr, 1});
    // January of the first year can come before the first month shown. Such a year gets no tick.
    if (step >= req.first_step && step <= req.first_step + req.steps) years.push_back(yr);
  }
  grey(cr, 0.25);
  for (int yr : years) {
    double x = std::round(sc.x(src.step_of({yr, 1}))) + 0.5;
    cairo().move_to(cr, x, L.plot.y1);
    cairo().line_to(cr, x, L.plot.y1 + tick);
  }
  // Months get ticks of half length once each is at least 6 pixels wide.
  if (L.plot.width() / req.steps >= 6)
    for (int i = 1; i < req.steps; ++i) {
      double x = std::round(sc.x(req.first_step + i)) + 0.5;
      cairo().move_to(cr, x, L.plot.y1);
      cairo().line_to(cr, x, L.plot.y1 + tick / 2);
    }
  const double levels[] = {-3, -2, -1.5, -1, 0, 1, 1.5, 2, 3};
  for (double v : levels) {
    double yy = std::round(sc.y(v)) + 0.5;
    cairo().move_to(cr, L.plot.x0, yy);
    cairo().line_to(cr, L.plot.x0 - tick, yy);
  }
  cairo().stroke(cr);
  grey(cr, 0.1);
  for (int yr : years)
    text(cr, std::to_string(yr), sc.x(src.step_of({yr, 1})), L.plot.y1 + tick + s.label * 0.2 + lh / 2, 0.5);
  // Whole levels are written without decimals and the others with one, as in "3" and "1.5".
  for (double v : levels)
    text(cr, number(v, v == std::round(v) ? 0 : 1), L.plot.x0 - tick - s.label * 0.3, sc.y(v), 1);
}

}  // namespace

// The values are indexed by the source's month steps, not from the first month shown, so they must
// reach at least first_step + steps entries.
void draw_series(cairo_t* cr, const plot_source& src, const series_request& req,
                 const std::vector<float>& values) {
  series_geometry g = plan_series(cr, src, req);
  const series_layout& L = g.layout;
  const series_scale sc{L, req};
  // The last month shown is inclusive, hence the - 1.
  year_month a = src.month_at(req.first_step), b = src.month_at(req.first_step + req.steps - 1);
  draw_series_title(cr, src, req, g.s, a, b);

  cairo().save(cr);
  cairo().rectangle(cr, L.plot.x0, L.plot.y0, L.plot.width(), L.plot.height());
  cairo().clip(cr);
  // Bars come before the class lines, so the limits stay visible across them.
  draw_bars(cr, sc, values);
  draw_class_lines(cr, sc);
  cairo().restore(cr);
  frame(cr, L.plot);

  draw_series_ticks(cr, src, sc, g.s, g.year_step, a, b);
  draw_legend(cr, g.s, g.legend, L.swatches, L.swatches[0].x0, L.plot.y0);
}

}  // namespace tgrid
