#pragma once

#include <QPointer>
#include <QString>

#include <array>
#include <functional>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "phone/transfer_request.h"

namespace corvanta {

class CatalogueDatabase;
class LogThrottle;
class PhoneConnection;
class TrustedDeviceStore;

// The file commands of the transfer socket, each filled by its own slot.
enum class TransferCommand {
    SendFile,
    SendFileChunk,
    CheckChunks
};
inline constexpr int kTransferCommandCount = 3;
std::optional<TransferCommand> transferCommandNamed(const QString &name);

// What a file command gets: the request less `bytes`, and `bytes` in its spool.
struct TransferCommandRequest {
    nlohmann::ordered_json request;
    std::optional<ReceivedBytes> bytes;
};
// Answers the one reply object, or none. A thrown error is logged and nothing is sent.
using TransferSlot = std::function<QCoro::Task<std::optional<nlohmann::ordered_json>>(TransferCommandRequest)>;

struct TransferContext {
    std::function<const TrustedDeviceStore &()> trustedDevices;
    std::function<void()> markPhoneActivity;
    std::function<std::shared_ptr<CatalogueDatabase>()> catalogue;
    // "<support folder>/transfers"
    std::function<QString()> spoolFolder;
    // Where lines that strangers cause go.
    LogThrottle *strangerLog = nullptr;
};

// The transfer listener's side of a connection: one request in, at most one reply
// object out, then the end of the connection.
class TransferSocket {
    Q_DISABLE_COPY_MOVE(TransferSocket)
public:
    explicit TransferSocket(TransferContext context);

    void setSlot(TransferCommand command, TransferSlot slot);
    void setSpoolWriter(SpoolWriter writer) { m_writer = std::move(writer); }
    TransferTextBudget &budget() { return m_budget; }

    // Serves the connection; never fails (every failure ends in a log line and a close).
    void handleTransferConnection(PhoneConnection *connection);
    // Connections still being served; a closing owner waits for none before it goes.
    int servingCount() const { return m_serving; }

private:
    QCoro::Task<> serve(QPointer<PhoneConnection> connection);
    QCoro::Task<> dispatch(QPointer<PhoneConnection> connection, const QString &command, TransferReadResult &request);

    TransferContext m_context;
    SpoolWriter m_writer;
    TransferTextBudget m_budget;
    std::array<TransferSlot, kTransferCommandCount> m_slots;
    int m_serving = 0;
};

// Which of the request's `files` ids the catalogue does not know at all, in request
// order (repeats kept), as {"needed": [...]}. Throws for a malformed list or a
// catalogue failure.
QCoro::Task<nlohmann::ordered_json> listNewFiles(
    std::shared_ptr<CatalogueDatabase> catalogue, nlohmann::ordered_json request);
// The fingerprints of files with a copy on a backup volume, first met first.
QCoro::Task<QStringList> listSyncedFiles(std::shared_ptr<CatalogueDatabase> catalogue);

} // namespace corvanta
