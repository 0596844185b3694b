// Draws every bitmap of the fingerprint dialog (and the busy window's) from
// this source, at its exact pixel size, as BMP files the Windows resources
// compile and the Qt view embeds.
//
//   zolav_art OUTDIR          writes the BMPs
//   zolav_art --check DIR     draws them again and fails when DIR differs
//
// The Korean captions are drawn with the Nanum Gothic font of the build
// machine, loaded from its file so that the choice never depends on the
// font configuration.

#include <QFile>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QtMath>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

struct Art {
    const char* file;
    int width, height, bits;
    std::function<void(QPainter&, int w, int h)> draw;
};

QString gFont;  // family of the loaded Nanum Gothic Bold

QFont Font(int pixels) {
    QFont f(gFont);
    f.setPixelSize(pixels);
    f.setBold(true);
    f.setHintingPreference(QFont::PreferNoHinting);
    return f;
}

// ---- the sensor and the finger -----------------------------------------

void Backdrop(QPainter& p, int w, int h) {
    QLinearGradient g(0, 0, 0, h);
    g.setColorAt(0, QColor(250, 252, 255));
    g.setColorAt(1, QColor(222, 232, 246));
    p.fillRect(0, 0, w, h, g);
}

// The token seen from above: its body and the slot of the swipe sensor.
void Token(QPainter& p) {
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient body(0, 58, 0, 96);
    body.setColorAt(0, QColor(92, 104, 124));
    body.setColorAt(1, QColor(48, 56, 72));
    p.setPen(QPen(QColor(30, 36, 48), 1));
    p.setBrush(body);
    p.drawRoundedRect(QRectF(14.5, 58.5, 90, 36), 8, 8);
    // The sensor: a narrow silver slot across the body.
    QLinearGradient slot(0, 70, 0, 80);
    slot.setColorAt(0, QColor(236, 240, 246));
    slot.setColorAt(0.5, QColor(170, 180, 194));
    slot.setColorAt(1, QColor(226, 230, 238));
    p.setPen(QPen(QColor(24, 28, 36), 1));
    p.setBrush(slot);
    p.drawRoundedRect(QRectF(28.5, 70.5, 62, 9), 3, 3);
    // Its status light.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(80, 220, 120));
    p.drawEllipse(QPointF(96, 88), 2.2, 2.2);
}

// A finger pointing down, its tip at (cx, tipY), seen from above.
void Finger(QPainter& p, qreal cx, qreal tipY) {
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath finger;
    const qreal half = 13;
    finger.moveTo(cx - half, tipY - 70);
    finger.lineTo(cx - half, tipY - 13);
    finger.cubicTo(cx - half, tipY + 3, cx + half, tipY + 3, cx + half, tipY - 13);
    finger.lineTo(cx + half, tipY - 70);
    finger.closeSubpath();
    QLinearGradient skin(cx - half, 0, cx + half, 0);
    skin.setColorAt(0, QColor(226, 168, 132));
    skin.setColorAt(0.45, QColor(250, 208, 176));
    skin.setColorAt(1, QColor(214, 152, 118));
    p.setPen(QPen(QColor(160, 100, 72), 1.2));
    p.setBrush(skin);
    p.drawPath(finger);
    // The nail (the back of the finger faces the viewer).
    QPainterPath nail;
    nail.moveTo(cx - 8, tipY - 30);
    nail.lineTo(cx - 8, tipY - 12);
    nail.cubicTo(cx - 8, tipY - 3, cx + 8, tipY - 3, cx + 8, tipY - 12);
    nail.lineTo(cx + 8, tipY - 30);
    nail.closeSubpath();
    p.setPen(QPen(QColor(196, 140, 120), 1));
    p.setBrush(QColor(252, 226, 218));
    p.drawPath(nail);
    // Knuckle creases.
    p.setPen(QPen(QColor(176, 118, 90), 1));
    p.drawLine(QPointF(cx - 9, tipY - 44), QPointF(cx + 9, tipY - 44));
    p.drawLine(QPointF(cx - 8, tipY - 47), QPointF(cx + 8, tipY - 47));
}

