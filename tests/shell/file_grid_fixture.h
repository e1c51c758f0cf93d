/*
 * Test support for the file grid: a small HTTP server on the loopback address, a deletion part
 * that records its calls, and a fixture that starts a home controller on a catalogue database.
 * During SetUp the fixture swaps the menu, info, delete and notice presenters for lambdas that
 * write what they were given into its fields and answer from other fields. A test therefore sets
 * an answer field first, runs the action, then reads the records. TearDown puts the earlier menu,
 * info and delete presenters back before it closes the database.
 */
#pragma once

#include <QBuffer>
#include <QHostAddress>
#include <QImage>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include <stdexcept>

#include "catalogue/catalogue_database.h"
#include "catalogue/query.h"
#include "kit/run_task.h"
#include "safety/delete_dialog.h"
#include "shell/file_actions.h"
#include "shell/home_fixture.h"
#include "shell/notice.h"
#include "texts/localization_scope.h"

namespace corvanta::testing {

// A loopback thumbnail server: records each request line; answers with a small PNG,
// or holds the replies while `hold` is set.
class ThumbServer final : public QObject {
public:
    ThumbServer()
    {
        // Port 0 lets the system choose a free port; port() tells which one it was.
        m_server.listen(QHostAddress::LocalHost, 0);
        QImage image(8, 8, QImage::Format_RGB32);
        image.fill(Qt::red);
        // The buffer writes straight into png, so after save the member holds the encoded bytes
        // that every reply sends.
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
        QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] {
            // One signal can stand for several waiting connections, so the loop takes them until
            // none is left.
            while (QTcpSocket *socket = m_server.nextPendingConnection())
                accept(socket);
        });
    }
    int port() const { return m_server.serverPort(); }
    void releaseAll()
    {
        // The list is copied and emptied before replying, so a socket that closes after its reply
        // is no longer found in m_held and does not count as aborted. Sockets deleted in the
        // meantime read as null and are skipped.
        const auto held = m_held;
        m_held.clear();
        for (const QPointer<QTcpSocket> &s : held) {
            if (s)
                reply(s);
        }
    }
    qsizetype heldCount() const { return m_held.size(); }

    QStringList requests;
    QByteArray png;
    bool hold = false;
    // The highest number of replies held at one time; releaseAll does not lower it.
    int maxHeld = 0;
    // Connections closed while a reply was still held. A socket counts once, even if several of
    // its requests were waiting.
    int aborted = 0;

private:
    void accept(QTcpSocket *socket)
    {
        // Each connection has its own buffer, kept alive by the lambda, so a request split over
        // several reads is put together here.
        auto buffer = std::make_shared<QByteArray>();
        QObject::connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer] {
            *buffer += socket->readAll();
            // A read may bring several requests or part of one. Each blank line ends a request
            // head; whatever follows stays in the buffer for the next round.
            while (true) {
                const qsizetype end = buffer->indexOf("\r\n\r\n");
                if (end < 0)
                    return;
                const QByteArray head = buffer->left(end);
                buffer->remove(0, end + 4);
                requests << QString::fromLatin1(head.left(head.indexOf("\r\n")));
                if (hold) {
                    m_held << socket;
                    maxHeld = qMax(maxHeld, int(m_held.size()));
                } else {
                    reply(socket);
                }
            }
        });
        QObject::connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            if (m_held.removeAll(socket) > 0)
                ++aborted;
            socket->deleteLater();
        });
    }
    void reply(QTcpSocket *socket)
    {
        // The connection stays open after the reply, so Content-Length is what tells the client
        // where the image ends.
        socket->write("HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: " + QByteArray::number(png.size())
            + "\r\n\r\n" + png);
    }

    QTcpServer m_server;
    QList<QPointer<QTcpSocket>> m_held;
};

// The deletion work's operations recorded (with the selection at the time).
class RecordingSafety final : public SafetyPart {
public:
    // The controller is taken as a reference to a pointer because homePtr is filled in only after
    // make returns; the pointer is read when a deletion runs.
    RecordingSafety(SafetyHost &host, QStringList &calls, HomeController *&home, bool &throwOnDelete)
        : SafetyPart(host)
        , m_calls(calls)
        , m_home(home)
        , m_throw(throwOnDelete)
    { }
    QCoro::Task<> deleteSelectedFiles() override
    {
        // Recorded before the throw, so a failing deletion still leaves its line.
        m_calls << QStringLiteral("deleteSelectedFiles %1").arg(m_home->selectedFileIds().size());
        if (m_throw)
            throw std::runtime_error("delete failed");
        co_return;
    }
    QCoro::Task<> deleteBrowserFile(QString hash, QString name) override
    {
        m_calls << QStringLiteral("deleteBrowserFile ") + hash + QLatin1Char(' ') + name;
        co_return;
    }
    QCoro::Task<> deleteOneFile(QString hash, DeleteScope scope) override
    {
        // Gives "deleteOneFile <hash> all" for the scope all and "deleteOneFile <hash> pc" for any
        // other.
        m_calls << QStringLiteral("deleteOneFile ") + hash
                + (scope == DeleteScope::all ? QStringLiteral(" all") : QStringLiteral(" pc"));
        if (m_throw)
            throw std::runtime_error("delete failed");
        co_return;
    }
    QCoro::Task<> removeFromCatalogue(QString hash) override
    {
        m_calls << QStringLiteral("removeFromCatalogue ") + hash;
        co_return;
    }

private:
    QStringList &m_calls;
    HomeController *&m_home;
    bool &m_throw;
};

