// Toolbar pictures: a blank page, an open folder, a disk, a letter on its way and
// a gear, drawn on a 16 x 16 grid at 16 and 32 pixels.
#include "ToolbarIcons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <cmath>

namespace zarvo {

namespace {

// Draws the toolbar pictures as vector shapes and wraps them as icons, with theme pictures
// preferred where a caller asks for them. ToolbarIcon calls Render for each size and state; Render
// scales the painter to the 16-unit grid and hands it to one Paint function, which builds its
// picture from back to front with Shape. Colours pass through TInk, so the Paint functions need
// not know whether the picture is a disabled one.
struct TInk {
    bool disabled;
    // The disabled picture keeps the shapes but turns every colour into a light grey.
    QColor operator()(QRgb rgb) const {
        if (!disabled) return QColor(rgb);
        // Maps brightness 0 to 255 onto 150 to 240, so black becomes 150 and white 240; the
        // outline 0x404040 has brightness 64 and gives 150 + 22 = 172.
        int grey = 150 + qGray(rgb) * 90 / 255;
        return QColor(grey, grey, grey);
    }
};

// Sets both brush and pen on each call, so no shape depends on what was drawn before it. Points at
// .5 put the one-unit outline on whole pixels at size 16: a line at x = 3.5 covers 3 to 4.
void Shape(QPainter& p, const QPainterPath& path, QRgb fill, QRgb outline, const TInk& ink) {
    p.setBrush(ink(fill));
    p.setPen(QPen(ink(outline), 1.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(path);
}

QPainterPath Polygon(std::initializer_list<QPointF> points) {
    QPainterPath path;
    path.addPolygon(QPolygonF(QList<QPointF>(points)));
    path.closeSubpath();
    return path;
}

QPainterPath Rect(qreal x, qreal y, qreal w, qreal h, qreal radius = 0) {
    QPainterPath path;
    path.addRoundedRect(QRectF(x, y, w, h), radius, radius);
    return path;
}

void PaintNew(QPainter& p, const TInk& ink) {
    Shape(p, Polygon({{3.5, 1.5}, {9.5, 1.5}, {12.5, 4.5}, {12.5, 14.5}, {3.5, 14.5}}), 0xffffff, 0x404040, ink);
    Shape(p, Polygon({{9.5, 1.5}, {9.5, 4.5}, {12.5, 4.5}}), 0xd0d0d0, 0x404040, ink);
}

void PaintOpen(QPainter& p, const TInk& ink) {
    Shape(p, Polygon({{1.5, 3.5}, {5.5, 3.5}, {6.5, 5.5}, {13.5, 5.5}, {13.5, 13.5}, {1.5, 13.5}}), 0xd9a531,
          0x7a5a12, ink);
    Shape(p, Polygon({{3.5, 7.5}, {15.5, 7.5}, {13.5, 13.5}, {1.5, 13.5}}), 0xf6d67e, 0x7a5a12, ink);
}

void PaintSave(QPainter& p, const TInk& ink) {
    Shape(p, Rect(1.5, 1.5, 13, 13, 1.5), 0x3d6db5, 0x1f3f73, ink);
    Shape(p, Rect(4.5, 1.5, 7, 5), 0xeef2f8, 0x1f3f73, ink);
    Shape(p, Rect(4.5, 9.5, 7, 5), 0xc5cfdd, 0x1f3f73, ink);
    Shape(p, Rect(9, 10.5, 1.5, 3), 0x1f3f73, 0x1f3f73, ink);
}

void PaintSend(QPainter& p, const TInk& ink) {
    Shape(p, Rect(0.5, 3.5, 12, 9), 0xfff6da, 0x6b5a2e, ink);
    QPainterPath flap;
    flap.moveTo(0.5, 3.5);
    flap.lineTo(6.5, 8.5);
    flap.lineTo(12.5, 3.5);
    // Shape left its fill colour in the painter; without this the open flap would be filled as a
    // triangle.
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(ink(0x6b5a2e), 1.0));
    p.drawPath(flap);
    Shape(p, Polygon({{8.5, 9.5}, {11.5, 9.5}, {11.5, 7.5}, {15.5, 11}, {11.5, 14.5}, {11.5, 12.5}, {8.5, 12.5}}),
          0x2e9e3e, 0x1b6b26, ink);
}

// Builds the gear as a single path, so that the outline runs around the whole and not between
// teeth and body. Teeth span 4.1 to 7.3 units from the centre and the body reaches 5.2, so they
// overlap and join.
void PaintOptions(QPainter& p, const TInk& ink) {
    QPainterPath gear;
    gear.addEllipse(QPointF(8, 8), 5.2, 5.2);
    for (int i = 0; i < 8; ++i) {
        QTransform turn;
        turn.translate(8, 8);
        // Qt applies the later call first: the tooth turns about the origin, then moves to the
        // centre at (8, 8).
        turn.rotate(i * 45.0);
        QPainterPath tooth;
        tooth.addRect(QRectF(-1.3, -7.3, 2.6, 3.2));
        gear = gear.united(turn.map(tooth));
    }
    QPainterPath hole;
    hole.addEllipse(QPointF(8, 8), 2.1, 2.1);
    Shape(p, gear.subtracted(hole), 0x8a9099, 0x3c4046, ink);
}

QPixmap Render(TToolbarIcon which, int size, bool disabled) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // At 32 pixels the factor is 2, which also makes the one-unit outlines two pixels wide.
    p.scale(size / 16.0, size / 16.0);
    TInk ink{disabled};
    switch (which) {
        case TToolbarIcon::New: PaintNew(p, ink); break;
        case TToolbarIcon::Open: PaintOpen(p, ink); break;
        case TToolbarIcon::Save: PaintSave(p, ink); break;
        case TToolbarIcon::Send: PaintSend(p, ink); break;
        case TToolbarIcon::Options: PaintOptions(p, ink); break;
    }
    return pixmap;
}

}  // namespace

const char* ThemeIconName(TToolbarIcon which) {
    switch (which) {
        case TToolbarIcon::New: return "document-new";
        case TToolbarIcon::Open: return "document-open";
        case TToolbarIcon::Save: return "document-save";
        case TToolbarIcon::Send: return "mail-send";
        case TToolbarIcon::Options: return "preferences-system";
    }
    return "";
}

QIcon ThemeIcon(TToolbarIcon which) {
    return QIcon::fromTheme(QString::fromLatin1(ThemeIconName(which)), ToolbarIcon(which));
}

QIcon ProgramIcon() {
    QIcon icon = QIcon::fromTheme(QString::fromLatin1(kProgramIconName));
    if (!icon.isNull()) return icon;
    // Without the SVG image plugin the built-in picture cannot be read either.
    icon = QIcon(QStringLiteral(":/icons/zarvo-press-release.svg"));
    // An icon made from a file name may be non-null although its picture cannot be loaded, so the
    // test asks for an actual pixmap.
    if (!icon.pixmap(32).isNull()) return icon;
    return ToolbarIcon(TToolbarIcon::Send);
}

QIcon ToolbarIcon(TToolbarIcon which) {
    QIcon icon;
    for (int size : {16, 32}) {
        icon.addPixmap(Render(which, size, false), QIcon::Normal);
        icon.addPixmap(Render(which, size, true), QIcon::Disabled);
    }
    return icon;
}

}  // namespace zarvo
