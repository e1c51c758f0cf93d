#pragma once

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QObject>

#include <atomic>
#include <memory>
#include <thread>

#include "phone/phone_host.h"
#include "phone/phone_media_host.h"

namespace corvanta {
class PhonePart;
}

namespace corvanta::bench {

// The benchmark serves no media: every look-up answers nothing.
class BenchMediaHost final : public PhoneMediaHost {
public:
    QCoro::Task<QString> thumbnailPathFor(QString) override { co_return QString(); }
    QCoro::Task<std::optional<QByteArray>> quickLookThumbnail(QString, int) override { co_return std::nullopt; }
    QCoro::Task<std::optional<QString>> findFfmpeg() override { co_return std::nullopt; }
    bool thumbnailBatchActive() const override { return false; }
    QString resolveCopyPath(const QString &path, const std::optional<QString> &, const std::optional<QString> &,
        std::optional<qint64>) const override
    {
        return path;
    }
};

// The program around the phone link: the bench's catalogue and volume roots, no
// screens, nothing else running; a merge host where the bench gives one.
class BenchPhoneHost final : public PhoneHost {
public:
    QObject *uiContext() const override { return nullptr; }
    QCoro::Task<> prepareForPhoneDialog() override { co_return; }
    void onDialogClosed() override { }
    QCoro::Task<QStringList> volumeOwnerIds() override { co_return QStringList(); }
    QObject *context() override { return &m_context; }
    bool homeExists() const override { return true; }
    void notifyChanged() override { }
    std::shared_ptr<CatalogueDatabase> catalogueDatabase() const override { return catalogue; }
    void completeFirstScanDone() override { }
    void setDataDir(const QString &) override { }
    void setSkipWhatsApp(bool) override { }
    VolumeRootMap volumeRoots() const override { return roots; }
    bool scanning() const override { return false; }
    void startRescanAllVolumes() override { }
    void addStoredFileToCount() override { }
    void pinReceivedFile(const QString &, qint64) override { }
    QCoro::Task<> refreshPins() override { co_return; }
    PhoneMediaHost &mediaHost() override { return media; }
    MergeHost *mergeHost() override { return merge; }

    std::shared_ptr<CatalogueDatabase> catalogue;
    VolumeRootMap roots;
    MergeHost *merge = nullptr;
    BenchMediaHost media;

private:
    QObject m_context;
};

// Every listener of the phone link on 127.0.0.1, on ports the system picks.
void listenOnLoopback(PhonePart &part);

// Runs fn on its own thread while this one serves the phone link. The loop sleeps
// between events: a spinning one would take a core from the server.
template<typename F>
void besideLoop(F fn)
{
    std::atomic<bool> done = false;
    std::thread worker([&] {
        fn();
        done = true;
        QCoreApplication::eventDispatcher()->wakeUp();
    });
    while (!done)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    worker.join();
}

} // namespace corvanta::bench
