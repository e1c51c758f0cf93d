// Content fingerprints of 20,000 files of mixed sizes against a plain read of the same
// samples (pread of head and tail) plus SHA-256, in one run. Prints both times and the ratio.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include <openssl/evp.h>
#include <qcoro/qcorotask.h>

#include "volumes/content_fingerprint.h"

using namespace corvanta;

namespace {

constexpr int kFiles = 20000;
constexpr qint64 kHalf = 65536;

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

double timePlain(const std::vector<Sample> &files, std::vector<QString> &out)
{
    std::vector<char> buffer(2 * kHalf);
    QElapsedTimer timer;
    timer.start();
    for (size_t i = 0; i < files.size(); ++i)
        out[i] = plainSample(files[i], buffer);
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

// The scan form on short-lived workers, at most four in flight as the scan runs it.
QCoro::Task<> fingerprintAll(const std::vector<Sample> &files, std::vector<QString> &out, size_t from, size_t step)
{
    for (size_t i = from; i < files.size(); i += step)
        out[i] = co_await contentFingerprint(files[i].path, files[i].size);
}

double timeWorkers(const std::vector<Sample> &files, std::vector<QString> &out)
{
    QElapsedTimer timer;
    timer.start();
    std::vector<QCoro::Task<>> lanes;
    for (size_t lane = 0; lane < 4; ++lane)
        lanes.push_back(fingerprintAll(files, out, lane, 4));
    for (auto &lane : lanes)
        QCoro::waitFor(lane);
    return double(timer.nsecsElapsed()) / 1e6;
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
    std::vector<QString> plain(files.size()), sync(files.size()), workers(files.size());
    timePlain(files, plain); // warm the page cache the same way for every run
    const double plainMs = timePlain(files, plain);
    const double syncMs = timeSync(files, sync);
    const double workersMs = timeWorkers(files, workers);
    const double plainAgainMs = timePlain(files, plain);
    const bool same = plain == sync && plain == workers;
    std::printf("files: %d, logical size: %.1f GB, bytes sampled: %.1f MB\n", kFiles, double(logical) / 1e9,
        double(sampled) / 1e6);
    std::printf(
        "plain read of the samples + SHA-256 (1 thread): %.1f ms (again after: %.1f ms)\n", plainMs, plainAgainMs);
    std::printf("fingerprint, synchronous form (1 thread):        %.1f ms, ratio %.2f\n", syncMs, syncMs / plainMs);
    std::printf(
        "fingerprint, scan form on workers (4 in flight): %.1f ms, ratio %.2f\n", workersMs, workersMs / plainMs);
    std::printf("per file: plain %.1f us, fingerprint %.1f us\n", plainMs * 1000 / kFiles, syncMs * 1000 / kFiles);
    std::printf("values identical: %s\n", same ? "yes" : "NO");
    return same ? 0 : 1;
}
