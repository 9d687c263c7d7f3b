// Draws every picture of the wizard into PNG files, so the pictures can be
// remade and restyled from one place. Run from the build tree:
//   QT_QPA_PLATFORM=offscreen build/wizard/make_pictures res/images
// The PNGs it writes are checked in beside this source.
#include <QDir>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <cmath>
#include <cstdio>
#include <functional>

namespace {

// Folder every picture goes to; main sets it once from the first argument before any drawing, and
// Save joins it to each name with a slash.
QString g_outDir;

// The shared palette: the badge, title, list and icon drawers all take their colours from these,
// so a restyle changes one place.
const QColor kAccent(0x4a, 0x9b, 0xe8);
const QColor kAccentDark(0x1f, 0x5f, 0xa6);
const QColor kGreen(0x4c, 0xb8, 0x5a);
const QColor kRed(0xd9, 0x4b, 0x45);
const QColor kAmber(0xf0, 0xa8, 0x30);

// Writes `name`.png into g_outDir; a failed write is only reported on stderr, so the run goes on
// and main still returns 0.
void Save(const QImage& image, const QString& name) {
  const QString path = g_outDir + "/" + name + ".png";
  if (!image.save(path)) std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
}

// A premultiplied-alpha canvas filled fully transparent, so only what is painted shows over
// whatever the picture is later placed on.
QImage Blank(int w, int h) {
  QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  return image;
}

// Smooths shapes, text and scaled images; every drawer calls it right after opening its painter.
void Smooth(QPainter& p) {
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
}

// The product mark: an archive box held by a blue band with a green tick,
// drawn into `r`.
void DrawMark(QPainter& p, const QRectF& r) {
  // The mark is drawn in a fixed 64x64 grid scaled to `r`, and save/restore keep that transform
  // from leaking into the caller's later drawing. For a 16-pixel icon the scale is 0.25, so the
  // box spanning 8 to 56 covers pixels 2 to 14.
  p.save();
  p.translate(r.topLeft());
  p.scale(r.width() / 64.0, r.height() / 64.0);
  // Box body.
  QLinearGradient body(0, 18, 0, 60);
  body.setColorAt(0, QColor(0xd8, 0xb0, 0x74));
  body.setColorAt(1, QColor(0xa8, 0x78, 0x3c));
  p.setPen(QPen(QColor(0x5a, 0x3c, 0x18), 2));
  p.setBrush(body);
  p.drawRoundedRect(QRectF(8, 22, 48, 36), 4, 4);
  // Lid.
  QLinearGradient lid(0, 10, 0, 24);
  lid.setColorAt(0, QColor(0xe8, 0xc8, 0x90));
  lid.setColorAt(1, QColor(0xc0, 0x90, 0x50));
  p.setBrush(lid);
  p.drawRoundedRect(QRectF(5, 12, 54, 12), 3, 3);
  // Zipper band.
  p.setPen(Qt::NoPen);
  p.setBrush(kAccentDark);
  p.drawRect(QRectF(28, 12, 8, 46));
  p.setPen(QPen(QColor(0xe8, 0xf2, 0xfc), 1.5));
  // Zipper teeth: short slanted strokes every 5 units from y = 16 to 51, eight in all, down the
  // middle of the band.
  for (int y = 16; y < 56; y += 5) p.drawLine(QPointF(30, y), QPointF(34, y + 2));
  // Repair tick.
  p.setPen(QPen(QColor(0x12, 0x40, 0x18), 1.5));
  // The tick's disc overlaps the box's lower right corner; it is drawn after the band so it covers
  // it.
  p.setBrush(kGreen);
  p.drawEllipse(QRectF(38, 36, 24, 24));
  p.setPen(QPen(Qt::white, 3.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  QPainterPath tick;
  tick.moveTo(44, 48);
  tick.lineTo(48.5, 53);
  tick.lineTo(56, 42);
  p.setBrush(Qt::NoBrush);
  p.drawPath(tick);
  p.restore();
}

void DarkBand(QPainter& p, const QRectF& r) {
  // Three layers, in order: a dark top-to-bottom gradient, a glow centred 40 pixels in from the
  // left with the band's height as radius, then a 2-pixel accent line along the bottom that fades
  // out to the right.
  QLinearGradient g(r.topLeft(), r.bottomLeft());
  g.setColorAt(0, QColor(0x3a, 0x3d, 0x43));
  g.setColorAt(0.5, QColor(0x25, 0x27, 0x2b));
  g.setColorAt(1, QColor(0x16, 0x17, 0x1a));
  p.fillRect(r, g);
  // A soft blue glow behind the mark.
  QRadialGradient glow(QPointF(r.left() + 40, r.center().y()), r.height());
  glow.setColorAt(0, QColor(0x4a, 0x9b, 0xe8, 90));
  glow.setColorAt(1, QColor(0x4a, 0x9b, 0xe8, 0));
  p.fillRect(r, glow);
  // Accent line at the bottom edge.
  QLinearGradient line(r.left(), 0, r.right(), 0);
  line.setColorAt(0, kAccent);
  line.setColorAt(0.6, QColor(0x4a, 0x9b, 0xe8, 120));
  line.setColorAt(1, QColor(0x4a, 0x9b, 0xe8, 0));
  p.fillRect(QRectF(r.left(), r.bottom() - 2, r.width(), 2), line);
}

void DrawHeader(int w, int h, const QString& name, double titleSize, double subSize) {
  // RGB32 with no alpha: the band fills every pixel, so the header needs no transparency.
  QImage image(w, h, QImage::Format_RGB32);
  QPainter p(&image);
  Smooth(p);
  DarkBand(p, QRectF(0, 0, w, h));
  // The mark is square, 16 pixels shorter than the header and set 7 down. For the 65-pixel header
  // it is 49 pixels wide, so the text starts at 12 + 49 + 12 = 73.
  const double markSize = h - 16;
  DrawMark(p, QRectF(12, 7, markSize, markSize));
  QFont title("DejaVu Sans");
  title.setPixelSize(int(titleSize));
  title.setBold(true);
  p.setFont(title);
  const double textX = 12 + markSize + 12;
  p.setPen(Qt::white);
  // The title's baseline sits just below the middle; the subtitle's is subSize + 6 pixels lower
  // and one pixel further right.
  p.drawText(QPointF(textX, h * 0.48), "Kelvora Archive Recovery");
  QFont sub("DejaVu Sans");
  sub.setPixelSize(int(subSize));
  p.setFont(sub);
  p.setPen(QColor(0xb8, 0xc4, 0xd0));
  p.drawText(QPointF(textX + 1, h * 0.48 + subSize + 6), "Repair damaged ZIP, RAR, TAR, TAR.GZ and 7z archives");
  p.end();
  Save(image, name);
}

// A 24x24 button picture: a round badge in `color` holding `glyph`; the hot
// picture is lighter and has a halo.
void DrawBadge(const QString& name, const QColor& color, const std::function<void(QPainter&)>& glyph) {
  // Each badge is drawn twice: pass 0 is the plain picture and pass 1 the hot one, saved under the
  // same name with a _hot suffix.
  for (int hot = 0; hot < 2; ++hot) {
    QImage image = Blank(24, 24);
    QPainter p(&image);
    Smooth(p);
    if (hot) {
      QRadialGradient halo(QPointF(12, 12), 12);
      halo.setColorAt(0.7, QColor(255, 255, 255, 90));
      halo.setColorAt(1, QColor(255, 255, 255, 0));
      p.setPen(Qt::NoPen);
      p.setBrush(halo);
      p.drawEllipse(QRectF(0, 0, 24, 24));
    }
    // The hot body is 25% lighter. Its gradient runs from 30% lighter at the top to 30% darker at
    // the bottom, and the outline is drawn at half brightness.
    const QColor base = hot ? color.lighter(125) : color;
    QLinearGradient g(0, 2, 0, 22);
    g.setColorAt(0, base.lighter(130));
    g.setColorAt(1, base.darker(130));
    p.setPen(QPen(base.darker(200), 1));
    p.setBrush(g);
    p.drawEllipse(QRectF(2.5, 2.5, 19, 19));
    // Every glyph gets the painter with a white 2.2-wide round pen and no brush; glyphs that want
    // another pen or a fill set their own.
    p.setPen(QPen(Qt::white, 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    glyph(p);
    p.end();
    Save(image, hot ? name + "_hot" : name);
  }
}

void DrawButtons() {
  DrawBadge("button_help", kAccent, [](QPainter& p) {
    QFont f("DejaVu Sans");
    f.setPixelSize(15);
    f.setBold(true);
    p.setFont(f);
    // The question mark is centred in the same 19x19 square as the disc.
    p.drawText(QRectF(2.5, 2.5, 19, 19), Qt::AlignCenter, "?");
  });
  DrawBadge("button_close", kRed, [](QPainter& p) {
    p.drawLine(QPointF(8.5, 8.5), QPointF(15.5, 15.5));
    p.drawLine(QPointF(15.5, 8.5), QPointF(8.5, 15.5));
  });
  DrawBadge("button_next", kGreen, [](QPainter& p) {
    p.drawLine(QPointF(7.5, 12), QPointF(16, 12));
    p.drawPolyline(QPolygonF({QPointF(12.5, 8), QPointF(16.5, 12), QPointF(12.5, 16)}));
  });
  DrawBadge("button_back", kAccent, [](QPainter& p) {
    p.drawLine(QPointF(8, 12), QPointF(16.5, 12));
    p.drawPolyline(QPolygonF({QPointF(11.5, 8), QPointF(7.5, 12), QPointF(11.5, 16)}));
  });
  DrawBadge("button_stop", kRed, [](QPainter& p) {
    // A filled square with no outline, so its corners stay at the 1.2 radius.
    p.setBrush(Qt::white);
    p.setPen(Qt::NoPen);
    p.drawRoundedRect(QRectF(8, 8, 8, 8), 1.2, 1.2);
  });
  DrawBadge("button_home", kAccent, [](QPainter& p) {
    p.setPen(QPen(Qt::white, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPolyline(QPolygonF({QPointF(6.5, 12.5), QPointF(12, 7), QPointF(17.5, 12.5)}));
    p.drawPolyline(QPolygonF({QPointF(8.5, 11.5), QPointF(8.5, 17), QPointF(15.5, 17), QPointF(15.5, 11.5)}));
    p.drawLine(QPointF(12, 17), QPointF(12, 14));
  });
  DrawBadge("button_save", kGreen, [](QPainter& p) {
    p.setPen(QPen(Qt::white, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawRoundedRect(QRectF(7.5, 7.5, 9, 9), 1.2, 1.2);
    p.setBrush(Qt::white);
    p.drawRect(QRectF(9.5, 7.5, 5, 2.6));
    p.setBrush(Qt::NoBrush);
    p.drawRect(QRectF(9.5, 12.5, 5, 4));
  });
  DrawBadge("button_add", kGreen, [](QPainter& p) {
    p.drawLine(QPointF(12, 7.5), QPointF(12, 16.5));
    p.drawLine(QPointF(7.5, 12), QPointF(16.5, 12));
  });
  DrawBadge("button_remove", kAmber, [](QPainter& p) { p.drawLine(QPointF(7.5, 12), QPointF(16.5, 12)); });
  DrawBadge("button_remove_all", kRed, [](QPainter& p) {
    p.setPen(QPen(Qt::white, 1.8, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(7.5, 9.5), QPointF(16.5, 9.5));
    p.drawLine(QPointF(7.5, 12.5), QPointF(16.5, 12.5));
    p.drawLine(QPointF(7.5, 15.5), QPointF(16.5, 15.5));
  });
  DrawBadge("button_search", kAccent, [](QPainter& p) {
    p.setPen(QPen(Qt::white, 1.8, Qt::SolidLine, Qt::RoundCap));
    p.drawEllipse(QRectF(7, 7, 7.5, 7.5));
    p.setPen(QPen(Qt::white, 2.4, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(13.5, 13.5), QPointF(17, 17));
  });
}

// 25x18 title-bar pictures: a light glyph; the hot one sits on a filled plate.
void DrawTitleButton(const QString& name, const QColor& plate, const std::function<void(QPainter&)>& glyph) {
  // Same two passes as DrawBadge. The plain picture has no plate, so it shows over the title bar
  // itself; its glyph is a pale grey that turns white on the hot plate.
  for (int hot = 0; hot < 2; ++hot) {
    QImage image = Blank(25, 18);
    QPainter p(&image);
    Smooth(p);
    if (hot) {
      p.setPen(Qt::NoPen);
      p.setBrush(plate);
      p.drawRoundedRect(QRectF(0.5, 0.5, 24, 17), 3, 3);
    }
    p.setPen(QPen(hot ? Qt::white : QColor(0xd8, 0xdc, 0xe2), 1.8, Qt::SolidLine, Qt::RoundCap));
    glyph(p);
    p.end();
    Save(image, hot ? name + "_hot" : name);
  }
}

void DrawTitleButtons() {
  DrawTitleButton("title_minimize", QColor(0x3a, 0x6f, 0xb0),
                  [](QPainter& p) { p.drawLine(QPointF(8, 12), QPointF(17, 12)); });
  DrawTitleButton("title_close", kRed, [](QPainter& p) {
    p.drawLine(QPointF(8.5, 4.5), QPointF(16.5, 12.5));
    p.drawLine(QPointF(16.5, 4.5), QPointF(8.5, 12.5));
  });
}

void DrawInfoIcon() {
  QImage image = Blank(16, 16);
  QPainter p(&image);
  Smooth(p);
  QLinearGradient g(0, 1, 0, 15);
  g.setColorAt(0, kAccent.lighter(120));
  g.setColorAt(1, kAccentDark);
  p.setPen(QPen(kAccentDark.darker(150), 1));
  p.setBrush(g);
  p.drawEllipse(QRectF(1, 1, 14, 14));
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::white);
  // A dot and a bar, drawn without a pen so their edges stay crisp, form the letter i.
  p.drawEllipse(QRectF(7, 3.6, 2.2, 2.2));
  p.drawRoundedRect(QRectF(7, 6.8, 2.2, 5.8), 0.8, 0.8);
  p.end();
  Save(image, "info");
}

void DrawAppIcons() {
  // The same mark at each size. DrawMark fits its 64-unit grid to the square, so the 256 icon
  // draws at a factor of 4.
  for (int size : {16, 24, 32, 48, 256}) {
    QImage image = Blank(size, size);
    QPainter p(&image);
    Smooth(p);
    DrawMark(p, QRectF(0, 0, size, size));
    p.end();
    Save(image, QString("app_icon_%1").arg(size));
  }
}

// Five 16x16 archive pictures side by side; the multiple-files list uses the
// first for its rows.
void DrawListStrip() {
  // 80 = 5 pictures x 16. Each is drawn at the same coordinates after translating by i * 16, and
  // save/restore undo that shift.
  QImage image = Blank(80, 16);
  QPainter p(&image);
  Smooth(p);
  const QColor bands[5] = {kAccent, QColor(0x9b, 0x59, 0xd0), kAmber, kGreen, kRed};
  for (int i = 0; i < 5; ++i) {
    p.save();
    p.translate(i * 16, 0);
    QPainterPath page;
    page.moveTo(2.5, 0.5);
    page.lineTo(10.5, 0.5);
    page.lineTo(13.5, 3.5);
    page.lineTo(13.5, 15.5);
    page.lineTo(2.5, 15.5);
    page.closeSubpath();
    p.setPen(QPen(QColor(0x70, 0x76, 0x80), 1));
    p.setBrush(QColor(0xf4, 0xf6, 0xf8));
    p.drawPath(page);
    p.setPen(Qt::NoPen);
    p.setBrush(bands[i]);
    p.drawRect(QRectF(3, 8, 10, 5));
    p.setBrush(QColor(0x50, 0x50, 0x50));
    // Zipper teeth on rows 1, 3, 5 and 7, above the coloured band that starts at row 8.
    for (int y = 1; y < 8; y += 2) p.drawRect(QRectF(7, y, 2, 1));
    p.restore();
  }
  p.end();
  Save(image, "list_strip");
}

// The tick of a ticked check box (the box itself is drawn by the style):
// 11x11, light blue, and grey for a disabled box.
void DrawCheckMarks() {
  // Both ticks share one path and differ only in colour and file name.
  const struct {
    const char* name;
    QColor color;
  } marks[] = {{"check_mark", QColor(0x8c, 0xc6, 0xff)}, {"check_mark_disabled", QColor(0x6a, 0x6e, 0x75)}};
  for (const auto& mark : marks) {
    QImage image = Blank(11, 11);
    QPainter p(&image);
    Smooth(p);
    p.setPen(QPen(mark.color, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    QPainterPath tick;
    tick.moveTo(1.8, 5.6);
    tick.lineTo(4.4, 8.3);
    tick.lineTo(9.3, 2.4);
    p.drawPath(tick);
    p.end();
    Save(image, mark.name);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The application object comes first because QFont and text drawing need a running GUI
  // application. With no folder the tool exits with 2.
  QGuiApplication app(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: make_pictures OUTPUT_FOLDER\n");
    return 2;
  }
  // The argument is read in the local 8-bit encoding. mkpath also makes any missing parent
  // folders; if it fails, that shows only as Save errors.
  g_outDir = QString::fromLocal8Bit(argv[1]);
  QDir().mkpath(g_outDir);
  // Both headers share one drawer: the main one is 645x65 with 22- and 12-pixel text, the about
  // one 395x85 with 19- and 10-pixel text.
  DrawHeader(645, 65, "header", 22, 12);
  DrawHeader(395, 85, "about_header", 19, 10);
  DrawButtons();
  DrawTitleButtons();
  DrawInfoIcon();
  DrawAppIcons();
  DrawListStrip();
  DrawCheckMarks();
  return 0;
}
