// Feeds the metadata readers a scan runs on every file with cut and damaged copies of
// real camera pictures and movies, for a given time: the EXIF reader through its
// worker processes (the program's own path, with its time limit), the movie-header
// date reader, and ffprobe with the program's arguments and position parser.
//
//   metadata_fuzz <seconds> [seed] [folder for inputs that hung or crashed a reader]
//
// Prints what it tried and every input that hung or crashed a reader; exits 1 when
// there was one.

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cstdio>
#include <map>
#include <random>
#include <vector>

#include "core/geo_position.h"
#include "core/helper_programs.h"
#include "core/media_tool_input.h"
#include "kit/made_videos.h"
#include "volumes/capture_dates.h"
#include "volumes/exif_location.h"
#include "volumes/metadata_workers.h"
#include "volumes/video_positions.h"

using namespace corvanta;

namespace {

// One intact input, held in memory so that every damaged variant is cut from the original bytes.
// The video flag decides which pool it joins and whether ffprobe may be run on it.
struct Source {
    QString name;
    QString extension;
    QByteArray bytes;
    bool video = false;
};

// Gathers the sample pictures, subfolders included, and one small movie per container. Files that
// can't be opened are skipped. main picks by index, so a seed repeats the same choices only with
// the same list in the same order.
std::vector<Source> sources()
{
    std::vector<Source> out;
    QDirIterator it(QStringLiteral(CORVANTA_TESTDATA_DIR "/exif-samples"),
        {QStringLiteral("*.jpg"), QStringLiteral("*.jpeg"), QStringLiteral("*.HEIC"), QStringLiteral("*.heif")},
        QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        if (file.open(QIODevice::ReadOnly))
            out.push_back({QFileInfo(file).fileName(), QFileInfo(file).suffix().toLower(), file.readAll(), false});
    }
    for (const QString &container :
        {QStringLiteral("avi"), QStringLiteral("mp4"), QStringLiteral("mov"), QStringLiteral("mkv")}) {
        // madeVideo may return nothing, and that container is then left out. The position, 45.5
        // north and 12.25 east, gives the ffprobe parser something to find.
        if (const auto movie = corvanta::testing::madeVideo(container, QStringLiteral("+45.5000+012.2500/")))
            out.push_back({QStringLiteral("made.") + container, container, *movie, true});
    }
    return out;
}

// The text serves both as the label of a problem and as the key in the final counts. The two
// results that main treats as problems are in capitals.
const char *statusName(MetadataReadStatus status)
{
    switch (status) {
    case MetadataReadStatus::Read:
        return "read";
    case MetadataReadStatus::NotAnImage:
        return "not a picture";
    case MetadataReadStatus::Unreadable:
        return "unreadable";
    case MetadataReadStatus::TimedOut:
        return "HUNG (time limit)";
    case MetadataReadStatus::Stopped:
        return "stopped";
    case MetadataReadStatus::WorkerFailed:
        return "WORKER CRASHED";
    }
    return "?";
}

} // namespace

