/*
 * Draws a plain grid of thin horizontal and vertical lines over a given size, with gridLines
 * working out the lines and paint stroking them.
 */
#include "dialogs/map_grid_painter.h"

#include <QColor>
#include <QPainter>
#include <QPen>

namespace corvanta {

QList<QLineF> MapGridPainter::gridLines(const QSizeF &size)
{
    QList<QLineF> lines;
    // The far edge is excluded: a width of 40 gives x = 0 and 20, and an empty size gives no
    // lines.
    for (qreal x = 0; x < size.width(); x += 20)
        lines.append(QLineF(x, 0, x, size.height()));
    for (qreal y = 0; y < size.height(); y += 20)
        lines.append(QLineF(0, y, size.width(), y));
    return lines;
}

void MapGridPainter::paint(QPainter &canvas, const QSizeF &size) const
{
    canvas.save();
    canvas.setPen(QPen(QColor::fromRgba(0xFF1A3A4Au), 0.5));
    for (const QLineF &line : gridLines(size))
        canvas.drawLine(line);
    canvas.restore();
}

bool MapGridPainter::shouldRepaint(const MapGridPainter &) const
{
    return false;
}

} // namespace corvanta
