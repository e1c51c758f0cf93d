#include "shell/log_viewer.h"

#include <QFile>
#include <QFileInfo>

#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

#include "core/log_service.h"
#include "shell/home_controller.h"
#include "shell/system_open.h"
#include "texts/localization_scope.h"

namespace corvanta {
namespace {

constexpr int kViewerLines = 150;
constexpr qint64 kBlockBytes = 64 * 1024;
// A log of sane lines needs a few blocks; this only stops a file without line
// breaks from being read whole.
constexpr qint64 kMostBytes = 8 * 1024 * 1024;

LogViewerPresenter &presenter()
{
    static LogViewerPresenter instance;
    return instance;
}

// Line ends in `block`, whose next byte in the file is `next` (-1 at the end).
qsizetype countLineEnds(const QByteArray &block, int next)
{
    qsizetype count = 0;
    for (qsizetype i = 0; i < block.size(); ++i) {
        const char c = block[i];
        if (c == '\n') {
            ++count;
        } else if (c == '\r') {
            const int following = i + 1 < block.size() ? block[i + 1] : next;
            if (following != '\n')
                ++count;
        }
    }
    return count;
}

QList<QByteArray> splitLines(const QByteArray &bytes)
{
    QList<QByteArray> lines;
    qsizetype start = 0;
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != '\n' && bytes[i] != '\r')
            continue;
        lines.append(bytes.mid(start, i - start));
        if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n')
            ++i;
        start = i + 1;
    }
    // A final line break ends the last line; it opens no empty one.
    if (start < bytes.size())
        lines.append(bytes.mid(start));
    return lines;
}

} // namespace

QString readLastLines(const QString &path, int maxLines)
{
    if (path.isEmpty() || maxLines <= 0)
        return {};
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const qint64 size = file.size();
    QByteArray tail;
    qint64 position = size;
    qsizetype lineEnds = 0;
    // Stop once the tail holds the lines wanted, a possible final line break and the
    // cut line at its front.
    while (position > 0 && lineEnds < maxLines + 2 && size - position < kMostBytes) {
        const qint64 length = std::min(kBlockBytes, position);
        position -= length;
        if (!file.seek(position))
            return {};
        const QByteArray block = file.read(length);
        if (block.size() != length)
            return {};
        lineEnds += countLineEnds(block, tail.isEmpty() ? -1 : tail.front());
        tail.prepend(block);
    }
    QList<QByteArray> lines = splitLines(tail);
    if (position > 0 && !lines.isEmpty())
        lines.removeFirst();
    if (lines.size() > maxLines)
        lines = lines.mid(lines.size() - maxLines);
    // Whole lines only, so a character cut by a block boundary is whole again here.
    return QString::fromUtf8(lines.join('\n'));
}

QCoro::Task<QString> readRecentLog()
{
    const QString path = LogService::logFile();
    if (path.isEmpty())
        co_return QString();
    QFuture<QString> reading = QtConcurrent::run([path] { return readLastLines(path, kViewerLines); });
    const QString text = co_await reading;
    co_return text;
}

LogViewerPresenter setLogViewerPresenter(LogViewerPresenter replacement)
{
    return std::exchange(presenter(), std::move(replacement));
}

QString HomeController::logFilePath() const
{
    return LogService::logFile();
}

QCoro::Task<> HomeController::showLogViewer()
{
    const QString text = co_await readRecentLog();
    if (!m_mounted || !presenter())
        co_return;
    const AppLocalizations &t = currentTexts();
    presenter()(uiContext(),
        LogViewerContent{t.diagnosticLogLastLinesText(), text.isEmpty() ? t.logEmptyText() : text, t.closeText()});
}

QCoro::Task<> HomeController::openLogFolder()
{
    const QString path = logFilePath();
    if (path.isEmpty())
        co_return;
    co_await openWithSystem(QFileInfo(path).absolutePath());
}

} // namespace corvanta
