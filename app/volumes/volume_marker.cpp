/*
 * Reads and writes the small JSON file that lets a disk be recognised by its serial wherever it is
 * mounted. Both directions refuse the system disk's root and go through the same reader, which
 * turns a missing, damaged or unsuitable file into an empty object. Writing merges with what the
 * disk already holds and replaces the file in one step.
 */
#include "volumes/volume_marker.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <nlohmann/json.hpp>

#include "core/log_service.h"
#include "platform/clock.h"

namespace corvanta {
namespace {

using Json = nlohmann::ordered_json;

// The system disk's root is "/" (or the empty mount root); nothing is kept there.
bool isSystemRoot(const QString &root)
{
    return root.isEmpty() || root == QLatin1String("/");
}

// Takes a root with or without its last slash: "/media/A" and "/media/A/" both give
// "/media/A/.corvanta".
QString joined(const QString &root)
{
    return root.endsWith(QLatin1Char('/')) ? root + QLatin1String(kVolumeMarkerName)
                                           : root + QLatin1Char('/') + QLatin1String(kVolumeMarkerName);
}

// The marker sits on a disk that anyone may have prepared: a link there must not lead
// the program to read or replace a file elsewhere, nor a device or pipe to hang it.
bool isPlainFile(const QString &path)
{
    // isFile() follows links, so a link to an ordinary file would pass it; the link test has to
    // stand on its own.
    const QFileInfo info(path);
    return !info.isSymLink() && info.isFile();
}

// Each failure ends as an empty object, so callers look up keys without a separate error path.
Json readObject(const QString &path)
{
    if (!isPlainFile(path))
        return Json::object();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return Json::object();
    const QByteArray text = file.readAll();
    // With exceptions turned off, bad JSON comes back as a discarded value, which is not an object
    // and so falls to the empty one.
    Json parsed = Json::parse(text.constBegin(), text.constEnd(), nullptr, false);
    return parsed.is_object() ? parsed : Json::object();
}

} // namespace

std::optional<QString> readMarkerSerial(const QString &mountFolder)
{
    if (isSystemRoot(mountFolder))
        return std::nullopt;
    if (!QFile::exists(mountFolder + QLatin1String(kVolumeMarkerName)))
        return std::nullopt;
    // The name is appended as it is, so the mount folder must end with "/".
    const Json marker = readObject(mountFolder + QLatin1String(kVolumeMarkerName));
    const auto serial = marker.find("serial");
    if (serial == marker.end() || !serial->is_string() || serial->get<std::string>().empty())
        return std::nullopt;
    return QString::fromStdString(serial->get<std::string>());
}

void writeVolumeMarker(const QString &root, const QString &serial, const QString &label)
{
    const QString failure = QStringLiteral("[Volume] Impossibile scrivere .corvanta su %1: %2");
    // The JSON calls can throw. Registration calls this after its row is stored, so an exception
    // let out here would fail a registration that has already happened.
    try {
        if (isSystemRoot(root)) {
            log(failure.arg(root, QStringLiteral("radice del disco di sistema")));
            return;
        }
        const QString path = joined(root);
        // A dangling link does not count as existing, so links are tested first and on their own.
        // A folder of this name is refused too.
        if (const QFileInfo info(path); info.isSymLink() || (info.exists() && !info.isFile())) {
            log(failure.arg(root, QStringLiteral("non è un file normale")));
            return;
        }
        const Json existing = QFile::exists(path) ? readObject(path) : Json::object();
        const std::string wanted = serial.toStdString();
        // Both keys must match. A marker holding the wanted serial but no "app" goes on to the
        // rewrite, which adds "app" and fills in whatever else is missing.
        if (existing.value("serial", Json()) == Json(wanted) && existing.value("app", Json()) == Json("corvanta"))
            return;
        Json marker = Json::object();
        marker["app"] = "corvanta";
        // A key that is present but null counts as missing and takes the new value.
        const auto kept = [&existing](const char *key, Json otherwise) {
            const auto found = existing.find(key);
            return found == existing.end() || found->is_null() ? otherwise : *found;
        };
        marker["serial"] = kept("serial", wanted);
        marker["label"] = kept("label", label.toStdString());
        marker["created_at"] = kept("created_at", clock().epochMs());
        // The text goes to a temporary file that replaces the marker on commit, so a disk pulled
        // midway keeps its old marker.
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly)) {
            log(failure.arg(root, file.errorString()));
            return;
        }
        // A failed write is remembered by QSaveFile and makes commit() fail, so the one check
        // below covers both.
        file.write(QByteArray::fromStdString(marker.dump()));
        if (!file.commit()) {
            log(failure.arg(root, file.errorString()));
            return;
        }
        log(QStringLiteral("[Volume] Marker .corvanta scritto su %1 (serial=%2)").arg(root, serial));
    } catch (const std::exception &error) {
        log(failure.arg(root, QString::fromUtf8(error.what())));
    }
}

} // namespace corvanta
