// The real program's first scan, as the user waits for it: the program `corvanta` is
// started offscreen with its window, its map page and its loopback server, on a fresh
// home whose catalogue knows one folder volume holding a tree of small JPEG photos with
// EXIF dates and positions (every file's content distinct). Timed from the start of the
// process, and from the scan's start line, to the scan's end line in its log. Beside it,
// on the same tree in the same run: `find | xargs -P<cores> sha256sum` (the floor) and the
// scan's own per-file step (fingerprint, then fingerprint and EXIF) on one thread.
//
// Every timing is run three times and the median printed. Targets: the program's scan
// at most 4x the floor; at 200,000 files at least 0.8x the rate at 20,000; the program's
// peak memory under 250 MB.
//
//   program_scan_bench [--files N] [--small N] [--large N] [--program PATH] [--skip-ratio]
//
// The trees are kept under $TMPDIR/corvanta-program-scan/ for the next run.
#include <QBuffer>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <QUdpSocket>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>
#include <vector>

#include <exiv2/exiv2.hpp>

#include "core/helper_programs.h"
#include "kit/bench_memory.h"
#include "volumes/content_fingerprint.h"
#include "volumes/volume_scan.h"

using namespace corvanta;
using namespace corvanta::bench;

namespace {

// Odd, so that median() has a true middle value.
constexpr int kRuns = 3;
constexpr double kTargetFloorRatio = 4.0;
constexpr double kTargetRateRatio = 0.8;
constexpr double kTargetPeakMB = 250.0;
constexpr int kPerFolder = 100;
// Number of different EXIF blocks. They are built once and shared by index % 64, because running
// the metadata library for every photo of a large tree would be slow.
constexpr int kPositions = 64;
// A run that has not ended by then is reported as failed.
constexpr qint64 kProgramLimitMs = 30LL * 60 * 1000;
// Serves as a placeholder: photo() searches for this text and overwrites it. Its 19 characters
// must match the length of the date that replaces it.
const char *const kDateTemplate = "2021:05:06 10:11:12";

// Works on its own copy, so the caller's order stays. The list must not be empty; with an even
// count it gives the upper of the two middle values.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

QString loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("?");
    // Keeps the three averages and drops the process fields: "0.52 0.58 0.59 1/467 1234" becomes
    // "0.52 0.58 0.59".
    return QString::fromLatin1(file.readAll()).section(QLatin1Char(' '), 0, 2);
}

// ---- the tree -------------------------------------------------------------------

