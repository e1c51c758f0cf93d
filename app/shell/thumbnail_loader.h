#pragma once

#include <QCache>
#include <QHash>
#include <QImage>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUrl>

#include <memory>

class QNetworkAccessManager;
class QNetworkReply;

namespace corvanta {

class ReviewImages;

// The text as a URI component: UTF-8, every byte but ASCII letters, digits and
// - _ . ! ~ * ' ( ) percent-encoded.
QString uriComponent(const QString &text);

// The loopback server's thumbnail address of a file: the fingerprint, the refresh
// counter (a new value makes every address new), the stored path and the run's
// loopback secret, in that order.
QUrl thumbnailUrl(const QString &fingerprint, qint64 refreshCounter, const QString &storedPath);
// Moves the loopback endpoint (tests).
void setThumbnailEndpoint(const QString &host, int port);

// The one loader of thumbnail images for the grid, the unsafe rows and the browser:
// at most six requests in flight, the rest queued in asking order; what no view wants
// any more is dropped from the queue or aborted; images are decoded at the size asked
// and kept in a cache bounded in bytes. A failed address is not asked again: only a new
// address (a raised counter) loads again. Failures log nothing. Images are decoded off the
// event loop: a screen full of large thumbnails never holds the window.
class ThumbnailLoader final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ThumbnailLoader)
public:
    static constexpr int kMaxInFlight = 6;
    enum class State {
        Loading,
        Ready,
        Failed
    };

    explicit ThumbnailLoader(qint64 cacheBytes = 96ll * 1024 * 1024, QObject *parent = nullptr);
    ~ThumbnailLoader() override;

    // The image at `url` decoded so that it covers a square of `px`: Ready with the image,
    // Failed, or Loading (asked for on behalf of `client`; `arrived` says when).
    State fetch(const QObject *client, const QUrl &url, int px, QImage *image = nullptr);
    // The client wants only these addresses now; the others it asked for are dropped.
    void keepOnly(const QObject *client, const QSet<QUrl> &wanted);
    // The client is gone.
    void forget(const QObject *client) { keepOnly(client, {}); }

    int inFlight() const { return int(m_running.size()); }
    qsizetype queued() const { return m_queue.size(); }

signals:
    // A load ended, with an image or without.
    void arrived(const QUrl &url);

private:
    struct Job {
        QUrl url;
        int px = 0;
        QSet<const QObject *> clients;
        QNetworkReply *reply = nullptr;
    };
    static QString keyOf(const QUrl &url, int px);
    void pump();
    void finish(QNetworkReply *reply);
    void decoded(const QString &key, const QUrl &url, const QImage &image);

    QNetworkAccessManager *m_network;
    QCache<QString, QImage> m_images; // cost in KiB
    QSet<QString> m_failed;
    QSet<QString> m_decoding; // arrived, being decoded
    QHash<QString, Job> m_jobs; // queued or running, by key
    QList<QString> m_queue; // keys waiting, oldest first
    QHash<QNetworkReply *, QString> m_running;
};

// The program's loader.
ThumbnailLoader &thumbnailLoader();
// The loader as the duplicates review reaches it.
std::shared_ptr<ReviewImages> reviewImagesOf(ThumbnailLoader &loader);

} // namespace corvanta
