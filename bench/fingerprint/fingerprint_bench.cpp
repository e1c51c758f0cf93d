// Content fingerprints of 20,000 files of mixed sizes against their floor, a plain read
// of the same samples (pread of head and tail) plus SHA-256, in one run, each with the
// same number of threads: one thread against one, and the scan's pool of four workers
// (files taken in turn by the workers, outcomes handed back in groups) against four
// plain threads. Each timing the median of three; prints figure, floor and ratio.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <openssl/evp.h>
#include <qcoro/qcorotask.h>

#include "volumes/content_fingerprint.h"
#include "volumes/file_job_queue.h"

using namespace corvanta;

namespace {

constexpr int kFiles = 20000;
constexpr qint64 kHalf = 65536;
constexpr int kRuns = 3;
constexpr double kTargetRatio = 1.15;

struct Sample {
    QString path;
    qint64 size;
};

// Sizes: half small photos and documents, a third medium, the rest videos of up to 2 GB
// (sparse beyond their head and tail, so the run needs little disk).
qint64 pickSize(QRandomGenerator &random)
{
    const int bucket = int(random.bounded(100));
    if (bucket < 5)
        return random.bounded(131073); // around the whole-file limit
    if (bucket < 50)
        return 1024 + random.bounded(400 * 1024); // small
    if (bucket < 85)
        return 400 * 1024 + random.bounded(8 * 1024 * 1024); // medium
    return 8LL * 1024 * 1024 + qint64(random.bounded(2000)) * 1024 * 1024; // large
}

std::vector<Sample> makeFiles(const QString &folder)
{
    QRandomGenerator random(42);
    std::vector<Sample> files;
    files.reserve(kFiles);
    QByteArray chunk(2 * kHalf, Qt::Uninitialized);
    for (int i = 0; i < kFiles; ++i) {
        const qint64 size = pickSize(random);
        random.fillRange(reinterpret_cast<quint32 *>(chunk.data()), chunk.size() / 4);
        const QString path = folder + QStringLiteral("/f%1.bin").arg(i);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            qFatal("cannot write %s", qPrintable(path));
        if (size <= 2 * kHalf) {
            file.write(chunk.constData(), size);
        } else {
            file.write(chunk.constData(), kHalf);
            file.resize(size - kHalf);
            file.seek(size - kHalf);
            file.write(chunk.constData() + kHalf, kHalf);
        }
        files.push_back({path, size});
    }
    return files;
}

// The baseline: the same sample bytes read with pread and hashed with SHA-256 plus the
// size digits, nothing else.
QString plainSample(const Sample &sample, std::vector<char> &buffer)
{
    const int fd = ::open(QFile::encodeName(sample.path).constData(), O_RDONLY);
    if (fd < 0)
        qFatal("open failed");
    qint64 got = 0;
    if (sample.size <= 2 * kHalf) {
        got = ::pread(fd, buffer.data(), size_t(sample.size), 0);
    } else {
        got = ::pread(fd, buffer.data(), kHalf, 0);
        got += ::pread(fd, buffer.data() + kHalf, kHalf, sample.size - kHalf);
    }
    ::close(fd);
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    EVP_DigestUpdate(context, buffer.data(), size_t(got));
    const QByteArray digits = QByteArray::number(sample.size);
    EVP_DigestUpdate(context, digits.constData(), size_t(digits.size()));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, digest, &length);
    EVP_MD_CTX_free(context);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(digest), 10).toHex());
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The floor on `threads` threads, each taking the next file in turn.
double timePlain(const std::vector<Sample> &files, std::vector<QString> &out, int threads)
{
    QElapsedTimer timer;
    timer.start();
    std::atomic<size_t> next{0};
    std::vector<std::thread> lanes;
    for (int t = 0; t < threads; ++t) {
        lanes.emplace_back([&] {
            std::vector<char> buffer(2 * kHalf);
            for (size_t i = next++; i < files.size(); i = next++)
                out[i] = plainSample(files[i], buffer);
        });
    }
    for (std::thread &lane : lanes)
        lane.join();
    return double(timer.nsecsElapsed()) / 1e6;
}

