/*
 * Gives the phone tests a fake host that records what a PhonePart asks of it, and a fixture that
 * opens a fresh log in a temporary home. A test sets the host's public fields, the part made by
 * makePart calls back through the PhoneHost interface, and the test reads the counters and lists
 * afterwards. The host is a member of the fixture and the part is built on it, so a part has to be
 * destroyed while the fixture still lives, once its transfers have ended.
 */
#pragma once

#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include "core/log_service.h"
#include "fake_phone_media_host.h"
#include "kit/kit_phone.h"
#include "kit/log_lines.h"
#include "kit/run_task.h"
#include "kit/temp_home.h"
#include "phone/phone_host.h"
#include "phone/phone_part.h"

namespace corvanta::testing {

class FakePhoneHost final : public PhoneHost {
public:
    QString dataDir;
    bool skipWhatsApp = true;
    int changes = 0;
    bool home = true;
    std::shared_ptr<CatalogueDatabase> catalogue;
    VolumeRootMap roots;
    bool scanningNow = false;
    int rescans = 0;
    FakePhoneMediaHost media;

    QObject *context() override { return &m_context; }
    bool homeExists() const override { return home; }
    void notifyChanged() override { ++changes; }
    std::shared_ptr<CatalogueDatabase> catalogueDatabase() const override { return catalogue; }
    void completeFirstScanDone() override { }
    void setDataDir(const QString &path) override { dataDir = path; }
    void setSkipWhatsApp(bool skip) override { skipWhatsApp = skip; }
    VolumeRootMap volumeRoots() const override { return roots; }
    bool scanning() const override { return scanningNow; }
    int storedFiles = 0;
    QList<QPair<QString, qint64>> pinned;
    int pinRefreshes = 0;
    void addStoredFileToCount() override { ++storedFiles; }
    void pinReceivedFile(const QString &path, qint64 volumeId) override { pinned.append({path, volumeId}); }
    QCoro::Task<> refreshPins() override
    {
        // QCoro::Task starts at once, so the count is raised during the call and not when the
        // caller awaits the result.
        ++pinRefreshes;
        co_return;
    }
    // Like the real scan, it marks itself running at once.
    void startRescanAllVolumes() override
    {
        ++rescans;
        // Stays true until a test clears it, as no scan runs here that could end.
        scanningNow = true;
    }
    PhoneMediaHost &mediaHost() override
    {
        // Passes the address of the map, not a copy, so roots that a test adds later are the ones
        // volumeRoots() returns too.
        media.roots = &roots;
        return media;
    }
    // Dialogs: the map hidden for each, shown again after each; the owners of volume copies.
    QObject *ui = nullptr;
    int mapHidden = 0;
    int mapShown = 0;
    QStringList volumeOwners;
    QObject *uiContext() const override { return ui; }
    QCoro::Task<> prepareForPhoneDialog() override
    {
        ++mapHidden;
        co_return;
    }
    void onDialogClosed() override { ++mapShown; }
    QCoro::Task<QStringList> volumeOwnerIds() override
    {
        QStringList owners = volumeOwners;
        co_return owners;
    }

private:
    QObject m_context;
};

// A temporary home with the log open there.
class PhoneTest : public TempHomeTest {
protected:
    void SetUp() override
    {
        // The log service is static state shared by the tests of one process, so what an earlier
        // test left is dropped before opening.
        LogService::resetForTesting();
        LogService::initSync();
    }
    void TearDown() override { LogService::resetForTesting(); }

    static QStringList logLines() { return logFileLines(); }
    static QStringList logLinesStartingWith(const QString &prefix)
    {
        QStringList out;
        for (const QString &line : logLines()) {
            if (line.startsWith(prefix))
                out << line;
        }
        return out;
    }

    // Every listener on a free port of 127.0.0.1.
    static PhoneListenOptions testOptions()
    {
        PhoneListenOptions options;
        options.anyAddress = QHostAddress::LocalHost;
        // With port 0 the system chooses, so a test must ask the started listeners for their real
        // ports.
        options.discoveryPort = 0;
        options.transferPort = 0;
        options.httpsPort = 0;
        options.loopbackPort = 0;
        return options;
    }

    // Lets every transfer connection end its coroutine before the part goes, so none
    // is left suspended (and reported as leaked) when the test ends.
    static void finishTransfers(PhonePart *part)
    {
        // A null part is accepted. The result of the wait is not checked, so running out of time
        // does not itself fail the test.
        if (part)
            spinUntil([&] { return part->transferSocket().servingCount() == 0; }, 10000);
    }

    std::unique_ptr<PhonePart> makePart(PhoneListenOptions options = testOptions())
    {
        auto part = std::make_unique<PhonePart>(phoneHost);
        part->setListenOptions(std::move(options));
        return part;
    }

    FakePhoneHost phoneHost;
};

} // namespace corvanta::testing
