#include "shell/file_lists.h"

#include "shell/home_controller.h"

namespace corvanta {

void removeFileFromLists(HomeController &home, const QString &hash)
{
    MapPart &map = home.map();
    QList<QVariantMap> unsafe = map.unsafeFiles();
    unsafe.removeIf([&hash](const QVariantMap &row) { return row.value(QStringLiteral("hash")).toString() == hash; });
    map.setUnsafeFiles(std::move(unsafe));
    // A list that follows the pins keeps following them.
    map.dropPins({hash});
}

} // namespace corvanta