double timeSync(const std::vector<Sample> &files, std::vector<QString> &out)
{
    QElapsedTimer timer;
    timer.start();
    for (size_t i = 0; i < files.size(); ++i)
        out[i] = fileFingerprintSync(files[i].path, files[i].size);
    return double(timer.nsecsElapsed()) / 1e6;
}

// The scan's pool: every file queued as the walk queues them (at most 128 ahead), the
// workers taking them in turn, the outcomes taken in groups on this thread.
double timePool(const std::vector<Sample> &files, std::vector<QString> &out)
{
    struct Job {
        size_t index;
    };
    JobQueue<Job, QString> pool(
        kScanJobsInFlight, [&files](const Job &job) { return fileFingerprintSync(files[job.index].path, files[job.index].size); },
        [](const Job &, const QString &error) { return QStringLiteral("error: ") + error; });
    QElapsedTimer timer;
    timer.start();
    size_t taken = 0;
    const auto collect = [&] {
        for (auto &[sequence, value] : pool.take())
            out[size_t(sequence)] = std::move(value);
        taken = size_t(pool.taken());
    };
    for (size_t i = 0; i < files.size(); ++i) {
        while (pool.submitted() - pool.taken() >= kScanJobsQueued) {
            QCoro::waitFor(pool.arrival(kScanJobsQueued / 2));
            collect();
        }
        pool.submit(Job{i});
    }
    while (taken < files.size()) {
        QCoro::waitFor(pool.arrival(qint64(files.size() - taken)));
        collect();
    }
    return double(timer.nsecsElapsed()) / 1e6;
}

template<typename F>
double medianOf(F timing)
{
    std::vector<double> runs;
    for (int run = 0; run < kRuns; ++run)
        runs.push_back(timing());
    return median(runs);
}

QString loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll()).section(QLatin1Char(' '), 0, 2)
                                          : QStringLiteral("?");
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir folder(QDir::tempPath() + QStringLiteral("/corvanta-bench-XXXXXX"));
    std::printf("writing %d files...\n", kFiles);
    const std::vector<Sample> files = makeFiles(folder.path());
    qint64 logical = 0;
    qint64 sampled = 0;
    for (const Sample &s : files) {
        logical += s.size;
        sampled += std::min<qint64>(s.size, 2 * kHalf);
    }
    std::vector<QString> plain(files.size()), sync(files.size()), pooled(files.size());
    timePlain(files, plain, 1); // warm the page cache the same way for every run
    const double plainMs = medianOf([&] { return timePlain(files, plain, 1); });
    const double syncMs = medianOf([&] { return timeSync(files, sync); });
    const double plainPoolMs = medianOf([&] { return timePlain(files, plain, kScanJobsInFlight); });
    const double poolMs = medianOf([&] { return timePool(files, pooled); });
    const bool same = plain == sync && plain == pooled;
    std::printf("files: %d, logical size: %.1f GB, bytes sampled: %.1f MB   [load %s]\n", kFiles, double(logical) / 1e9,
        double(sampled) / 1e6, qPrintable(loadAverage()));
    std::printf("one thread: fingerprint %.1f ms, floor (pread of the samples + SHA-256) %.1f ms, ratio %.2f "
                "(target <= %.2f)\n",
        syncMs, plainMs, syncMs / plainMs, kTargetRatio);
    std::printf("%d threads: the scan's pool %.1f ms, floor %.1f ms, ratio %.2f (target <= %.2f)\n", kScanJobsInFlight,
        poolMs, plainPoolMs, poolMs / plainPoolMs, kTargetRatio);
    std::printf("per file: floor %.1f us, fingerprint %.1f us (one thread, medians of %d)\n", plainMs * 1000 / kFiles,
        syncMs * 1000 / kFiles, kRuns);
    std::printf("values identical: %s   [load %s]\n", same ? "yes" : "NO", qPrintable(loadAverage()));
    return same ? 0 : 1;
}
