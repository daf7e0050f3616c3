#pragma once

#include <QPainterPath>
#include <QStringView>

// The outline an SVG path's "d" attribute describes, for the screens' icons: moveto, lineto (with its
// horizontal and vertical forms), cubic curves (with their smooth form) and closepath, absolute and
// relative. The path fills as SVG's default "nonzero" rule does. Anything else (an arc, a quadratic curve,
// a number missing) yields an empty path: an icon drawn wrong is worse than none.
QPainterPath pathFromSvgPathData(QStringView data);
