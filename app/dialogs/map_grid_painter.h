#pragma once

#include <QLineF>
#include <QList>
#include <QSizeF>

class QPainter;

namespace corvanta {

// The grid behind the illustrated map of the feature tour.
struct MapGridPainter {
    // The lines paint draws: verticals every 20 px, then horizontals every 20 px.
    static QList<QLineF> gridLines(const QSizeF &size);
    void paint(QPainter &canvas, const QSizeF &size) const;
    bool shouldRepaint(const MapGridPainter &previous) const;
};

} // namespace corvanta
