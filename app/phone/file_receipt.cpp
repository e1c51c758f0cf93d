/*
 * Receives files that a phone sends whole or in chunks, checks their content against the file's id
 * and stores them. sendFile() hands its spool to receiveWhole(); sendFileChunk() stores one chunk
 * per call until the set is complete and then runs assemble(). Both ways meet in place(), which
 * picks a free name and writes, and then record the file in the catalogue and pin it.
 * checkChunks() tells the phone where to resume by looking at the chunk files on disk. Skipped
 * ids, running assemblies and finished ids are kept between calls and steer later chunks.
 */
#include "phone/file_receipt.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPromise>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <unistd.h>

#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>
#include <sys/stat.h>

#include "catalogue/catalogue_database.h"
#include "catalogue/query.h"
#include "core/detached.h"
#include "core/log_service.h"
#include "phone/phone_destinations.h"
#include "phone/phone_host.h"
#include "phone/phone_part.h"
#include "phone/received_rows.h"
#include "platform/free_space.h"
#include "volumes/content_fingerprint.h"
#include "volumes/disk_anchor.h"
#include "volumes/safe_write.h"

namespace corvanta {

using Json = nlohmann::ordered_json;

namespace {

// A file command's request is outside input: every key is checked for its type.
const Json &fileOf(const Json &request)
{
    const auto it = request.find("file");
    if (it == request.end() || !it->is_object())
        throw std::runtime_error("\"file\" missing or not an object");
    return *it;
}

QString requiredText(const Json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        throw std::runtime_error(std::string("\"") + key + "\" missing or not a string");
    return QString::fromStdString(it->get<std::string>());
}

QString optionalText(const Json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return {};
    return QString::fromStdString(it->get<std::string>());
}

qint64 requiredInteger(const Json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer())
        throw std::runtime_error(std::string("\"") + key + "\" missing or not an integer");
    // The JSON library keeps non-negative integers as unsigned, so a number may exceed qint64.
    // Without this test 9223372036854775808, one above the maximum, would come out negative.
    if (it->is_number_unsigned() && it->get<quint64>() > quint64(std::numeric_limits<qint64>::max()))
        throw std::runtime_error(std::string("\"") + key + "\" out of range");
    return it->get<qint64>();
}

// A number truncated to an integer; absent: 0.
qint64 truncatedInteger(const Json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return 0;
    if (it->is_number_integer())
        return requiredInteger(object, key);
    if (it->is_number_float()) {
        const double value = it->get<double>();
        // Converting a double outside the qint64 range is undefined, and the limit of 9.2e18 lies
        // just below 2^63, about 9.223e18. Written as a negation, the test refuses NaN as well.
        // Within the range the fraction is cut: 1500.9 gives 1500 and -1.5 gives -1.
        if (!(value > -9.2e18 && value < 9.2e18))
            throw std::runtime_error(std::string("\"") + key + "\" out of range");
        return qint64(value);
    }
    throw std::runtime_error(std::string("\"") + key + "\" is not a number");
}

std::optional<double> optionalReal(const Json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number())
        return std::nullopt;
    return it->get<double>();
}

QString first8(const QString &text)
{
    return text.left(8);
}

ReceivedFileFacts factsOf(const Json &request, const Json &file)
{
    ReceivedFileFacts facts;
    facts.id = optionalText(file, "id");
    facts.name = optionalText(file, "name");
    facts.kind = phoneKindName(file);
    facts.folder = optionalText(file, "folder");
    const auto icloud = file.find("icloud");
    const bool fromCloud = icloud != file.end() && icloud->is_boolean() && icloud->get<bool>();
    facts.owner = fromCloud ? QStringLiteral("ICLOUD") : optionalText(request, "device_id");
    facts.createdAt = truncatedInteger(file, "created_at");
    facts.lat = optionalReal(file, "lat");
    facts.lng = optionalReal(file, "lng");
    return facts;
}

void refusalLine(const QString &reason, const QString &name, const QString &folder)
{
    log(QStringLiteral("[Transfer] rifiutato (") + reason + QStringLiteral("): ") + name + QStringLiteral(" (") + folder
        + QStringLiteral(")"));
}

const QString &noDestinationReason()
{
    static const QString reason = QStringLiteral("db_error: nessuna destinazione");
    return reason;
}

const QString &badIdReason()
{
    static const QString reason = QStringLiteral("db_error: id non valido");
    return reason;
}

std::shared_ptr<CatalogueDatabase> openCatalogue(PhoneHost &host)
{
    std::shared_ptr<CatalogueDatabase> db = host.catalogueDatabase();
    if (!db)
        throw std::runtime_error("catalogo non aperto");
    return db;
}