// The value is taken by copy, so the coroutine frame owns it and it outlives the presenter call
// that made it.
inline QCoro::Task<std::optional<QString>> answerWith(std::optional<QString> value)
{
    co_return value;
}

inline QCoro::Task<std::optional<DeleteScope>> answerScope(std::optional<DeleteScope> value)
{
    co_return value;
}

inline QCoro::Task<> answerNothing()
{
    co_return;
}

// A started controller over a real catalogue, with the grid's presenters recorded.
class FileGridTest : public HomeScreenTest {
protected:
    void SetUp() override
    {
        HomeScreenTest::SetUp();
        LocalizationScope::instance().setLocaleOverride(QStringLiteral("en"));
        HomeParts parts;
        parts.volumes = [this](VolumesHost &h) { return std::make_unique<FlagVolumes>(h, volumesState, scanFlags); };
        parts.safety = [this](SafetyHost &h) {
            return std::make_unique<RecordingSafety>(h, safetyCalls, homePtr, throwOnDelete);
        };
        HomeController &c = make(std::move(parts));
        homePtr = &c;
        c.start();
        c.setStartupCompleteForTesting(true);
        commands = std::make_shared<RecordingCommands>(c);
        db = std::make_shared<CatalogueDatabase>();
        c.setCatalogue(db);
        // The setter hands back the presenter it replaces, which is kept for TearDown and for
        // realMenuPresenter().
        m_menu = setFileMenuPresenter([this](QObject *, QPoint, QList<FileMenuEntry> entries) {
            menuEntries = entries;
            // Read while the menu is being asked for, since the flag may be back to false once the
            // action ends.
            hiddenDuringMenu = controller->map().hideMapWebView();
            return answerWith(menuChoice);
        });
        m_info = setInfoDialogPresenter([this](QObject *, QString title, QString text) {
            infos << title + QStringLiteral(" | ") + text;
            return answerNothing();
        });
        m_delete = setDeleteDialogPresenter([this](QObject *, QString title, QString message) {
            deleteDialogs << title + QStringLiteral(" | ") + message;
            hiddenDuringDialog = controller->map().hideMapWebView();
            return answerScope(deleteAnswer);
        });
        // An empty notice is not recorded, so the list holds only the texts shown, in order.
        setNoticePresenter([this](QObject *, const std::optional<NoticeContent> &notice) {
            if (notice)
                notices << notice->text;
        });
    }
    void TearDown() override
    {
        setFileMenuPresenter(m_menu);
        setInfoDialogPresenter(m_info);
        setDeleteDialogPresenter(m_delete);
        setNoticePresenter({});
        LocalizationScope::instance().setLocaleOverride(std::nullopt);
        // db is still null if SetUp stopped early, and then there is nothing to close.
        if (db)
            runTask(closeCatalogueDatabase(*db));
        HomeScreenTest::TearDown();
    }
    void exec(const QString &sql) { runTask(executeSql(*db, sql)); }

    QStringList safetyCalls;
    HomeController *homePtr = nullptr;
    bool throwOnDelete = false;
    std::shared_ptr<CatalogueDatabase> db;
    // Left empty, it answers the menu with no choice.
    std::optional<QString> menuChoice;
    QList<FileMenuEntry> menuEntries;
    bool hiddenDuringMenu = false;
    std::optional<DeleteScope> deleteAnswer;
    bool hiddenDuringDialog = false;
    QStringList infos;
    QStringList deleteDialogs;
    QStringList notices;

    // The screens' own presenters, replaced by the recorders above while the test runs.
    const FileMenuPresenter &realMenuPresenter() const { return m_menu; }
    const InfoDialogPresenter &realInfoPresenter() const { return m_info; }
    const DeleteDialogPresenter &realDeletePresenter() const { return m_delete; }

private:
    FileMenuPresenter m_menu;
    InfoDialogPresenter m_info;
    DeleteDialogPresenter m_delete;
};

} // namespace corvanta::testing