// The EXIF block (APP1 segment, marker included) a camera would write: a capture date and
// a position, written by the metadata library into a tiny JPEG and cut out of it.
QByteArray exifSegment(int position)
{
    QImage tiny(8, 8, QImage::Format_RGB32);
    tiny.fill(Qt::gray);
    QByteArray plain;
    {
        // The inner scope closes the buffer before the encoded bytes are used.
        QBuffer buffer(&plain);
        buffer.open(QIODevice::WriteOnly);
        tiny.save(&buffer, "JPEG");
    }
    auto image
        = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte *>(plain.constData()), long(plain.size()));
    Exiv2::ExifData exif;
    exif["Exif.Image.Make"] = "Bench";
    exif["Exif.Image.Model"] = "Camera";
    exif["Exif.Photo.DateTimeOriginal"] = kDateTemplate;
    // The pair of whole degrees differs for each of the 64 positions: latitude runs from 36 to 45
    // and longitude from 7 to 13. Position 63 gives 39 degrees 3 minutes north, 13 degrees 21
    // minutes east.
    const int lat = 36 + position % 10;
    const int lng = 7 + position / 10;
    exif["Exif.GPSInfo.GPSVersionID"] = "2 2 0 0";
    exif["Exif.GPSInfo.GPSLatitudeRef"] = "N";
    // EXIF stores degrees, minutes and seconds as three fractions, hence the "/1" after each
    // number.
    exif["Exif.GPSInfo.GPSLatitude"] = QStringLiteral("%1/1 %2/1 0/1").arg(lat).arg(position % 60).toStdString();
    exif["Exif.GPSInfo.GPSLongitudeRef"] = "E";
    exif["Exif.GPSInfo.GPSLongitude"] = QStringLiteral("%1/1 %2/1 0/1").arg(lng).arg(position * 7 % 60).toStdString();
    image->setExifData(exif);
    image->writeMetadata();
    Exiv2::BasicIo &io = image->io();
    // The position in the stream is wherever writing left it, so reading the finished JPEG has to
    // start from the beginning again.
    io.seek(0, Exiv2::BasicIo::beg);
    const Exiv2::DataBuf data = io.read(long(io.size()));
    const QByteArray jpeg(reinterpret_cast<const char *>(data.pData_), int(data.size_));
    // SOI, then segments: find the APP1 that holds "Exif".
    qsizetype at = 2;
    // Walks the segments by their headers: 0xFF, a type byte, then a big-endian length that counts
    // its own two bytes but not the marker. A length of 16 at offset 2 puts the next segment at 2
    // + 2 + 16 = 20.
    while (at + 4 <= jpeg.size() && uchar(jpeg[at]) == 0xFF) {
        const int length = (uchar(jpeg[at + 2]) << 8) | uchar(jpeg[at + 3]);
        // APP1 is also used for other metadata such as XMP, so the type byte alone does not
        // identify the EXIF block.
        if (uchar(jpeg[at + 1]) == 0xE1 && jpeg.mid(at + 4, 4) == "Exif")
            return jpeg.mid(at, 2 + length);
        at += 2 + length;
    }
    qFatal("no EXIF segment written");
}

// One photo: a small picture of its own (a gradient with noise), JPEG-encoded, with the
// EXIF block of one of the positions and its own capture date.
QByteArray photo(int index, const std::vector<QByteArray> &segments, QRandomGenerator &random)
{
    // The index shifts the gradient and the generator adds noise, so neighbouring photos differ in
    // their picture as well as in their date.
    QImage picture(64, 48, QImage::Format_RGB32);
    for (int y = 0; y < picture.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(picture.scanLine(y));
        for (int x = 0; x < picture.width(); ++x) {
            const int noise = int(random.bounded(24));
            // The masks wrap each channel into 0 to 255: for index 300 and x = 1 the red value is
            // 304 & 0xff = 48.
            line[x] = qRgb((x * 4 + index) & 0xff, (y * 5 + noise) & 0xff, (index / 7 + x + y) & 0xff);
        }
    }
    QByteArray encoded;
    {
        QBuffer buffer(&encoded);
        buffer.open(QIODevice::WriteOnly);
        picture.save(&buffer, "JPEG", 80);
    }
    // A copy that detaches when it is changed below, so the shared block keeps its placeholder for
    // the next photo that uses it.
    QByteArray exif = segments[size_t(index % kPositions)];
    // Each field stays in its valid range, and days stop at 28 so that every month has them. Index
    // 4000 gives "2015:05:25 01:06:40".
    const QByteArray date = QStringLiteral("%1:%2:%3 %4:%5:%6")
                                .arg(2005 + index % 19)
                                .arg(1 + index % 12, 2, 10, QLatin1Char('0'))
                                .arg(1 + index % 28, 2, 10, QLatin1Char('0'))
                                .arg(index / 3600 % 24, 2, 10, QLatin1Char('0'))
                                .arg(index / 60 % 60, 2, 10, QLatin1Char('0'))
                                .arg(index % 60, 2, 10, QLatin1Char('0'))
                                .toLatin1();
    const qsizetype at = exif.indexOf(kDateTemplate);
    if (at < 0)
        qFatal("no date in the EXIF segment");
    // Replaces 19 bytes with 19 bytes. A different length would make the segment's own length
    // field wrong, and the offsets inside the EXIF data with it.
    exif.replace(at, date.size(), date);
    // SOI, the EXIF block first as cameras write it, then the rest of the encoded picture.
    return encoded.left(2) + exif + encoded.mid(2);
}

