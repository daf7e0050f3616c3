// The screens' icons drawn from their path data: the path reader against hand-made paths, and every icon
// the interface ships read into an outline on its grid.
#include "ui/screens/glyph_shape.h"
#include "ui/screens/svg_path_data.h"

#include <QDir>

#include <gtest/gtest.h>

namespace {

struct PathCase {
    const char *data;
    QRectF bounds;
};

} // namespace

TEST(SvgPathData, ReadsEachCommandAbsoluteAndRelative)
{
    for (const PathCase &c : {
             PathCase{"M2 2h4v4H2z", QRectF(2, 2, 4, 4)},
             // Pairs after a moveto are linetos, relative after a relative one.
             PathCase{"m1 1 2 0 0 2z", QRectF(1, 1, 2, 2)},
             PathCase{"M1 1L3 1 3 3", QRectF(1, 1, 2, 2)},
             // Numbers as SVG glues them: a sign or a second point starts the next.
             PathCase{"M0-1.5.5-.5", QRectF(0, -1.5, 0.5, 1)},
             PathCase{"M1e1,0 L0 0", QRectF(0, 0, 10, 0)},
             PathCase{"M10 10c0 1 1 1 1 0", QRectF(10, 10, 1, 0.75)},
             // After a closepath, relative commands start from the subpath's first point.
             PathCase{"M5 5h2zl0 3", QRectF(5, 5, 2, 3)},
         }) {
        SCOPED_TRACE(c.data);
        const QPainterPath path = pathFromSvgPathData(QString::fromLatin1(c.data));
        ASSERT_FALSE(path.isEmpty());
        const QRectF bounds = path.boundingRect();
        EXPECT_NEAR(bounds.x(), c.bounds.x(), 1e-9);
        EXPECT_NEAR(bounds.y(), c.bounds.y(), 1e-9);
        EXPECT_NEAR(bounds.width(), c.bounds.width(), 1e-9);
        EXPECT_NEAR(bounds.height(), c.bounds.height(), 1e-9);
    }
}

TEST(SvgPathData, ASmoothCurveMirrorsThePreviousControlPoint)
{
    const QPainterPath path = pathFromSvgPathData(u"M0 0C0 10 10 10 10 0S20-10 20 0");
    // moveTo, then two curves of three elements each: the second curve's first control point.
    ASSERT_EQ(path.elementCount(), 7);
    EXPECT_EQ(QPointF(path.elementAt(4)), QPointF(10, -10));
    EXPECT_EQ(QPointF(path.elementAt(6)), QPointF(20, 0));
}

TEST(SvgPathData, FillsByTheNonzeroRuleAsSvgDoes)
{
    // Two squares drawn the same way round: the inner one is filled, not a hole.
    const QPainterPath sameWay = pathFromSvgPathData(u"M0 0h10v10H0z M2 2h6v6H2z");
    EXPECT_TRUE(sameWay.contains(QPointF(5, 5)));
    // Drawn the other way round, it is a hole, as in the icons' check marks cut out of a circle.
    const QPainterPath otherWay = pathFromSvgPathData(u"M0 0h10v10H0z M2 2v6h6V2z");
    EXPECT_FALSE(otherWay.contains(QPointF(5, 5)));
    EXPECT_TRUE(otherWay.contains(QPointF(1, 1)));
}

TEST(SvgPathData, AnythingItCannotDrawFaithfullyGivesNoPath)
{
    for (const char *data :
         {"", "M1", "1 2", "M0 0 L1", "M0 0A1 1 0 0 1 2 2", "M0 0Q1 1 2 2", "M0 0z 1 1", "M0 0 L1 x"}) {
        SCOPED_TRACE(data);
        EXPECT_TRUE(pathFromSvgPathData(QString::fromLatin1(data)).isEmpty());
    }
}

TEST(GlyphShape, EveryIconReadsIntoAnOutlineOnItsGrid)
{
    const QDir icons(QStringLiteral(":/qt/qml/QuillBeam/Ui/screens/icons"));
    const QStringList files = icons.entryList({QStringLiteral("*.svg")});
    ASSERT_GE(files.size(), 10);
    for (const QString &file : files) {
        SCOPED_TRACE(file.toStdString());
        const QPainterPath outline = GlyphShape::outline(file.chopped(4));
        ASSERT_FALSE(outline.isEmpty());
        EXPECT_TRUE(QRectF(0, 0, 24, 24).contains(outline.boundingRect()));
    }
    EXPECT_TRUE(GlyphShape::outline(QStringLiteral("no_such_icon")).isEmpty());
}
