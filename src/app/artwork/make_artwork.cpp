// Draws the desktop program's pictures (a hillside with a shallow landslide
// scar and its runout towards a stream) as PNG files. Run once; the PNGs are
// committed and compiled into the program as resources.
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QString>

#include <cstdio>

namespace {

void draw_scene(QImage& image, bool banner) {
  const double w = image.width();
  const double h = image.height();
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);

  QLinearGradient sky(0, 0, 0, h);
  sky.setColorAt(0, QColor(120, 170, 230));
  sky.setColorAt(1, QColor(205, 225, 245));
  p.fillRect(QRectF(0, 0, w, h), sky);

  // Far ridge.
  QPainterPath far;
  far.moveTo(0, h * 0.45);
  far.cubicTo(w * 0.25, h * 0.25, w * 0.45, h * 0.40, w * 0.65, h * 0.22);
  far.cubicTo(w * 0.80, h * 0.12, w * 0.92, h * 0.30, w, h * 0.28);
  far.lineTo(w, h);
  far.lineTo(0, h);
  far.closeSubpath();
  p.fillPath(far, QColor(95, 125, 90));

  // Near hillside, falling from left to right.
  QPainterPath hill;
  hill.moveTo(0, h * 0.38);
  hill.cubicTo(w * 0.30, h * 0.42, w * 0.55, h * 0.70, w, h * 0.80);
  hill.lineTo(w, h);
  hill.lineTo(0, h);
  hill.closeSubpath();
  QLinearGradient grass(0, h * 0.4, 0, h);
  grass.setColorAt(0, QColor(110, 160, 70));
  grass.setColorAt(1, QColor(70, 120, 45));
  p.fillPath(hill, grass);

  // The landslide: a scar near the top and a tongue of debris below it.
  QPainterPath scar;
  scar.moveTo(w * 0.22, h * 0.45);
  scar.cubicTo(w * 0.28, h * 0.40, w * 0.36, h * 0.44, w * 0.38, h * 0.52);
  scar.cubicTo(w * 0.44, h * 0.64, w * 0.52, h * 0.74, w * 0.60, h * 0.86);
  scar.cubicTo(w * 0.52, h * 0.92, w * 0.40, h * 0.90, w * 0.36, h * 0.80);
  scar.cubicTo(w * 0.30, h * 0.68, w * 0.22, h * 0.58, w * 0.22, h * 0.45);
  scar.closeSubpath();
  QLinearGradient soil(w * 0.2, h * 0.4, w * 0.6, h * 0.9);
  soil.setColorAt(0, QColor(150, 95, 50));
  soil.setColorAt(1, QColor(185, 135, 80));
  p.fillPath(scar, soil);
  p.setPen(QPen(QColor(90, 55, 25), banner ? 1.0 : 2.0));
  p.drawPath(scar);

  // Main scarp line and a few debris blocks.
  p.setPen(QPen(QColor(70, 40, 20), banner ? 1.5 : 3.0, Qt::SolidLine, Qt::RoundCap));
  p.drawArc(QRectF(w * 0.21, h * 0.41, w * 0.17, h * 0.12), 10 * 16, 160 * 16);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(120, 80, 45));
  const double r = banner ? 1.5 : w / 70.0;
  const double blocks[][2] = {{0.42, 0.70}, {0.47, 0.78}, {0.53, 0.82}, {0.40, 0.84},
                              {0.48, 0.88}};
  for (const auto& b : blocks) p.drawEllipse(QPointF(w * b[0], h * b[1]), r, r * 0.8);

  // A stream at the foot of the slope, where the sediment arrives.
  QPainterPath stream;
  stream.moveTo(w * 0.35, h);
  stream.cubicTo(w * 0.55, h * 0.93, w * 0.75, h * 0.97, w, h * 0.90);
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(QColor(60, 120, 200), banner ? 2.0 : h / 25.0, Qt::SolidLine, Qt::RoundCap));
  p.drawPath(stream);

  // A few trees on the stable slope.
  p.setPen(Qt::NoPen);
  const double trees[][2] = {{0.08, 0.52}, {0.14, 0.60}, {0.70, 0.72}, {0.80, 0.76},
                             {0.88, 0.79}};
  for (const auto& t : trees) {
    const double s = banner ? 2.5 : w / 40.0;
    p.setBrush(QColor(40, 90, 35));
    p.drawEllipse(QPointF(w * t[0], h * t[1] - s), s, s * 1.3);
  }
}

bool save(const QImage& image, const QString& dir, const char* name) {
  const QString path = dir + QStringLiteral("/") + QString::fromLatin1(name);
  if (!image.save(path, "PNG")) {
    std::fprintf(stderr, "make_artwork: cannot write %s\n", path.toLocal8Bit().constData());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  const QString dir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
  struct Picture {
    const char* name;
    int width, height;
    bool banner;
  };
  const Picture pictures[] = {{"icon.png", 64, 64, false},
                              {"banner.png", 288, 86, true},
                              {"landscape.png", 528, 400, false},
                              {"hillside.png", 338, 396, false}};
  bool ok = true;
  for (const Picture& picture : pictures) {
    QImage image(picture.width, picture.height, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    draw_scene(image, picture.banner);
    ok = save(image, dir, picture.name) && ok;
  }
  return ok ? 0 : 1;
}
