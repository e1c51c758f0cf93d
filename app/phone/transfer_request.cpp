/*
 * Reads one transfer request from a phone connection in a coroutine on the event loop, while JSON
 * parsing, Base64 decoding and disk writes run in worker threads. readTransferRequest takes
 * waiting input, awaits RequestParser::feed for that piece, then judges credentials, failures and
 * limits before it takes more. In the worker, parser events pass through ParseHandler to
 * RequestBuilder, which builds the JSON tree and sends the text of `bytes` through Base64Stream
 * into Spool. Loop and worker share the parser without a lock, so the loop must await a running
 * feed before it touches the builder. ConnectionWait suspends the loop until something changes,
 * and BudgetHold keeps the request's share of the common text budget.
 */
#include "phone/transfer_request.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QTimer>
#include <QUuid>

#include <array>
#include <cerrno>
#include <coroutine>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <QtConcurrent/QtConcurrentRun>
#include <boost/json/basic_parser_impl.hpp>
// Boost.JSON header-only: its definitions live in this one file of the program.
#include <fcntl.h>
#include <unistd.h>

#include <boost/json/src.hpp>
#include <qcoro/qcorofuture.h>
#include <sys/stat.h>

#include "phone/phone_connection.h"
#include "platform/clock.h"
#include "platform/free_space.h"

namespace corvanta {

namespace {

namespace bj = boost::json;

QString osError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// A failure that ends the request; `atOnce`: the connection closes without reading on;
// `refused`: no paired phone's credentials, the phone is told so.
struct TransferFailure {
    QString text;
    bool atOnce = false;
    bool refused = false;
};

// The spool file of one request, written from the parsing worker.
class Spool {
public:
    Spool(QString folder, SpoolWriter writer)
        : m_folder(std::move(folder))
        , m_writer(std::move(writer))
    { }
    // Covers paths without an explicit discard, such as the coroutine being destroyed while it
    // waits. Once finish() has set m_kept the file stays, and whoever receives its path has to
    // remove it.
    ~Spool()
    {
        if (!m_kept)
            discard();
    }

    bool isOpen() const { return m_fd >= 0; }
    const QString &path() const { return m_path; }
    qint64 length() const { return m_length; }

