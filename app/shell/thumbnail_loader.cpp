/*
 * Fetches thumbnails over HTTP, decodes them on worker threads and keeps the results in memory. A
 * key of size and address moves from the queue to a running reply, then to decoding, and ends in
 * the image cache or the failed set; fetch() looks through these places and adds a job when the
 * key is in none. Finished and dropped requests both call pump(), which fills the free slots. The
 * bookkeeping has no locks: only the decoding leaves the loader's thread, and its result comes
 * back through a watcher.
 */
#include "shell/thumbnail_loader.h"

#include <QBuffer>
#include <QFutureWatcher>
#include <QImageReader>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QtConcurrent/QtConcurrentRun>

#include "core/loopback_endpoint.h"
#include "search/review_images.h"

namespace corvanta {
namespace {

// Compares plain ASCII ranges, so the bytes of a multi-byte UTF-8 character never pass, whatever
// the locale.
bool isBare(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
        || QByteArrayView("-_.!~*'()").contains(c);
}

// Shrinks until the shorter side equals px and never enlarges: 4000x3000 at 256 becomes 341x256. A
// px of zero or less keeps the full size, and unreadable bytes give a null image. It runs on a
// worker thread, so it touches nothing but its arguments.
QImage decodeCovering(const QByteArray &bytes, int px)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    const QSize full = reader.size();
    // Asking the reader to scale lets formats that support it avoid a full-size decode.
    if (full.isValid() && !full.isEmpty() && px > 0 && qMin(full.width(), full.height()) > px)
        reader.setScaledSize(full.scaled(px, px, Qt::KeepAspectRatioByExpanding));
    QImage image = reader.read();
    // Covers images whose size the reader could not tell beforehand; after a scaled read the
    // shorter side is already px and this is skipped.
    if (!image.isNull() && px > 0 && qMin(image.width(), image.height()) > px)
        image = image.scaled(px, px, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    return image;
}

} // namespace

QString uriComponent(const QString &text)
{
    static const char hex[] = "0123456789ABCDEF";
    const QByteArray utf8 = text.toUtf8();
    QString out;
    out.reserve(utf8.size() * 3);
    for (const char c : utf8) {
        if (isBare(c)) {
            out += QLatin1Char(c);
        } else {
            // Plain char may be signed, and a negative value would index outside the hex table.
            // The byte 0xC3 gives 12 and 3, hence "%C3".
            const auto b = static_cast<unsigned char>(c);
            out += QLatin1Char('%');
            out += QLatin1Char(hex[b >> 4]);
            out += QLatin1Char(hex[b & 15]);
        }
    }
    return out;
}

QUrl thumbnailUrl(const QString &fingerprint, qint64 refreshCounter, const QString &storedPath)
{
    // Fingerprint and path are encoded so that a character such as & or # inside them cannot end
    // the parameter early.
    const QString text = loopbackOrigin() + QStringLiteral("/thumbnail?id=") + uriComponent(fingerprint)
        + QStringLiteral("&v=") + QString::number(refreshCounter) + QStringLiteral("&path=") + uriComponent(storedPath)
        + QLatin1Char('&') + QLatin1String(kLoopbackSecretParameter) + QLatin1Char('=') + loopbackSecret();
    // StrictMode keeps the escapes exactly as written.
    return QUrl(text, QUrl::StrictMode);
}

void setThumbnailEndpoint(const QString &host, int port)
{
    setLoopbackHostName(host);
    setLoopbackPort(quint16(port));
}

ThumbnailLoader::ThumbnailLoader(qint64 cacheBytes, QObject *parent)
    : QObject(parent)
    , m_network(new QNetworkAccessManager(this))
{
    // Requests go directly to the server, whatever proxy the application uses.
    m_network->setProxy(QNetworkProxy::NoProxy);
    // The cost unit is KiB: the default 96 MiB becomes 98304. The floor of 1 keeps a tiny budget
    // from rounding down to zero.
    m_images.setMaxCost(int(qMax<qint64>(1, cacheBytes / 1024)));
    connect(m_network, &QNetworkAccessManager::finished, this, &ThumbnailLoader::finish);
}

ThumbnailLoader::~ThumbnailLoader()
{
    // Replies finishing during teardown must find nothing to report to.
    disconnect(m_network, nullptr, this, nullptr);
    // abort() emits finished at once; with the signal disconnected above, finish() cannot erase
    // from m_running while this loop walks it.
    for (auto it = m_running.cbegin(); it != m_running.cend(); ++it)
        it.key()->abort();
}

QString ThumbnailLoader::keyOf(const QUrl &url, int px)
{
    // The size is part of the key, so one address wanted at two sizes makes two jobs and two cache
    // entries.
    return QString::number(px) + QLatin1Char(' ') + url.toString(QUrl::FullyEncoded);
}

// The order of the lookups matters: a key that is cached, failed or being decoded has no job any
// more, and missing one of those states would start a second request for it.
ThumbnailLoader::State ThumbnailLoader::fetch(const QObject *client, const QUrl &url, int px, QImage *image)
{
    const QString key = keyOf(url, px);
    // The cache owns this object and may evict it on a later insert, so the image is copied out at
    // once.
    if (const QImage *cached = m_images.object(key)) {
        if (image)
            *image = *cached;
        return State::Ready;
    }
    if (m_failed.contains(key))
        return State::Failed;
    // The client is not recorded here, and need not be: arrived is emitted to every listener with
    // the address.
    if (m_decoding.contains(key))
        return State::Loading;
    auto job = m_jobs.find(key);
    if (job == m_jobs.end()) {
        job = m_jobs.insert(key, Job{url, px, {}, nullptr});
        m_queue.append(key);
    }
    // A second client asking for the same key joins the existing job, which then lives until both
    // have let go of it.
    job->clients.insert(client);
    pump();
    return State::Loading;
}

void ThumbnailLoader::keepOnly(const QObject *client, const QSet<QUrl> &wanted)
{
    // Keys are collected first because taking jobs out of the hash inside the loop would
    // invalidate its iterator.
    QList<QString> dropped;
    for (auto it = m_jobs.begin(); it != m_jobs.end(); ++it) {
        if (!it->clients.contains(client) || wanted.contains(it->url))
            continue;
        it->clients.remove(client);
        if (it->clients.isEmpty())
            dropped.append(it.key());
    }
    for (const QString &key : std::as_const(dropped)) {
        const Job job = m_jobs.take(key);
        m_queue.removeOne(key);
        if (job.reply) {
            // Must come before the abort: finish() knows a dropped reply by its absence from
            // m_running.
            m_running.remove(job.reply);
            // Aborting emits finished at once; the job is gone, so nothing is recorded. A
            // reply that has ended already only waits for its finished signal.
            if (!job.reply->isFinished())
                job.reply->abort();
        }
    }
    pump();
}

void ThumbnailLoader::pump()
{
    while (m_running.size() < kMaxInFlight && !m_queue.isEmpty()) {
        const QString key = m_queue.takeFirst();
        auto job = m_jobs.find(key);
        if (job == m_jobs.end())
            continue;
        QNetworkRequest request(job->url);
        // A redirect is not followed; its 3xx status reaches finish() and counts as a failure.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        QNetworkReply *reply = m_network->get(request);
        job->reply = reply;
        m_running.insert(reply, key);
    }
}

// Handles every ended reply, dropped ones included. The slot is freed and refilled before the
// outcome is announced.
void ThumbnailLoader::finish(QNetworkReply *reply)
{
    reply->deleteLater();
    const auto running = m_running.constFind(reply);
    if (running == m_running.cend())
        return; // aborted because nobody wants it any more
    const QString key = *running;
    m_running.erase(running);
    const Job job = m_jobs.take(key);
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply->error() != QNetworkReply::NoError || status != 200) {
        m_failed.insert(key);
        pump();
        emit arrived(job.url);
        return;
    }
    // Marked before anything else can call fetch(), since the job is already gone and the image
    // not yet cached; without the mark the key would be requested again.
    m_decoding.insert(key);
    pump();
    auto *watcher = new QFutureWatcher<QImage>(this);
    const QUrl url = job.url;
    connect(watcher, &QFutureWatcher<QImage>::finished, this, [this, watcher, key, url] {
        const QImage image = watcher->result();
        watcher->deleteLater();
        decoded(key, url, image);
    });
    // The watcher is connected before it gets the future, so a quick decode is not missed. The
    // body is read here because the reply belongs to this thread.
    watcher->setFuture(QtConcurrent::run(decodeCovering, reply->readAll(), job.px));
}

