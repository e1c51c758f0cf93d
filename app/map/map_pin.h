#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace corvanta {

// One file shown as a pin or as a result item.
struct MapPin {
    QString hash;
    QString bestPath;
    QString name;
    std::optional<double> lat;
    std::optional<double> lng;
    std::optional<qint64> createdAt; // epoch ms
    int copies = 0;
    bool isSafe = false;
    QString phoneName;
    qint64 size = 0;
    QString description;
    QStringList tags;
    QString mediaKind; // "photo", "video", "audio", "document" or "other"
    std::optional<qint64> bestVolume;
};

} // namespace corvanta