void Arrow(QPainter& p, qreal x, qreal y) {
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(40, 110, 210, 200));
    QPainterPath a;
    a.moveTo(x - 3, y - 14);
    a.lineTo(x + 3, y - 14);
    a.lineTo(x + 3, y);
    a.lineTo(x + 7, y);
    a.lineTo(x, y + 8);
    a.lineTo(x - 7, y);
    a.lineTo(x - 3, y);
    a.closeSubpath();
    p.drawPath(a);
}

// Frame i (0 to 4) of the swipe: the finger comes down over the sensor
// slot and draws back towards the viewer.
void Swipe(QPainter& p, int w, int h, int i) {
    Backdrop(p, w, h);
    Token(p);
    const qreal tips[] = {50, 62, 74, 86, 98};
    p.save();
    p.setClipRect(0, 0, w, h);
    Finger(p, 59.5, tips[i]);
    p.restore();
    Arrow(p, 102, 30 + 6 * i);
}

// Concentric ridges of a fingerprint around (cx, cy).
void Fingerprint(QPainter& p, qreal cx, qreal cy, QColor ink) {
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(ink, 1.6, Qt::SolidLine, Qt::RoundCap));
    for (int r = 0; r < 9; ++r) {
        const qreal rx = 4 + r * 3.6;
        const qreal ry = 6 + r * 4.4;
        const int gap = (r * 37) % 60;  // ridges break at different places
        p.drawArc(QRectF(cx - rx, cy - ry, 2 * rx, 2 * ry), (200 + gap) * 16, (300 - gap / 2) * 16);
    }
}

void Success(QPainter& p, int w, int h) {
    Backdrop(p, w, h);
    Fingerprint(p, w / 2.0, h / 2.0 + 2, QColor(150, 110, 90));
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(30, 160, 70), 8));
    p.drawEllipse(QPointF(w / 2.0, h / 2.0), 38, 38);
}

void Failure(QPainter& p, int w, int h) {
    Backdrop(p, w, h);
    Token(p);
    Finger(p, 59.5, 74);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(220, 36, 36), 9, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(28, 18), QPointF(91, 84));
    p.drawLine(QPointF(91, 18), QPointF(28, 84));
}

