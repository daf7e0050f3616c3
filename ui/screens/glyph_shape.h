#pragma once

#include <QColor>
#include <QPainterPath>
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

// One of the screens' icons (icons/<glyph>.svg, each a single path on a 24 × 24 grid), filled in one colour
// and scaled to the item. Drawn from the path itself, so showing an icon loads no SVG renderer or image
// plug-ins.
class GlyphShape : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString glyph READ glyph WRITE setGlyph NOTIFY glyphChanged)
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)
public:
    explicit GlyphShape(QQuickItem *parent = nullptr);

    QString glyph() const { return glyph_; }
    void setGlyph(const QString &glyph);
    QColor color() const { return color_; }
    void setColor(const QColor &color);

    void paint(QPainter *painter) override;

    // The outline of the named icon, on its 24 × 24 grid; empty for an unknown or unreadable one.
    static QPainterPath outline(const QString &glyph);

signals:
    void glyphChanged();
    void colorChanged();

private:
    QString glyph_;
    QColor color_ = Qt::black;
    QPainterPath path_;
};
