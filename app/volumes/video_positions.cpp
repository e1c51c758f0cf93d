#include "volumes/video_positions.h"

#include <nlohmann/json.hpp>

#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include <qcoro/qcoroprocess.h>
#include <qcoro/qcorosignal.h>

#include "platform/clock.h"

namespace corvanta {

QCoro::Task<ToolRunOutcome> runToolWithTimeout(QString program, QStringList arguments, qint64 timeoutMs)
{
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(QIODevice::ReadOnly);
    if (!co_await qCoro(process).waitForStarted())
        co_return ToolRunOutcome{-1, {}, process.errorString()};

    bool timedOut = false;
    Timer limit;
    limit.startSingleShot(timeoutMs, [&process, &timedOut] {
        timedOut = true;
        process.kill();
    });
    QByteArray output;
    QObject::connect(&process, &QProcess::readyReadStandardOutput, &process,
                     [&process, &output] { output += process.readAllStandardOutput(); });
    if (process.state() != QProcess::NotRunning)
        co_await qCoro(&process, &QProcess::finished);
    limit.stop();
    output += process.readAllStandardOutput();
    if (timedOut)
        co_return ToolRunOutcome{-1, {}, QStringLiteral("timeout")};
    if (process.exitStatus() != QProcess::NormalExit)
        co_return ToolRunOutcome{-1, output, process.errorString()};
    co_return ToolRunOutcome{process.exitCode(), output, {}};
}

std::optional<std::pair<double, double>> positionFromFfprobeOutput(const QByteArray &output)
{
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
    for (const char *key : {"location", "location-eng", "com.apple.quicktime.location.ISO6709"}) {
        const auto it = tags->find(key);
        if (it != tags->end() && it->is_string()) {
            location = QString::fromStdString(it->get<std::string>());
            break;
        }
    }
    if (!location)
        return std::nullopt;
    static const QRegularExpression pattern(QStringLiteral("([+-]\\d+\\.?\\d*)([+-]\\d+\\.?\\d*)"));
    const auto match = pattern.match(*location);
    if (!match.hasMatch())
        return std::nullopt;
    bool latOk = false;
    bool lngOk = false;
    const double lat = match.captured(1).toDouble(&latOk);
    const double lng = match.captured(2).toDouble(&lngOk);
    if (!latOk || !lngOk || (lat == 0.0 && lng == 0.0))
        return std::nullopt;
    return std::make_pair(lat, lng);
}

std::optional<QString> FfprobeLocator::find()
{
    if (m_path)
        return m_path;
    const QString found = QStandardPaths::findExecutable(QStringLiteral("ffprobe"));
    if (!found.isEmpty())
        m_path = found;
    return m_path;
}

} // namespace corvanta
