/*
 * Fetches a package over HTTP and puts it in place only after its length and digest are checked.
 * run() sends the request and is suspended until the reply finishes; meanwhile receive() takes in
 * each arrival. The two sides meet in m_error and m_cancelled: once either is set, receive() takes
 * nothing more and run() commits nothing. The hash and the byte counts are not reset, so one
 * object serves one run.
 */
#include "shell/package_download.h"

#include <QNetworkReply>
#include <QNetworkRequest>

namespace corvanta {

PackageDownload::PackageDownload(PackagePlan plan, QString target, UpdateEndpoint endpoint)
    : m_plan(std::move(plan))
    , m_target(std::move(target))
    , m_endpoint(std::move(endpoint))
{ }

PackageDownload::~PackageDownload()
{
    // Disconnected first, because abort() emits signals at once and they must not reach receive()
    // during destruction.
    if (m_reply) {
        m_reply->disconnect(this);
        m_reply->abort();
        delete m_reply.data();
    }
}

QCoro::Task<std::optional<QString>> PackageDownload::run(std::function<void(int)> progress)
{
    m_progress = std::move(progress);
    QNetworkRequest request(m_plan.url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    request.setSslConfiguration(updateTlsConfiguration(m_endpoint));
    m_reply = m_manager.get(request);
    connect(m_reply, &QNetworkReply::readyRead, this, &PackageDownload::receive);

    QCoro::Task<> finished = replyFinished(m_reply);
    co_await std::move(finished);

    // A cancelled transfer returns none, just as a completed one does; the caller tells them apart
    // with cancelled().
    if (m_cancelled) {
        m_file.reset();
        co_return std::nullopt;
    }
    if (!m_error) {
        const QVariant status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // Asked before the status, so a refused redirect gives the reply's own error text and not
        // a bare HTTP code.
        if (isRedirectRefusal(*m_reply))
            m_error = m_reply->errorString();
        else if (status.isValid() && status.toInt() != 200)
            m_error = QStringLiteral("HTTP %1").arg(status.toInt());
        else if (m_reply->error() != QNetworkReply::NoError)
            m_error = m_reply->errorString();
    }
    if (!m_error) {
        receive(); // whatever arrived with the end
        if (!m_file && !m_error) {
            // An empty body never opened the file.
            m_limit = m_plan.size.value_or(0);
            m_file = std::make_unique<QSaveFile>(m_target);
            if (!m_file->open(QIODevice::WriteOnly))
                m_error = m_file->errorString();
        }
    }
    // With a limit of 0 this check is skipped and the digest alone decides.
    if (!m_error && m_limit > 0 && m_received != m_limit)
        m_error = QStringLiteral("pacchetto incompleto (%1 di %2 byte)").arg(m_received).arg(m_limit);
    // toHex() gives lower case, so the plan's digest has to be in lower case to match.
    if (!m_error && m_hash.result().toHex() != m_plan.sha256)
        m_error = QStringLiteral("file scaricato non integro (SHA-256 diverso)");
    if (!m_error) {
        m_file->setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser
            | QFileDevice::WriteUser | QFileDevice::ReadGroup | QFileDevice::ReadOther);
        if (!m_file->commit())
            m_error = m_file->errorString();
    }
    // Not committed: the save file's temporary goes with it.
    m_file.reset();
    const std::optional<QString> error = m_error;
    co_return error;
}

void PackageDownload::cancel()
{
    m_cancelled = true;
    if (m_reply && !m_reply->isFinished())
        m_reply->abort();
}

// Keeps the first error: abort() makes the reply report an error of its own, which must not
// replace the real cause. It is stored before the abort, so a receive() set off by it returns at
// once.
void PackageDownload::fail(const QString &error)
{
    if (!m_error)
        m_error = error;
    if (m_reply && !m_reply->isFinished())
        m_reply->abort();
}

void PackageDownload::receive()
{
    if (!m_reply || m_cancelled || m_error)
        return;
    const QVariant status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.toInt() != 200)
        return; // the end reports it
    if (!m_file) {
        const QVariant length = m_reply->header(QNetworkRequest::ContentLengthHeader);
        const std::optional<qint64> announced
            = length.isValid() ? std::optional<qint64>(length.toLongLong()) : std::nullopt;
        // Nothing is written before the transfer has a length to stop at.
        if (m_plan.size && announced && *announced != *m_plan.size)
            return fail(QStringLiteral("lunghezza del pacchetto (%1 byte) diversa da quella del feed (%2 byte)")
                            .arg(*announced)
                            .arg(*m_plan.size));
        // The feed's length wins over the announced one; -1 means that neither is known.
        m_limit = m_plan.size ? *m_plan.size : announced.value_or(-1);
        if (m_limit < 0)
            return fail(QStringLiteral("pacchetto senza lunghezza dichiarata"));
        m_total = m_limit;
        m_file = std::make_unique<QSaveFile>(m_target);
        if (!m_file->open(QIODevice::WriteOnly))
            return fail(m_file->errorString());
    }
    const QByteArray chunk = m_reply->readAll();
    if (chunk.isEmpty())
        return;
    // The whole chunk is refused before it is written: with a limit of 1000 and 900 received, a
    // chunk of 200 ends the transfer at 900.
    if (m_received + chunk.size() > m_limit)
        return fail(QStringLiteral("pacchetto oltre la lunghezza dichiarata (%1 byte)").arg(m_limit));
    if (m_file->write(chunk) != chunk.size())
        return fail(m_file->errorString());
    m_hash.addData(chunk);
    m_received += chunk.size();
    if (m_total > 0 && m_progress) {
        // Whole steps only: 500000 of 2000000 bytes give 250. As m_perMille starts at -1, a first
        // value of 0 is reported too.
        const int perMille = int(std::min<qint64>(1000, m_received * 1000 / m_total));
        if (perMille != m_perMille) {
            m_perMille = perMille;
            m_progress(perMille);
        }
    }
}

} // namespace corvanta
