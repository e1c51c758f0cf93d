/*
 * Checks how the list of paired phones is kept on disk and how a phone's token is tested against
 * it. The fixture works in a temporary home: tests plant a JSON file or fill a store, run the
 * load, save or issue functions, then compare the resulting devices or the file's exact bytes.
 * Loading is expected to tolerate damaged input, while a save that fails must throw and leave the
 * previous file alone. The last test covers a separate preference file in the same folder, where
 * an unreadable answer differs from a plain true or false.
 */
#include <QDir>
#include <QFile>

#include <cerrno>
#include <unistd.h>

#include "kit/manual_clock.h"
#include "phone/trusted_devices.h"
#include "phone_fixture.h"

using namespace corvanta;
using namespace corvanta::testing;

namespace {

// Has the 64 characters of a SHA-256 digest in hex, so it passes for a real token hash.
const QString kHashA = QString(64, QLatin1Char('a'));

class TrustedDevicesTest : public PhoneTest {
protected:
    void SetUp() override
    {
        PhoneTest::SetUp();
        QDir().mkpath(dir());
    }
    QString dir() const { return home.supportFolder(); }
    void writeDevices(const QByteArray &json) const
    {
        // This path is relative to the home and must lead to the same folder as dir(), because the
        // tests write here and load from there.
        home.writeFile(QStringLiteral(".local/share/Corvanta/trusted_devices.json"), json);
    }
    QByteArray devicesFile() const
    {
        QFile file(dir() + QStringLiteral("/trusted_devices.json"));
        // A file that can't be opened gives empty bytes, so a comparison fails instead of the
        // helper.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    static QStringList ids(const TrustedDeviceStore &store)
    {
        QStringList out;
        for (const TrustedDevice &device : store.devices())
            out << device.deviceId;
        return out;
    }
};

} // namespace

// Loading keeps what came before a broken entry and never fails.
TEST_F(TrustedDevicesTest, LoadingStopsAtTheFirstBrokenEntry)
{
    // The raw strings below are cut around this value to splice it in. In the first row D lacks
    // its hash, so E is dropped too although it is well formed.
    const QByteArray h = kHashA.toLatin1();
    const struct {
        const char *name;
        QByteArray json;
        QStringList ids;
    } rows[] = {
        {"three then no tokenHash",
            R"({"devices":[{"deviceId":"A","tokenHash":")" + h + R"("},{"deviceId":"B","tokenHash":")" + h
                + R"("},{"deviceId":"C","tokenHash":")" + h + R"("},{"deviceId":"D"},{"deviceId":"E","tokenHash":")" + h
                + R"("}]})",
            {"A", "B", "C"}},
        {"pairedAt not an integer",
            R"({"devices":[{"deviceId":"A","tokenHash":"x"},{"deviceId":"B","tokenHash":"x","pairedAt":1.5}]})", {"A"}},
        {"element not an object", R"({"devices":[{"deviceId":"A","tokenHash":"x"},7]})", {"A"}},
        {"repeated id replaced in place",
            R"({"devices":[{"deviceId":"A","tokenHash":"1"},{"deviceId":"B","tokenHash":"2"},{"deviceId":"A","tokenHash":"3"}]})",
            {"A", "B"}},
        {"devices null", R"({"devices":null})", {}},
        {"devices not a list", R"({"devices":{}})", {}},
        {"bad JSON", R"({"devices":[)", {}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        writeDevices(row.json);
        const TrustedDeviceStore store = loadTrustedDevices(dir());
        EXPECT_EQ(ids(store), row.ids);
    }
    EXPECT_TRUE(loadTrustedDevices(dir() + QStringLiteral("/missing")).devices().isEmpty());

    // The table compares ids only, so it can't tell which duplicate won. Here the second A takes
    // over the whole entry at index 0: hash 3 replaces 1, the null name reads as empty and the
    // absent pairedAt as 0.
    writeDevices(
        R"({"devices":[{"deviceId":"A","tokenHash":"1"},{"deviceId":"B","tokenHash":"2"},{"deviceId":"A","tokenHash":"3","deviceName":null}]})");
    const TrustedDeviceStore store = loadTrustedDevices(dir());
    ASSERT_EQ(store.devices().size(), 2);
    EXPECT_EQ(store.devices()[0], (TrustedDevice{"A", "", "3", 0}));
}

TEST_F(TrustedDevicesTest, SaveWritesTheCompactFileThatLoadsBack)
{
    TrustedDeviceStore store(dir() + QStringLiteral("/trusted_devices.json"));
    // This time doesn't fit in 32 bits, and the file must show it as a plain integer without an
    // exponent.
    store.put({"D", "N", kHashA, 1'700'000'000'000});
    saveTrustedDevices(store);
    EXPECT_EQ(devicesFile(),
        R"({"devices":[{"deviceId":"D","deviceName":"N","tokenHash":")" + kHashA.toLatin1()
            + R"(","pairedAt":1700000000000}]})");
    EXPECT_EQ(loadTrustedDevices(dir()).devices(), store.devices());
}

