#pragma once

#include <QHash>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "catalogue/copy_digests.h"
#include "phone/keyed_gate.h"
#include "phone/transfer_socket.h"
#include "volumes/safe_write.h"

namespace corvanta {

class PhoneHost;
class PhonePart;

// Room beyond its own bytes that every write of a received file leaves on its disk.
inline constexpr qint64 kReceiveHeadroom = 64LL << 20;

// A file command that must end without a reply (the phone tries again later).
class NoReplyError final : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The phone's fingerprint as the catalogue keeps it: 20 lower-case hex digits.
bool isPhoneFileId(const QString &id);

// Folder of the chunks of one chunked transfer, and the file of one chunk in it.
QString chunkFolderPath(const QString &transfersFolder, const QString &id);
QString chunkFilePath(const QString &transfersFolder, const QString &id, qint64 index);

// The three file commands of the transfer socket: whole files and chunks written under
// a temporary name until whole and checked, catalogue rows after the file is in place.
class PhoneFileReceipt final {
    Q_DISABLE_COPY_MOVE(PhoneFileReceipt)
public:
    // transfersFolder: "<support folder>/transfers", where the spools and chunks live.
    PhoneFileReceipt(PhoneHost &host, PhonePart &part, std::function<QString()> transfersFolder);

    void install(TransferSocket &socket);

    QCoro::Task<std::optional<nlohmann::ordered_json>> sendFile(TransferCommandRequest request);
    QCoro::Task<std::optional<nlohmann::ordered_json>> sendFileChunk(TransferCommandRequest request);
    QCoro::Task<std::optional<nlohmann::ordered_json>> checkChunks(TransferCommandRequest request);

    // Where a received file went, or why it did not.
    struct Placement {
        enum class Result {
            Written,
            AlreadyThere,
            Mismatch,
            Failed
        } result = Result::Failed;
        QString path; // the name it took
        QString fingerprint; // of the bytes read, for a mismatch
        QString error;
        // Written: the whole digest of the bytes that took the name.
        std::optional<CopyDigest> digest;
    };

private:
    struct Outcome {
        bool ok = true;
        QString reason;
    };
    struct Assembly;

    QCoro::Task<Outcome> receiveWhole(
        nlohmann::ordered_json request, nlohmann::ordered_json file, QString destination, ReceivedBytes bytes);
    QCoro::Task<Outcome> assemble(nlohmann::ordered_json request, nlohmann::ordered_json file, QString destination,
        QString id, qint64 index, qint64 total);
    // Writes the bytes at the destination or, when other bytes hold that name, at the
    // first free numbered name; a name holding these very bytes is taken as written. A
    // source that is a file of ours (the received spool) is moved there, not copied.
    // The disk holding the folder is pinned first: its folders are made from its mount
    // and a disk pulled meanwhile fails the write instead of taking it on the computer's.
    QCoro::Task<Placement> place(std::function<SafeWriteSource()> source, qint64 byteCount, QString destination,
        QString id, std::optional<qint64> modifiedMs, bool sourceIsOurs = false);
    void pinAndRefresh(QString path);

    PhoneHost &m_host;
    PhonePart &m_part;
    std::function<QString()> m_transfersFolder;
    KeyedGate m_names;
    QHash<QString, std::shared_ptr<Assembly>> m_assemblies;
    // Assemblies ended per fingerprint, and the fingerprints whose file was assembled
    // and accepted since their last chunk 0: a chunk stored while an assembly ended, or
    // after the file was accepted, is a copy the phone sent again, and goes with its
    // command.
    QHash<QString, quint64> m_assemblyEnds;
    QSet<QString> m_assembledIds;
};

} // namespace corvanta
