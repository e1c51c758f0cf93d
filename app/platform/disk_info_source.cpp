/*
 * Answers questions about volumes on Linux: what is mounted, which block device carries it, how
 * much space it has and which machine this is. mounts reads the kernel's table through
 * parseMountInfo, while blockFacts runs lsblk, has blockFactsFromLsblk read the JSON and fills
 * gaps from the links under /dev/disk. Callers reach all this through diskInfoSource, which
 * prefers an installed replacement. What cannot be read comes back as an empty value or nullopt.
 */
#include "platform/disk_info_source.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <nlohmann/json.hpp>
#include <qcoro/qcoroprocess.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

namespace corvanta::platform {
namespace {

constexpr int kLsblkTimeoutMs = 5000;

DiskInfoSource *g_replacement = nullptr;

// mountinfo escapes blanks, tabs, newlines and backslashes as \ooo.
QString unescapeMountField(const QByteArray &field)
{
    QByteArray out;
    out.reserve(field.size());
    for (qsizetype i = 0; i < field.size(); ++i) {
        // \040 is octal for 32, a blank. The first digit stops at 3 because \377 is 255, the
        // largest byte. The index moves by 3 here and by 1 in the loop, past all four characters;
        // a malformed escape is copied as it stands.
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3') {
            bool ok = false;
            const int code = field.mid(i + 1, 3).toInt(&ok, 8);
            if (ok) {
                out.append(char(code));
                i += 3;
                continue;
            }
        }
        out.append(field[i]);
    }
    return QFile::decodeName(out);
}

QString jsonText(const nlohmann::json &row, const char *key)
{
    const auto found = row.find(key);
    if (found == row.end() || !found->is_string())
        return {};
    return QString::fromStdString(found->get<std::string>());
}

// lsblk releases differ in how they write flags, as true or as "1", so both forms are accepted. A
// missing key or null is false.
bool jsonFlag(const nlohmann::json &row, const char *key)
{
    const auto found = row.find(key);
    if (found == row.end())
        return false;
    if (found->is_boolean())
        return found->get<bool>();
    if (found->is_string())
        return found->get<std::string>() == "1";
    if (found->is_number_integer())
        return found->get<int>() != 0;
    return false;
}

// udev writes unsafe characters of link names as \xHH.
QString unescapeLinkName(const QString &name)
{
    QByteArray out;
    const QByteArray raw = QFile::encodeName(name);
    for (qsizetype i = 0; i < raw.size(); ++i) {
        bool ok = false;
        // \x20 becomes a blank. Bytes are collected first and decoded as UTF-8 at the end, so a
        // letter written as \xc3\xa9 comes out as one é.
        if (raw[i] == '\\' && i + 3 < raw.size() && raw[i + 1] == 'x') {
            const int code = raw.mid(i + 2, 2).toInt(&ok, 16);
            if (ok) {
                out.append(char(code));
                i += 3;
                continue;
            }
        }
        out.append(raw[i]);
    }
    return QString::fromUtf8(out);
}

// The name under /dev/disk/<folder> whose link leads to the device.
QString linkNameFor(const QString &folder, const QString &device)
{
    // QDir::System is needed because links to device nodes are not listed as ordinary files.
    QDirIterator it(QStringLiteral("/dev/disk/") + folder, QDir::Files | QDir::System);
    while (it.hasNext()) {
        it.next();
        // The device must already be a canonical path, or no link target will equal it.
        if (it.fileInfo().canonicalFilePath() == device)
            return unescapeLinkName(it.fileName());
    }
    return {};
}

} // namespace

DiskInfoSource &diskInfoSource()
{
    static LinuxDiskInfoSource machine;
    return g_replacement ? *g_replacement : machine;
}

void setDiskInfoSource(DiskInfoSource *replacement)
{
    // Not owned: the replacement must outlive its use, and nullptr brings the machine's own source
    // back.
    g_replacement = replacement;
}

QList<MountEntry> parseMountInfo(const QByteArray &text)
{
    QList<MountEntry> entries;
    for (const QByteArray &line : text.split('\n')) {
        // id parent major:minor root mount-point options [optional...] - fstype source superoptions
        const QList<QByteArray> fields = line.split(' ');
        // The number of optional fields varies, so the type and source are found from the dash.
        // With one optional field the dash is at 7, the type at 8 and the source at 9; with none
        // the dash is at 6, the lowest index accepted. The empty piece after the last newline
        // fails this test too.
        const qsizetype dash = fields.indexOf(QByteArray("-"));
        if (fields.size() < 5 || dash < 6 || dash + 2 >= fields.size())
            continue;
        entries.append({unescapeMountField(fields[4]), unescapeMountField(fields[dash + 2]),
            QString::fromLatin1(fields[dash + 1])});
    }
    return entries;
}

