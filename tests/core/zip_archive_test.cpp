/*
 * Checks the ZIP writer and reader against each other, against the 7-Zip command-line tool and
 * against the raw bytes of the format. Most tests build a one-entry archive in memory, save it in
 * the temporary home and read it back through a wrapper that turns a ZipError into text, so rows
 * of expected results can be compared. The header tests reach into the archive by byte offset,
 * through helpers that refuse to read past its end. A 7z program has to be on the search path. The
 * injected write failure is state outside the fixture, so TearDown clears it.
 */
#include <QBuffer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QtEndian>

#include <cstring>
#include <zlib.h>

#include <gtest/gtest.h>

#include "core/zip_archive.h"
#include "kit/temp_home.h"

using namespace corvanta;
using namespace corvanta::testing;

namespace {

const QString kEntry = QStringLiteral("corvanta_tags.json");
const QString kPassword = QStringLiteral("Passw0rd!x");

// The fixed seed gives the same bytes on every run, so a failure can be repeated. Random bytes
// hardly shrink under deflate, which keeps an archive of them about as large as the data.
QByteArray randomBytes(qsizetype size)
{
    QRandomGenerator generator(42);
    QByteArray out(size, Qt::Uninitialized);
    for (char &c : out)
        c = char(generator.bounded(256));
    return out;
}

QByteArray textBytes()
{
    return QByteArrayLiteral("{\"version\":1,\"tags\":[{\"hash\":\"abc\",\"tag\":\"mare\"}],\"descriptions\":[]}");
}

// Tests pass a null password for a plain entry. The returned byte array shares or owns its data,
// so it outlives the local buffer.
QByteArray archiveOf(const QByteArray &data, const QString &password, const QString &name = kEntry)
{
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    writeZipEntry(buffer, name, data, password);
    return buffer.data();
}

// Little-endian fields; a read past the end fails the test instead of reading garbage.
template<typename T>
T field(const QByteArray &bytes, qsizetype at)
{
    // The size is cast to a signed type so that both sides compare as signed. In an array of 8
    // bytes a quint32 may start at 4 (4 + 4 = 8) but not at 5, and an offset of -1 is refused by
    // the first half.
    if (at < 0 || at + qsizetype(sizeof(T)) > bytes.size()) {
        ADD_FAILURE() << "field at " << at << " past the end";
        return 0;
    }
    T value;
    // Copied rather than read through a cast pointer, since header fields can lie at odd
    // addresses.
    std::memcpy(&value, bytes.constData() + at, sizeof(T));
    return qFromLittleEndian(value);
}

quint16 u16(const QByteArray &bytes, qsizetype at)
{
    return field<quint16>(bytes, at);
}

quint32 u32(const QByteArray &bytes, qsizetype at)
{
    return field<quint32>(bytes, at);
}

// The one central directory entry of a one-entry archive.
qsizetype centralEntry(const QByteArray &zip)
{
    // Searches for the signature instead of following the end record's offset; the first match
    // counts, and -1 means there is none.
    return zip.indexOf(QByteArrayLiteral("PK\x01\x02"));
}

// The AES extra field (id 0x9901) inside an extra block, or -1.
qsizetype aesField(const QByteArray &zip, qsizetype extraStart, int extraLength)
{
    // An extra block is a chain of fields, each a 2-byte id, a 2-byte length and that many bytes
    // of data. A field with 7 data bytes is thus stepped over by 4 + 7 = 11. The bound leaves room
    // for a whole field header, and even a length of 0 moves on by 4, so the walk ends.
    for (qsizetype at = extraStart; at + 4 <= extraStart + extraLength; at += 4 + u16(zip, at + 2)) {
        if (u16(zip, at) == 0x9901)
            return at;
    }
    return -1;
}

// An entry that is not there leaves found false with no error; a failed read leaves it false with
// the error's text.
struct ReadOutcome {
    bool found = false;
    QByteArray bytes;
    QString error;
};

// Only ZipError becomes a result; another exception goes on to the test. The bytes are taken after
// the catch, so they show what had been written even when the read failed. The default cap is 64
// << 20, or 67,108,864 bytes.
ReadOutcome readBack(const QString &path, const QString &password, qint64 cap = 64 << 20, const QString &name = kEntry)
{
    ReadOutcome out;
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    try {
        out.found = readZipEntry(path, name, password, buffer, cap);
    } catch (const ZipError &error) {
        out.error = error.message();
    }
    out.bytes = buffer.data();
    return out;
}

// Answers -1 when 7z cannot be started or is not done within 60 s, so comparing with 0 covers
// those cases too.
int sevenZip(const QStringList &arguments)
{
    QProcess process;
    process.start(QStringLiteral("7z"), arguments);
    if (!process.waitForFinished(60'000))
        return -1;
    return process.exitCode();
}

class ZipArchiveTest : public TempHomeTest {
protected:
    // Runs after a failed test as well, so an injected write failure cannot reach the next one.
    void TearDown() override { zipTesting::setWriteFailureAfter(std::nullopt); }
    QString file(const QString &name, const QByteArray &bytes) { return home.writeFile(name, bytes); }
};

} // namespace

// Plain and protected, small and larger entries come back byte-identical, and 7-Zip accepts each archive.
TEST_F(ZipArchiveTest, EntriesRoundTripAndPassSevenZipTest)
{
    struct Row {
        const char *name;
        QByteArray data;
        QString password;
    };
    // The empty row has no bytes to compare, so its found flag is what tells an empty entry from a
    // missing one.
    const Row rows[] = {
        {"plain text", textBytes(), {}},
        {"protected text", textBytes(), kPassword},
        {"plain 300 KB", randomBytes(300'000), {}},
        {"protected 300 KB", randomBytes(300'000), kPassword},
        {"protected empty", QByteArray(), kPassword},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const QString path
            = file(QString::fromLatin1(row.name) + QStringLiteral(".zip"), archiveOf(row.data, row.password));
        const ReadOutcome read = readBack(path, row.password);
        EXPECT_EQ(read.error, QString());
        EXPECT_TRUE(read.found);
        EXPECT_EQ(read.bytes, row.data);
        // A bare "-p" would make 7-Zip ask for the password, so plain archives get a dummy one,
        // which goes unused.
        EXPECT_EQ(sevenZip({QStringLiteral("t"),
                      QStringLiteral("-p") + (row.password.isEmpty() ? QStringLiteral("x") : row.password), path}),
            0);
    }
}

// A protected entry is WinZip AES-256 vendor version 1 over deflate with its real CRC, and nothing follows the end
// record.
TEST_F(ZipArchiveTest, ProtectedArchiveIsAe1WithCrcAndNoPadding)
{
    const QByteArray data = textBytes();
    const QByteArray zip = archiveOf(data, kPassword);

    // The local header starts with its signature, read here as a little-endian number.
    ASSERT_EQ(u32(zip, 0), 0x04034b50u);
    EXPECT_EQ(u16(zip, 8), 99); // method: AES
    // The extra block follows the 30 fixed bytes and the name, whose length is at 26; the block's
    // own length is at 28. With the 18 letters of the entry's name it starts at 30 + 18 = 48.
    const qsizetype localAes = aesField(zip, 30 + u16(zip, 26), u16(zip, 28));
    ASSERT_GE(localAes, 0);
    const qsizetype central = centralEntry(zip);
    ASSERT_GE(central, 0);
    EXPECT_EQ(u16(zip, central + 10), 99);
    // The central entry has 46 fixed bytes and keeps the two lengths at 28 and 30, so its extra
    // block starts 46 + 18 = 64 bytes in.
    const qsizetype centralAes = aesField(zip, central + 46 + u16(zip, central + 28), u16(zip, central + 30));
    ASSERT_GE(centralAes, 0);
    // Both headers must carry the same AES details, counted from the field's id: the first 4 bytes
    // are id and length, the data follows.
    for (const qsizetype field : {localAes, centralAes}) {
        EXPECT_EQ(u16(zip, field + 4), 1); // AE-1
        EXPECT_EQ(zip.mid(field + 6, 2), QByteArrayLiteral("AE"));
        EXPECT_EQ(quint8(zip[field + 8]), 3); // 256-bit key
        EXPECT_EQ(u16(zip, field + 9), 8); // deflate inside
    }
    // The CRC is taken over the data before compression and encryption. Version 2 of the AES
    // scheme would store 0 here.
    const quint32 crc = quint32(crc32(0, reinterpret_cast<const Bytef *>(data.constData()), uInt(data.size())));
    EXPECT_EQ(u32(zip, central + 16), crc);
    // The end record (22 bytes, no comment) is the last thing in the file.
    EXPECT_EQ(zip.lastIndexOf(QByteArrayLiteral("PK\x05\x06")), zip.size() - 22);
    EXPECT_EQ(archiveOf(data, {}).lastIndexOf(QByteArrayLiteral("PK\x05\x06")), archiveOf(data, {}).size() - 22);

    const QString path = file(QStringLiteral("aes.zip"), zip);
    EXPECT_EQ(sevenZip({QStringLiteral("t"), QStringLiteral("-p") + kPassword, path}), 0);
    // The wrong password differs in its last letter only.
    EXPECT_NE(sevenZip({QStringLiteral("t"), QStringLiteral("-pPassw0rd!y"), path}), 0);
}

// Every bad archive, password or size fails with the library's text (or the cap's), never with partial success.
TEST_F(ZipArchiveTest, BadInputFailsWithTheLibraryText)
{
    const QByteArray data = textBytes();
    const QByteArray protectedZip = archiveOf(data, kPassword);
    // The copy detaches at its first change, so the rows using the intact archive are not
    // affected.
    QByteArray flipped = protectedZip;
    {
        // The authentication code is the last 10 bytes of the entry's stored data.
        const qsizetype central = centralEntry(flipped);
        // The central entry holds the local header's offset at 42 and the stored size at 20. That
        // size covers salt, password check, encrypted data and authentication code, so start +
        // size - 1 is the code's final byte.
        const qsizetype local = qsizetype(u32(flipped, central + 42));
        const qsizetype dataStart = local + 30 + u16(flipped, local + 26) + u16(flipped, local + 28);
        const qsizetype last = dataStart + qsizetype(u32(flipped, central + 20)) - 1;
        flipped[last] = char(flipped[last] ^ 0x01);
    }
    struct Row {
        const char *name;
        QByteArray archive;
        QString password;
        qint64 cap;
        QString error;
    };
    const Row rows[] = {
        {"wrong password", protectedZip, QStringLiteral("wrong"), 1 << 20, QStringLiteral("Incorrect passphrase")},
        {"no password", protectedZip, {}, 1 << 20, QStringLiteral("Passphrase required for this entry")},
        {"not a zip", QByteArrayLiteral("this is not an archive at all"), {}, 1 << 20,
            QStringLiteral("Unrecognized archive format")},
        {"empty file", QByteArray(), {}, 1 << 20, QStringLiteral("Unrecognized archive format")},
        {"authentication code flipped", flipped, kPassword, 1 << 20, QStringLiteral("ZIP bad Authentication code")},
        {"over the cap", archiveOf(data, {}), {}, 10,
            QStringLiteral("Voce corvanta_tags.json troppo grande (oltre 10 byte)")},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const QString path = file(QStringLiteral("bad.zip"), row.archive);
        const ReadOutcome read = readBack(path, row.password, row.cap);
        EXPECT_EQ(read.error, row.error);
        // A thrown error skips the assignment in readBack, so found keeps its initial false.
        EXPECT_FALSE(read.found);
    }
}

// An archive comment of any length the format allows is read past (the library alone
// finds the end record only in the last 16 KiB); the archive itself is never changed.
TEST_F(ZipArchiveTest, ArchiveCommentsUpToTheFormatsLimit)
{
    const QByteArray data = randomBytes(3000) + textBytes();
    for (const QString &password : {QString(), kPassword}) {
        // With the end record's 22 bytes, 16,000 still lies within the last 16,384 bytes and
        // 32,000 does not; 65,535 is the most a 16-bit length can hold.
        for (const int length : {0, 1, 16'000, 32'000, 40'000, 65'535}) {
            SCOPED_TRACE(QStringLiteral("comment %1, %2")
                             .arg(length)
                             .arg(password.isEmpty() ? "plain" : "protected")
                             .toStdString());
            QByteArray zip = archiveOf(data, password);
            // The end record is the archive's last 22 bytes; its last field the comment's length.
            ASSERT_EQ(zip.mid(zip.size() - 22, 4), QByteArrayLiteral("PK\x05\x06"));
            // The length is stored low byte first: 40,000 is 0x9C40, so 0x40 goes in front of
            // 0x9C.
            zip[zip.size() - 2] = char(length & 0xff);
            zip[zip.size() - 1] = char(length >> 8);
            // A comment may hold what looks like another end record.
            QByteArray comment(length, 'c');
            // A search running back from the end meets this false signature before the real one.
            // Four bytes replace four, so the length stays true; the comments of 0 and 1 have no
            // room for it.
            if (length >= 100)
                comment.replace(10, 4, QByteArrayLiteral("PK\x05\x06"));
            zip += comment;
            const QString path = file(QStringLiteral("commented.zip"), zip);
            const ReadOutcome read = readBack(path, password);
            EXPECT_EQ(read.error, QString());
            EXPECT_TRUE(read.found);
            // Compared inside EXPECT_TRUE, so a failure does not print thousands of binary bytes.
            EXPECT_TRUE(read.bytes == data);
            QFile kept(path);
            ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
            EXPECT_TRUE(kept.readAll() == zip);
        }
    }
}

// The entry is found by its exact stored name only.
TEST_F(ZipArchiveTest, EntryIsMatchedByExactName)
{
    const QString path
        = file(QStringLiteral("nested.zip"), archiveOf(textBytes(), {}, QStringLiteral("x/corvanta_tags.json")));
    // A missing name is an ordinary answer, not an error.
    const ReadOutcome read = readBack(path, {});
    EXPECT_EQ(read.error, QString());
    EXPECT_FALSE(read.found);
    EXPECT_TRUE(read.bytes.isEmpty());
    EXPECT_TRUE(readBack(path, {}, 1 << 20, QStringLiteral("x/corvanta_tags.json")).found);
}

// Archives made by 7-Zip (AES-256, ZipCrypto, none) read back byte-identical.
TEST_F(ZipArchiveTest, ReadsSevenZipArchives)
{
    const QByteArray data = randomBytes(5000) + textBytes();
    home.writeFile(QStringLiteral("src/") + kEntry, data);
    struct Row {
        const char *name;
        QStringList options;
        QString password;
    };
    const Row rows[] = {
        {"aes256", {QStringLiteral("-mem=AES256"), QStringLiteral("-p") + kPassword}, kPassword},
        {"zipcrypto", {QStringLiteral("-mem=ZipCrypto"), QStringLiteral("-p") + kPassword}, kPassword},
        {"plain", {}, {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const QString path = home.path() + QStringLiteral("/") + QString::fromLatin1(row.name) + QStringLiteral(".zip");
        QProcess process;
        // Run inside the source folder with a bare file name, so that 7-Zip stores exactly that
        // name, which the reader needs for its match.
        process.setWorkingDirectory(home.path() + QStringLiteral("/src"));
        process.start(QStringLiteral("7z"),
            QStringList{QStringLiteral("a"), QStringLiteral("-tzip")} + row.options + QStringList{path, kEntry});
        ASSERT_TRUE(process.waitForFinished(60'000));
        ASSERT_EQ(process.exitCode(), 0);
        const ReadOutcome read = readBack(path, row.password);
        EXPECT_EQ(read.error, QString());
        EXPECT_TRUE(read.found);
        EXPECT_EQ(read.bytes, data);
    }
}

// A device that breaks off halfway fails the write with its error.
TEST_F(ZipArchiveTest, WriteFailureHalfwayThrows)
{
    // 200,000 random bytes cannot be deflated to under 1000, so the write is sure to reach the
    // limit.
    zipTesting::setWriteFailureAfter(1000);
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    try {
        writeZipEntry(buffer, kEntry, randomBytes(200'000), kPassword);
        FAIL() << "no error";
    } catch (const ZipError &error) {
        EXPECT_EQ(error.message(), QStringLiteral("Scrittura interrotta (prova)"));
    }
    // What was written before the break stays in the device.
    EXPECT_LE(buffer.size(), 1000);
}
