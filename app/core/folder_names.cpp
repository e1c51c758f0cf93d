/*
 * Answers two questions about a path by splitting it into pieces at the slashes, without touching
 * the disk.
 */
#include "core/folder_names.h"

#include <QStringList>

namespace corvanta {
namespace {

bool isFourAsciiDigits(const QString &piece)
{
    if (piece.size() != 4)
        return false;
    // QChar::isDigit would take any script's digits.
    for (QChar c : piece) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    return true;
}

} // namespace

QString parentFolderName(const QString &path)
{
    const QStringList pieces = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (pieces.size() < 2)
        return QString();
    // "/a/b/c.jpg" has the pieces a, b, c.jpg and gives "b".
    return pieces.at(pieces.size() - 2);
}

bool isDateFolderPath(const QString &path)
{
    QString slashed = path;
    slashed.replace(QLatin1Char('\\'), QLatin1Char('/'));
    const QStringList pieces = slashed.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // Stops one short of the end because each step looks at the next piece:
    // "DCIM/Camera/2023/x.jpg" matches at i = 1.
    for (qsizetype i = 0; i + 1 < pieces.size(); ++i) {
        if (pieces.at(i).toLower() == QLatin1String("camera") && isFourAsciiDigits(pieces.at(i + 1)))
            return true;
    }
    return false;
}

} // namespace corvanta
