// A binned map painted with Qt on an image (no display, no plotter), and
// the colour scales of the plot scripts.
#include <QBuffer>
#include <QByteArray>
#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QString>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "data/error.h"
#include "data/georef.h"
#include "plot/map_picture.h"

namespace talven {

// ---------------------------------------------------------------- colours

ColourScale colour_scale(const MapStyle& style, bool classes, double smallest, double largest) {
  ColourScale s;
  if (!(smallest <= largest)) return s;  // no data: nothing takes a colour
  s.zmax = largest;
  if (classes) {
    // As the integer matrix: the range starts one below the smallest code.
    s.zmin = smallest - 1.0;
    // For codes 1 to 10, zmin is 0 and cyan 0.1, exactly where code 1 falls, so the smallest code
    // is pure cyan. The upper limit of 0.25 is the place of the blue stop, which cyan must not
    // pass.
    s.cyan = std::clamp(1.0 / (s.zmax - s.zmin), 0.0, 0.25);
    return s;
  }
  s.logscale = style.logscale;
  s.threshold = style.threshold;
  if (s.logscale) {
    // Values below the threshold are drawn as the threshold, so the scale starts a little under
    // it: threshold 1 with a smallest value of 0.2 gives zmin 0.833. The blue stop of the
    // logarithmic palette is at 0.1, hence the tighter clamp on cyan.
    s.zmin = style.threshold > smallest ? style.threshold / 1.2 : smallest;
    s.cyan = std::clamp(palette_fraction(1, true, s.zmin, s.zmax), 0.0, 0.1);
  } else {
    // The small offset gives a map of one value a range to divide by: if all values are 5, zmin is
    // 4.999 and the value falls at 1, the red end.
    s.zmin = smallest - 0.001;
    s.cyan = std::clamp(palette_fraction(1, false, s.zmin, s.zmax), 0.0, 0.25);
  }
  return s;
}

namespace {

struct Stop {
  double at;
  std::uint32_t rgb;
};

// Blends the red, green and blue bytes separately; t = 0 gives a and t = 1 gives b. Halfway from
// 0x0000ff to 0x00ff00, green and blue are both 127.5 and round to 128, giving 0x008080.
std::uint32_t mix(std::uint32_t a, std::uint32_t b, double t) {
  std::uint32_t out = 0;
  for (int shift = 16; shift >= 0; shift -= 8) {
    const double ca = static_cast<double>((a >> shift) & 0xffu);
    const double cb = static_cast<double>((b >> shift) & 0xffu);
    const auto c = static_cast<std::uint32_t>(std::lround(ca + (cb - ca) * t));
    out |= std::min<std::uint32_t>(c, 255u) << shift;
  }
  return out;
}

}  // namespace

// Turns a value into its place t between 0 and 1 on the scale and blends the two stops around it.
// The map, the legend and the colour bar all take their colours from here, so they agree.
std::uint32_t value_colour(const ColourScale& scale, double value) {
  // The palettes of the plot scripts: white, cyan, blue, green, yellow, red.
  const std::array<Stop, 6> stops =
      scale.logscale
          ? std::array<Stop, 6>{{{0.0, 0xffffff},
                                 {scale.cyan, 0x00ffff},
                                 {0.1, 0x0000ff},
                                 {0.3, 0x00ff00},
                                 {0.8, 0xffff00},
                                 {1.0, 0xff0000}}}
          : std::array<Stop, 6>{{{0.0, 0xffffff},
                                 {scale.cyan, 0x00ffff},
                                 {0.25, 0x0000ff},
                                 {0.5, 0x00ff00},
                                 {0.75, 0xffff00},
                                 {1.0, 0xff0000}}};
  // Kept when the range is empty or a logarithm would need a number that is not positive; the
  // value is then plain cyan.
  double t = scale.cyan;
  if (scale.logscale) {
    const double v = std::max(value, scale.threshold);
    if (v > 0.0 && scale.zmin > 0.0 && scale.zmax > scale.zmin) {
      t = (std::log(v) - std::log(scale.zmin)) / (std::log(scale.zmax) - std::log(scale.zmin));
    }
  } else if (scale.zmax > scale.zmin) {
    t = (value - scale.zmin) / (scale.zmax - scale.zmin);
  }
  // The white below the cyan stop is the scripts' colour of no-data: a data
  // value is never lighter than cyan.
  if (!(t >= scale.cyan)) t = scale.cyan;
  if (t > 1.0) t = 1.0;
  // The first stop at or above t ends the search. On the linear palette t = 0.375 lies halfway
  // between blue at 0.25 and green at 0.5. Two stops may coincide, for instance when cyan is 0,
  // and the span test then avoids dividing by zero.
  for (std::size_t i = 1; i < stops.size(); ++i) {
    if (t <= stops[i].at) {
      const double span = stops[i].at - stops[i - 1].at;
      return span > 0.0 ? mix(stops[i - 1].rgb, stops[i].rgb, (t - stops[i - 1].at) / span)
                         : stops[i].rgb;
    }
  }
  return stops.back().rgb;
}

// ---------------------------------------------------------------- labels

std::string axis_tick_label(double value, double step) {
  // The fewest decimals that write every multiple of the step exactly.
  int decimals = 0;
  if (step > 0.0 && std::isfinite(step)) {
    // A step of 0.25 goes to 2.5 and then 25, so labels get two decimals. The tolerance absorbs
    // rounding errors of the multiplications, and the cap of 12 ends the loop for a step with no
    // short decimal form.
    double scaled = step;
    while (decimals < 12 && std::fabs(scaled - std::round(scaled)) > 1e-9 * std::max(1.0, scaled)) {
      scaled *= 10.0;
      ++decimals;
    }
  }
  std::string text = fmt::format("{:.{}f}", value, decimals);
  // A tiny negative value can be written as "-0.00"; a text of nothing but zeros loses its minus
  // sign.
  if (text.find_first_not_of("-0.") == std::string::npos && text[0] == '-') text.erase(0, 1);
  return text;
}

// Returns the multiples of a round step that lie between lo and hi; count is a target, not a
// limit. From 0 to 1000 with count 4, the raw step of 250 becomes 200 and gives six ticks. An
// empty or infinite range gives no ticks and a step of 0, so callers can loop over the result
// without a check of their own.
std::vector<double> nice_ticks(double lo, double hi, int count, double& step) {
  std::vector<double> ticks;
  step = 0.0;
  if (!(hi > lo) || !std::isfinite(lo) || !std::isfinite(hi)) return ticks;
  const double raw = (hi - lo) / std::max(count, 1);
  const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
  const double r = raw / magnitude;
  step = (r < 1.5 ? 1.0 : r < 3.5 ? 2.0 : r < 7.5 ? 5.0 : 10.0) * magnitude;
  // The small tolerances here and in the loop keep a tick that sits on either end of the range but
  // misses it by rounding.
  const double first = std::ceil(lo / step - 1e-9);
  for (double k = first; k * step <= hi + step * 1e-9; k += 1.0) {
    // Multiplied afresh each time, so errors do not add up along the axis.
    ticks.push_back(k * step);
    // Also ends the loop where k is so large that adding 1 no longer changes it.
    if (ticks.size() > 1000) break;
  }
  return ticks;
}

// ---------------------------------------------------------------- Qt

struct PaintingScope::App {
  // QGuiApplication keeps referring to argc and argv for as long as it lives, so they are stored
  // beside it. The member app is declared last and therefore destroyed first.
  int argc = 0;
  std::vector<char*> argv;
  char name[16] = "talven-l";
  char platform_flag[16] = "-platform";
  char platform[16] = "offscreen";
  std::unique_ptr<QGuiApplication> app;
};

namespace {

// Kept outside the class because a Qt message handler is a plain function with no object of its
// own.
QtMessageHandler previous_handler = nullptr;

void quiet_runtime_note(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (text.startsWith(QStringLiteral("QStandardPaths: XDG_RUNTIME_DIR not set"))) return;
  if (previous_handler != nullptr) previous_handler(type, context, text);
}

}  // namespace

PaintingScope::PaintingScope() {
  // An application that exists already is used as it is; app_ stays empty and the destructor
  // leaves that application alone.
  if (QCoreApplication::instance() != nullptr) return;
  app_ = std::make_unique<App>();
  app_->argv.push_back(app_->name);
  // A platform chosen through the environment wins; otherwise the offscreen one is asked for, so
  // that no display is needed.
  const char* chosen = std::getenv("QT_QPA_PLATFORM");
  if (chosen == nullptr || *chosen == '\0') {
    app_->argv.push_back(app_->platform_flag);
    app_->argv.push_back(app_->platform);
  }
  // Counted before the closing null pointer is added, which argc must not include.
  app_->argc = static_cast<int>(app_->argv.size());
  app_->argv.push_back(nullptr);
  // Without XDG_RUNTIME_DIR (no login session) Qt makes its per-user
  // runtime folder under the temporary directory and says so on every
  // start; that note is no concern of a command-line user.
  previous_handler = qInstallMessageHandler(quiet_runtime_note);
  try {
    app_->app = std::make_unique<QGuiApplication>(app_->argc, app_->argv.data());
  } catch (...) {
    // The filter is in place only while the application is constructed, so the earlier handler
    // comes back on failure as well as on success.
    qInstallMessageHandler(previous_handler);
    throw;
  }
  qInstallMessageHandler(previous_handler);
}

// Defined here, where App is a complete type, as the owning pointer needs in order to delete it.
PaintingScope::~PaintingScope() = default;

namespace {

QString qt(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(' ');
  return text.substr(first, last - first + 1);
}

// A bar value: short, the exponent only where plain digits would be long.
std::string bar_label(double v) {
  // Zero has no logarithm, so it is answered first.
  if (v == 0.0) return "0";
  const double a = std::fabs(v);
  if (a >= 1e-4 && a < 1e7) {
    // Four significant digits, trailing zeros dropped.
    const int digits = 3 - static_cast<int>(std::floor(std::log10(a)));
    std::string text = fmt::format("{:.{}f}", v, std::clamp(digits, 0, 8));
    // Zeros are cut only after a decimal point; without this test 12000 would shrink to 12.
    if (text.find('.') != std::string::npos) {
      while (text.back() == '0') text.pop_back();
      if (text.back() == '.') text.pop_back();
    }
    return text;
  }
  return fmt::format("{:.3g}", v);
}

QRgb argb(std::uint32_t rgb) { return 0xff000000u | rgb; }

// The map's pixels: a pixel shows the bin under its centre, so each bin
// (each cell, when the grid is not reduced) is the square it covers from
// its corner; no-data stays transparent.
QImage map_image(const MapGeometry& g, const MapBins& bins, const ColourScale& scale) {
  QImage image(g.map_w, g.map_h, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  std::vector<std::int32_t> bin_x(static_cast<std::size_t>(g.map_w));
  for (int x = 0; x < g.map_w; ++x) {
    // The binning's centre rule turned round to go from pixel to bin: 6 pixels over 3 bins give 0,
    // 0, 1, 1, 2, 2.
    bin_x[static_cast<std::size_t>(x)] =
        static_cast<std::int32_t>((2 * static_cast<std::int64_t>(x) + 1) * bins.cols / (2 * static_cast<std::int64_t>(g.map_w)));
  }
  // Colours of the class codes, worked out once each.
  std::map<std::int32_t, QRgb> class_rgb;
  if (bins.classes) {
    for (const auto& [code, cells] : bins.class_cells) {
      class_rgb[code] = argb(value_colour(scale, static_cast<double>(code)));
    }
  }
  for (int y = 0; y < g.map_h; ++y) {
    const auto by = static_cast<std::int32_t>((2 * static_cast<std::int64_t>(y) + 1) * bins.rows /
                                              (2 * static_cast<std::int64_t>(g.map_h)));
    const std::size_t base = static_cast<std::size_t>(by) * static_cast<std::size_t>(bins.cols);
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < g.map_w; ++x) {
      const std::size_t i = base + static_cast<std::size_t>(bin_x[static_cast<std::size_t>(x)]);
      if (bins.classes) {
        // A code that won a bin was also counted in class_cells, so its colour is already in the
        // table.
        if (bins.filled[i] != 0) line[x] = class_rgb[bins.code[i]];
      } else if (!std::isnan(bins.mean[i])) {
        line[x] = argb(value_colour(scale, bins.mean[i]));
      }
    }
  }
  return image;
}

std::string scale_bar_text(double length, const std::string& unit) {
  // The length doubles as the step, which gives it just the decimals it needs: 2500 m becomes 2.5
  // km.
  if (unit == "m" && length >= 1000.0) return fmt::format("{} km", axis_tick_label(length / 1000.0, length / 1000.0));
  if (unit == "\u00b0") return axis_tick_label(length, length) + unit;
  return fmt::format("{} {}", axis_tick_label(length, length), unit);
}

}  // namespace

// Paints from back to front: the cells are copied in first, then come the frame, title, axes,
// scale bar, arrow and colour panel. Positions are multiples of the font size and must fit the
// margins that map_geometry reserved, so change the two together.
std::string draw_map_png(const MapDescription& map, const MapGeometry& g, const MapBins& bins) {
  if (QCoreApplication::instance() == nullptr) {
    throw Error(ErrorKind::usage, "", "map picture", "painting needs a PaintingScope");
  }
  MapStyle style = map_style(map.kind, map.column);
  if (map.kind == MapKind::ssy) {
    // The yield is a weight when the table's unit weights are in kN/m^3.
    style.title_text = "Specific sediment yield (SSY) [kN/ha/yr]";
    style.label_text = "SSY [kN/ha/yr]";
  }
  const ColourScale scale = colour_scale(style, bins.classes, bins.smallest, bins.largest);
  const GridHeader& h = map.header;
  const int f = g.font_px;

  QImage picture(g.width, g.height, QImage::Format_ARGB32);
  picture.fill(Qt::white);
  const QImage cells = map_image(g, bins, scale);
  // Copied as raw bytes, which works because both images have the same format of 4 bytes a pixel.
  // It replaces the white background, so no-data cells end up transparent in the picture; drawing
  // the image with the painter would leave them white.
  for (int y = 0; y < g.map_h; ++y) {
    std::memcpy(picture.scanLine(g.map_y + y) + static_cast<std::size_t>(g.map_x) * 4,
                cells.constScanLine(y), static_cast<std::size_t>(g.map_w) * 4);
  }

  QPainter p(&picture);
  p.setRenderHint(QPainter::Antialiasing, false);
  p.setRenderHint(QPainter::TextAntialiasing, true);
  QFont font("DejaVu Sans");
  // Sized in pixels, not points, so the text keeps step with the layout whatever the resolution.
  font.setPixelSize(f);
  p.setFont(font);
  const QFontMetrics fm(font);
  const QPen ink(Qt::black, 1);
  p.setPen(ink);

  // The frame, just outside the map so that it covers no cell.
  const int left = g.map_x;
  const int top = g.map_y;
  const int right = g.map_x + g.map_w;  // first column past the map
  const int bottom = g.map_y + g.map_h;
  // A pen one pixel wide draws a rectangle one pixel larger than its stated size. With the map on
  // columns 90 to 749, the frame's lines fall on 89 and 750.
  p.drawRect(left - 1, top - 1, g.map_w + 1, g.map_h + 1);

  // Title.
  QFont bold = font;
  bold.setBold(true);
  bold.setPixelSize(f * 5 / 4);
  p.setFont(bold);
  p.drawText(QRect(0, 0, g.width, top - f / 2), Qt::AlignHCenter | Qt::AlignBottom,
             qt(trimmed(style.title_text)));
  p.setFont(font);

  // Axes in the reference system's unit, from the grid's corners.
  const std::string unit = crs_unit(map.georef.crs_wkt);
  const double x0 = h.xllcorner;
  // The axes run between the outer edges of the grid, not between cell centres.
  const double x1 = h.xllcorner + h.cellsize * h.ncols;
  const double y0 = h.yllcorner;
  const double y1 = h.yllcorner + h.cellsize * h.nrows;
  double step = 0.0;
  const int tick = std::max(3, f / 2);
  // Aims at one label per 9 font sizes, and at least two: a map 660 pixels wide with font 10 asks
  // for 7. If the corners coincide there are no ticks, so the division in the loop is never
  // reached.
  const auto xs = nice_ticks(x0, x1, std::max(2, g.map_w / (9 * f)), step);
  for (const double x : xs) {
    const int px = left + static_cast<int>(std::lround((x - x0) / (x1 - x0) * g.map_w));
    p.drawLine(px, bottom, px, bottom + tick);
    p.drawText(QRect(px - 6 * f, bottom + tick, 12 * f, f * 3 / 2), Qt::AlignHCenter | Qt::AlignTop,
               qt(axis_tick_label(x, step)));
  }
  // Overwrites the step of the x axis, whose labels are finished by now. Lines of text need less
  // room than label widths, so ticks may come every 4 font sizes.
  const auto ys = nice_ticks(y0, y1, std::max(2, g.map_h / (4 * f)), step);
  int label_w = 0;
  // The widest label decides how far left the axis title must stand.
  for (const double y : ys) label_w = std::max(label_w, fm.horizontalAdvance(qt(axis_tick_label(y, step))));
  for (const double y : ys) {
    // Coordinates grow upwards but pixel rows grow downwards, so the offset is taken from the
    // bottom edge.
    const int py = bottom - static_cast<int>(std::lround((y - y0) / (y1 - y0) * g.map_h));
    p.drawLine(left - 1 - tick, py, left - 1, py);
    p.drawText(QRect(0, py - f, left - tick - f / 3, 2 * f), Qt::AlignRight | Qt::AlignVCenter,
               qt(axis_tick_label(y, step)));
  }
  const std::string unit_note = unit == "\u00b0" ? "degrees" : unit;
  p.drawText(QRect(left, bottom + tick + f * 3 / 2, g.map_w, f * 3 / 2),
             Qt::AlignHCenter | Qt::AlignTop, qt("X coordinate (" + unit_note + ")"));
  p.save();
  // Moves the origin to the middle of the map's height and turns it, so that the title reads
  // upwards and is centred on the map. The lower bound of 0 keeps it on the picture when labels
  // are wide. Without the restore below, everything drawn later would be turned as well.
  p.translate(std::max(0, left - 1 - tick - f / 3 - label_w - f * 2), top + g.map_h / 2);
  p.rotate(-90);
  p.drawText(QRect(-g.map_h / 2, 0, g.map_h, f * 3 / 2), Qt::AlignHCenter | Qt::AlignTop,
             qt("Y coordinate (" + unit_note + ")"));
  p.restore();
  const std::string crs = crs_name(map.georef.crs_wkt);
  p.drawText(QRect(0, bottom + tick + 3 * f, g.width, f * 3 / 2), Qt::AlignHCenter | Qt::AlignTop,
             qt(crs.empty() ? "Reference system: none given" : "Reference system: " + crs));

  // Scale bar under the map's left part, north arrow under its right end.
  const double metres_per_px = (x1 - x0) / g.map_w;
  double bar_step = 0.0;
  // Only the step is wanted here; the ticks are dropped. Rounding can push it past a third of the
  // map: a width of 1400 gives 350, rounded to 500, which is more than 467 and so is halved to
  // 250.
  nice_ticks(0.0, (x1 - x0) / 4.0, 1, bar_step);
  if (bar_step > (x1 - x0) / 3.0) bar_step /= 2.0;
  const int bar_y = bottom + tick + 5 * f;
  if (bar_step > 0.0) {
    const int bar_px = std::max(1, static_cast<int>(std::lround(bar_step / metres_per_px)));
    p.fillRect(QRect(left, bar_y + f * 3 / 2, bar_px, std::max(2, f / 3)), Qt::black);
    p.drawLine(left, bar_y + f, left, bar_y + f * 3 / 2 + f / 3);
    p.drawLine(left + bar_px, bar_y + f, left + bar_px, bar_y + f * 3 / 2 + f / 3);
    p.drawText(QRect(left, bar_y - f / 4, std::max(bar_px, 10 * f), f * 5 / 4),
               Qt::AlignLeft | Qt::AlignTop, qt(scale_bar_text(bar_step, unit)));
  }
  {
    const int ax = right - f;
    // The arrow's feet, 3 font sizes below this line, are the lowest marks of the picture and set
    // how much bottom margin is needed.
    const int ay = bar_y;
    QPainterPath arrow;
    arrow.moveTo(ax, ay + f);
    arrow.lineTo(ax - f * 2 / 3, ay + 3 * f);
    arrow.lineTo(ax, ay + f * 5 / 2);
    arrow.lineTo(ax + f * 2 / 3, ay + 3 * f);
    arrow.closeSubpath();
    p.setRenderHint(QPainter::Antialiasing, true);
    p.fillPath(arrow, Qt::black);
    p.setRenderHint(QPainter::Antialiasing, false);
    p.drawText(QRect(ax - f, ay - f / 4, 2 * f, f * 5 / 4), Qt::AlignHCenter | Qt::AlignTop,
               QStringLiteral("N"));
  }

  // The colour bar, or the legend of a class map, right of the map.
  const int panel = right + 2 * f;
  const std::string quantity = trimmed(style.label_text);
  p.drawText(QRect(panel, top, g.width - panel, f * 3 / 2), Qt::AlignLeft | Qt::AlignTop,
             qt(quantity));
  // Must come before the other branches: without data the range is still infinite and there are no
  // codes to list.
  if (bins.data_cells == 0) {
    p.drawText(QRect(panel, top + 2 * f, g.width - panel, f * 3 / 2), Qt::AlignLeft | Qt::AlignTop,
               QStringLiteral("no data"));
  } else if (bins.classes) {
    const int line = f * 3 / 2;
    // Counts the lines that fit. With font 10 and a map 330 pixels high there are 20; of 25 codes
    // 19 are then listed, and the last line says "and 6 more".
    const int room = std::max(1, (std::max(g.map_h, 12 * f) - 2 * f) / line);
    const auto count = static_cast<int>(bins.class_cells.size());
    const int shown = count <= room ? count : room - 1;
    int y = top + 2 * f;
    int i = 0;
    for (const auto& [code, cells] : bins.class_cells) {
      if (i++ >= shown) break;
      p.fillRect(QRect(panel, y + f / 6, f, f), QColor::fromRgb(value_colour(scale, code)));
      p.drawRect(panel, y + f / 6, f, f);
      p.drawText(QRect(panel + f * 3 / 2, y, g.width - panel - f * 3 / 2, line),
                 Qt::AlignLeft | Qt::AlignTop, QString::number(code));
      y += line;
    }
    if (shown < count) {
      p.drawText(QRect(panel, y, g.width - panel, line), Qt::AlignLeft | Qt::AlignTop,
                 qt(fmt::format("and {} more", count - shown)));
    }
  } else {
    // From the smallest value shown to the largest, in the map's scale.
    const double lo = scale.logscale ? std::max(bins.smallest, scale.threshold) : bins.smallest;
    const double hi = std::max(bins.largest, lo);
    const int bar_top = top + 2 * f;
    // Three font sizes are held back from the height, which leaves room for the note under a
    // logarithmic bar.
    const int bar_h = std::max(4 * f, std::max(g.map_h, 12 * f) - 3 * f);
    const int bar_w = f * 3 / 2;
    // A logarithmic bar needs a positive lower end; otherwise the bar is divided evenly.
    const bool log_bar = scale.logscale && lo > 0.0 && hi > lo;
    // The inverse of y_of below. Both must use the same scale, or the marks would not stand beside
    // the colours of their values.
    auto value_at = [&](double u) {  // u: 0 at the bottom, 1 at the top
      if (hi <= lo) return lo;
      return log_bar ? std::exp(std::log(lo) + u * (std::log(hi) - std::log(lo)))
                     : lo + u * (hi - lo);
    };
    auto y_of = [&](double v) {
      const double u = hi <= lo ? 0.5
                       : log_bar ? (std::log(v) - std::log(lo)) / (std::log(hi) - std::log(lo))
                                 : (v - lo) / (hi - lo);
      return bar_top + bar_h - 1 - static_cast<int>(std::lround(u * (bar_h - 1)));
    };
    for (int k = 0; k < bar_h; ++k) {
      // The first row is the top of the bar, so u falls from 1 to 0 as k rises.
      const double u = bar_h > 1 ? static_cast<double>(bar_h - 1 - k) / (bar_h - 1) : 0.5;
      p.fillRect(QRect(panel, bar_top + k, bar_w, 1), QColor::fromRgb(value_colour(scale, value_at(u))));
    }
    p.drawRect(panel - 1, bar_top - 1, bar_w + 1, bar_h + 1);
    std::vector<double> marks;
    // With a single value the one mark goes to the middle, where y_of puts it without dividing by
    // zero.
    if (hi <= lo) {
      marks.push_back(lo);
    } else if (log_bar && std::log10(hi / lo) >= 1.0) {
      const double first = std::ceil(std::log10(lo) - 1e-9);
      const double decades = std::log10(hi / lo);
      for (double e = first; std::pow(10.0, e) <= hi * (1 + 1e-9); e += 1.0) {
        for (const double m : {1.0, 2.0, 5.0}) {
          const double v = m * std::pow(10.0, e);
          if (m != 1.0 && decades > 3.0) continue;
          if (v >= lo * (1 - 1e-9) && v <= hi * (1 + 1e-9)) marks.push_back(v);
        }
      }
    } else {
      double s = 0.0;
      // Evenly stepped values crowd together towards the top of a logarithmic bar, so fewer of
      // them are asked for there.
      marks = nice_ticks(lo, hi, std::max(2, bar_h / ((log_bar ? 6 : 3) * f)), s);
      // y_of takes the logarithm of each mark, so a tick at zero may not stay.
      if (log_bar) std::erase_if(marks, [](double v) { return v <= 0.0; });
    }
    for (const double v : marks) {
      const int y = y_of(v);
      p.drawLine(panel + bar_w, y, panel + bar_w + tick, y);
      p.drawText(QRect(panel + bar_w + tick + f / 3, y - f, g.width - panel - bar_w - tick, 2 * f),
                 Qt::AlignLeft | Qt::AlignVCenter, qt(bar_label(v)));
    }
    if (log_bar) {
      p.drawText(QRect(panel, bar_top + bar_h + f / 2, g.width - panel, f * 3 / 2),
                 Qt::AlignLeft | Qt::AlignTop, QStringLiteral("log scale"));
    }
  }
  // The painter has to let go of the image before it is encoded.
  p.end();

  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, "png");
  if (!writer.write(picture)) {
    throw Error(ErrorKind::file_io, "", "map picture",
                "the picture cannot be encoded as PNG: " + writer.errorString().toStdString());
  }
  // PNG data contains zero bytes, so the length is passed along instead of being found from a
  // terminator.
  return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

}  // namespace talven
