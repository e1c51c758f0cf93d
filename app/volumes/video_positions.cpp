/*
 * Finds coordinates for catalogued videos that have none by running ffprobe on their files and
 * reading the location tag from its JSON. A pass selects the candidate rows, drops fingerprints
 * already known to give no position, then resolves the path, runs the tool, parses its output and
 * updates the catalogue by hash. Videos are taken one at a time, with the tool run awaited before
 * the next begins. The reader carries two things from pass to pass: the tool's path and the set of
 * fingerprints that gave nothing.
 */
#include "volumes/video_positions.h"

#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include <nlohmann/json.hpp>
#include <qcoro/qcoroprocess.h>
#include <qcoro/qcorosignal.h>

#include "catalogue/query.h"
#include "core/geo_position.h"
#include "core/log_service.h"
#include "core/media_tool_input.h"
#include "platform/clock.h"

namespace corvanta {

QCoro::Task<ToolRunOutcome> runToolWithTimeout(QString program, QStringList arguments, qint64 timeoutMs)
{
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    // With the null device as input, a tool that reads stdin meets end of file at once instead of
    // waiting. Error text is discarded, so output holds stdout alone.
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(QIODevice::ReadOnly);
    if (!co_await qCoro(process).waitForStarted())
        co_return ToolRunOutcome{-1, {}, process.errorString()};

    // The lambdas below capture locals by reference; these live in the coroutine frame and stay
    // valid while it is suspended.
    bool timedOut = false;
    Timer limit;
    limit.startSingleShot(timeoutMs, [&process, &timedOut] {
        timedOut = true;
        process.kill();
    });
    QByteArray output;
    QObject::connect(&process, &QProcess::readyReadStandardOutput, &process,
        [&process, &output] { output += process.readAllStandardOutput(); });
    // The process may already have ended here. Its finished signal would not come again, so
    // awaiting it then would never resume.
    if (process.state() != QProcess::NotRunning)
        co_await qCoro(&process, &QProcess::finished);
    limit.stop();
    // Picks up bytes that no readyRead signal delivered, such as those that arrived before the
    // connection was made.
    output += process.readAllStandardOutput();
    // Tested before the exit status, because a killed process also counts as crashed and would
    // otherwise be reported with the process's own error.
    if (timedOut)
        co_return ToolRunOutcome{-1, {}, QStringLiteral("timeout")};
    if (process.exitStatus() != QProcess::NormalExit)
        co_return ToolRunOutcome{-1, output, process.errorString()};
    co_return ToolRunOutcome{process.exitCode(), output, {}};
}

std::optional<std::pair<double, double>> positionFromFfprobeOutput(const QByteArray &output)
{
    // Exceptions are switched off: broken or empty output gives a discarded value, which is not an
    // object and so ends as no position.
    const auto json = nlohmann::json::parse(output.constData(), output.constData() + output.size(), nullptr, false);
    if (!json.is_object())
        return std::nullopt;
    const auto format = json.find("format");
    if (format == json.end() || !format->is_object())
        return std::nullopt;
    const auto tags = format->find("tags");
    if (tags == format->end() || !tags->is_object())
        return std::nullopt;
    std::optional<QString> location;
    // The order is the priority. A tag that is not a string is passed over for the next, but once
    // a string is taken the later tags are not tried, even if it fails to parse.
    for (const char *key : {"location", "location-eng", "com.apple.quicktime.location.ISO6709"}) {
        const auto it = tags->find(key);
        if (it != tags->end() && it->is_string()) {
            location = QString::fromStdString(it->get<std::string>());
            break;
        }
    }
    if (!location)
        return std::nullopt;
    // Two signed decimals back to back: "+45.4642+009.1900+120.5/" gives 45.4642 and 9.19, and the
    // altitude after them is ignored.
    static const QRegularExpression pattern(QStringLiteral("([+-]\\d+\\.?\\d*)([+-]\\d+\\.?\\d*)"));
    const auto match = pattern.match(*location);
    if (!match.hasMatch())
        return std::nullopt;
    bool latOk = false;
    bool lngOk = false;
    const double lat = match.captured(1).toDouble(&latOk);
    const double lng = match.captured(2).toDouble(&lngOk);
    if (!latOk || !lngOk || !isLatitude(lat) || !isLongitude(lng) || (lat == 0.0 && lng == 0.0))
        return std::nullopt;
    return std::make_pair(lat, lng);
}

std::optional<QString> FfprobeLocator::find()
{
    // Success alone is kept, so a tool installed while the program runs is found by a later call.
    if (m_path)
        return m_path;
    const QString found = QStandardPaths::findExecutable(QStringLiteral("ffprobe"));
    if (!found.isEmpty())
        m_path = found;
    return m_path;
}

} // namespace corvanta