// A save cut off midway leaves the old file whole and no temporary file beside it.
TEST_F(TrustedDevicesTest, FailedSaveKeepsTheOldFile)
{
    const QByteArray old = R"({"devices":[{"deviceId":"A","deviceName":"","tokenHash":"1","pairedAt":0}]})";
    writeDevices(old);
    TrustedDeviceStore store = loadTrustedDevices(dir());
    store.put({"D", "N", kHashA, 1});
    // Any request above 10 bytes really writes its first half before failing, so partial data
    // reaches the disk. errno is set after that write, which could otherwise change it.
    const SafeWriteWriter halfThenFail = [](int fd, const char *data, qint64 count) -> qint64 {
        if (count > 10) {
            [[maybe_unused]] const ssize_t half = ::write(fd, data, size_t(count / 2));
            errno = EIO;
            return -1;
        }
        return ::write(fd, data, size_t(count));
    };
    EXPECT_THROW(saveTrustedDevices(store, halfThenFail), std::runtime_error);
    EXPECT_EQ(devicesFile(), old);
    // QDir::Hidden is needed because a leftover whose name starts with a dot would otherwise not
    // be listed.
    EXPECT_EQ(QDir(dir()).entryList(QDir::Files | QDir::Hidden).filter(QStringLiteral("corvanta-part")), QStringList());
}

// A token works for its id only, by its hash; re-pairing the id retires the old one.
TEST_F(TrustedDevicesTest, IssuedTokensAreCheckedByTheirHash)
{
    ManualClock clock;
    TrustedDeviceStore store(dir() + QStringLiteral("/trusted_devices.json"));
    const QString first = issueDeviceToken(store, QStringLiteral("phone-1"), QStringLiteral("Pixel"));
    EXPECT_EQ(first.size(), 64);
    EXPECT_EQ(first, first.toLower());
    EXPECT_EQ(store.find(QStringLiteral("phone-1"))->tokenHash, hashToken(first));
    EXPECT_EQ(store.find(QStringLiteral("phone-1"))->pairedAt, clock.epochMs());
    // Nothing here calls saveTrustedDevices, so this holds only if issuing a token also writes the
    // file.
    EXPECT_EQ(loadTrustedDevices(dir()).devices(), store.devices());

    EXPECT_TRUE(isTrustedDevice(store, QStringLiteral("phone-1"), first));
    EXPECT_FALSE(isTrustedDevice(store, QStringLiteral("phone-1"), first.toUpper()));
    EXPECT_FALSE(isTrustedDevice(store, QStringLiteral("phone-2"), first));
    EXPECT_FALSE(isTrustedDevice(store, std::nullopt, first));
    EXPECT_FALSE(isTrustedDevice(store, QStringLiteral("phone-1"), std::nullopt));

    // With a second phone in the list, the check of first() below shows that re-pairing keeps the
    // entry's place; appending it again would put "other" first.
    issueDeviceToken(store, QStringLiteral("other"), QString());
    const QString second = issueDeviceToken(store, QStringLiteral("phone-1"), QStringLiteral("Pixel 2"));
    EXPECT_FALSE(isTrustedDevice(store, QStringLiteral("phone-1"), first));
    EXPECT_TRUE(isTrustedDevice(store, QStringLiteral("phone-1"), second));
    EXPECT_EQ(store.devices().first().deviceName, QStringLiteral("Pixel 2"));

    // The published SHA-256 result for "abc" pins both algorithm and lower-case hex form; changing
    // either would stop stored hashes from matching their tokens.
    EXPECT_EQ(hashToken(QStringLiteral("abc")),
        QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

TEST_F(TrustedDevicesTest, ScanPreferenceReadsOnlyABooleanOrItsAbsence)
{
    const struct {
        const char *name;
        // No value means the file isn't created at all, unlike a file with bad content.
        std::optional<QByteArray> file;
        std::optional<bool> expected;
    } rows[] = {
        {"false", R"({"skip_whatsapp":false})", false},
        {"true", R"({"skip_whatsapp":true})", true},
        {"null", R"({"skip_whatsapp":null})", true},
        {"empty object", "{}", true},
        {"list", "[1,2]", std::nullopt},
        {"text value", R"({"skip_whatsapp":"no"})", std::nullopt},
        {"bad JSON", "{", std::nullopt},
        {"no file", std::nullopt, std::nullopt},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // Without this the last row would read the broken file of the row before and still pass,
        // as both expect no value.
        QFile::remove(dir() + QStringLiteral("/scan_prefs.json"));
        if (row.file)
            home.writeFile(QStringLiteral(".local/share/Corvanta/scan_prefs.json"), *row.file);
        EXPECT_EQ(readSkipWhatsAppPreference(dir()), row.expected);
    }
}