// The tree of `files` photos, made once and kept; answers the folder and every path.
QString photoTree(int files, QStringList *paths)
{
    const QString root = QDir::tempPath() + QStringLiteral("/corvanta-program-scan/tree-%1").arg(files);
    // The stamp lies beside the tree, not inside it, and is written only after the last photo. A
    // tree without a stamp counts as unfinished and is removed and written again.
    const QString done = root + QStringLiteral(".done");
    const bool made = QFile::exists(done);
    if (!made) {
        std::printf("writing %d photos under %s ...\n", files, qPrintable(root));
        std::fflush(stdout);
        QDir(root).removeRecursively();
    }
    std::vector<QByteArray> segments;
    // A fixed seed that depends on the count, so a tree of a given size is written with the same
    // noise on every machine.
    QRandomGenerator random(20261218u + quint32(files));
    // A kept tree needs no blocks, since photo() is then not called and the list stays empty.
    for (int i = 0; i < kPositions && !made; ++i)
        segments.push_back(exifSegment(i));
    paths->clear();
    paths->reserve(files);
    for (int i = 0; i < files; ++i) {
        const QString folder = root + QStringLiteral("/Foto/%1/Evento %2").arg(2005 + i % 19).arg(i / kPerFolder);
        const QString path = folder + QStringLiteral("/IMG_%1.jpg").arg(i, 6, 10, QLatin1Char('0'));
        paths->append(path);
        // For a kept tree the paths come from the same naming rule, without looking at the disk.
        // Whoever changes the naming or the content of photos must delete the kept trees, or the
        // old ones are used.
        if (made)
            continue;
        if (i % kPerFolder == 0)
            QDir().mkpath(folder);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            qFatal("cannot write %s", qPrintable(path));
        file.write(photo(i, segments, random));
    }
    if (!made) {
        QFile stamp(done);
        stamp.open(QIODevice::WriteOnly);
    }
    return root;
}

// ---- the floors -----------------------------------------------------------------

double shellSeconds(const QString &command)
{
    QProcess shell;
    QElapsedTimer timer;
    timer.start();
    shell.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command});
    if (!shell.waitForFinished(-1) || shell.exitCode() != 0)
        qFatal("failed: %s", qPrintable(command));
    return timer.elapsed() / 1000.0;
}

double sha256Floor(const QString &root)
{
    const int cores = QThread::idealThreadCount();
    // The NUL separators are needed because folder names contain a space. The root stands in
    // single quotes, so it must not contain one itself.
    const QString command
        = QStringLiteral("find '%1' -type f -name '*.jpg' -print0 | xargs -0 -P%2 sha256sum > /dev/null")
              .arg(root)
              .arg(cores);
    shellSeconds(command); // the page cache as warm as for every other timing
    std::vector<double> runs;
    for (int run = 0; run < kRuns; ++run)
        runs.push_back(shellSeconds(command));
    return median(runs);
}

// Does no warming up of its own: main runs sha256Floor on the same tree first, which leaves the
// files read once. The step is called kRuns times for each path, so it must be repeatable.
double singleThreadSeconds(const QStringList &paths, const std::function<void(const QString &)> &step)
{
    std::vector<double> runs;
    for (int run = 0; run < kRuns; ++run) {
        QElapsedTimer timer;
        timer.start();
        for (const QString &path : paths)
            step(path);
        runs.push_back(timer.elapsed() / 1000.0);
    }
    return median(runs);
}

// ---- the program ----------------------------------------------------------------