// Stores the outcome before emitting, so a slot that calls fetch() at once finds Ready or Failed.
void ThumbnailLoader::decoded(const QString &key, const QUrl &url, const QImage &image)
{
    m_decoding.remove(key);
    if (image.isNull())
        m_failed.insert(key);
    else
        m_images.insert(key, new QImage(image), int(qMax<qsizetype>(1, image.sizeInBytes() / 1024)));
    emit arrived(url);
}

ThumbnailLoader &thumbnailLoader()
{
    // Built on first use and never deleted, so its destructor does not run at program exit.
    static ThumbnailLoader *loader = new ThumbnailLoader;
    return *loader;
}

namespace {
// Passes the review's calls on to the loader and translates its states. It holds a plain
// reference, so the loader must outlive it.
class LoaderReviewImages final : public ReviewImages {
public:
    explicit LoaderReviewImages(ThumbnailLoader &loader)
        : m_loader(loader)
    { }
    State fetch(const QObject *client, const QUrl &url, int px, QImage *image) override
    {
        switch (m_loader.fetch(client, url, px, image)) {
        case ThumbnailLoader::State::Ready:
            return State::Ready;
        case ThumbnailLoader::State::Failed:
            return State::Failed;
        case ThumbnailLoader::State::Loading:
            break;
        }
        return State::Loading;
    }
    void keepOnly(const QObject *client, const QSet<QUrl> &wanted) override { m_loader.keepOnly(client, wanted); }
    QMetaObject::Connection onArrived(QObject *receiver, std::function<void(const QUrl &)> arrived) override
    {
        // The receiver is the connection's context: destroying it ends the connection, and the
        // callback runs in its thread.
        return QObject::connect(&m_loader, &ThumbnailLoader::arrived, receiver, std::move(arrived));
    }

private:
    ThumbnailLoader &m_loader;
};
} // namespace

std::shared_ptr<ReviewImages> reviewImagesOf(ThumbnailLoader &loader)
{
    return std::make_shared<LoaderReviewImages>(loader);
}

} // namespace corvanta