void AlarmClock(QPainter& p, int w, int h) {
    Backdrop(p, w, h);
    p.setRenderHint(QPainter::Antialiasing);
    const QPointF c(w / 2.0, 54);
    // Bells and hammer.
    p.setPen(QPen(QColor(120, 40, 30), 1.5));
    p.setBrush(QColor(226, 74, 52));
    p.drawChord(QRectF(c.x() - 44, 10, 30, 30), 30 * 16, 180 * 16);
    p.drawChord(QRectF(c.x() + 14, 10, 30, 30), -30 * 16, 180 * 16);
    p.setPen(QPen(QColor(90, 90, 100), 3, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(c.x(), 14), QPointF(c.x(), 22));
    // Legs.
    p.drawLine(QPointF(c.x() - 22, 82), QPointF(c.x() - 30, 94));
    p.drawLine(QPointF(c.x() + 22, 82), QPointF(c.x() + 30, 94));
    // Case and face.
    p.setPen(QPen(QColor(120, 40, 30), 2));
    p.setBrush(QColor(214, 60, 44));
    p.drawEllipse(c, 34, 34);
    p.setPen(QPen(QColor(150, 150, 160), 1));
    p.setBrush(QColor(255, 255, 250));
    p.drawEllipse(c, 27, 27);
    p.setPen(QPen(QColor(40, 40, 50), 2, Qt::SolidLine, Qt::RoundCap));
    for (int i = 0; i < 12; ++i) {
        const qreal a = i * M_PI / 6;
        const qreal r0 = i % 3 == 0 ? 20 : 23;
        p.drawLine(QPointF(c.x() + r0 * std::sin(a), c.y() - r0 * std::cos(a)),
                   QPointF(c.x() + 25 * std::sin(a), c.y() - 25 * std::cos(a)));
    }
    p.setPen(QPen(QColor(30, 30, 40), 3, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(c, QPointF(c.x() + 12, c.y() - 8));   // hour hand
    p.setPen(QPen(QColor(30, 30, 40), 2, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(c, QPointF(c.x() - 4, c.y() - 21));   // minute hand
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(200, 30, 30));
    p.drawEllipse(c, 2.5, 2.5);
}

// ---- the button strips -------------------------------------------------

// Three frames (disabled, normal, pressed) of a rounded button with its
// caption. The corners stay black: black is the strip's mask colour.
void Strip(QPainter& p, int w, int h, const QString& caption) {
    p.fillRect(0, 0, w, h, Qt::black);
    const int fw = w / 3;
    for (int frame = 0; frame < 3; ++frame) {
        const QRect r(frame * fw, 0, fw, h);
        QColor top, bottom, border, ink;
        int shift = 0;
        switch (frame) {
        case 0: top = QColor(236, 236, 236); bottom = QColor(204, 204, 206); border = QColor(160, 160, 164);
                ink = QColor(150, 150, 154); break;
        case 1: top = QColor(112, 170, 236); bottom = QColor(34, 96, 188); border = QColor(20, 62, 130);
                ink = QColor(255, 255, 255); break;
        default: top = QColor(26, 78, 160); bottom = QColor(70, 130, 210); border = QColor(14, 46, 100);
                 ink = QColor(236, 242, 255); shift = 1; break;
        }
        p.setRenderHint(QPainter::Antialiasing, false);
        QLinearGradient g(0, 1, 0, h - 2);
        g.setColorAt(0, top);
        g.setColorAt(1, bottom);
        p.setPen(border);
        p.setBrush(g);
        p.drawRoundedRect(r.adjusted(1, 1, -2, -2), 6, 6);
        p.setRenderHint(QPainter::Antialiasing, true);
        p.setRenderHint(QPainter::TextAntialiasing, true);
        p.setFont(Font(13));
        p.setPen(ink);
        p.drawText(r.translated(shift, shift), Qt::AlignCenter, caption);
    }
}

// ---- the background ----------------------------------------------------

// The picture control sits at 18,34 (121 x 101) and the text lines at
// 194,60 and 194,86 (320 x 26 each): dialog units of the template at the
// dialog font's base units 6 x 13.
void Background(QPainter& p, int w, int h, const QString& title) {
    QLinearGradient g(0, 0, 0, h);
    g.setColorAt(0, QColor(238, 244, 252));
    g.setColorAt(1, QColor(200, 216, 238));
    p.fillRect(0, 0, w, h, g);
    p.setRenderHint(QPainter::Antialiasing);
    // A band along the top with the dialog's purpose.
    QLinearGradient band(0, 0, w, 0);
    band.setColorAt(0, QColor(34, 96, 188));
    band.setColorAt(1, QColor(112, 170, 236));
    p.fillRect(0, 0, w, 24, band);
    p.setPen(Qt::white);
    p.setFont(Font(13));
    p.drawText(QRect(12, 0, 300, 24), Qt::AlignVCenter | Qt::AlignLeft, title);
    // The frame of the sensor picture.
    p.setPen(QPen(QColor(70, 110, 170), 2));
    p.setBrush(QColor(250, 252, 255));
    p.drawRoundedRect(QRectF(11, 28, 135, 113), 6, 6);
    p.setPen(QPen(QColor(160, 184, 220), 1));
    p.setBrush(Qt::NoBrush);
    p.drawRect(QRectF(16.5, 32.5, 124, 104));
    // The rounded box behind the two lines.
    p.setPen(QPen(QColor(70, 110, 170), 2));
    p.setBrush(Qt::white);
    p.drawRoundedRect(QRectF(184, 50, 340, 72), 12, 12);
    // A thin rule above the buttons.
    p.setPen(QPen(QColor(160, 184, 220), 1));
    p.drawLine(QPointF(160, 144.5), QPointF(w - 14, 144.5));
}

// ---- the busy window (ZOLAV_api) ----------------------------------------

void Gear(QPainter& p, QPointF c, qreal r, int teeth, QColor color) {
    QPainterPath gear;
    for (int i = 0; i < teeth * 2; ++i) {
        const qreal a = i * M_PI / teeth;
        const qreal rr = i % 2 ? r : r + 3;
        const QPointF pt(c.x() + rr * std::cos(a), c.y() + rr * std::sin(a));
        if (i == 0) gear.moveTo(pt); else gear.lineTo(pt);
    }
    gear.closeSubpath();
    QPainterPath hole;
    hole.addEllipse(c, r / 2.6, r / 2.6);
    p.setPen(QPen(color.darker(150), 1));
    p.setBrush(color);
    p.drawPath(gear.subtracted(hole));
}

void Busy(QPainter& p, int w, int h, const QString& line1, const QString& line2) {
    QLinearGradient g(0, 0, 0, h);
    g.setColorAt(0, QColor(252, 252, 248));
    g.setColorAt(1, QColor(234, 238, 232));
    p.fillRect(0, 0, w, h, g);
    p.setPen(QColor(150, 160, 170));
    p.setBrush(Qt::NoBrush);
    p.drawRect(0, 0, w - 1, h - 1);
    p.setRenderHint(QPainter::Antialiasing);
    Gear(p, QPointF(20, 20), 9, 10, QColor(120, 130, 150));
    Gear(p, QPointF(33, 31), 6, 8, QColor(200, 150, 60));
    // The magnifying glass over the gears.
    p.setPen(QPen(QColor(60, 60, 70), 3, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(35, 34), QPointF(43, 42));
    p.setPen(QPen(QColor(50, 60, 80), 2));
    p.setBrush(QColor(190, 220, 250, 120));
    p.drawEllipse(QPointF(28, 27), 9, 9);
    p.setFont(Font(13));
    p.setPen(QColor(30, 40, 60));
    const QRect text(52, 0, w - 60, h);
    p.drawText(text.adjusted(0, 4, 0, -h / 2), Qt::AlignCenter, line1);
    p.drawText(text.adjusted(0, h / 2 - 2, 0, -4), Qt::AlignCenter, line2);
}

const std::vector<Art>& Arts() {
    static const std::vector<Art> arts = {
        {"swipe1.bmp", 119, 100, 24, [](QPainter& p, int w, int h) { Swipe(p, w, h, 0); }},
        {"swipe2.bmp", 119, 100, 24, [](QPainter& p, int w, int h) { Swipe(p, w, h, 1); }},
        {"swipe3.bmp", 119, 100, 24, [](QPainter& p, int w, int h) { Swipe(p, w, h, 2); }},
        {"swipe4.bmp", 119, 100, 24, [](QPainter& p, int w, int h) { Swipe(p, w, h, 3); }},
        {"swipe5.bmp", 119, 100, 24, [](QPainter& p, int w, int h) { Swipe(p, w, h, 4); }},
        {"success.bmp", 119, 100, 24, Success},
        {"failure.bmp", 119, 100, 24, Failure},
        {"timeout.bmp", 120, 100, 24, AlarmClock},
        {"ok_strip.bmp", 213, 30, 24, [](QPainter& p, int w, int h) { Strip(p, w, h, QString::fromUtf8("확인")); }},
        {"cancel_strip.bmp", 300, 30, 24,
         [](QPainter& p, int w, int h) { Strip(p, w, h, QString::fromUtf8("지문인증 취소")); }},
        {"background.bmp", 560, 196, 24,
         [](QPainter& p, int w, int h) { Background(p, w, h, QString::fromUtf8("지문인증")); }},
        {"busy.bmp", 386, 48, 32,
         [](QPainter& p, int w, int h) {
             Busy(p, w, h, QString::fromUtf8("바이오 보안토큰을 검색하고 있습니다."),
                  QString::fromUtf8("잠시만 기다려 주십시요."));
         }},
        // The same with English words, for the Linux views outside a Korean locale.
        {"ok_strip_en.bmp", 213, 30, 24, [](QPainter& p, int w, int h) { Strip(p, w, h, "OK"); }},
        {"cancel_strip_en.bmp", 300, 30, 24, [](QPainter& p, int w, int h) { Strip(p, w, h, "Cancel"); }},
        {"background_en.bmp", 560, 196, 24,
         [](QPainter& p, int w, int h) { Background(p, w, h, "Fingerprint check"); }},
        {"busy_en.bmp", 386, 48, 32,
         [](QPainter& p, int w, int h) {
             Busy(p, w, h, "Looking for the bio security token.", "Please wait a moment.");
         }},
    };
    return arts;
}

void Put16(std::string& s, unsigned v) {
    s += char(v & 0xFF);
    s += char((v >> 8) & 0xFF);
}
void Put32(std::string& s, unsigned v) {
    Put16(s, v & 0xFFFF);
    Put16(s, v >> 16);
}

// A plain bottom-up BMP (BITMAPINFOHEADER, no compression): what windres
// and every Windows bitmap loader take.
std::string Bmp(const QImage& image, int bits) {
    const int w = image.width(), h = image.height();
    const int row = ((w * bits / 8) + 3) & ~3;
    std::string s;
    s += "BM";
    Put32(s, 54 + row * h);
    Put32(s, 0);
    Put32(s, 54);
    Put32(s, 40);
    Put32(s, w);
    Put32(s, h);
    Put16(s, 1);
    Put16(s, bits);
    Put32(s, 0);
    Put32(s, row * h);
    Put32(s, 2835);  // 72 dpi
    Put32(s, 2835);
    Put32(s, 0);
    Put32(s, 0);
    for (int y = h - 1; y >= 0; --y) {
        std::string line;
        for (int x = 0; x < w; ++x) {
            const QRgb c = image.pixel(x, y);
            line += char(qBlue(c));
            line += char(qGreen(c));
            line += char(qRed(c));
            if (bits == 32) line += char(0);
        }
        line.resize(row, '\0');
        s += line;
    }
    return s;
}

std::string Render(const Art& art) {
    QImage image(art.width, art.height, QImage::Format_RGB32);
    image.fill(Qt::white);
    {
        QPainter p(&image);
        art.draw(p, art.width, art.height);
    }
    return Bmp(image, art.bits);
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const bool check = argc == 3 && std::string(argv[1]) == "--check";
    if (argc != 2 && !check) {
        std::fprintf(stderr, "usage: zolav_art OUTDIR | zolav_art --check DIR\n");
        return 2;
    }
    const int id = QFontDatabase::addApplicationFont(ZOLAV_ART_FONT);
    if (id < 0) {
        std::fprintf(stderr, "zolav_art: cannot load %s\n", ZOLAV_ART_FONT);
        return 2;
    }
    gFont = QFontDatabase::applicationFontFamilies(id).value(0);
    const QString dir = QString::fromLocal8Bit(argv[argc - 1]);
    int differ = 0;
    for (const Art& art : Arts()) {
        const std::string bytes = Render(art);
        QFile file(dir + "/" + art.file);
        if (check) {
            if (!file.open(QIODevice::ReadOnly) || file.readAll().toStdString() != bytes) {
                std::fprintf(stderr, "zolav_art: %s differs from what the generator draws\n", art.file);
                ++differ;
            }
        } else if (!file.open(QIODevice::WriteOnly) ||
                   file.write(bytes.data(), static_cast<qint64>(bytes.size())) != static_cast<qint64>(bytes.size())) {
            std::fprintf(stderr, "zolav_art: cannot write %s\n", art.file);
            return 1;
        }
    }
    return differ == 0 ? 0 : 1;
}
