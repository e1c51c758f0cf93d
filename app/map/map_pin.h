#pragma once

#include <QString>
#include <QStringList>
#include <QTypeInfo>

#include <limits>
#include <optional>

namespace corvanta {

// One file shown as a pin or as a list item; replaced as a whole when it changes.
struct MapPin {
    QString id; // content fingerprint
    QString path; // best copy path as stored; empty when there is none
    QString name;
    double lat = std::numeric_limits<double>::quiet_NaN(); // NaN when missing
    double lng = std::numeric_limits<double>::quiet_NaN();
    std::optional<qint64> createdAt; // epoch ms, shown in local time
    int copies = 0; // places that hold the file
    bool isSafe = false;
    std::optional<QString> mobileName; // set by the search only
    qint64 size = 0;
    QString description;
    QStringList tags;
    QString mediaKind; // "photo", "video", "audio", "document" or "other"
    std::optional<qint64> bestVolumeId;
    std::optional<QString> scanFrom;
    std::optional<QString> rootPath;
    // The files.id of a pin read by the pin refresh (it orders files of equal times); 0
    // for one made elsewhere.
    qint64 fileId = 0;
};

} // namespace corvanta

// Its members hold no pointers into themselves: a long list grows in place.
Q_DECLARE_TYPEINFO(corvanta::MapPin, Q_RELOCATABLE_TYPE);