std::optional<BlockFacts> blockFactsFromLsblk(const QByteArray &json, const QString &device)
{
    // Parsing without exceptions gives a discarded value for broken text, which the object test
    // below turns into nullopt.
    const auto doc = nlohmann::json::parse(json.constBegin(), json.constEnd(), nullptr, false);
    if (!doc.is_object() || !doc.contains("blockdevices") || !doc["blockdevices"].is_array())
        return std::nullopt;
    const nlohmann::json &rows = doc["blockdevices"];
    // The pointers lead into doc and are good only while it lives. The rows are a flat list, so a
    // parent is found by its name and not by nesting.
    const auto byKey = [&rows](const char *key, const QString &value) -> const nlohmann::json * {
        for (const auto &row : rows) {
            if (row.is_object() && jsonText(row, key) == value)
                return &row;
        }
        return nullptr;
    };
    const nlohmann::json *own = byKey("path", device);
    if (!own)
        return std::nullopt;
    BlockFacts facts;
    facts.label = jsonText(*own, "label");
    facts.fsUuid = jsonText(*own, "uuid");
    facts.partUuid = jsonText(*own, "partuuid");
    // Walk up to the whole disk (partition, then crypt or lvm layers) for the bus and
    // the removable flag; a loop anywhere on the way makes it a disk image.
    const nlohmann::json *disk = own;
    // For sda1 the pkname sda leads to the row of the whole disk, which has no parent and ends the
    // walk. The limit of 8 keeps rows that name each other as parents from looping forever.
    for (int depth = 0; depth < 8; ++depth) {
        if (jsonText(*disk, "type") == QLatin1String("loop"))
            facts.loop = true;
        const QString parent = jsonText(*disk, "pkname");
        const nlohmann::json *up = parent.isEmpty() ? nullptr : byKey("name", parent);
        if (!up)
            break;
        disk = up;
    }
    // Needed when the limit ends the walk: the row reached in the last step has not been tested
    // yet.
    if (jsonText(*disk, "type") == QLatin1String("loop"))
        facts.loop = true;
    facts.bus = jsonText(*disk, "tran");
    facts.removable = jsonFlag(*disk, "rm");
    return facts;
}

QList<MountEntry> LinuxDiskInfoSource::mounts() const
{
    QFile file(QStringLiteral("/proc/self/mountinfo"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // A proc file reports size 0; read until the end.
    return parseMountInfo(file.readAll());
}

QCoro::Task<std::optional<BlockFacts>> LinuxDiskInfoSource::blockFacts(const QString &device)
{
    // A source that is not a device, such as tmpfs, does not resolve to a path under /dev/ and is
    // turned away before lsblk is started.
    const QString path = QFileInfo(device).canonicalFilePath();
    if (!path.startsWith(QLatin1String("/dev/")))
        co_return std::nullopt;
    QProcess process;
    auto running = qCoro(process);
    const QStringList arguments{QStringLiteral("--json"), QStringLiteral("--list"), QStringLiteral("-o"),
        QStringLiteral("NAME,PATH,LABEL,UUID,PARTUUID,TYPE,RM,TRAN,PKNAME")};
    const bool started = co_await running.start(QStringLiteral("lsblk"), arguments);
    std::optional<BlockFacts> facts;
    // Output counts only after a normal exit with code 0 within the time limit; otherwise facts
    // stays empty and the links are tried.
    if (started && co_await running.waitForFinished(kLsblkTimeoutMs) && process.exitStatus() == QProcess::NormalExit
        && process.exitCode() == 0)
        facts = blockFactsFromLsblk(process.readAllStandardOutput(), path);
    // Still running means the wait timed out. The wait after the kill blocks this thread, for one
    // second at most.
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(1000);
    }
    // Without lsblk (or without the udev data it reads) the links udev keeps may still
    // name the file system, which is all the identity needs.
    const auto fromLinks = [&path](QString &field, const char *folder) {
        // Only gaps are filled, so what lsblk reported wins over the links.
        if (field.isEmpty())
            field = linkNameFor(QString::fromLatin1(folder), path);
    };
    if (facts) {
        fromLinks(facts->fsUuid, "by-uuid");
        fromLinks(facts->partUuid, "by-partuuid");
        fromLinks(facts->label, "by-label");
        co_return facts;
    }
    struct stat node { };
    // Without lsblk's word for it, the path must be shown to be a block device; a character device
    // or a vanished node gives nullopt.
    if (::stat(QFile::encodeName(path).constData(), &node) != 0 || !S_ISBLK(node.st_mode))
        co_return std::nullopt;
    BlockFacts fallback;
    fromLinks(fallback.fsUuid, "by-uuid");
    fromLinks(fallback.partUuid, "by-partuuid");
    fromLinks(fallback.label, "by-label");
    // The links say nothing of the bus or the removable flag, so both keep their defaults, and a
    // loop device is known by its name alone, as in loop0.
    fallback.loop = QFileInfo(path).fileName().startsWith(QLatin1String("loop"));
    co_return fallback;
}

std::optional<SpaceFacts> LinuxDiskInfoSource::space(const QString &path) const
{
    struct statvfs facts { };
    if (::statvfs(QFile::encodeName(path).constData(), &facts) != 0)
        return std::nullopt;
    // Block counts are in units of f_frsize, with f_bsize standing in when that is 0. At 4096
    // bytes a unit, 1000 available blocks are 4096000 bytes. f_bavail leaves out blocks reserved
    // for root.
    const qint64 unit = qint64(facts.f_frsize ? facts.f_frsize : facts.f_bsize);
    return SpaceFacts{qint64(facts.f_blocks) * unit, qint64(facts.f_bavail) * unit};
}

QString LinuxDiskInfoSource::machineId() const
{
    // The first file with text in it wins; one that is unreadable or blank passes the turn to the
    // next.
    for (const char *path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        QFile file(QString::fromLatin1(path));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QString id = QString::fromLatin1(file.read(256)).trimmed();
        if (!id.isEmpty())
            return id;
    }
    return {};
}

} // namespace corvanta::platform