namespace corvanta {

QCoro::Task<> VideoPositionReader::readVideoLocations(VideoPositionScope scope)
{
    if (!scope.homeExists())
        co_return;
    const std::optional<QString> tool = m_locator.find();
    if (!tool)
        co_return;
    // Grouping by hash gives one row per video however many copies it has. The left join keeps
    // copies whose volume row is gone; their scan_from and root_path are then null.
    const auto rows = co_await selectRows(customSelect(*scope.catalogue,
        QStringLiteral("SELECT f.hash AS hash, c.path AS path, c.volume_id AS volume_id, "
                       "v.scan_from AS scan_from, v.root_path AS root_path "
                       "FROM files f JOIN copies c ON c.file_id = f.id "
                       "LEFT JOIN volumes v ON v.id = c.volume_id "
                       "WHERE f.media_type = 1 AND f.lat IS NULL AND c.volume_id IS NOT NULL AND c.status IN (0, 1) "
                       "GROUP BY f.hash")));
    std::vector<ResultRow> pending;
    for (const ResultRow &row : rows) {
        if (!m_probedWithoutPosition.contains(readColumn<QString>(row, QStringLiteral("hash"))))
            pending.push_back(row);
    }
    if (pending.empty())
        co_return;
    log(QStringLiteral("[VideoGPS] %1 video senza GPS, estrazione con ffprobe...").arg(pending.size()));
    int updated = 0;
    for (const ResultRow &row : pending) {
        // Asked again for each video, since the home may disappear while a tool run is awaited.
        if (!scope.homeExists())
            break;
        const QString hash = readColumn<QString>(row, QStringLiteral("hash"));
        QString absolute;
        // An exception costs one video: it is logged and the loop goes on. The hash is not noted,
        // so a later pass tries that video again.
        try {
            absolute = absoluteCopyPath(readColumn<QString>(row, QStringLiteral("path")),
                readOptionalColumn<QString>(row, QStringLiteral("scan_from")),
                readOptionalColumn<QString>(row, QStringLiteral("root_path")),
                readOptionalColumn<qint64>(row, QStringLiteral("volume_id")), scope.volumeRoots);
            if (!QFileInfo(absolute).isFile())
                continue; // perhaps on a disk not connected now: asked again next time
            QStringList arguments
                = QStringList{QStringLiteral("-v"), QStringLiteral("quiet"), QStringLiteral("-print_format"),
                      QStringLiteral("json"), QStringLiteral("-show_format")}
                + mediaToolInput(absolute);
            const ToolRunOutcome outcome
                = co_await runToolWithTimeout(*tool, std::move(arguments), kVideoToolTimeoutMs);
            const auto position = outcome.exitCode == 0 && !outcome.output.isEmpty()
                ? positionFromFfprobeOutput(outcome.output)
                : std::nullopt;
            // A timeout, a crash, a non-zero exit and a missing tag all end here, and this reader
            // will not probe the fingerprint again.
            if (!position) {
                m_probedWithoutPosition.insert(hash);
                continue;
            }
            SqlArgs args{position->first, position->second, hash};
            co_await executeSql(
                *scope.catalogue, QStringLiteral("UPDATE files SET lat = ?, lng = ? WHERE hash = ?"), std::move(args));
            ++updated;
            log(QStringLiteral("[VideoGPS] %1: lat=%2, lng=%3")
                    .arg(absolute)
                    .arg(position->first)
                    .arg(position->second));
        } catch (const std::exception &error) {
            log(QStringLiteral("[VideoGPS] Errore %1: %2").arg(absolute, QString::fromUtf8(error.what())));
        }
    }
    log(QStringLiteral("[VideoGPS] Aggiornati %1 video con GPS da disco").arg(updated));
    if (updated > 0 && scope.homeExists() && scope.refreshPinsInBackground)
        scope.refreshPinsInBackground();
}

} // namespace corvanta