    // Must succeed before flush() or finish(), which use m_fd unchecked. An existing folder is
    // accepted, but just after the ownership and type checks below.
    std::optional<TransferFailure> open()
    {
        const QByteArray folder = QFile::encodeName(m_folder);
        QDir().mkpath(QFileInfo(m_folder).path());
        if (::mkdir(folder.constData(), 0700) != 0 && errno != EEXIST)
            return TransferFailure{osError(errno) + QStringLiteral(" (") + m_folder + QStringLiteral(")"), true};
        // Another user's folder, or a link, could hand the phone's files to someone else.
        struct stat info { };
        // lstat examines the name itself, so a symbolic link fails S_ISDIR even when it points to
        // a folder. It comes after mkdir because EEXIST does not tell what is there or who owns
        // it.
        if (::lstat(folder.constData(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
            return TransferFailure{
                QStringLiteral("cartella dei trasferimenti non utilizzabile (") + m_folder + QStringLiteral(")"), true};
        if ((info.st_mode & 07777) != 0700)
            ::chmod(folder.constData(), 0700);
        m_path = m_folder + QLatin1Char('/') + QUuid::createUuid().toString(QUuid::WithoutBraces)
            + QStringLiteral(".spool");
        // O_EXCL fails on an existing name, so an opened spool is a file created by this call.
        // O_CLOEXEC keeps the descriptor out of programs started while the transfer runs.
        m_fd
            = ::open(QFile::encodeName(m_path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (m_fd < 0) {
            // errno is saved before later calls can change it. The path is cleared because
            // discard() unlinks whatever m_path names, and here no file was created.
            const int error = errno;
            m_path.clear();
            return TransferFailure{osError(error) + QStringLiteral(" (") + m_folder + QStringLiteral(")"), true};
        }
        return std::nullopt;
    }

    // Writes whole pieces of the pending bytes; all of them when `all`.
    std::optional<TransferFailure> flush(bool all)
    {
        // With 2.5 MiB pending, flush(false) writes two pieces of 1 MiB and leaves 0.5 MiB for
        // later; flush(true) writes that rest as a third, shorter piece.
        while (m_pending.size() >= size_t(kSpoolPieceBytes) || (all && !m_pending.empty())) {
            const qint64 piece = qMin<qint64>(qint64(m_pending.size()), kSpoolPieceBytes);
            // Asked again for each piece, since other programs use the same disk during a long
            // transfer. A full piece of 1 MiB needs 65 MiB free: itself plus the headroom.
            const std::optional<qint64> free = freeSpaceOf(m_folder);
            if (!free)
                return TransferFailure{
                    QStringLiteral("spazio libero non leggibile (") + m_folder + QStringLiteral(")"), true};
            if (*free < piece + kSpoolHeadroom)
                return TransferFailure{QStringLiteral("spazio insufficiente: %1 byte richiesti, %2 liberi (%3)")
                                           .arg(piece)
                                           .arg(*free)
                                           .arg(m_folder),
                    true};
            qint64 done = 0;
            // A write may take less than was asked, so the loop goes on from `done` until the
            // piece is out. An interrupted call is simply repeated.
            while (done < piece) {
                const char *data = m_pending.data() + done;
                const qint64 n
                    = m_writer ? m_writer(m_fd, data, piece - done) : ::write(m_fd, data, size_t(piece - done));
                if (n < 0 && errno == EINTR)
                    continue;
                // A count of 0 sets no errno and would loop here without progress, so it is
                // reported as EIO.
                if (n <= 0)
                    return TransferFailure{
                        osError(n < 0 ? errno : EIO) + QStringLiteral(" (") + m_path + QStringLiteral(")"), true};
                done += n;
            }
            // The disk starts on each piece while the rest arrives, so the fsync before
            // the file takes its name has little left to wait for. Only a hint.
            ::sync_file_range(m_fd, m_length, piece, SYNC_FILE_RANGE_WRITE);
            // m_length served as this piece's file offset in the call above, so it moves on after
            // it. A failed write returns before this point and may leave part of a piece in the
            // file; RequestBuilder answers such a failure with discard().
            m_pending.erase(0, size_t(piece));
            m_length += piece;
        }
        return std::nullopt;
    }

    // The Base64 decoder appends straight to this buffer, and flush() takes from its front.
    std::string &pending() { return m_pending; }

    // Closes the file and keeps it for the command.
    std::optional<TransferFailure> finish()
    {
        // An empty `bytes` has nothing to write here and still gives a kept file of length 0.
        if (std::optional<TransferFailure> failure = flush(true))
            return failure;
        // close can report a write error that came late, so its result decides whether the file is
        // kept. The descriptor is given up even then: closing it again could hit a number already
        // reused elsewhere.
        if (::close(m_fd) != 0) {
            const int error = errno;
            m_fd = -1;
            return TransferFailure{osError(error) + QStringLiteral(" (") + m_path + QStringLiteral(")"), true};
        }
        m_fd = -1;
        m_kept = true;
        return std::nullopt;
    }

    // May be called repeatedly and in any state: the descriptor and path are reset, so a second
    // call finds nothing to close or unlink. It also removes a file that finish() had kept.
    void discard()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
        if (!m_path.isEmpty())
            ::unlink(QFile::encodeName(m_path).constData());
        m_path.clear();
        m_pending.clear();
        m_kept = false;
    }

private:
    QString m_folder;
    SpoolWriter m_writer;
    QString m_path;
    int m_fd = -1;
    qint64 m_length = 0;
    std::string m_pending;
    bool m_kept = false;
};

// Maps 'A' to 0, 'a' to 26, '0' to 52 and '/' to 63. '=' gives -1 like other foreign characters;
// padding is handled in decodeGroup().
constexpr int base64Value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// One bit above the six-bit values 0 to 63, so four look-ups can be OR-ed and tested together.
constexpr quint16 kNotAlphabet = 0x100;

// Each character's value, or kNotAlphabet.
constexpr std::array<quint16, 256> kBase64Values = [] {
    std::array<quint16, 256> values{};
    for (int c = 0; c < 256; ++c) {
        const int v = base64Value(char(c));
        values[size_t(c)] = v >= 0 ? quint16(v) : kNotAlphabet;
    }
    return values;
}();

// Standard Base64, strictly: the alphabet only, padding only at the very end.
class Base64Stream {
public:
    // Appends the decoded bytes of whole groups; false on a character out of place.
    bool feed(std::string_view text, std::string &out)
    {
        // Pieces may split a group of four. With 2 characters held over and 11 new ones, the first
        // 2 complete the open group, the next 8 are decoded as two whole groups, and the last one
        // is held for the next call.
        size_t at = 0;
        if (m_filled > 0 && !feedEach(text.substr(0, std::min(text.size(), size_t(4 - m_filled))), out, at))
            return false;
        if (m_filled == 0 && !m_ended)
            at += decodeWholeGroups(text.substr(at), out);
        // A padded group, a character out of place or a group left open.
        return feedEach(text.substr(at), out, at);
    }
    // False while a group is open, so unpadded text such as "TWF" is rejected once the string
    // ends.
    bool complete() const { return m_filled == 0; }

private:
    // The slow path, one character at a time; `at` advances by the characters taken, so feed()
    // knows where to go on. After a padded group, one more character is an error, even if it comes
    // in a later piece.
    bool feedEach(std::string_view text, std::string &out, size_t &at)
    {
        for (const char c : text) {
            if (m_ended)
                return false;
            m_group[m_filled++] = c;
            ++at;
            if (m_filled == 4) {
                if (!decodeGroup(out))
                    return false;
                m_filled = 0;
            }
        }
        return true;
    }

    // Decodes the groups of four alphabet characters at the start of text, up to the
    // first that holds anything else; the characters used. Phones send hundreds of
    // megabytes this way: one table look-up per character, the output sized once.
    static size_t decodeWholeGroups(std::string_view text, std::string &out)
    {
        const auto &table = kBase64Values;
        const size_t groups = text.size() / 4;
        const size_t start = out.size();
        // Sized for the case that all groups decode, then cut back below to those that did.
        // Stopping at a foreign character is no error here: feedEach() sees that group again and
        // decides whether it is valid padding.
        out.resize(start + groups * 3);
        const auto *in = reinterpret_cast<const unsigned char *>(text.data());
        char *to = out.data() + start;
        size_t done = 0;
        for (; done < groups; ++done, in += 4, to += 3) {
            const quint32 a = table[in[0]], b = table[in[1]], c = table[in[2]], d = table[in[3]];
            if ((a | b | c | d) & kNotAlphabet)
                break;
            // "TWFu" has the values 19, 22, 5 and 46, which make 0x4D616E, the bytes "Man".
            const quint32 bits = a << 18 | b << 12 | c << 6 | d;
            to[0] = char(bits >> 16);
            to[1] = char(bits >> 8 & 0xff);
            to[2] = char(bits & 0xff);
        }
        out.resize(start + done * 3);
        return done * 4;
    }

    static int value(char c) { return base64Value(c); }

    bool decodeGroup(std::string &out)
    {
        int v[4];
        int padding = 0;
        for (int i = 0; i < 4; ++i) {
            // Padding counts in the last two places alone, and nothing but padding may follow it:
            // "TQ==" and "TWE=" pass, "T===" and "TQ=A" fail.
            if (m_group[i] == '=' && i >= 2) {
                v[i] = 0;
                ++padding;
                continue;
            }
            if (padding > 0)
                return false;
            v[i] = value(m_group[i]);
            if (v[i] < 0)
                return false;
        }
        const quint32 bits = quint32(v[0]) << 18 | quint32(v[1]) << 12 | quint32(v[2]) << 6 | quint32(v[3]);
        out.push_back(char(bits >> 16));
        // Each '=' drops one byte from the end: "TQ==" gives the single byte 'M', "TWE=" gives
        // "Ma".
        if (padding < 2)
            out.push_back(char(bits >> 8 & 0xff));
        if (padding < 1)
            out.push_back(char(bits & 0xff));
        m_ended = padding > 0;
        return true;
    }

    char m_group[4] = {};
    int m_filled = 0;
    bool m_ended = false;
};

// Builds the request (less `bytes`) from the parser's events and streams `bytes` into
// the spool.
class RequestBuilder {
public:
    RequestBuilder(const TransferReadOptions &options)
        : m_options(options)
        , m_spool(options.spoolFolder, options.writer)
    { }

    nlohmann::ordered_json root;
    std::optional<TransferFailure> failure;
    qint64 bytesChars = 0; // text of `bytes` seen so far

    Spool &spool() { return m_spool; }
    bool hasBytes() const { return m_bytesDone && m_spoolDone; }
    bool verified() const { return m_verified; }

    // Keeps the first failure, so a later one that merely follows from it, such as the parser's
    // own error, does not replace its text. A refusal implies `atOnce`. Returns false so that
    // event methods can pass it straight on to the parser.
    bool fail(const QString &text, bool atOnce = false, bool refused = false)
    {
        if (!failure)
            failure = TransferFailure{text, atOnce || refused, refused};
        m_spool.discard();
        return false;
    }

    // Attaches the new container to its parent first and then pushes its address, so that later
    // events fill it in place.
    bool beginContainer(nlohmann::ordered_json value)
    {
        if (m_stack.empty()) {
            if (!value.is_object())
                return fail(QStringLiteral("the request is not a JSON object"));
            root = std::move(value);
            m_stack.push_back(&root);
            return true;
        }
        if (m_stack.size() == 1 && !checkTopLevel(value))
            return false;
        nlohmann::ordered_json &top = *m_stack.back();
        if (top.is_array()) {
            top.push_back(std::move(value));
            // The pointer stays valid while it is on the stack: a parent gets no new elements
            // until its open child has ended, so its storage does not move.
            m_stack.push_back(&top.back());
        } else {
            nlohmann::ordered_json &slot = top[m_key];
            slot = std::move(value);
            m_stack.push_back(&slot);
        }
        return true;
    }

    bool endContainer()
    {
        m_stack.pop_back();
        return true;
    }

    bool scalar(nlohmann::ordered_json value)
    {
        // A scalar with no container open is the whole document, as in the text 42, and a request
        // has to be an object.
        if (m_stack.empty())
            return fail(QStringLiteral("the request is not a JSON object"));
        if (m_stack.size() == 1 && !checkTopLevel(value))
            return false;
        nlohmann::ordered_json &top = *m_stack.back();
        if (top.is_array())
            top.push_back(std::move(value));
        else
            top[m_key] = std::move(value);
        return true;
    }

    bool keyPart(std::string_view part)
    {
        m_keyText.append(part);
        return true;
    }

    bool key(std::string_view last)
    {
        // The parser hands a long or split key over in parts; the last one arrives here. m_keyText
        // is cleared after the move because a moved-from string has no defined content.
        m_keyText.append(last);
        m_key = std::move(m_keyText);
        m_keyText.clear();
        // m_bytesSeen is set when the first value starts. A second one would be appended to the
        // same decoder and spool, so it is stopped at its key.
        if (m_stack.size() == 1 && m_key == "bytes" && m_bytesSeen)
            return fail(QStringLiteral("\"bytes\" given twice"));
        return true;
    }

    bool stringPart(std::string_view part)
    {
        if (isBytesValue())
            return bytesPart(part);
        m_text.append(part);
        return true;
    }

    bool string(std::string_view last)
    {
        // `bytes` skips m_text and the JSON tree, so its size does not add to the text kept in
        // memory.
        if (isBytesValue()) {
            if (!bytesPart(last))
                return false;
            return bytesEnd();
        }
        m_text.append(last);
        std::string text = std::move(m_text);
        m_text.clear();
        return scalar(nlohmann::ordered_json(std::move(text)));
    }

    // Once the id and the token are in, they are asked about: a paired phone's request
    // goes on (what `bytes` held so far goes into the spool), any other is refused.
    void checkCredentials()
    {
        // Runs after each piece until both values are in, in whatever order they came, and asks
        // once. It also runs after a parse failure, so credentials that arrived before the broken
        // part can still be verified.
        if (m_credentialsAsked || !m_deviceId || !m_token)
            return;
        m_credentialsAsked = true;
        // Without a callback nobody can vouch for the phone, so the request is refused.
        if (!m_options.mayBeTrusted || !m_options.mayBeTrusted(*m_deviceId, *m_token)) {
            fail(QStringLiteral("credenziali non valide"), true, true);
            return;
        }
        m_verified = true;
        settleSpool();
    }

    // After the last piece: `bytes` complete before the credentials goes to the spool now.
    void finishSpool() { settleSpool(); }

private:
    // Depth 1 means directly inside the root object; a "bytes" key deeper down is ordinary data.
    bool isBytesValue() const { return m_stack.size() == 1 && m_key == "bytes"; }

    // Called with a value whose key is at the top level, before it is stored. Strings for `bytes`
    // take another path, so reaching this with that key means a number, container, boolean or
    // null.
    bool checkTopLevel(const nlohmann::ordered_json &value)
    {
        if (m_key == "bytes")
            return fail(QStringLiteral("\"bytes\" is not a string"));
        if (m_key == "command" || m_key == "device_id" || m_key == "token") {
            if (!value.is_string())
                return fail(QStringLiteral("\"%1\" is not a string").arg(QString::fromStdString(m_key)));
            const QString text = QString::fromStdString(value.get<std::string>());
            if (m_key == "device_id")
                m_deviceId = text;
            else if (m_key == "token")
                m_token = text;
        }
        return true;
    }

    // Before the credentials are verified the decoded bytes stay in memory, which the
    // reader bounds; nothing reaches the disk.
    bool bytesPart(std::string_view part)
    {
        // Set even for an empty string, because string() passes its last part here whatever its
        // length.
        m_bytesSeen = true;
        bytesChars += qint64(part.size());
        if (!m_base64.feed(part, m_spool.pending()))
            return fail(QStringLiteral("\"bytes\" is not valid Base64"));
        return settleSpool();
    }

    bool bytesEnd()
    {
        m_bytesDone = true;
        if (!m_base64.complete())
            return fail(QStringLiteral("\"bytes\" is not valid Base64"));
        return settleSpool();
    }

    // Brings the spool as far as the state allows, and may be called at any time. Until the
    // credentials are verified and `bytes` has begun, it does nothing and reports success; after a
    // failure it returns false, which stops the parser. If `bytes` was complete before
    // verification, one call opens, writes and closes the file.
    bool settleSpool()
    {
        if (!m_verified || !m_bytesSeen || m_spoolDone || failure)
            return !failure;
        if (!m_spool.isOpen()) {
            if (std::optional<TransferFailure> failed = m_spool.open())
                return fail(failed->text, failed->atOnce);
        }
        if (m_bytesDone) {
            // Set before finish(), so a failed finish is not tried again by a later call.
            m_spoolDone = true;
            if (std::optional<TransferFailure> failed = m_spool.finish())
                return fail(failed->text, failed->atOnce);
            return true;
        }
        if (std::optional<TransferFailure> failed = m_spool.flush(false))
            return fail(failed->text, failed->atOnce);
        return true;
    }

    // A reference, so the options must outlive the builder; RequestParser owns both.
    const TransferReadOptions &m_options;
    Spool m_spool;
    Base64Stream m_base64;
    std::vector<nlohmann::ordered_json *> m_stack;
    std::string m_key;
    std::string m_keyText;
    std::string m_text;
    std::optional<QString> m_deviceId;
    std::optional<QString> m_token;
    bool m_credentialsAsked = false;
    bool m_verified = false;
    bool m_spoolDone = false;
    bool m_bytesSeen = false;
    bool m_bytesDone = false;
};

// Passes Boost.JSON's parser events on to the builder. Strings, keys and numbers may come in
// parts; number parts are ignored because the finished value follows in on_int64, on_uint64 or
// on_double.
struct ParseHandler {
    // The parser's own limits are lifted. The read loop bounds the text, and free disk space
    // bounds `bytes`.
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    explicit ParseHandler(RequestBuilder *builder)
        : b(builder)
    { }
    RequestBuilder *b;

    // A handler that stops the parser must also set an error code. The code is a mere placeholder,
    // since the builder has already recorded the real reason.
    static bool check(bool ok, bj::error_code &ec)
    {
        if (!ok)
            ec = bj::error::exception;
        return ok;
    }

    bool on_document_begin(bj::error_code &) { return true; }
    bool on_document_end(bj::error_code &) { return true; }
    bool on_array_begin(bj::error_code &ec) { return check(b->beginContainer(nlohmann::ordered_json::array()), ec); }
    bool on_array_end(std::size_t, bj::error_code &) { return b->endContainer(); }
    bool on_object_begin(bj::error_code &ec) { return check(b->beginContainer(nlohmann::ordered_json::object()), ec); }
    bool on_object_end(std::size_t, bj::error_code &) { return b->endContainer(); }
    bool on_string_part(bj::string_view s, std::size_t, bj::error_code &ec) { return check(b->stringPart(s), ec); }
    bool on_string(bj::string_view s, std::size_t, bj::error_code &ec) { return check(b->string(s), ec); }
    bool on_key_part(bj::string_view s, std::size_t, bj::error_code &) { return b->keyPart(s); }
    bool on_key(bj::string_view s, std::size_t, bj::error_code &ec) { return check(b->key(s), ec); }
    bool on_number_part(bj::string_view, bj::error_code &) { return true; }
    bool on_int64(std::int64_t i, bj::string_view, bj::error_code &ec) { return check(b->scalar(i), ec); }
    bool on_uint64(std::uint64_t u, bj::string_view, bj::error_code &ec) { return check(b->scalar(u), ec); }
    bool on_double(double d, bj::string_view, bj::error_code &ec) { return check(b->scalar(d), ec); }
    bool on_bool(bool v, bj::error_code &ec) { return check(b->scalar(v), ec); }
    bool on_null(bj::error_code &ec) { return check(b->scalar(nullptr), ec); }
    bool on_comment_part(bj::string_view, bj::error_code &) { return true; }
    bool on_comment(bj::string_view, bj::error_code &) { return true; }
};

// The four blanks that JSON allows; isspace would also accept form feed and vertical tab.
bool isJsonBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// One request's parse, fed piece by piece from a worker thread (one at a time).
class RequestParser {
public:
    explicit RequestParser(TransferReadOptions options)
        : m_options(std::move(options))
        , m_builder(m_options)
        , m_parser(bj::parse_options(), &m_builder)
    { }

    struct Fed {
        qint64 text = 0; // of this piece, outside `bytes`
    };

    // After a failure the rest is only counted.
    Fed feed(const QByteArray &piece)
    {
        // The difference in bytesChars separates the two kinds of text: a piece of 100 characters
        // with 80 inside `bytes` counts as 20. After a failure bytesChars stands still, so the
        // whole piece counts as text.
        const qint64 before = m_builder.bytesChars;
        if (!m_builder.failure)
            write(piece.constData(), size_t(piece.size()), true);
        m_builder.checkCredentials();
        return Fed{qint64(piece.size()) - (m_builder.bytesChars - before)};
    }

    void finish()
    {
        // An empty write with `more` false tells the parser that the text ends here, so it can
        // report a value left open.
        if (!m_builder.failure && !m_parser.done())
            write(nullptr, 0, false);
        if (!m_builder.failure && !m_parser.done())
            m_builder.fail(QStringLiteral("incomplete JSON"));
        m_builder.checkCredentials();
        m_builder.finishSpool();
    }

    RequestBuilder &builder() { return m_builder; }

private:
    void write(const char *data, size_t size, bool more)
    {
        // Once the object is closed, blanks may still follow, in this piece or in later ones;
        // other characters make the request fail.
        if (m_parser.done()) {
            for (size_t i = 0; i < size; ++i) {
                if (!isJsonBlank(data[i])) {
                    m_builder.fail(QStringLiteral("data after the JSON object"));
                    return;
                }
            }
            return;
        }
        bj::error_code ec;
        const size_t used = m_parser.write_some(more, data, size, ec);
        if (ec) {
            // If a handler stopped the parser, fail() keeps the builder's earlier reason and this
            // text is dropped.
            m_builder.fail(QString::fromStdString(ec.message()));
            return;
        }
        // The parser stops at the end of the object, so the rest goes through the blank check
        // above.
        if (used < size)
            write(data + used, size - used, more);
    }

    // Declared before m_builder, and that before m_parser, since each is built with a reference or
    // pointer to the one before it. Moving or copying the object would leave these pointing at the
    // old one.
    TransferReadOptions m_options;
    RequestBuilder m_builder;
    bj::basic_parser<ParseHandler> m_parser;
};

// Resumes its coroutine on the next input, end, failure or close of the connection, on
// a released budget, or after the time limit; always from the event loop.
class ConnectionWait {
public:
    ConnectionWait(PhoneConnection *connection, qint64 limitMs, TransferTextBudget *budget)
        : m_connection(connection)
        , m_limitMs(limitMs)
        , m_budget(budget)
    { }
    ~ConnectionWait() { unlink(); }

    // With the connection gone there is nothing to wait for; the loop goes on and finds its own
    // pointer null.
    bool await_ready() const { return !m_connection; }
    void await_suspend(std::coroutine_handle<> handle)
    {
        m_handle = handle;
        auto wake = [this] { resumeSoon(); };
        m_links.push_back(QObject::connect(m_connection, &PhoneConnection::readyRead, m_connection, wake));
        m_links.push_back(QObject::connect(m_connection, &PhoneConnection::peerFinished, m_connection, wake));
        m_links.push_back(QObject::connect(m_connection, &PhoneConnection::failed, m_connection, wake));
        m_links.push_back(QObject::connect(m_connection, &PhoneConnection::closed, m_connection, wake));
        // Covers a connection deleted without a `closed` signal, which would otherwise leave the
        // coroutine suspended.
        m_links.push_back(QObject::connect(m_connection, &QObject::destroyed, wake));
        if (m_budget)
            m_links.push_back(QObject::connect(m_budget, &TransferTextBudget::released, m_budget, wake));
        // A negative limit means no timer.
        if (m_limitMs >= 0)
            m_timer = clock().schedule(m_limitMs, false, wake);
    }
    // Does not say what woke it: the read loop checks the connection, the input and the clock
    // afresh, so an unneeded wake does no harm.
    void await_resume() { }

private:
    void unlink()
    {
        for (const QMetaObject::Connection &link : m_links)
            QObject::disconnect(link);
        m_links.clear();
        if (m_timer) {
            clock().cancel(m_timer);
            m_timer = 0;
        }
    }

    void resumeSoon()
    {
        if (!m_handle)
            return;
        // Several signals can come together, but a coroutine may be resumed just once per
        // suspension. Taking the handle out makes the first one count.
        const std::coroutine_handle<> handle = std::exchange(m_handle, nullptr);
        unlink();
        // Resuming through the event loop lets the signal's emitter finish first. The coroutine
        // could otherwise run, and end, inside a connection's own signal or destructor. The lambda
        // holds the handle and not `this`, because the wait object dies when the coroutine moves
        // on.
        QTimer::singleShot(0, [handle] { handle.resume(); });
    }

    QPointer<PhoneConnection> m_connection;
    qint64 m_limitMs;
    TransferTextBudget *m_budget;
    std::coroutine_handle<> m_handle;
    std::vector<QMetaObject::Connection> m_links;
    quint64 m_timer = 0;
};

// The text a request holds in the budget, given back when the request is dropped.
struct BudgetHold {
    explicit BudgetHold(QPointer<TransferTextBudget> budget)
        : budget(std::move(budget))
    { }
    ~BudgetHold()
    {
        // The budget is held by QPointer and may be gone before the last result is dropped.
        if (budget)
            budget->give(held);
    }
    void add(qint64 bytes)
    {
        held += bytes;
        if (budget)
            budget->take(bytes);
    }
    QPointer<TransferTextBudget> budget;
    qint64 held = 0;
};

} // namespace

void TransferTextBudget::give(qint64 bytes)
{
    m_held -= bytes;
    // A request that held nothing frees nothing, so waiting readers are not woken for it.
    if (bytes > 0)
        emit released();
}

void discardReceivedBytes(const std::optional<ReceivedBytes> &bytes)
{
    // The result of unlink is ignored: if the command moved the file, the name no longer exists.
    if (bytes && !bytes->path.isEmpty())
        ::unlink(QFile::encodeName(bytes->path).constData());
}

QCoro::Task<TransferReadResult> readTransferRequest(PhoneConnection *connection, TransferReadOptions options)
{
    QPointer<PhoneConnection> conn(connection);
    // Shared with the lambda, which stays connected as long as the connection lives and may
    // outlast this coroutine.
    auto lastError = std::make_shared<QString>();
    QObject::connect(
        connection, &PhoneConnection::failed, connection, [lastError](const QString &error) { *lastError = error; });
    // Shared with the worker's lambda, so a running feed keeps the parser alive even if the
    // coroutine is destroyed meanwhile.
    auto parser = std::make_shared<RequestParser>(options);
    auto hold = std::make_shared<BudgetHold>(QPointer<TransferTextBudget>(options.budget));
    TransferReadResult result;
    qint64 text = 0;
    const qint64 startedAt = clock().monotonicMs();
    qint64 lastHeard = startedAt;
    bool verified = false;
    qint64 verifiedAt = 0;
    qint64 pacedBytes = 0; // received since the credentials were verified

    // Ends the request with nothing kept. It touches the spool, so it must not be called while a
    // worker runs.
    auto endWith = [&](TransferReadResult::Outcome outcome, const QString &error) {
        parser->builder().spool().discard();
        result.outcome = outcome;
        result.error = error;
        result.json = nlohmann::ordered_json();
        result.bytes.reset();
    };
    auto cutOff = [&](const QString &error) { endWith(TransferReadResult::Outcome::CutOff, error); };
    auto refuse = [&](const QString &error) { endWith(TransferReadResult::Outcome::Refused, error); };

    for (;;) {
        // Checked on each round, because the connection may close or be deleted during an await.
        if (!conn || conn->isClosed()) {
            cutOff(lastError->isEmpty() ? QStringLiteral("connessione chiusa") : *lastError);
            co_return result;
        }
        if (!conn->input().isEmpty()) {
            const qint64 size = conn->input().size();
            // `size` includes text of `bytes`, which is not charged afterwards, so the check errs
            // on the high side. The input stays in the connection while the request waits.
            if (verified && options.budget && !options.budget->fits(hold->held, size)) {
                ConnectionWait wait(conn, -1, options.budget);
                co_await wait;
                // The time spent waiting for budget is not the phone's silence.
                lastHeard = clock().monotonicMs();
                continue;
            }
            QByteArray piece;
            if (!verified && size > kUnverifiedRequestBytes + 1 - result.byteCount) {
                // A stranger gets no further than the bound, whatever it sent at once.
                const qsizetype allowed = qsizetype(qMax<qint64>(0, kUnverifiedRequestBytes + 1 - result.byteCount));
                piece = conn->input().left(allowed);
                conn->input().remove(0, allowed);
            } else {
                piece = std::move(conn->input());
                conn->input().clear();
            }
            conn->inputTaken();
            result.byteCount += piece.size();
            QFuture<RequestParser::Fed> feeding = QtConcurrent::run([parser, piece] { return parser->feed(piece); });
            const RequestParser::Fed fed = co_await feeding;
            const qint64 now = clock().monotonicMs();
            lastHeard = now;
            // The worker sets the builder's flag; the loop acts on it here, so onVerified runs on
            // the event loop.
            if (!verified && parser->builder().verified()) {
                verified = true;
                verifiedAt = now;
                if (options.onVerified)
                    options.onVerified();
            }
            if (verified) {
                // Text from pieces before this one is left out; it is at most
                // kUnverifiedRequestBytes.
                text += fed.text;
                hold->add(fed.text);
                pacedBytes += piece.size();
            }
            // A failure without `atOnce`, such as broken JSON, does not end the loop. The rest is
            // read and counted, and the outcome is set once the phone has finished sending.
            const std::optional<TransferFailure> &failure = parser->builder().failure;
            if (failure && failure->refused) {
                refuse(failure->text);
                co_return result;
            }
            if (failure && failure->atOnce) {
                cutOff(failure->text);
                co_return result;
            }
            if (!verified && result.byteCount > kUnverifiedRequestBytes) {
                refuse(QStringLiteral("%1 byte senza credenziali").arg(result.byteCount));
                co_return result;
            }
            if (text > kTransferTextLimit) {
                cutOff(QStringLiteral("richiesta oltre %1 byte").arg(kTransferTextLimit));
                co_return result;
            }
            continue;
        }
        // Tested after the input, so what arrived before the phone's end of sending is still
        // parsed.
        if (conn->peerEnded())
            break;
        const qint64 now = clock().monotonicMs();
        qint64 remaining = 0;
        if (!verified) {
            // Counted from the start and not from the last input, so sending slowly does not
            // extend it.
            remaining = kCredentialsWithinMs - (now - startedAt);
            if (remaining <= 0) {
                refuse(QStringLiteral("credenziali non arrivate entro %1 s").arg(kCredentialsWithinMs / 1000));
                co_return result;
            }
        } else {
            // If 1 MiB arrived since verification, the pace deadline lies 30 s + 64 s = 94 s after
            // it. At 50 s, with the last input 10 s ago, silence leaves 50 s and pace leaves 44 s,
            // so the wait is 44 s.
            const qint64 paced = verifiedAt + kPaceGraceMs + pacedBytes * 1000 / kMinBytesPerSecond - now;
            remaining = qMin(kTransferSilenceMs - (now - lastHeard), paced);
            if (remaining <= 0) {
                cutOff(QStringLiteral("timeout"));
                co_return result;
            }
        }
        ConnectionWait wait(conn, remaining, nullptr);
        co_await wait;
    }

    if (result.byteCount == 0) {
        result.outcome = TransferReadResult::Outcome::Empty;
        co_return result;
    }
    // In a worker as well, because it may still write and close the spool.
    QFuture<void> finishing = QtConcurrent::run([parser] { parser->finish(); });
    co_await finishing;
    RequestBuilder &builder = parser->builder();
    if (!verified && builder.verified() && options.onVerified)
        options.onVerified();
    if (builder.failure) {
        builder.spool().discard();
        // `refused` is tested first, since a refusal also carries `atOnce`.
        result.outcome = builder.failure->refused ? TransferReadResult::Outcome::Refused
            : builder.failure->atOnce             ? TransferReadResult::Outcome::CutOff
                                                  : TransferReadResult::Outcome::Failed;
        result.error = builder.failure->text;
        co_return result;
    }
    result.outcome = TransferReadResult::Outcome::Complete;
    // The result now shares the hold, so the text stays charged to the budget for as long as the
    // caller keeps the JSON.
    result.textHold = hold;
    result.json = std::move(builder.root);
    // Left unset when the request had no `bytes`. Otherwise the file is closed and kept, and the
    // caller has to discard or move it.
    if (builder.hasBytes())
        result.bytes = ReceivedBytes{builder.spool().path(), builder.spool().length()};
    co_return result;
}

} // namespace corvanta
