/*
 * Serves one phone request per connection: it reads the request, checks the device id and token
 * against the trusted store, runs the named command and closes the connection. serve drives the
 * exchange and dispatch picks the command; ping and the two list commands are answered here, while
 * file commands go to slots installed with setSlot. These coroutines can be suspended while the
 * connection is destroyed, so they hold it as a QPointer and test it again before use. Requests
 * served at the same time share the slots, the text budget and the serving count.
 */
#include "phone/transfer_socket.h"

#include <QScopeGuard>
#include <QSet>

#include <stdexcept>

#include "catalogue/catalogue_database.h"
#include "catalogue/query.h"
#include "core/detached.h"
#include "core/log_service.h"
#include "phone/phone_connection.h"
#include "phone/trusted_devices.h"

namespace corvanta {

namespace {

// A key of the wrong type reads like a missing one. A request that is not a JSON object also gives
// nullopt, since find answers end() for it.
std::optional<QString> textKey(const nlohmann::ordered_json &request, const char *key)
{
    const auto it = request.find(key);
    if (it == request.end() || !it->is_string())
        return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

// The pointer must not be null, so callers test their QPointer first. dump() throws on text that
// is not valid UTF-8, and then nothing has been written yet.
void sendAndClose(PhoneConnection *connection, const nlohmann::ordered_json &reply)
{
    connection->write(QByteArray::fromStdString(reply.dump()));
    connection->close();
}

} // namespace

std::optional<TransferCommand> transferCommandNamed(const QString &name)
{
    if (name == QLatin1String("send_file"))
        return TransferCommand::SendFile;
    if (name == QLatin1String("send_file_chunk"))
        return TransferCommand::SendFileChunk;
    if (name == QLatin1String("check_chunks"))
        return TransferCommand::CheckChunks;
    return std::nullopt;
}

TransferSocket::TransferSocket(TransferContext context)
    : m_context(std::move(context))
{ }

void TransferSocket::setSlot(TransferCommand command, TransferSlot slot)
{
    // The enum value is the array index: CheckChunks is 2, the last of three places. A new command
    // needs kTransferCommandCount raised with it.
    m_slots[size_t(command)] = std::move(slot);
}

void TransferSocket::handleTransferConnection(PhoneConnection *connection)
{
    runDetached(serve(QPointer<PhoneConnection>(connection)));
}

QCoro::Task<> TransferSocket::serve(QPointer<PhoneConnection> connection)
{
    if (!connection)
        co_return;
    ++m_serving;
    // The guard lives in the coroutine frame, so the count drops on every co_return and on an
    // exception too.
    const auto served = qScopeGuard([this] { --m_serving; });
    TransferReadOptions options;
    options.spoolFolder = m_context.spoolFolder();
    options.writer = m_writer;
    options.budget = &m_budget;
    // A snapshot for the parsing worker: the live store belongs to the event loop.
    const TrustedDeviceStore snapshot = m_context.trustedDevices();
    // This answer can be out of date when reading ends, so the live store is asked again below.
    options.mayBeTrusted = [snapshot](const QString &deviceId, const QString &token) {
        return isTrustedDevice(snapshot, deviceId, token);
    };
    QCoro::Task<TransferReadResult> reading = readTransferRequest(connection, std::move(options));
    TransferReadResult request = co_await std::move(reading);

    // Only Complete goes on to the token check; the other outcomes end here without a reply.
    switch (request.outcome) {
    case TransferReadResult::Outcome::Empty:
        if (connection)
            connection->close();
        co_return;
    case TransferReadResult::Outcome::CutOff:
        log(QStringLiteral("Errore TCP: ") + request.error);
        if (connection)
            connection->abort();
        co_return;
    case TransferReadResult::Outcome::Failed:
        log(QStringLiteral("Buffer ricevuto: %1 bytes").arg(request.byteCount));
        log(QStringLiteral("Errore TCP: ") + request.error);
        if (connection)
            connection->close();
        co_return;
    case TransferReadResult::Outcome::Complete:
        break;
    }
    log(QStringLiteral("Buffer ricevuto: %1 bytes").arg(request.byteCount));

    try {
        const std::optional<QString> deviceId = textKey(request.json, "device_id");
        const std::optional<QString> token = textKey(request.json, "token");
        // Decided on the live store, after the read. A phone paired again while its request was
        // coming in has a new hash stored, so the old token gets "unauthorized".
        if (!isTrustedDevice(m_context.trustedDevices(), deviceId, token)) {
            // The co_return below skips the cleanup at the end of the function, so the bytes are
            // discarded here.
            discardReceivedBytes(request.bytes);
            if (connection)
                sendAndClose(connection, nlohmann::ordered_json{{"status", "error"}, {"error", "unauthorized"}});
            co_return;
        }
        // A missing command becomes empty text, which matches nothing in dispatch and ends in a
        // close without a reply.
        const QString command = textKey(request.json, "command").value_or(QString());
        log(QStringLiteral("Comando ricevuto: ") + command);
        if (m_context.markPhoneActivity)
            m_context.markPhoneActivity();
        // dispatch keeps references to command and request while suspended. Both live in this
        // frame, which must therefore await the task to its end.
        QCoro::Task<> dispatching = dispatch(connection, command, request);
        co_await std::move(dispatching);
        // A long receipt counts until it ends, not only from when it began.
        if (m_context.markPhoneActivity)
            m_context.markPhoneActivity();
    } catch (const std::exception &error) {
        // An exception from dispatch stops here, so the cleanup below still runs.
        log(QStringLiteral("Errore TCP: ") + QString::fromUtf8(error.what()));
    }
    // Reached after success and after a caught exception. A slot must have finished with its bytes
    // when its task ends.
    discardReceivedBytes(request.bytes);
    if (connection)
        connection->close();
}

// Exceptions pass up to serve, which logs them and closes without a reply; list_synced_files alone
// catches its own and answers an empty list.
QCoro::Task<> TransferSocket::dispatch(
    QPointer<PhoneConnection> connection, const QString &command, TransferReadResult &request)
{
    if (command == QLatin1String("ping")) {
        if (connection)
            sendAndClose(connection, nlohmann::ordered_json{{"status", "pong"}});
        co_return;
    }
    if (command == QLatin1String("list_new_files")) {
        QCoro::Task<nlohmann::ordered_json> listing = listNewFiles(m_context.catalogue(), request.json);
        const nlohmann::ordered_json reply = co_await std::move(listing);
        if (connection)
            sendAndClose(connection, reply);
        co_return;
    }
    if (command == QLatin1String("list_synced_files")) {
        nlohmann::ordered_json reply = {{"synced", nlohmann::ordered_json::array()}};
        try {
            QCoro::Task<QStringList> listing = listSyncedFiles(m_context.catalogue());
            const QStringList synced = co_await std::move(listing);
            log(QStringLiteral("list_synced_files: invio %1 id").arg(synced.size()));
            for (const QString &hash : synced)
                reply["synced"].push_back(hash.toStdString());
            // Throwing sends a lost connection through the same log line as a catalogue failure;
            // the handler then finds no connection and sends nothing.
            if (!connection)
                throw std::runtime_error("connection closed");
            sendAndClose(connection, reply);
            log(QStringLiteral("list_synced_files: socket chiuso"));
        } catch (const std::exception &error) {
            log(QStringLiteral("list_synced_files errore: ") + QString::fromUtf8(error.what()));
            if (connection)
                sendAndClose(connection, nlohmann::ordered_json{{"synced", nlohmann::ordered_json::array()}});
        }
        co_return;
    }
    const std::optional<TransferCommand> fileCommand = transferCommandNamed(command);
    // An unknown command and one whose slot was not set end alike: no reply, and serve closes the
    // connection.
    if (!fileCommand || !m_slots[size_t(*fileCommand)])
        co_return;
    // Copied: a slot replaced while this one runs must stay alive.
    TransferSlot slot = m_slots[size_t(*fileCommand)];
    TransferCommandRequest slotRequest;
    slotRequest.request = request.json;
    // Copied, because serve still needs its own value to discard afterwards.
    slotRequest.bytes = request.bytes;
    QCoro::Task<std::optional<nlohmann::ordered_json>> serving = slot(std::move(slotRequest));
    const std::optional<nlohmann::ordered_json> reply = co_await std::move(serving);
    if (reply && connection)
        sendAndClose(connection, *reply);
}

// Both parameters are taken by value, so the frame keeps the catalogue and the request alive while
// the query is suspended.
QCoro::Task<nlohmann::ordered_json> listNewFiles(
    std::shared_ptr<CatalogueDatabase> catalogue, nlohmann::ordered_json request)
{
    const auto files = request.find("files");
    if (files == request.end() || !files->is_array())
        throw std::runtime_error("\"files\" missing or not a list");
    std::vector<std::string> ids;
    ids.reserve(files->size());
    for (const nlohmann::ordered_json &entry : *files) {
        // One bad entry rejects the whole list, before the catalogue is queried.
        if (!entry.is_object() || !entry.contains("id") || !entry["id"].is_string())
            throw std::runtime_error("an element of \"files\" has no text \"id\"");
        ids.push_back(entry["id"].get<std::string>());
    }
    if (!catalogue)
        throw std::runtime_error("catalogue not open");
    const std::vector<ResultRow> rows
        = co_await selectRows(customSelect(*catalogue, QStringLiteral("SELECT hash FROM files")));
    // Each hash in the files table counts as known, with or without a backup copy; rows with a
    // null hash are skipped.
    QSet<QString> known;
    known.reserve(qsizetype(rows.size()));
    for (const ResultRow &row : rows) {
        if (const std::optional<QString> hash = readOptionalColumn<QString>(row, u"hash"))
            known.insert(*hash);
    }
    log(QStringLiteral("DB ha %1 hash").arg(known.size()));
    log(QStringLiteral("fileList: %1 file").arg(ids.size()));
    nlohmann::ordered_json needed = nlohmann::ordered_json::array();
    // With ids a, b, a and only b known, the answer is a, a.
    for (const std::string &id : ids) {
        if (!known.contains(QString::fromStdString(id)))
            needed.push_back(id);
    }
    log(QStringLiteral("list_new_files: %1 file nuovi su %2").arg(needed.size()).arg(ids.size()));
    co_return nlohmann::ordered_json{{"needed", std::move(needed)}};
}

QCoro::Task<QStringList> listSyncedFiles(std::shared_ptr<CatalogueDatabase> catalogue)
{
    if (!catalogue)
        throw std::runtime_error("catalogue not open");
    // The join gives one row per matching copy, so a file with two copies of status 0 comes back
    // twice. The set drops the repeat, and the list keeps the order of the rows.
    const std::vector<ResultRow> rows = co_await selectRows(customSelect(*catalogue,
        QStringLiteral("SELECT mf.hash FROM files mf JOIN copies fc ON fc.file_id = mf.id WHERE fc.status = 0")));
    QStringList synced;
    QSet<QString> seen;
    for (const ResultRow &row : rows) {
        const QString hash = readColumn<QString>(row, u"hash");
        if (!seen.contains(hash)) {
            seen.insert(hash);
            synced.append(hash);
        }
    }
    co_return synced;
}

} // namespace corvanta
