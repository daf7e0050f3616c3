/*
 * Turns an icon's SVG file into a painter path and fills it as a Qt Quick item. setGlyph fetches
 * the outline through a cache shared by the whole process, and paint only scales and fills the
 * stored path, so no file is read while drawing.
 */
#include "glyph_shape.h"

#include "svg_path_data.h"

#include "bridge/core/debug_output.h"

#include <QFile>
#include <QHash>
#include <QPainter>
#include <QRegularExpression>

namespace {

constexpr qreal gridSize = 24;

QPainterPath readOutline(const QString &glyph)
{
    QFile file(QStringLiteral(":/qt/qml/QuillBeam/Ui/screens/icons/%1.svg").arg(glyph));
    if (!file.open(QIODevice::ReadOnly)) {
        debugPrint(QStringLiteral("[ui] no icon named ") + glyph);
        return {};
    }
    // The whitespace before d keeps attributes such as id from matching, and only the first path
    // element is used.
    static const QRegularExpression pathData(QStringLiteral(R"re(<path[^>]*\sd="([^"]*)")re"));
    const QRegularExpressionMatch match = pathData.match(QString::fromUtf8(file.readAll()));
    const QPainterPath path = match.hasMatch() ? pathFromSvgPathData(match.capturedView(1)) : QPainterPath();
    if (path.isEmpty())
        debugPrint(QStringLiteral("[ui] the icon %1 has no path this app can draw").arg(glyph));
    return path;
}

} // namespace

GlyphShape::GlyphShape(QQuickItem *parent) : QQuickPaintedItem(parent)
{
    setAntialiasing(true);
}

QPainterPath GlyphShape::outline(const QString &glyph)
{
    // Read once per icon; a window holds a few dozen.
    static QHash<QString, QPainterPath> outlines;
    const auto found = outlines.constFind(glyph);
    if (found != outlines.constEnd())
        return *found;
    // A failed read is stored too, as an empty path, so a missing icon is looked for and logged
    // once.
    return *outlines.insert(glyph, readOutline(glyph));
}

void GlyphShape::setGlyph(const QString &glyph)
{
    if (glyph == glyph_)
        return;
    glyph_ = glyph;
    path_ = glyph.isEmpty() ? QPainterPath() : outline(glyph);
    update();
    emit glyphChanged();
}

void GlyphShape::setColor(const QColor &color)
{
    if (color == color_)
        return;
    color_ = color;
    update();
    emit colorChanged();
}

void GlyphShape::paint(QPainter *painter)
{
    if (path_.isEmpty())
        return;
    painter->setRenderHint(QPainter::Antialiasing);
    // Each axis has its own factor: a 48 by 24 item scales by 2 and 1, stretching the icon.
    painter->scale(width() / gridSize, height() / gridSize);
    painter->fillPath(path_, color_);
}
