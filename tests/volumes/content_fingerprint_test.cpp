#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "kit/run_task.h"
#include "volumes/content_fingerprint.h"

using namespace corvanta;
using corvanta::testing::runTask;

namespace {

// Byte i holds i mod 256.
QByteArray counting(qint64 size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        bytes[i] = char(i & 0xff);
    return bytes;
}

class FingerprintTest : public ::testing::Test {
protected:
    QString write(const QByteArray &bytes)
    {
        const QString path = m_dir.filePath(QStringLiteral("f%1.bin").arg(m_next++));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return path;
    }

    // All three forms over one content; they must agree.
    QString allForms(const QByteArray &bytes)
    {
        const QString path = write(bytes);
        const QString fromBytes = bytesFingerprint(bytes);
        EXPECT_EQ(runTask(contentFingerprint(path, bytes.size())), fromBytes);
        EXPECT_EQ(runTask(contentFingerprint(path)), fromBytes);
        EXPECT_EQ(fileFingerprintSync(path), fromBytes);
        return fromBytes;
    }

private:
    QTemporaryDir m_dir;
    int m_next = 0;
};

// QCoro's waitFor never returns when the task throws, so the failure is caught inside.
QCoro::Task<bool> failsToRead(QString path, std::optional<qint64> size)
{
    try {
        if (size)
            co_await contentFingerprint(path, *size);
        else
            co_await contentFingerprint(path);
    } catch (const FingerprintError &) {
        co_return true;
    }
    co_return false;
}

QByteArray withByteChanged(QByteArray bytes, qint64 at)
{
    bytes[at] = char(bytes[at] ^ 0x5a);
    return bytes;
}

} // namespace

// The published values hold, in all three forms, on both sides of the 128 KiB limit.
TEST_F(FingerprintTest, KnownValuesInAllForms)
{
    EXPECT_EQ(allForms("abc"), QStringLiteral("851ca7a5e2d4bce908ce"));
    EXPECT_EQ(allForms(QByteArray()), QStringLiteral("5feceb66ffc86f38d952"));
    EXPECT_EQ(allForms(counting(131072)), QStringLiteral("dac6d36f95d852fcc34a"));
    EXPECT_EQ(allForms(counting(131073)), QStringLiteral("54afca8c4122ab496385"));
}

// Above the limit only the head, the tail and the size count: byte 65,536 of 131,073 is not read.
TEST_F(FingerprintTest, MiddleBytesAreNotSampled)
{
    const QByteArray base = counting(131073);
    const QString original = allForms(base);
    EXPECT_EQ(allForms(withByteChanged(base, 65536)), original);
    EXPECT_NE(allForms(withByteChanged(base, 65535)), original);
    EXPECT_NE(allForms(withByteChanged(base, 65537)), original);
    const QByteArray big = counting(5'000'000);
    EXPECT_EQ(allForms(withByteChanged(big, 2'500'000)), allForms(big));
}

// Equal samples with different sizes differ, and every result is 20 lower-case hex digits.
TEST_F(FingerprintTest, SizeIsPartOfTheKey)
{
    const QByteArray a = counting(200000);
    QByteArray b = a.left(65536) + QByteArray(1000, 'z') + a.right(65536);
    const QString fa = allForms(a);
    const QString fb = allForms(b);
    EXPECT_NE(fa, fb);
    for (const QString &f : {fa, fb}) {
        EXPECT_EQ(f.size(), 20);
        EXPECT_EQ(f, f.toLower());
    }
}

// The scan form hashes the size it is given, even when the file shrank since.
TEST_F(FingerprintTest, ScanFormKeepsTheGivenSize)
{
    const QString path = write("abc");
    EXPECT_EQ(runTask(contentFingerprint(path, 5)), fingerprintOfSample("abc", 5));
    EXPECT_EQ(runTask(contentFingerprint(path, 2)), bytesFingerprint("ab"));
}

// A file that cannot be opened fails the call with the system's error.
TEST_F(FingerprintTest, MissingFileFails)
{
    EXPECT_TRUE(runTask(failsToRead(QStringLiteral("/nonexistent/x.jpg"), std::nullopt)));
    EXPECT_TRUE(runTask(failsToRead(QStringLiteral("/nonexistent/x.jpg"), 10)));
    EXPECT_THROW(fileFingerprintSync(QStringLiteral("/nonexistent/x.jpg")), FingerprintError);
}