// Returns 0 when no problem was found, 1 when there was at least one, and 2 when the run can't go
// on for lack of samples or because an input can't be written.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    setHelperProgramFolder(QStringLiteral(CORVANTA_HELPER_FOLDER));
    // Text that isn't a number reads as 0, and the loop below then tries nothing.
    const qint64 seconds = argc > 1 ? QByteArray(argv[1]).toLongLong() : 60;
    // Without a given seed the clock supplies one. It is printed below so that a run can be
    // repeated.
    const quint64 seed = argc > 2 ? QByteArray(argv[2]).toULongLong() : quint64(QDateTime::currentMSecsSinceEpoch());
    const QString keep
        = argc > 3 ? QString::fromLocal8Bit(argv[3]) : QDir::tempPath() + QStringLiteral("/metadata_fuzz");

    const std::vector<Source> inputs = sources();
    if (inputs.empty()) {
        std::fprintf(stderr, "no sample files\n");
        return 2;
    }
    qint64 sampleBytes = 0;
    int videos = 0;
    for (const Source &source : inputs) {
        sampleBytes += source.bytes.size();
        videos += source.video ? 1 : 0;
    }
    std::printf("sources: %zu files (%d movies), %.1f MB; seed %llu; %lld s\n", inputs.size(), videos,
        double(sampleBytes) / 1e6, static_cast<unsigned long long>(seed), static_cast<long long>(seconds));
    const QString ffprobe = QStandardPaths::findExecutable(QStringLiteral("ffprobe"));
    std::vector<Source> movies;
    std::vector<Source> pictures;
    // The pools hold copies of the entries, but QByteArray shares its data until written to, so
    // the sample bytes aren't doubled.
    for (const Source &source : inputs)
        (source.video ? movies : pictures).push_back(source);

    std::mt19937_64 random(seed);
    // A number from 0 to n - 1, or 0 without drawing when n is 0 or less, which also avoids a
    // division by zero. To include n itself, callers pass n + 1.
    const auto below = [&](qint64 n) { return n <= 0 ? qint64(0) : qint64(random() % quint64(n)); };
    QTemporaryDir folder;
    std::map<std::string, qint64> counts;
    qint64 tried = 0;
    qint64 probes = 0;
    qint64 problems = 0;
    QElapsedTimer clock;
    clock.start();
    qint64 nextReport = 60'000;
    // The time is looked at between inputs, so the last one may run past the limit.
    while (clock.elapsed() < seconds * 1000) {
        // Half the inputs are movies (few files, the containers that hung), half pictures.
        const bool pickMovie = videos > 0 && below(2) == 0;
        const std::vector<Source> &pool = pickMovie ? movies : pictures;
        // Movies are picked only when there are some, so an empty pool means there are no
        // pictures. The choice then falls back on the whole list.
        const Source &source
            = pool.empty() ? inputs[size_t(below(qint64(inputs.size())))] : pool[size_t(below(qint64(pool.size())))];
        const qint64 size = source.bytes.size();
        // Cuts where the readers look: anywhere, the first bytes, around the 64 KiB
        // movie-header window and the 128 KiB EXIF head, or the whole file.
        qint64 cut = size;
        // Of the six values, 0 and 1 cut anywhere, 2 within the first 4096 bytes, 3 and 4 around
        // the two windows, and 5 leaves the file whole.
        switch (below(6)) {
        case 0:
        case 1:
            cut = below(size + 1);
            break;
        case 2:
            cut = below(std::min<qint64>(size, 4096) + 1);
            break;
        case 3:
            // Gives 61440 to 69632, that is 4096 bytes either side of 65536. A file of 50000 bytes
            // is clamped to its size and stays whole.
            cut = std::clamp<qint64>(65536 + below(8193) - 4096, 0, size);
            break;
        case 4:
            // The same spread around 131072: from 126976 to 135168.
            cut = std::clamp<qint64>(131072 + below(8193) - 4096, 0, size);
            break;
        default:
            break;
        }
        QByteArray bytes = source.bytes.left(cut);
        // Now and then a few bytes changed as well.
        if (!bytes.isEmpty() && below(3) == 0) {
            // Replaces one to eight bytes. A new value can equal the old one, so the label below
            // compares the bytes instead of assuming a change. Writing detaches the array, which
            // leaves the source intact.
            for (qint64 flips = 1 + below(8); flips > 0; --flips)
                bytes[qsizetype(below(bytes.size()))] = char(below(256));
        }
        // Names lie now and then: the readers go by content.
        QString extension = source.extension;
        if (below(10) == 0)
            extension = source.video ? QStringLiteral("jpg") : QStringLiteral("mp4");
        const QString path = folder.filePath(QStringLiteral("input.") + extension);
        {
            // The inner block closes the file, and so flushes it, before any reader opens the
            // path.
            QFile file(path);
            if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
                return 2;
            file.write(bytes);
        }
        ++tried;
        const QString label = QStringLiteral("%1 cut at %2 of %3%4")
                                  .arg(source.name)
                                  .arg(cut)
                                  .arg(size)
                                  .arg(bytes == source.bytes.left(cut) ? "" : ", changed");

        const MetadataAnswer answer = MetadataWorkers::shared().read(path);
        ++counts[statusName(answer.status)];
        const ExifLocation location = exifLocationFromFields(answer.fields);
        // A missing coordinate is fine, as damaged input often has none; one that is present must
        // lie within its range.
        const bool offGlobe
            = (location.lat && !isLatitude(*location.lat)) || (location.lng && !isLongitude(*location.lng));
        if (answer.status == MetadataReadStatus::TimedOut || answer.status == MetadataReadStatus::WorkerFailed
            || offGlobe) {
            ++problems;
            QDir().mkpath(keep);
            // Named after the seed and the input's number, such as 42-17.jpg for the 17th input of
            // seed 42. The copy is needed because the next input with the same extension
            // overwrites the path.
            const QString kept = QStringLiteral("%1/%2-%3.%4").arg(keep).arg(seed).arg(tried).arg(extension);
            QFile::copy(path, kept);
            std::printf("EXIF reader %s: %s (%s) -> %s\n", offGlobe ? "OFF THE GLOBE" : statusName(answer.status),
                qPrintable(label), qPrintable(answer.error), qPrintable(kept));
        }

        (void)readVideoCreationDate(path, QDateTime::currentMSecsSinceEpoch());

        // One movie in four, as starting a process is slow. Without ffprobe, below(4) isn't
        // called, so the same seed leads to other inputs than on a machine that has it.
        if (!ffprobe.isEmpty() && source.video && below(4) == 0) {
            ++probes;
            QProcess process;
            // Keeps ffprobe from waiting on the terminal for input.
            process.setStandardInputFile(QProcess::nullDevice());
            process.start(ffprobe,
                QStringList{QStringLiteral("-v"), QStringLiteral("quiet"), QStringLiteral("-print_format"),
                    QStringLiteral("json"), QStringLiteral("-show_format")}
                    + mediaToolInput(path));
            if (!process.waitForFinished(int(kVideoToolTimeoutMs))) {
                process.kill();
                // Waits for the killed process to end before its QProcess is destroyed.
                process.waitForFinished();
                ++problems;
                ++counts["ffprobe over its time limit"];
                std::printf("ffprobe over its limit: %s\n", qPrintable(label));
            } else if (const auto position = positionFromFfprobeOutput(process.readAllStandardOutput())) {
                ++counts["ffprobe position"];
                // Output without a position is normal for a cut movie and isn't counted as a
                // problem; a position outside the valid ranges is.
                if (!isLatitude(position->first) || !isLongitude(position->second)) {
                    ++problems;
                    std::printf("ffprobe position OFF THE GLOBE: %s\n", qPrintable(label));
                }
            }
        }

        if (clock.elapsed() >= nextReport) {
            // Moves on from the planned time, not the current one, so a slow input doesn't shift
            // the later reports.
            nextReport += 60'000;
            std::printf("%lld s: %lld inputs, %lld ffprobe runs, %lld problems\n",
                static_cast<long long>(clock.elapsed() / 1000), static_cast<long long>(tried),
                static_cast<long long>(probes), static_cast<long long>(problems));
            // Output to a pipe or file is buffered, and the progress would otherwise show up late.
            std::fflush(stdout);
        }
    }
    std::printf("done: %lld inputs in %lld s, %lld ffprobe runs, %lld problems\n", static_cast<long long>(tried),
        static_cast<long long>(clock.elapsed() / 1000), static_cast<long long>(probes),
        static_cast<long long>(problems));
    for (const auto &[name, count] : counts)
        std::printf("  %-28s %lld\n", name.c_str(), static_cast<long long>(count));
    // Stops the workers while the application object still exists.
    MetadataWorkers::shared().shutDown();
    return problems == 0 ? 0 : 1;
}