QList<quint16> freePorts()
{
    // One UDP port followed by three TCP ports; runProgram passes them on in this order.
    QList<quint16> ports;
    QUdpSocket udp;
    udp.bind(QHostAddress::LocalHost, 0);
    ports << udp.localPort();
    // The servers stay open together until the function returns, so the system cannot give the
    // same TCP port twice. Returning closes them, which frees the ports for the program.
    std::vector<std::unique_ptr<QTcpServer>> servers;
    for (int i = 0; i < 3; ++i) {
        servers.push_back(std::make_unique<QTcpServer>());
        servers.back()->listen(QHostAddress::Any, 0);
        ports << servers.back()->serverPort();
    }
    return ports;
}

void sqliteOrDie(int rc, sqlite3 *db)
{
    // Three codes count as success because the same check serves calls that return OK and
    // sqlite3_step, which reports ROW or DONE.
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
        qFatal("sqlite: %s", sqlite3_errmsg(db));
}

// Opens the catalogue read-only, after the program has ended. COUNT(*) yields exactly one row, so
// a single step is enough.
qint64 countCopies(const QString &catalogue)
{
    sqlite3 *db = nullptr;
    sqliteOrDie(sqlite3_open_v2(QFile::encodeName(catalogue).constData(), &db, SQLITE_OPEN_READONLY, nullptr), db);
    sqlite3_stmt *statement = nullptr;
    sqliteOrDie(sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM copies", -1, &statement, nullptr), db);
    sqliteOrDie(sqlite3_step(statement), db);
    const qint64 count = sqlite3_column_int64(statement, 0);
    // Must come before the close: sqlite3_close refuses a connection that still has an open
    // statement.
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return count;
}

// A run without an end line keeps the zeros set here; copies is read only for a run that ended.
struct ProgramRun {
    bool ended = false;
    double fromStartSeconds = 0; // process start to the scan's end line
    double scanSeconds = 0; // the scan's start line to its end line
    double peakMB = 0; // the program's own process, at the end line
    qint64 copies = 0;
    QString endLine;
};

// A fresh home whose catalogue has just been made by the program itself, with the tree
// as a folder volume the user indexed earlier: the start-up scan scans it.
ProgramRun runProgram(const QString &program, const QString &tree)
{
    // A temporary folder needs an existing parent, and photoTree has made this one. The folder is
    // removed on return, after the process objects declared later are gone.
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/corvanta-program-scan/home-XXXXXX"));
    const QString support = home.path() + QStringLiteral("/.local/share/Corvanta");
    QDir().mkpath(support);
    QDir().mkpath(home.path() + QStringLiteral("/media"));
    {
        QFile flag(support + QStringLiteral("/eula_accepted.flag"));
        flag.open(QIODevice::WriteOnly);
        flag.write("2025-01-01T10:00:00.000");
    }
    const QList<quint16> ports = freePorts();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), home.path());
    // Without these two variables the defaults below HOME apply, which is where the support folder
    // above was made.
    environment.remove(QStringLiteral("XDG_DATA_HOME"));
    environment.remove(QStringLiteral("XDG_CONFIG_HOME"));
    // Keeps the run apart from the desktop it is started on: no display and no session bus are
    // passed on.
    environment.remove(QStringLiteral("DISPLAY"));
    environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("QTWEBENGINE_CHROMIUM_FLAGS"), QStringLiteral("--disable-gpu"));
    // Chromium, which Qt WebEngine contains, does not start its sandbox as root, so a root run
    // needs it switched off.
    if (::geteuid() == 0)
        environment.insert(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"), QStringLiteral("1"));
    environment.insert(QStringLiteral("CORVANTA_MOUNT_BASE"), home.path() + QStringLiteral("/media"));
    // An address on this machine, so the map page does not depend on an outside tile server or on
    // the network's speed.
    environment.insert(QStringLiteral("CORVANTA_MAP_TILE_URL"), QStringLiteral("http://127.0.0.1:9/{z}/{x}/{y}.png"));
    environment.insert(QStringLiteral("CORVANTA_PHONE_PORTS"),
        QStringLiteral("%1,%2,%3,%4").arg(ports[0]).arg(ports[1]).arg(ports[2]).arg(ports[3]));

    // The catalogue as the program makes it: one start that is ended as soon as it is ready.
    const QString catalogue = support + QStringLiteral("/corvanta.db");
    const QString logPath = support + QStringLiteral("/corvanta.log");
    {
        QProcess first;
        first.setProcessEnvironment(environment);
        first.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        first.setStandardOutputFile(QProcess::nullDevice());
        first.start(program, {});
        QElapsedTimer waited;
        waited.start();
        // Looks for the ready word every 50 ms, for at most two minutes. After that it goes on
        // regardless; if the volumes table was not made by then, the INSERT below stops the bench.
        while (waited.elapsed() < 120'000) {
            QFile log(logPath);
            if (log.open(QIODevice::ReadOnly) && log.readAll().contains("PRONTO"))
                break;
            QThread::msleep(50);
        }
        // The program has to be gone before the catalogue is written from here. It is asked to end
        // first and killed only after 20 seconds.
        first.terminate();
        if (!first.waitForFinished(20'000)) {
            first.kill();
            first.waitForFinished();
        }
    }
    {
        sqlite3 *db = nullptr;
        sqliteOrDie(sqlite3_open(QFile::encodeName(catalogue).constData(), &db), db);
        // The path goes into SQL text, so a single quote in it is doubled: a folder l'estate is
        // written as l''estate.
        const QByteArray insert
            = "INSERT INTO volumes (label, type, root_path, scan_from, serial_number, ignored, is_backup) VALUES "
              "('Foto', 0, '/', '"
            + QFile::encodeName(tree).replace("'", "''") + "', '', 0, 0)";
        sqliteOrDie(sqlite3_exec(db, insert.constData(), nullptr, nullptr, nullptr), db);
        sqlite3_close(db);
    }
    // The second start must begin with no log, or the lines of the first start would be read as
    // its own. This also makes offset 0 below correct.
    QFile::remove(logPath);

    ProgramRun result;
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.setStandardOutputFile(QProcess::nullDevice());
    // Started before the process, so that creating it is part of the time from start.
    QElapsedTimer timer;
    timer.start();
    process.start(program, {});
    if (!process.waitForStarted(30'000))
        qFatal("cannot start %s", qPrintable(program));
    // Kept because QProcess reports 0 once the process has ended, while the number is needed for
    // /proc and for the kill.
    const qint64 pid = process.processId();
    // Counts the log bytes already taken, so each pass reads only what was added since.
    qint64 offset = 0;
    std::optional<qint64> scanStartedAt;
    QByteArray pending;
    while (timer.elapsed() < kProgramLimitMs && process.state() == QProcess::Running) {
        // Opened anew in each pass because the log does not exist until the program creates it.
        QFile log(logPath);
        if (log.open(QIODevice::ReadOnly) && log.size() > offset) {
            log.seek(offset);
            const QByteArray more = log.readAll();
            offset += more.size();
            pending += more;
            qsizetype newline;
            bool ended = false;
            // Takes only complete lines. When a read ends inside a line, the piece waits in
            // pending for the rest, so an end line split over two reads is still recognised.
            while ((newline = pending.indexOf('\n')) >= 0) {
                const QByteArray line = pending.left(newline);
                pending.remove(0, newline + 1);
                // Only the first start line counts; a later one does not move the beginning of the
                // measured scan.
                if (!scanStartedAt && line.contains("[Scan] Avvio "))
                    scanStartedAt = timer.nsecsElapsed();
                // An interrupted scan ends the waiting too. programMedian then tells it apart by
                // the number of copies recorded.
                if (line.contains("Scansione volume completata") || line.contains("Scansione volume interrotta")) {
                    result.endLine = QString::fromUtf8(line);
                    ended = true;
                }
            }
            if (ended) {
                const qint64 now = timer.nsecsElapsed();
                result.ended = true;
                result.fromStartSeconds = now / 1e9;
                // If no start line was seen, the scan time equals the time from the start of the
                // process.
                result.scanSeconds = (now - scanStartedAt.value_or(0)) / 1e9;
                // Read before the program is asked to end, because its /proc entry disappears with
                // it. A value of 204,800 KiB becomes 200.0.
                result.peakMB = peakKiB(QStringLiteral("/proc/%1/status").arg(pid)) / 1024.0;
                break;
            }
        }
        // The pause sets the resolution: a log line is noticed about 5 ms late at most, plus the
        // time for reading, which is small beside a scan of seconds.
        QThread::msleep(5);
    }
    process.terminate();
    if (!process.waitForFinished(20'000)) {
        ::kill(pid_t(pid), SIGKILL);
        process.waitForFinished();
    }
    // Counted only now that the process has ended, so the bench does not read the catalogue while
    // the program is writing to it.
    if (result.ended)
        result.copies = countCopies(catalogue);
    return result;
}

// The figures are filled in even when a run failed; complete is what tells whether they can be
// relied on.
struct ProgramFigures {
    double fromStart = 0;
    double scan = 0;
    double peakMB = 0;
    bool complete = true;
};

ProgramFigures programMedian(const QString &program, const QString &tree, int files)
{
    std::vector<double> fromStart, scan, peak;
    ProgramFigures figures;
    for (int run = 0; run < kRuns; ++run) {
        const ProgramRun one = runProgram(program, tree);
        // An end line is not enough. Every photo has content of its own, so the catalogue must
        // hold exactly as many copies as the tree has files.
        if (!one.ended || one.copies != files) {
            std::printf("  run %d: %s (copies recorded: %lld of %d; %s)\n", run + 1,
                one.ended ? "scan ended" : "NO END LINE", static_cast<long long>(one.copies), files,
                qPrintable(one.endLine));
            figures.complete = false;
        } else {
            std::printf("  run %d: %.2f s from start, scan %.2f s, peak %.1f MB   [load %s]\n", run + 1,
                one.fromStartSeconds, one.scanSeconds, one.peakMB, qPrintable(loadAverage()));
        }
        std::fflush(stdout);
        // Failed runs are added too, which keeps the lists at kRuns entries for median(); the
        // result is already marked incomplete.
        fromStart.push_back(one.fromStartSeconds);
        scan.push_back(one.scanSeconds);
        peak.push_back(one.peakMB);
    }
    figures.fromStart = median(fromStart);
    figures.scan = median(scan);
    // The highest of the runs and not the median, because the memory target is a limit that no run
    // should pass.
    figures.peakMB = *std::max_element(peak.begin(), peak.end());
    return figures;
}

// Takes the word after the name. The fallback is used when the name is absent or is the last word.
QString argument(const QStringList &arguments, const QString &name, const QString &fallback)
{
    const qsizetype at = arguments.indexOf(name);
    return at >= 0 && at + 1 < arguments.size() ? arguments.at(at + 1) : fallback;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    const int files = argument(arguments, QStringLiteral("--files"), QStringLiteral("60000")).toInt();
    const int small = argument(arguments, QStringLiteral("--small"), QStringLiteral("20000")).toInt();
    const int large = argument(arguments, QStringLiteral("--large"), QStringLiteral("200000")).toInt();
    const QString program
        = argument(arguments, QStringLiteral("--program"), QStringLiteral(CORVANTA_PROGRAM));
    if (!QFileInfo(program).isExecutable())
        qFatal("no program at %s (build the corvanta target, or pass --program)", qPrintable(program));
    // The per-file step reads EXIF through the program's metadata helper, as the scan does.
    setHelperProgramFolder(QFileInfo(program).absolutePath());

    QStringList paths;
    const QString tree = photoTree(files, &paths);
    std::printf("tree: %d photos with EXIF, %s   [load %s]\n", files, qPrintable(tree), qPrintable(loadAverage()));

    // Comes first among the timings, because its untimed pass brings the files into the page cache
    // for those that follow.
    const double floor = sha256Floor(tree);
    std::printf("floor: find | xargs -P%d sha256sum: %.2f s, %.0f files/s (median of %d)   [load %s]\n",
        QThread::idealThreadCount(), floor, files / floor, kRuns, qPrintable(loadAverage()));
    const double fingerprints = singleThreadSeconds(paths, [](const QString &path) { fileFingerprintSync(path); });
    std::printf("the scan's fingerprint, one thread: %.2f s, %.0f files/s (median of %d)\n", fingerprints,
        files / fingerprints, kRuns);
    // One moment for all files, so reading the clock is not part of the per-file time.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const double steps = singleThreadSeconds(paths, [now](const QString &path) {
        const FileJobOutcome outcome = indexFileJob(path, path, QStringLiteral("photo"), now);
        // A photo indexed without its position would mean the EXIF data was not read, and the step
        // would look faster than it is. The tree's latitudes start at 36, so none is zero.
        if (outcome.kind != FileJobOutcome::Kind::Indexed || !outcome.row.lat)
            qFatal("not indexed with a position: %s", qPrintable(path));
    });
    std::printf("the scan's per-file step (fingerprint, EXIF), one thread: %.2f s, %.0f files/s (median of %d)\n",
        steps, files / steps, kRuns);
    std::fflush(stdout);

    std::printf("the program, %d photos:\n", files);
    // Runs the full program with its own processes and threads, unlike the two single-thread
    // figures above, which show what the per-file work alone costs.
    const ProgramFigures main = programMedian(program, tree, files);
    std::printf("program scan of %d photos: %.2f s from the program's start (scan alone %.2f s, %.0f files/s), "
                "floor %.2f s: %.2fx the floor from start, %.2fx for the scan alone (target <= %.0fx)\n",
        files, main.fromStart, main.scan, files / main.scan, floor, main.fromStart / floor, main.scan / floor,
        kTargetFloorRatio);
    std::printf("program peak memory: %.1f MB (target < %.0f MB)\n", main.peakMB, kTargetPeakMB);
    std::fflush(stdout);
    bool complete = main.complete;

    // A count of 0, or text that is not a number, which toInt also turns into 0, leaves out this
    // part just as --skip-ratio does.
    if (!arguments.contains(QStringLiteral("--skip-ratio")) && small > 0 && large > 0) {
        QStringList smallPaths, largePaths;
        // Both trees are ready before either is timed, so no tree is being written between the two
        // measurements.
        const QString smallTree = photoTree(small, &smallPaths);
        const QString largeTree = photoTree(large, &largePaths);
        std::printf("the program, %d photos:\n", small);
        const ProgramFigures s = programMedian(program, smallTree, small);
        std::printf("the program, %d photos:\n", large);
        const ProgramFigures l = programMedian(program, largeTree, large);
        // Uses the scan alone, because the fixed cost of starting would weigh more on the small
        // tree. 20,000 photos in 10 s are 2,000 files/s, 200,000 in 110 s are 1,818, and the ratio
        // is 0.91.
        const double smallRate = small / s.scan;
        const double largeRate = large / l.scan;
        std::printf("scan rate at %d: %.0f files/s, at %d: %.0f files/s, ratio %.2f (target >= %.1f)\n", small,
            smallRate, large, largeRate, largeRate / smallRate, kTargetRateRatio);
        std::printf("program peak memory at %d photos: %.1f MB (target < %.0f MB)\n", large, l.peakMB, kTargetPeakMB);
        complete = complete && s.complete && l.complete;
    }
    std::printf("[load %s]\n", qPrintable(loadAverage()));
    // Reports whether every program run recorded all its photos; the targets are printed for the
    // reader and do not change the exit code.
    return complete ? 0 : 1;
}
