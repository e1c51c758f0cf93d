#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

namespace corvanta {

class PhoneConnection;

// A request outside `bytes` may bring this much text, all open transfer requests
// together hold at most kTransferTextBudget of it, and a phone silent this long
// while sending is cut off.
inline constexpr qint64 kTransferTextLimit = 268'435'456;
inline constexpr qint64 kTransferTextBudget = 1LL << 30;
inline constexpr qint64 kTransferSilenceMs = 60'000;
// Before its device id and token are in and verified, a request may bring this much
// (`bytes` included, which is only held in memory until then) within this time.
inline constexpr qint64 kUnverifiedRequestBytes = 64 * 1024;
inline constexpr qint64 kCredentialsWithinMs = 10'000;
// Then the request must keep this pace: its deadline lies kPaceGraceMs after the
// credentials and moves on one second for each kMinBytesPerSecond that arrive.
inline constexpr qint64 kPaceGraceMs = 30'000;
inline constexpr qint64 kMinBytesPerSecond = 16 * 1024;
// The spool is written in pieces of at most this size, each only while the folder
// keeps kSpoolHeadroom free beyond it.
inline constexpr qint64 kSpoolPieceBytes = 1LL << 20;
inline constexpr qint64 kSpoolHeadroom = 64LL << 20;

// Writes like ::write (count written, or -1 with errno); a seam for tests.
using SpoolWriter = std::function<qint64(int fd, const char *data, qint64 count)>;

// The decoded `bytes` of a transfer request, in its spool file in "<support
// folder>/transfers". The file is removed once its command ends unless the command
// moved it elsewhere.
struct ReceivedBytes {
    QString path;
    qint64 length = 0;
};

// The text that all open transfer requests hold. A connection whose next piece would
// pass the budget waits until others let theirs go; one alone is never held back.
class TransferTextBudget final : public QObject {
    Q_OBJECT
public:
    explicit TransferTextBudget(qint64 limit = kTransferTextBudget)
        : m_limit(limit)
    { }
    qint64 held() const { return m_held; }
    bool fits(qint64 mine, qint64 more) const { return m_held == mine || m_held + more <= m_limit; }
    void take(qint64 bytes) { m_held += bytes; }
    void give(qint64 bytes);

signals:
    void released();

private:
    qint64 m_limit;
    qint64 m_held = 0;
};

struct TransferReadOptions {
    QString spoolFolder; // "<support folder>/transfers"
    SpoolWriter writer; // empty: ::write
    TransferTextBudget *budget = nullptr;
    // Whether the device id and token name a paired phone; asked once both arrived,
    // from a worker thread. Nothing is spooled before it said yes.
    std::function<bool(const QString &deviceId, const QString &token)> mayBeTrusted;
    // Told on the event loop once it said yes.
    std::function<void()> onVerified;
};

struct TransferReadResult {
    enum class Outcome {
        Empty, // the phone sent nothing
        Complete, // one JSON object; json and bytes are set
        Failed, // read to the end, but not a usable request: error
        CutOff, // a limit, the disk or the connection ended it at once: error
        Refused, // no paired phone's credentials in time, or wrong ones: nothing kept
    };
    Outcome outcome = Outcome::Empty;
    qint64 byteCount = 0; // every byte received
    nlohmann::ordered_json json; // the request less `bytes`
    std::optional<ReceivedBytes> bytes;
    QString error;
    // The request's share of the text budget, given back once the result is dropped.
    std::shared_ptr<void> textHold;
};

// Reads one transfer request to the phone's end of sending: UTF-8 checked, parsed as
// it arrives off the event loop, `bytes` Base64-decoded into a spool file. Every
// outcome but Complete leaves no spool behind. Does not close the connection.
QCoro::Task<TransferReadResult> readTransferRequest(PhoneConnection *connection, TransferReadOptions options);

// Removes the spool unless its command moved the file.
void discardReceivedBytes(const std::optional<ReceivedBytes> &bytes);

} // namespace corvanta
