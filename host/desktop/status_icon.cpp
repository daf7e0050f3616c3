/*
 * Turns the bridge's status text into a tray icon in two steps: the last part of the text picks a
 * TrayStatus, and that status picks the badge's colour and mark and the length of the sheet.
 * trayIcon paints the drawing afresh for each pixmap size instead of scaling one bitmap. The
 * shapes are given in units of a 64-unit square, so they need no code per size. Adding a status
 * touches the label match, badgeColour and the mark switch in paint.
 */
#include "status_icon.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

TrayStatus trayStatusFromText(const QString &statusText)
{
    // Section -1 is what follows the last ": ", so "🖨 Bridge: Idle" gives "Idle"; a text without
    // that separator is compared whole. The match is case-sensitive.
    const QString label = statusText.section(QStringLiteral(": "), -1).trimmed();
    if (label == QStringLiteral("Not paired"))
        return TrayStatus::notPaired;
    if (label == QStringLiteral("Idle"))
        return TrayStatus::idle;
    if (label == QStringLiteral("Printing"))
        return TrayStatus::printing;
    if (label == QStringLiteral("Offline"))
        return TrayStatus::offline;
    return TrayStatus::starting;
}

namespace {

QColor badgeColour(TrayStatus status)
{
    switch (status) {
    case TrayStatus::idle:
        return QColor(0x2e, 0x7d, 0x32);
    case TrayStatus::printing:
        return QColor(0x15, 0x65, 0xc0);
    case TrayStatus::offline:
        return QColor(0xc6, 0x28, 0x28);
    case TrayStatus::notPaired:
        return QColor(0xef, 0x6c, 0x00);
    case TrayStatus::starting:
        // Leaves the switch for the grey below, which a value outside the enum would get too.
        break;
    }
    return QColor(0x75, 0x75, 0x75);
}

// Drawn on a 64-unit square, scaled to the pixmap.
QPixmap paint(TrayStatus status, int size)
{
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // At size 16 the factor is 0.25, so the 30-unit badge comes out 7.5 pixels wide.
    p.scale(size / 64.0, size / 64.0);

    const QColor body(0x37, 0x47, 0x4f);
    // Paper tray at the back, the printer's body, the slot and the sheet in front.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xec, 0xef, 0xf1));
    p.drawRect(QRectF(17, 4, 30, 18));
    p.setBrush(body);
    p.drawRoundedRect(QRectF(4, 18, 56, 26), 6, 6);
    p.setBrush(QColor(0xec, 0xef, 0xf1));
    const double sheetBottom = status == TrayStatus::printing ? 62 : 54;
    p.drawRect(QRectF(17, 36, 30, sheetBottom - 36));
    p.setPen(QPen(body, 2.5));
    // Lines of print, kept 3 units clear of the sheet's lower edge: y = 42 and 48 on the short
    // sheet (bottom 54), and 54 as well on the printing one (bottom 62).
    for (double y = 42; y < sheetBottom - 3; y += 6)
        p.drawLine(QPointF(21, y), QPointF(43, y));

    // The badge: colour and symbol both tell the status, for trays drawn in one colour.
    const QRectF badge(34, 30, 30, 30);
    p.setPen(QPen(Qt::white, 3));
    p.setBrush(badgeColour(status));
    // Half of the 3-unit outline falls outside the ellipse, so the inset of 1.5 keeps the ring
    // within the badge square, whose right edge is the edge of the canvas at 64.
    p.drawEllipse(badge.adjusted(1.5, 1.5, -1.5, -1.5));
    QPen mark(Qt::white, 4.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(mark);
    p.setBrush(Qt::NoBrush);
    const QPointF c = badge.center();
    switch (status) {
    case TrayStatus::idle: {
        QPainterPath tick;
        tick.moveTo(c + QPointF(-7, 0));
        tick.lineTo(c + QPointF(-2, 6));
        tick.lineTo(c + QPointF(8, -6));
        p.drawPath(tick);
        break;
    }
    case TrayStatus::printing:
        p.drawLine(c + QPointF(0, -8), c + QPointF(0, 7));
        p.drawLine(c + QPointF(-6, 2), c + QPointF(0, 8));
        p.drawLine(c + QPointF(6, 2), c + QPointF(0, 8));
        break;
    case TrayStatus::offline:
        p.drawLine(c + QPointF(-6, -6), c + QPointF(6, 6));
        p.drawLine(c + QPointF(6, -6), c + QPointF(-6, 6));
        break;
    case TrayStatus::notPaired: {
        // Drawn rather than set in a font: a copy in the tray then loads no font at all.
        QPainterPath hook;
        hook.moveTo(c + QPointF(-5.5, -4));
        hook.cubicTo(c + QPointF(-5.5, -11), c + QPointF(6, -11), c + QPointF(6, -4.5));
        hook.cubicTo(c + QPointF(6, -0.5), c + QPointF(0, 0), c + QPointF(0, 3.5));
        p.drawPath(hook);
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::white);
        p.drawEllipse(c + QPointF(0, 9.5), 2.6, 2.6);
        break;
    }
    case TrayStatus::starting:
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::white);
        for (int i = -1; i <= 1; ++i)
            p.drawEllipse(c + QPointF(i * 7.5, 0), 2.5, 2.5);
        break;
    }
    return pixmap;
}

} // namespace

QIcon trayIcon(TrayStatus status)
{
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48, 64, 128})
        icon.addPixmap(paint(status, size));
    return icon;
}