void setModifiedTime(const QString &path, qint64 ms)
{
    // The access time stays as it is. The milliseconds split into seconds and nanoseconds:
    // 1700000000123 gives 1700000000 s and 123000000 ns. Callers pass positive times only, which
    // keeps the remainder from going negative; a failure is not reported, and the file then just
    // keeps its old time.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {time_t(ms / 1000), long(ms % 1000) * 1000000}};
    ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW);
}

// Moves a chunk's spool to its place and makes both durable; the error text or none.
std::optional<QString> storeChunk(const QString &spool, const QString &folder, const QString &target)
{
    // The order makes a chunk's name stand for complete content: the spool is flushed, then
    // renamed, then the folder is flushed so that the new name lasts too. Renaming first could
    // leave, after a power cut, a chunk file with missing bytes that sendFileChunk() would count
    // as present. A chunk sent twice replaces the earlier file.
    const QByteArray folderName = QFile::encodeName(folder);
    if (::mkdir(folderName.constData(), 0700) != 0 && errno != EEXIST)
        return QString::fromLocal8Bit(std::strerror(errno));
    struct stat info { };
    // EEXIST also comes back for a plain file or a link. lstat() does not follow links, so what
    // passes is a real directory owned by this process's user.
    if (::lstat(folderName.constData(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
        return QStringLiteral("cartella dei chunk non utilizzabile (") + folder + QStringLiteral(")");
    const QByteArray targetName = QFile::encodeName(target);
    const int file = ::open(QFile::encodeName(spool).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (file < 0)
        return QString::fromLocal8Bit(std::strerror(errno));
    const bool synced = ::fsync(file) == 0;
    const int syncError = errno;
    ::close(file);
    if (!synced)
        return QString::fromLocal8Bit(std::strerror(syncError));
    if (::rename(QFile::encodeName(spool).constData(), targetName.constData()) != 0)
        return QString::fromLocal8Bit(std::strerror(errno));
    const int dir = ::open(folderName.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 || ::fsync(dir) != 0) {
        const int error = errno;
        if (dir >= 0)
            ::close(dir);
        return QString::fromLocal8Bit(std::strerror(error));
    }
    ::close(dir);
    return std::nullopt;
}

// Reads the chunk files one after the other, for the assembly's safe write.
SafeWriteSource chunkSource(QStringList paths)
{
    struct Reader {
        QStringList paths;
        qsizetype next = 0;
        std::unique_ptr<QFile> file;
    };
    // The state is shared because place() copies the source into its worker, and each copy of the
    // callable has to go on reading at the same position.
    auto reader = std::make_shared<Reader>();
    reader->paths = std::move(paths);
    return SafeWriteSource::producer([reader](char *buffer, qint64 capacity) -> qint64 {
        for (;;) {
            if (!reader->file) {
                if (reader->next >= reader->paths.size())
                    return 0;
                reader->file = std::make_unique<QFile>(reader->paths.at(reader->next++));
                if (!reader->file->open(QIODevice::ReadOnly))
                    throw std::runtime_error(
                        (reader->file->fileName() + QStringLiteral(": ") + reader->file->errorString()).toStdString());
            }
            const qint64 got = reader->file->read(buffer, capacity);
            if (got < 0)
                throw std::runtime_error(reader->file->errorString().toStdString());
            if (got > 0)
                return got;
            // A return of 0 means that all input has ended, so the end of one chunk, or an empty
            // chunk, must not return. The loop opens the next file within the same call instead.
            reader->file.reset();
        }
    });
}

// The first four bytes of the chunks in order: fewer than four, or four zero bytes,
// is a corrupt file. A read failure counts as a good header.
bool corruptHeader(const QStringList &paths)
{
    QByteArray head;
    for (const QString &path : paths) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return false;
        head += file.read(4 - head.size());
        if (head.size() >= 4)
            break;
    }
    return head.size() < 4 || head == QByteArray(4, '\0');
}

} // namespace

bool isPhoneFileId(const QString &id)
{
    // The id becomes a folder name in chunkFolderPath() and is compared as text with content
    // fingerprints. Requiring 20 lowercase hex digits keeps slashes and dots out of the path;
    // uppercase digits are refused too.
    if (id.size() != 20)
        return false;
    return std::all_of(id.begin(), id.end(), [](QChar c) {
        return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'));
    });
}

QString chunkFolderPath(const QString &transfersFolder, const QString &id)
{
    return transfersFolder + QLatin1Char('/') + id;
}

QString chunkFilePath(const QString &transfersFolder, const QString &id, qint64 index)
{
    return chunkFolderPath(transfersFolder, id) + QLatin1Char('/') + QString::number(index) + QStringLiteral(".chunk");
}

// What the request that runs an assembly shares with requests for the same id that arrive during
// it. Either outcome or error is filled before done finishes, so a waiter can read them as soon as
// it resumes. Holders keep it through shared pointers, so it outlives its removal from
// m_assemblies.
struct PhoneFileReceipt::Assembly {
    Assembly()
        : done(std::make_shared<QPromise<void>>())
    {
        done->start();
    }
    std::shared_ptr<QPromise<void>> done;
    std::optional<Outcome> outcome;
    std::exception_ptr error;
};

PhoneFileReceipt::PhoneFileReceipt(PhoneHost &host, PhonePart &part, std::function<QString()> transfersFolder)
    : m_host(host)
    , m_part(part)
    , m_transfersFolder(std::move(transfersFolder))
{ }

// The slots capture this object, so it has to live as long as the socket may call them.
void PhoneFileReceipt::install(TransferSocket &socket)
{
    socket.setSlot(
        TransferCommand::SendFile, [this](TransferCommandRequest request) { return sendFile(std::move(request)); });
    socket.setSlot(TransferCommand::SendFileChunk,
        [this](TransferCommandRequest request) { return sendFileChunk(std::move(request)); });
    socket.setSlot(TransferCommand::CheckChunks,
        [this](TransferCommandRequest request) { return checkChunks(std::move(request)); });
}

QCoro::Task<std::optional<Json>> PhoneFileReceipt::sendFile(TransferCommandRequest request)
{
    const Json file = fileOf(request.request);
    const QString name = requiredText(file, "name");
    if (!request.bytes)
        throw std::runtime_error("\"bytes\" missing");
    const QString folder = optionalText(file, "folder");
    const std::optional<QString> destination = phoneFileDestination(file);

    // This starting value is what the messaging-app branch answers with. It equals the value
    // receiveWhole() returns for a stored file, so the phone sees no difference, although nothing
    // is written.
    Outcome outcome;
    if (!destination) {
        refusalLine(noDestinationReason(), name, folder);
        outcome = Outcome{false, noDestinationReason()};
    } else if (isMessagingAppFolder(folder, folder)) {
        log(QStringLiteral("CORVANTA PC: rifiuto file da app esterna: ") + name + QStringLiteral(" (") + folder
            + QStringLiteral(")"));
    } else {
        QCoro::Task<Outcome> receiving = receiveWhole(request.request, file, *destination, *request.bytes);
        outcome = co_await std::move(receiving);
    }
    // Checked after the wait, during which the home may have gone. Refused and ignored files count
    // like stored ones; an exception that leaves the command skips the count.
    if (m_host.homeExists())
        m_part.countPhoneFileOutcome();
    if (outcome.ok)
        co_return Json{{"status", "ok"}};
    co_return Json{{"status", "error"}, {"reason", outcome.reason.toStdString()}};
}

// The parameters are taken by value because references could dangle once the coroutine waits. A
// file already on disk only updates the catalogue, a new one is placed and recorded, and
// exceptions become a "db_error" reply, except for NoReplyError, which travels on to the caller.
QCoro::Task<PhoneFileReceipt::Outcome> PhoneFileReceipt::receiveWhole(
    Json request, Json file, QString destination, ReceivedBytes bytes)
{
    ReceivedFileFacts facts;
    try {
        facts = factsOf(request, file);
        if (!isPhoneFileId(facts.id)) {
            refusalLine(badIdReason(), facts.name, facts.folder);
            co_return Outcome{false, badIdReason()};
        }
        if (!file.contains("size"))
            throw std::runtime_error("\"size\" missing");
        facts.size = truncatedInteger(file, "size");
        const std::shared_ptr<CatalogueDatabase> db = openCatalogue(m_host);
        const VolumeRootMap roots = m_host.volumeRoots();

        QCoro::Task<NamesakeCheck> checking = checkNamesakes(*db, roots, facts.id, facts.name, facts.size);
        const NamesakeCheck namesakes = co_await std::move(checking);
        // The catalogue knows the file but the check found it on no disk. The copies found gone
        // are marked with status 2, unless their status is already something other than 0 or 1,
        // and the run goes on to store the received bytes.
        if (namesakes.existing && !namesakes.onDiskFileId) {
            for (const qint64 copyId : namesakes.goneCopyIds) {
                co_await executeSql(*db,
                    QStringLiteral("UPDATE copies SET status = 2 WHERE id = ? AND status IN (0,1)"), sqlArgs(copyId));
            }
            log(QStringLiteral("CORVANTA: file in DB ma assente su disco (") + facts.name
                + QStringLiteral(") → salvo copia ricevuta"));
        }

        // Nothing is written to disk on this path. The hash is adopted before the copy is entered,
        // because the adoption yields the file row id that the phone's copy belongs to.
        if (namesakes.onDiskFileId) {
            QCoro::Task<> placing = updateNamesakePosition(*db, facts);
            co_await std::move(placing);
            QCoro::Task<qint64> adopting = adoptPhoneHash(*db, facts.id, facts.name, *namesakes.onDiskFileId);
            const qint64 fileId = co_await std::move(adopting);
            QCoro::Task<> copying = writePhoneCopy(*db, fileId, facts.owner, QString());
            co_await std::move(copying);
            log(QStringLiteral("File già presente (hash+copia tel aggiornati): ") + facts.name
                + QStringLiteral(" hash=") + first8(facts.id));
            co_return Outcome{};
        }

        log(QStringLiteral("Salvo file: %1 (%2 bytes)").arg(destination).arg(bytes.length));
        const QString spool = bytes.path;
        const std::optional<qint64> modified
            = facts.createdAt > 0 ? std::optional<qint64>(facts.createdAt) : std::nullopt;
        QCoro::Task<Placement> writing = place(
            [spool] { return SafeWriteSource::file(spool); }, bytes.length, destination, facts.id, modified, true);
        const Placement placed = co_await std::move(writing);
        switch (placed.result) {
        case Placement::Result::Failed:
            throw std::runtime_error(placed.error.toStdString());
        case Placement::Result::Mismatch:
            log(QStringLiteral("CORVANTA ⚠️ HASH MISMATCH ") + facts.name + QStringLiteral(" atteso=")
                + first8(facts.id) + QStringLiteral(" ricevuto=") + first8(placed.fingerprint)
                + QStringLiteral(" — elimino, telefono reinvierà"));
            co_return Outcome{false, QStringLiteral("hash_mismatch")};
        case Placement::Result::Written:
        case Placement::Result::AlreadyThere:
            break;
        }
        log(QStringLiteral("File salvato e verificato (hash OK)!"));
        // Counted before the catalogue is written: if recording fails the reply is an error, but
        // the file stays on disk and in the count.
        m_host.addStoredFileToCount();
        // The catalogue keeps the size of the bytes that arrived, not the size claimed.
        ReceivedFileFacts received = facts;
        received.size = bytes.length;
        QCoro::Task<> recording = recordReceivedFile(*db, roots, received, placed.path, PositionUpdate::BeforeInsert, placed.digest);
        co_await std::move(recording);
        log(QStringLiteral("Inserito: ") + facts.name + QStringLiteral(" hash=") + first8(facts.id));
        pinAndRefresh(placed.path);
        co_return Outcome{};
    } catch (const NoReplyError &) {
        throw;
    } catch (const std::exception &error) {
        const QString text = QString::fromUtf8(error.what());
        log(QStringLiteral("Errore DB: ") + text);
        co_return Outcome{false, QStringLiteral("db_error: ") + text};
    }
}

// Tries the wanted name, then numbered ones, until a pass ends with the file written, an identical
// file found, or a failure. Identical means the same content fingerprint, so a second transfer of
// the same bytes adds no second file. A pass waits several times; the gate's hold lasts for the
// whole pass, so two receipts of equal names take turns on a target.
QCoro::Task<PhoneFileReceipt::Placement> PhoneFileReceipt::place(std::function<SafeWriteSource()> source,
    qint64 byteCount, QString destination, QString id, std::optional<qint64> modifiedMs, bool sourceIsOurs)
{
    const QFileInfo info(destination);
    const QString folder = info.path();
    const QString name = info.fileName();
    const std::optional<DiskAnchor> anchor = DiskAnchor::pin(anchorRootFor(folder));
    if (!anchor)
        throw std::runtime_error(("cannot create " + folder).toStdString());
    // The folders are created through the anchor, and the same anchor goes with the write below,
    // so both refer to the disk pinned here. A disk that has gone is told apart from other errors
    // only to word the message.
    if (const std::error_code made = anchor->makeFolders(folder)) {
        Placement gone;
        gone.error = isDiskGone(made) ? QStringLiteral("disco scollegato: ") + folder
                                      : QStringLiteral("cannot create ") + folder + QStringLiteral(": ")
                + QString::fromStdString(made.message());
        co_return gone;
    }
    constexpr int kMostNumbers = 10000;
    int takenAgain = 0;
    for (int n = 1; n <= kMostNumbers; ++n) {
        const QString target = n == 1 ? destination : folder + QLatin1Char('/') + numberedName(name, n);
        QCoro::Task<KeyedGate::Hold> entering = m_names.enter(target);
        const KeyedGate::Hold hold = co_await std::move(entering);

        struct stat status { };
        // lstat() sees a link itself, and a link is no regular file, so it counts as a taken name,
        // as do folders and files whose fingerprint cannot be read. If photo.jpg is taken by other
        // content, the loop goes on to number 2.
        if (::lstat(QFile::encodeName(target).constData(), &status) == 0) {
            bool same = false;
            if (S_ISREG(status.st_mode)) {
                try {
                    QCoro::Task<QString> reading = contentFingerprint(target);
                    same = co_await std::move(reading) == id;
                } catch (const FingerprintError &) {
                    same = false;
                }
            }
            if (!same)
                continue;
            if (modifiedMs)
                setModifiedTime(target, *modifiedMs);
            Placement placement;
            placement.result = Placement::Result::AlreadyThere;
            placement.path = target;
            co_return placement;
        }

        // Both space failures leave as NoReplyError, so the phone gets no "db_error" or
        // "assembly_failed" for a state that may pass. The headroom is on top of the file: free
        // space equal to the sum is enough, one byte less is not.
        const std::optional<qint64> free = freeSpaceOf(folder);
        if (!free)
            throw NoReplyError(
                (QStringLiteral("spazio libero non leggibile (") + folder + QStringLiteral(")")).toStdString());
        if (*free < byteCount + kReceiveHeadroom) {
            throw NoReplyError(QStringLiteral("spazio insufficiente: %1 byte richiesti, %2 liberi (%3)")
                                   .arg(byteCount)
                                   .arg(*free)
                                   .arg(folder)
                                   .toStdString());
        }
        // Made anew for each attempt. The chunk reader moves forward through its files, so one
        // used in an earlier attempt would start in the middle or at the end.
        const SafeWriteSource input = source();
        const DiskAnchor disk = *anchor;
        QFuture<SafeWriteResult> writing = QtConcurrent::run([input, target, id, modifiedMs, sourceIsOurs, disk] {
            SafeWriteOptions options;
            options.expectedFingerprint = id;
            options.modifiedMs = modifiedMs;
            options.anchor = &disk;
            options.wholeDigest = true;
            return sourceIsOurs ? safeMoveIntoPlace(input.path, target, options)
                                : safeWriteFile(input, target, options);
        });
        const SafeWriteResult result = co_await writing;
        Placement placement;
        placement.path = target;
        placement.fingerprint = result.fingerprint;
        placement.error = result.error;
        switch (result.status) {
        case SafeWriteStatus::Written:
            placement.result = Placement::Result::Written;
            if (!result.digest.isEmpty())
                placement.digest = CopyDigest{result.digest, result.size, result.modifiedMs};
            co_return placement;
        case SafeWriteStatus::NameTaken:
            // Something took the name meanwhile: look at it again, a few times.
            if (++takenAgain < 3)
                --n;
            else
                takenAgain = 0;
            // The loop's ++n cancels the --n, so the first two clashes look at the same name
            // again; the third leaves the --n out and moves on to the next number.
            continue;
        case SafeWriteStatus::Mismatch:
            placement.result = Placement::Result::Mismatch;
            co_return placement;
        case SafeWriteStatus::Stopped:
        case SafeWriteStatus::Failed:
        case SafeWriteStatus::SourceChanged:
        case SafeWriteStatus::Disconnected:
            placement.result = Placement::Result::Failed;
            if (result.status == SafeWriteStatus::Disconnected)
                placement.error = QStringLiteral("disco scollegato: ") + target;
            if (placement.error.isEmpty())
                placement.error = QStringLiteral("cannot write ") + target;
            co_return placement;
        }
    }
    Placement none;
    none.error = QStringLiteral("nessun nome libero per ") + destination;
    co_return none;
}

void PhoneFileReceipt::pinAndRefresh(QString path)
{
    PhoneHost *host = &m_host;
    // The pin runs beside the command, which does not wait for it.
    auto pin = [](PhoneHost *host, QString path) -> QCoro::Task<> {
        // The host and path arrive as parameters, which the coroutine keeps. Captures would live
        // in the lambda object, which is gone when pinAndRefresh() returns.
        const std::shared_ptr<CatalogueDatabase> db = host->catalogueDatabase();
        if (!db)
            co_return;
        QCoro::Task<std::optional<VolumeForPath>> finding = volumeIdForPath(*db, host->volumeRoots(), path);
        const std::optional<VolumeForPath> volume = co_await std::move(finding);
        if (volume)
            host->pinReceivedFile(path, volume->volumeId);
    };
    runDetached(pin(host, path));
    // Queued for the event loop, so the refresh starts after the present step has finished. With
    // the context object as receiver it is dropped if that object goes first, and the home is
    // checked at the moment it runs.
    QTimer::singleShot(0, host->context(), [host] {
        if (host->homeExists())
            runDetached(host->refreshPins());
    });
}

// Each call stores one chunk; the call that finds the set complete assembles it, and its reply
// carries the result for the whole file. Completeness is judged by the files present, not by the
// order of arrival, but chunk 0 settles whether the id is skipped. Malformed numbers or missing
// bytes throw, while a bad id, a missing destination or unusable file facts are answered with a
// reason.
QCoro::Task<std::optional<Json>> PhoneFileReceipt::sendFileChunk(TransferCommandRequest request)
{
    const Json file = fileOf(request.request);
    const QString name = requiredText(file, "name");
    const qint64 index = requiredInteger(request.request, "chunk_index");
    const qint64 total = requiredInteger(request.request, "total_chunks");
    if (total < 1 || index < 0 || index >= total)
        throw std::runtime_error("\"chunk_index\" outside 0 to \"total_chunks\" - 1");
    if (!request.bytes)
        throw std::runtime_error("\"bytes\" missing");
    const auto refused = [index](const QString &reason) {
        return Json{{"status", "error"}, {"chunk", index}, {"reason", reason.toStdString()}};
    };
    ReceivedFileFacts facts;
    try {
        facts = factsOf(request.request, file);
    } catch (const std::exception &error) {
        const QString reason = QStringLiteral("db_error: ") + QString::fromUtf8(error.what());
        refusalLine(reason, name, optionalText(file, "folder"));
        co_return refused(reason);
    }
    const QString &id = facts.id;

    const std::optional<QString> destination = phoneFileDestination(file);
    if (!destination) {
        refusalLine(noDestinationReason(), name, facts.folder);
        co_return refused(noDestinationReason());
    }
    if (!isPhoneFileId(id)) {
        refusalLine(badIdReason(), name, facts.folder);
        co_return refused(badIdReason());
    }

    // Only the first chunk decides; the later ones just read the mark. If chunk 0 of 3 finds the
    // file on disk, chunks 0 and 1 get "ok" unsaved, and so does chunk 2, which also clears the
    // mark.
    if (index == 0) {
        const qint64 size = truncatedInteger(file, "size");
        if (isMessagingAppFolder(facts.folder, facts.folder)) {
            log(QStringLiteral("CORVANTA PC: rifiuto chunk da app esterna: ") + name + QStringLiteral(" (")
                + facts.folder + QStringLiteral(")"));
            m_part.setChunkIdSkipped(id, true);
        } else {
            // A set left by an earlier transfer of the same bytes must not skip this one.
            m_part.setChunkIdSkipped(id, false);
            const std::shared_ptr<CatalogueDatabase> db = openCatalogue(m_host);
            QCoro::Task<NamesakeCheck> checking = checkNamesakes(*db, m_host.volumeRoots(), id, name, size);
            const NamesakeCheck namesakes = co_await std::move(checking);
            if (namesakes.existing && !namesakes.onDiskFileId) {
                log(QStringLiteral("CORVANTA: file in DB ma assente su disco (") + name
                    + QStringLiteral(") → ricevo i byte reali invece di skippare"));
            }
            if (namesakes.onDiskFileId) {
                QCoro::Task<qint64> adopting = adoptPhoneHash(*db, id, name, *namesakes.onDiskFileId);
                const qint64 fileId = co_await std::move(adopting);
                log(QStringLiteral("Chunk skip (già presente su disco): ") + name);
                // Set after the adoption, so that a failure there leaves the id unmarked and the
                // next chunks are stored.
                m_part.setChunkIdSkipped(id, true);
                QCoro::Task<> copying = writePhoneCopy(*db, fileId, facts.owner, phoneCopyPath(facts));
                co_await std::move(copying);
            }
        }
    }

    const bool skipped = m_part.skippedChunkIds().contains(id);
    log(QStringLiteral("[chunk] %1 chunk=%2/%3 skip=%4 hash=%5")
            .arg(name)
            .arg(index)
            .arg(total)
            .arg(skipped ? QStringLiteral("true") : QStringLiteral("false"), first8(id)));
    if (skipped) {
        if (index + 1 == total)
            m_part.setChunkIdSkipped(id, false);
        co_return Json{{"status", "ok"}, {"chunk", index}};
    }

    log(QStringLiteral("[chunk] decode: %1 bytes, chunk=%2/%3").arg(request.bytes->length).arg(index).arg(total));
    // Read before the wait on the disk. If the number differs afterwards, an assembly of this id
    // ended in between, and this chunk came too late for it.
    const quint64 endsBefore = m_assemblyEnds.value(id);
    const QString transfers = m_transfersFolder();
    const QString chunkFolder = chunkFolderPath(transfers, id);
    const QString chunkFile = chunkFilePath(transfers, id, index);
    const QString spool = request.bytes->path;
    QFuture<std::optional<QString>> storing
        = QtConcurrent::run([spool, chunkFolder, chunkFile] { return storeChunk(spool, chunkFolder, chunkFile); });
    const std::optional<QString> storeError = co_await storing;
    if (storeError)
        throw std::runtime_error(storeError->toStdString());
    log(QStringLiteral("Chunk %1/%2: %3").arg(index).arg(total - 1).arg(name));
    // Chunk 0 opens a new transfer. With the mark of an earlier one left in place, chunks 1 and up
    // would be dropped as leftovers below.
    if (index == 0)
        m_assembledIds.remove(id);

    // A copy of a chunk that reached its place while the set it belonged to was being
    // assembled (the phone sent it again) is no chunk of any transfer now.
    const auto dropLeftover = [chunkFile, chunkFolder] {
        QFile::remove(chunkFile);
        QDir().rmdir(chunkFolder);
    };
    std::shared_ptr<Assembly> running = m_assemblies.value(id);
    if (!running) {
        for (qint64 i = 0; i < total; ++i) {
            if (!QFileInfo::exists(chunkFilePath(transfers, id, i))) {
                // Two signs mark a leftover: an assembly ended while this chunk was being stored,
                // or the id is already assembled and this is not the chunk 0 that starts anew.
                if (m_assemblyEnds.value(id) != endsBefore || (index > 0 && m_assembledIds.contains(id)))
                    dropLeftover();
                co_return Json{{"status", "ok"}, {"chunk", index}};
            }
        }
        // Checked and registered without a wait between: one assembly per id.
        running = m_assemblies.value(id);
    }
    if (running) {
        QFuture<void> finished = running->done->future();
        co_await finished;
        // The chunk file is spared if another assembly of the id has begun by the time this call
        // resumes, as that one reads the same paths.
        if (!m_assemblies.contains(id))
            dropLeftover();
        if (running->error)
            std::rethrow_exception(running->error);
    } else {
        running = std::make_shared<Assembly>();
        m_assemblies.insert(id, running);
        try {
            QCoro::Task<Outcome> assembling = assemble(request.request, file, *destination, id, index, total);
            running->outcome = co_await std::move(assembling);
        } catch (...) {
            // Kept rather than passed on at once: the steps below must run first, or the id would
            // stay registered and the waiting calls would not get their result.
            running->error = std::current_exception();
        }
        // All marks are up to date before finish() wakes the waiters. They take a missing map
        // entry as the sign that no assembly runs, and the raised count tells calls still storing
        // a chunk that they are late.
        m_assemblies.remove(id);
        ++m_assemblyEnds[id];
        if (running->outcome && running->outcome->ok)
            m_assembledIds.insert(id);
        running->done->finish();
        if (running->error)
            std::rethrow_exception(running->error);
    }
    const Outcome outcome = running->outcome.value_or(Outcome{false, QStringLiteral("assembly_failed")});
    if (outcome.ok)
        co_return Json{{"status", "ok"}, {"chunk", index}};
    co_return refused(outcome.reason);
}

// Joins the chunks of a complete set into one file and records it. The index names the chunk that
// completed the set and matters only when NoReplyError ends the run.
QCoro::Task<PhoneFileReceipt::Outcome> PhoneFileReceipt::assemble(
    Json request, Json file, QString destination, QString id, qint64 index, qint64 total)
{
    ReceivedFileFacts facts = factsOf(request, file);
    log(QStringLiteral("[chunk] Tutti %1 chunk presenti — assemblo: %2").arg(total).arg(facts.name));
    const QString transfers = m_transfersFolder();
    QStringList chunks;
    qint64 byteCount = 0;
    for (qint64 i = 0; i < total; ++i) {
        chunks << chunkFilePath(transfers, id, i);
        byteCount += QFileInfo(chunks.last()).size();
    }
    // The catalogue keeps the size of the bytes that arrived, not the size claimed.
    facts.size = byteCount;
    const auto dropChunks = [chunks, folder = chunkFolderPath(transfers, id)] {
        for (const QString &chunk : chunks)
            QFile::remove(chunk);
        QDir().rmdir(folder);
    };

    Outcome outcome;
    Placement placed;
    if (corruptHeader(chunks)) {
        outcome = Outcome{false, QStringLiteral("corrupt_header")};
    } else {
        const std::optional<qint64> modified
            = facts.createdAt > 0 ? std::optional<qint64>(facts.createdAt) : std::nullopt;
        try {
            QCoro::Task<Placement> writing
                = place([chunks] { return chunkSource(chunks); }, byteCount, destination, id, modified);
            placed = co_await std::move(writing);
        } catch (const NoReplyError &) {
            // The phone sends again later; the chunk that completed the set goes, so
            // check_chunks asks for it.
            QFile::remove(chunks.at(index));
            throw;
        } catch (const std::exception &error) {
            placed.result = Placement::Result::Failed;
            placed.error = QString::fromUtf8(error.what());
        }
        switch (placed.result) {
        case Placement::Result::Written:
        case Placement::Result::AlreadyThere:
            break;
        case Placement::Result::Mismatch:
            log(QStringLiteral("[chunk] ⚠️ HASH MISMATCH ") + facts.name + QStringLiteral(" atteso=") + first8(id)
                + QStringLiteral(" assemblato=") + first8(placed.fingerprint)
                + QStringLiteral(" — elimino, telefono reinvierà"));
            outcome = Outcome{false, QStringLiteral("hash_mismatch")};
            break;
        case Placement::Result::Failed:
            log(QStringLiteral("[chunk] Errore assemblaggio: ") + placed.error);
            outcome = Outcome{false, QStringLiteral("assembly_failed")};
            break;
        }
    }
    // Runs after success and failure alike. After a failure checkChunks() finds no chunk and
    // answers 0, so the phone can start over; after a success the bytes are in the target. The
    // NoReplyError path leaves before this line and keeps the other chunks.
    dropChunks();
    if (!outcome.ok) {
        log(QStringLiteral("[chunk] CORROTTO dopo assemblaggio — elimino, telefono reinvierà: ") + facts.name);
        co_return outcome;
    }

    PhoneHost *host = &m_host;
    PhonePart *part = &m_part;
    // Queued before the catalogue is written, so the file is counted even if recording fails. The
    // lambda holds plain pointers and checks the home first, since it runs later.
    QTimer::singleShot(0, host->context(), [host, part] {
        if (!host->homeExists())
            return;
        host->addStoredFileToCount();
        part->countPhoneFileOutcome();
    });
    try {
        const std::shared_ptr<CatalogueDatabase> db = openCatalogue(m_host);
        QCoro::Task<> recording
            = recordReceivedFile(
                *db, m_host.volumeRoots(), facts, placed.path, PositionUpdate::AfterInsert, placed.digest);
        co_await std::move(recording);
    } catch (const std::exception &error) {
        const QString text = QString::fromUtf8(error.what());
        log(QStringLiteral("Errore DB chunk: ") + text);
        pinAndRefresh(placed.path);
        co_return Outcome{false, QStringLiteral("db_error: ") + text};
    }
    log(QStringLiteral("Completato: ") + facts.name);
    pinAndRefresh(placed.path);
    co_return Outcome{};
}

// Counts the complete chunks from 0 up to the first gap and names the next one to send; chunks
// behind a gap do not count. It changes nothing on disk, and a file with no destination or a bad
// id is logged but still answered "ok" with 0.
QCoro::Task<std::optional<Json>> PhoneFileReceipt::checkChunks(TransferCommandRequest request)
{
    const Json file = fileOf(request.request);
    const QString name = requiredText(file, "name");
    const qint64 total = requiredInteger(request.request, "total_chunks");
    const qint64 chunkSize = requiredInteger(request.request, "chunk_size");
    const qint64 size = truncatedInteger(file, "size");
    const QString id = optionalText(file, "id");
    const QString folder = optionalText(file, "folder");
    qint64 lastSize = 0;
    if (total >= 1) {
        qint64 before = 0;
        // The last chunk holds the rest: 3 chunks of 1000 for a file of 2500 leave 2500 - 2000 =
        // 500. The numbers come from the phone, so both steps are checked for overflow.
        if (__builtin_mul_overflow(total - 1, chunkSize, &before) || __builtin_sub_overflow(size, before, &lastSize))
            throw std::runtime_error("\"total_chunks\" × \"chunk_size\" out of range");
    }

    qint64 next = 0;
    if (!phoneFileDestination(file)) {
        refusalLine(noDestinationReason(), name, folder);
    } else if (!isPhoneFileId(id)) {
        refusalLine(badIdReason(), name, folder);
    } else {
        const QString transfers = m_transfersFolder();
        while (next < total) {
            const QFileInfo chunk(chunkFilePath(transfers, id, next));
            const qint64 expected = next < total - 1 ? chunkSize : lastSize;
            // A chunk of the wrong size stops the count like a missing one. With chunk 1 at 700
            // bytes in the example above, next stays 1; with all three right it reaches 3, the
            // total.
            if (!chunk.isFile() || chunk.size() != expected)
                break;
            ++next;
        }
    }
    log(QStringLiteral("[check_chunks] %1: riparto da chunk %2/%3").arg(name).arg(next).arg(total));
    co_return Json{{"status", "ok"}, {"next_chunk", next}};
}

} // namespace corvanta
