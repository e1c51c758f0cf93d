#pragma once

#include <QCryptographicHash>
#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QSaveFile>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "shell/update_feed.h"

class QNetworkReply;

namespace corvanta {

// One package transfer: streamed into a save file beside the target and hashed as it
// is written, so the target gets the bytes only once their digest matches. It never
// takes more bytes than the feed's length (or, without one, the reply's
// Content-Length); a package with neither is refused before a byte is written.
class PackageDownload final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(PackageDownload)
public:
    PackageDownload(PackagePlan plan, QString target, UpdateEndpoint endpoint);
    ~PackageDownload() override;

    // Runs the transfer to its end: the failure's text, or none when the package is in
    // place or the transfer was cancelled. `progress` gets each new per-mille value
    // while the length is known.
    QCoro::Task<std::optional<QString>> run(std::function<void(int perMille)> progress);
    // Ends the transfer at once; nothing is written under the target's name.
    void cancel();
    bool cancelled() const { return m_cancelled; }

private:
    void receive();
    void fail(const QString &error);

    PackagePlan m_plan;
    QString m_target;
    UpdateEndpoint m_endpoint;
    QNetworkAccessManager m_manager;
    QPointer<QNetworkReply> m_reply;
    std::unique_ptr<QSaveFile> m_file;
    QCryptographicHash m_hash{QCryptographicHash::Sha256};
    std::function<void(int)> m_progress;
    qint64 m_received = 0;
    qint64 m_total = 0;
    // The bytes the transfer may bring; -1 until the reply's head is read.
    qint64 m_limit = -1;
    int m_perMille = -1;
    bool m_cancelled = false;
    std::optional<QString> m_error;
};

} // namespace corvanta
