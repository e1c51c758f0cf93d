#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sys/inotify.h>

#include "core/log_service.h"
#include "kit/log_lines.h"
#include "kit/manual_clock.h"
#include "kit/run_task.h"
#include "kit/temp_home.h"
#include "platform/inotify_watch.h"

using namespace corvanta;
using namespace corvanta::platform;
using corvanta::testing::spinUntil;

namespace {

// What one watch reported, as short lines relative to its root ("create A/x.jpg",
// "move A/ > B/", a trailing "/" for folders).
struct Recorder {
    QString root;
    QStringList lines;
    std::optional<WatchError> error;
    int ended = 0;

    QString rel(const QString &path, bool folder) const
    {
        return path.mid(root.size() + 1) + (folder ? QStringLiteral("/") : QString());
    }

    WatchSubscriber subscriber()
    {
        WatchSubscriber s;
        s.onEvent = [this](const WatchEvent &event) {
            static const char *names[] = {"create", "modify", "delete", "move"};
            QString line
                = QString::fromLatin1(names[int(event.kind)]) + QLatin1Char(' ') + rel(event.path, event.isFolder);
            if (event.kind == WatchEventKind::moved)
                line += QStringLiteral(" > ") + rel(event.destination, event.isFolder);
            if (event.inferred)
                line += QStringLiteral(" (inferred)");
            lines << line;
        };
        s.onError = [this](const WatchError &e) { error = e; };
        s.onEnd = [this] { ++ended; };
        return s;
    }
};

std::string joined(const QStringList &lines)
{
    return lines.join(QLatin1Char('\n')).toStdString();
}

void writeFile(const QString &path, const QByteArray &bytes = QByteArrayLiteral("x"))
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << qPrintable(path);
    file.write(bytes);
}

// The kernel's calls, counting the watches added.
class CountingCalls final : public InotifyCalls {
public:
    int init() override { return real.init(); }
    int addWatch(int fd, const QByteArray &path, std::uint32_t mask) override
    {
        ++added;
        return real.addWatch(fd, path, mask);
    }
    int removeWatch(int fd, int wd) override { return real.removeWatch(fd, wd); }
    qint64 read(int fd, char *buffer, qint64 size) override { return real.read(fd, buffer, size); }
    void close(int fd) override { real.close(fd); }
    qint64 maxUserWatches() const override { return real.maxUserWatches(); }

    SystemInotifyCalls real;
    int added = 0;
};

class RealTreeTest : public corvanta::testing::TempHomeTest {
protected:
    void SetUp() override
    {
        LogService::resetForTesting();
        LogService::initSync();
        root = home.makeDir(QStringLiteral("Tree"));
        recorder.root = root;
    }
    void TearDown() override { LogService::resetForTesting(); }

    std::unique_ptr<FolderWatcher> start(Recorder &r, const QString &folder)
    {
        WatchStart started = service.watch(folder, r.subscriber());
        EXPECT_TRUE(started.watcher) << qPrintable(started.error);
        return std::move(started.watcher);
    }

    // Events arrive in order: once a marker file's create is seen, everything before it
    // has been reported too.
    void settle(Recorder &r, const QString &folder)
    {
        const QString marker = folder + QStringLiteral("/zz-marker-%1.txt").arg(++markers);
        writeFile(marker);
        const QString line = QStringLiteral("create ") + r.rel(marker, false);
        ASSERT_TRUE(spinUntil([&] { return r.lines.contains(line); })) << qPrintable(r.lines.join(QLatin1Char('\n')));
        r.lines.removeAll(line);
    }

    std::shared_ptr<CountingCalls> calls = std::make_shared<CountingCalls>();
    InotifyWatchService service{calls};
    QString root;
    Recorder recorder;
    int markers = 0;
};

// A file written in a new subfolder is one create at its close, after the folder's own.
TEST_F(RealTreeTest, FileInNewSubfolderIsCreatedOnceAtClose)
{
    auto watcher = start(recorder, root);
    QDir(root).mkdir(QStringLiteral("New"));
    writeFile(root + QStringLiteral("/New/a.jpg"));
    settle(recorder, root);
    settle(recorder, root + QStringLiteral("/New"));
    EXPECT_EQ(recorder.lines, (QStringList{QStringLiteral("create New/"), QStringLiteral("create New/a.jpg")}));
}

// A file saved in place is a modification, never a create.
TEST_F(RealTreeTest, RewriteInPlaceIsAModification)
{
    writeFile(root + QStringLiteral("/x.jpg"));
    auto watcher = start(recorder, root);
    writeFile(root + QStringLiteral("/x.jpg"), QByteArrayLiteral("changed"));
    settle(recorder, root);
    EXPECT_EQ(recorder.lines, QStringList{QStringLiteral("modify x.jpg")});
}

// A renamed folder is one move, and later events inside it carry the new path.
TEST_F(RealTreeTest, RenameIsOneMoveAndLaterEventsUseTheNewPath)
{
    QDir(root).mkpath(QStringLiteral("A/Sub"));
    auto watcher = start(recorder, root);
    ASSERT_TRUE(QDir(root).rename(QStringLiteral("A"), QStringLiteral("B")));
    writeFile(root + QStringLiteral("/B/Sub/y.jpg"));
    settle(recorder, root);
    EXPECT_EQ(recorder.lines, (QStringList{QStringLiteral("move A/ > B/"), QStringLiteral("create B/Sub/y.jpg")}));
}

// Moving out (another folder, a hidden one) is a delete; moving a folder of three files
// in gives the folder and its files, each once.
TEST_F(RealTreeTest, MovesInAndOutBecomeCreatesAndDeletes)
{
    const QString outside = home.makeDir(QStringLiteral("Outside"));
    writeFile(root + QStringLiteral("/x.jpg"));
    writeFile(root + QStringLiteral("/h.jpg"));
    QDir(outside).mkdir(QStringLiteral("Trip"));
    for (const char *name : {"1.jpg", "2.jpg", "3.jpg"})
        writeFile(outside + QStringLiteral("/Trip/") + QLatin1String(name));
    auto watcher = start(recorder, root);

    ASSERT_TRUE(QFile::rename(root + QStringLiteral("/x.jpg"), outside + QStringLiteral("/x.jpg")));
    ASSERT_TRUE(QFile::rename(root + QStringLiteral("/h.jpg"), root + QStringLiteral("/.h.jpg")));
    ASSERT_TRUE(QDir().rename(outside + QStringLiteral("/Trip"), root + QStringLiteral("/Trip")));
    settle(recorder, root);
    settle(recorder, root + QStringLiteral("/Trip"));

    QStringList creates = recorder.lines.filter(QStringLiteral("Trip"));
    creates.sort();
    EXPECT_EQ(creates,
        (QStringList{QStringLiteral("create Trip/"), QStringLiteral("create Trip/1.jpg"),
            QStringLiteral("create Trip/2.jpg"), QStringLiteral("create Trip/3.jpg")}));
    EXPECT_EQ(recorder.lines.mid(0, 2), (QStringList{QStringLiteral("delete x.jpg"), QStringLiteral("delete h.jpg")}));
    EXPECT_EQ(recorder.lines.size(), 6);
}

// A folder moved between two watched trees is a delete in the first and a create in the
// second; what happens in it later reaches the second only, and deleting in the moved
// copy reaches nobody under the old path.
TEST_F(RealTreeTest, FolderMovedBetweenTwoTreesBelongsToTheSecond)
{
    const QString other = home.makeDir(QStringLiteral("Other"));
    Recorder second{other, {}, {}, 0};
    QDir(root).mkdir(QStringLiteral("A"));
    writeFile(root + QStringLiteral("/A/x.jpg"));
    auto first = start(recorder, root);
    auto watcher2 = start(second, other);

    ASSERT_TRUE(QDir().rename(root + QStringLiteral("/A"), other + QStringLiteral("/A")));
    settle(second, other);
    settle(recorder, root);
    writeFile(other + QStringLiteral("/A/new.jpg"));
    QDir(root).mkdir(QStringLiteral("A"));
    writeFile(root + QStringLiteral("/A/x.jpg"));
    ASSERT_TRUE(QFile::remove(other + QStringLiteral("/A/x.jpg")));
    settle(recorder, root);
    settle(recorder, root + QStringLiteral("/A"));
    settle(second, other + QStringLiteral("/A"));

    EXPECT_EQ(joined(recorder.lines),
        joined({QStringLiteral("delete A/"), QStringLiteral("create A/"), QStringLiteral("create A/x.jpg")}));
    EXPECT_EQ(joined(second.lines),
        joined({QStringLiteral("create A/"), QStringLiteral("create A/x.jpg"), QStringLiteral("create A/new.jpg"),
            QStringLiteral("delete A/x.jpg")}));
}

// rm -r gives a delete per file and one for each folder; removing the root ends the watch.
TEST_F(RealTreeTest, RecursiveRemovalAndRootRemoval)
{
    QDir(root).mkpath(QStringLiteral("A/B"));
    writeFile(root + QStringLiteral("/A/x.jpg"));
    writeFile(root + QStringLiteral("/A/B/y.jpg"));
    auto watcher = start(recorder, root);
    ASSERT_TRUE(QDir(root + QStringLiteral("/A")).removeRecursively());
    settle(recorder, root);
    QStringList lines = recorder.lines;
    lines.sort();
    EXPECT_EQ(lines,
        (QStringList{QStringLiteral("delete A/"), QStringLiteral("delete A/B/"), QStringLiteral("delete A/B/y.jpg"),
            QStringLiteral("delete A/x.jpg")}));

    ASSERT_TRUE(QDir(root).removeRecursively());
    EXPECT_TRUE(spinUntil([&] { return recorder.ended == 1; }));
    EXPECT_FALSE(recorder.error);
}

// A watch that ended on an overflow leaves nothing behind that keeps the next watch of
// the same tree from hearing the kernel.
TEST_F(RealTreeTest, WatchAfterAnOverflowedOneReports)
{
    auto first = start(recorder, root);
    // More events than the kernel queues (16,384 by default) while nobody reads.
    QFile limitFile(QStringLiteral("/proc/sys/fs/inotify/max_queued_events"));
    ASSERT_TRUE(limitFile.open(QIODevice::ReadOnly));
    const int limit = limitFile.readAll().trimmed().toInt();
    if (limit > 40000)
        GTEST_SKIP() << "the kernel queues too many events to overflow cheaply";
    for (int i = 0; i <= limit / 2 + 10; ++i)
        writeFile(root + QStringLiteral("/f%1.txt").arg(i));
    ASSERT_TRUE(spinUntil([&] { return recorder.error.has_value(); }));
    EXPECT_TRUE(recorder.error->overflow);
    first.reset();
    Recorder again{root, {}, {}, 0};
    auto second = start(again, root);
    settle(again, root);
}

// Links (to the root, to "/") are never followed: only real folders take watches.
TEST_F(RealTreeTest, LinksTakeNoWatch)
{
    QDir(root).mkpath(QStringLiteral("A/B"));
    ASSERT_EQ(
        ::symlink(QFile::encodeName(root).constData(), QFile::encodeName(root + QStringLiteral("/A/loop")).constData()),
        0);
    ASSERT_EQ(::symlink("/", QFile::encodeName(root + QStringLiteral("/slash")).constData()), 0);
    QDir(root).mkpath(QStringLiteral(".hidden/deep"));
    auto watcher = start(recorder, root);
    EXPECT_EQ(calls->added, 3); // the root, A, A/B
}

// ---- through the seam ----

QByteArray record(int wd, std::uint32_t mask, std::uint32_t cookie = 0, const QByteArray &name = {})
{
    const std::uint32_t len = name.isEmpty() ? 0 : std::uint32_t((name.size() + 1 + 15) / 16 * 16);
    inotify_event event{};
    event.wd = wd;
    event.mask = mask;
    event.cookie = cookie;
    event.len = len;
    QByteArray bytes(reinterpret_cast<const char *>(&event), sizeof event);
    QByteArray padded = name;
    padded.resize(len, '\0');
    return bytes + padded;
}

// A kernel of the test's: reads answer the buffers pushed; a pipe wakes the notifier.
class FakeCalls final : public InotifyCalls {
public:
    FakeCalls() { ::pipe2(pipe, O_NONBLOCK | O_CLOEXEC); }
    ~FakeCalls() override
    {
        ::close(pipe[0]);
        ::close(pipe[1]);
    }
    int init() override { return initError ? -initError : ::dup(pipe[0]); }
    int addWatch(int, const QByteArray &path, std::uint32_t) override
    {
        if (watchLimit >= 0 && int(watches.size()) >= watchLimit)
            return -ENOSPC;
        watches.push_back(QFile::decodeName(path));
        return int(watches.size());
    }
    int removeWatch(int, int wd) override
    {
        removed.push_back(wd);
        return 0;
    }
    qint64 read(int, char *buffer, qint64 size) override
    {
        if (reads.empty()) {
            char sink[64];
            while (::read(pipe[0], sink, sizeof sink) > 0) {
            }
            return -EAGAIN;
        }
        const QByteArray next = reads.front();
        reads.pop_front();
        const qint64 n = std::min<qint64>(size, next.size());
        std::memcpy(buffer, next.constData(), size_t(n));
        return n;
    }
    void close(int fd) override { ::close(fd); }
    qint64 maxUserWatches() const override { return 8192; }

    void push(const QByteArray &bytes)
    {
        reads.push_back(bytes);
        const char one = 1;
        [[maybe_unused]] const auto ignored = ::write(pipe[1], &one, 1);
    }
    int wdOf(const QString &path) const
    {
        return int(std::find(watches.begin(), watches.end(), path) - watches.begin()) + 1;
    }

    int pipe[2] = {-1, -1};
    int initError = 0;
    int watchLimit = -1;
    std::vector<QString> watches;
    std::vector<int> removed;
    std::deque<QByteArray> reads;
};

class SeamTest : public corvanta::testing::TempHomeTest {
protected:
    void SetUp() override
    {
        LogService::resetForTesting();
        LogService::initSync();
        root = home.makeDir(QStringLiteral("Tree"));
        recorder.root = root;
    }
    void TearDown() override { LogService::resetForTesting(); }

    QStringList watcherLines() const { return corvanta::testing::logFileLines().filter(QStringLiteral("[Watcher]")); }

    corvanta::testing::ManualClock clock;
    std::shared_ptr<FakeCalls> calls = std::make_shared<FakeCalls>();
    InotifyWatchService service{calls};
    QString root;
    Recorder recorder;
};

// The halves of a rename in two reads are one move; a half whose other never comes is
// decided on the clock, not at the end of its read.
TEST_F(SeamTest, RenameHalvesInTwoReads)
{
    WatchStart started = service.watch(root, recorder.subscriber());
    ASSERT_TRUE(started.watcher);
    calls->push(record(1, IN_MOVED_FROM, 7, "a.jpg"));
    ASSERT_TRUE(spinUntil([&] { return calls->reads.empty(); }));
    QCoreApplication::processEvents();
    EXPECT_TRUE(recorder.lines.isEmpty());
    calls->push(record(1, IN_MOVED_TO, 7, "b.jpg"));
    ASSERT_TRUE(spinUntil([&] { return !recorder.lines.isEmpty(); }));
    EXPECT_EQ(recorder.lines, QStringList{QStringLiteral("move a.jpg > b.jpg")});

    calls->push(record(1, IN_MOVED_FROM, 8, "b.jpg"));
    ASSERT_TRUE(spinUntil([&] { return calls->reads.empty(); }));
    QCoreApplication::processEvents();
    clock.advance(InotifyWatchService::kMoveHoldMs);
    EXPECT_EQ(recorder.lines.last(), QStringLiteral("delete b.jpg"));
}

// A file moved into a folder made just before, whose watch came after the move: the
// kernel reports the move-out only, and the new folder's walk finds the name there. It
// goes out as a move to be proven by content, decided with the held half as well as
// within one read; a move-out whose name no new folder holds stays a delete.
TEST_F(SeamTest, MoveIntoAFolderWatchedTooLateIsInferred)
{
    WatchStart started = service.watch(root, recorder.subscriber());
    ASSERT_TRUE(started.watcher);
    QDir(root).mkpath(QStringLiteral("New"));
    writeFile(root + QStringLiteral("/New/a.jpg"));
    calls->push(record(1, IN_CREATE | IN_ISDIR, 0, "New") + record(1, IN_MOVED_FROM, 9, "a.jpg"));
    ASSERT_TRUE(spinUntil([&] { return calls->reads.empty(); }));
    QCoreApplication::processEvents();
    clock.advance(InotifyWatchService::kMoveHoldMs);
    ASSERT_TRUE(spinUntil([&] { return recorder.lines.size() >= 3; }));
    EXPECT_EQ(recorder.lines,
        (QStringList{QStringLiteral("create New/"), QStringLiteral("create New/a.jpg"),
            QStringLiteral("move a.jpg > New/a.jpg (inferred)")}));

    recorder.lines.clear();
    QDir(root).mkpath(QStringLiteral("Other"));
    writeFile(root + QStringLiteral("/Other/c.jpg"));
    calls->push(record(1, IN_CREATE | IN_ISDIR, 0, "Other") + record(1, IN_MOVED_FROM, 10, "c.jpg")
        + record(1, IN_MOVED_FROM, 11, "d.jpg") + record(1, IN_CREATE, 0, "e.jpg") + record(1, IN_CLOSE_WRITE, 0, "e.jpg"));
    ASSERT_TRUE(spinUntil([&] { return recorder.lines.size() >= 5; }));
    EXPECT_EQ(recorder.lines,
        (QStringList{QStringLiteral("create Other/"), QStringLiteral("create Other/c.jpg"),
            QStringLiteral("move c.jpg > Other/c.jpg (inferred)"), QStringLiteral("delete d.jpg"),
            QStringLiteral("create e.jpg")}));
}

// Odd names: a destination that is not UTF-8 or hidden is a move out, a hidden source
// a move in; a truncated record at the end of a buffer is ignored.
TEST_F(SeamTest, OddNamesAndTruncatedRecords)
{
    WatchStart started = service.watch(root, recorder.subscriber());
    ASSERT_TRUE(started.watcher);
    QByteArray bytes = record(1, IN_MOVED_FROM, 1, "a.jpg") + record(1, IN_MOVED_TO, 1, "\xff\xfe.jpg")
        + record(1, IN_MOVED_FROM, 2, ".b.jpg.part") + record(1, IN_MOVED_TO, 2, "b.jpg")
        + record(1, IN_MOVED_FROM, 3, "c.jpg") + record(1, IN_MOVED_TO, 3, ".c.jpg")
        + record(1, IN_CREATE, 0, "\xc3(.jpg") + record(1, IN_CLOSE_WRITE, 0, "\xc3(.jpg");
    bytes += record(1, IN_CREATE, 0, "cut.jpg").left(20);
    calls->push(bytes);
    ASSERT_TRUE(spinUntil([&] { return recorder.lines.size() >= 3; }));
    EXPECT_EQ(recorder.lines,
        (QStringList{QStringLiteral("delete a.jpg"), QStringLiteral("create b.jpg"), QStringLiteral("delete c.jpg")}));
}

// A folder leaving the tree takes its subtree's watches; their queued events are
// dropped until the kernel confirms, so nothing arrives under the old path.
TEST_F(SeamTest, FolderMovedOutDropsItsSubtreeEvents)
{
    QDir(root).mkpath(QStringLiteral("A/B"));
    WatchStart started = service.watch(root, recorder.subscriber());
    ASSERT_TRUE(started.watcher);
    const int a = calls->wdOf(root + QStringLiteral("/A"));
    const int b = calls->wdOf(root + QStringLiteral("/A/B"));
    calls->push(record(1, IN_MOVED_FROM | IN_ISDIR, 5, "A") + record(b, IN_DELETE, 0, "x.jpg") + record(a, IN_IGNORED)
        + record(b, IN_IGNORED) + record(1, IN_CREATE, 0, "later.jpg") + record(1, IN_CLOSE_WRITE, 0, "later.jpg"));
    ASSERT_TRUE(spinUntil([&] { return recorder.lines.size() >= 2; }));
    EXPECT_EQ(recorder.lines, (QStringList{QStringLiteral("delete A/"), QStringLiteral("create later.jpg")}));
    std::vector<int> removed = calls->removed;
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(removed, (std::vector<int>{a, b}));
}

// A queue overflow is that watcher's error, flagged so its owner rescans.
TEST_F(SeamTest, OverflowIsAnError)
{
    WatchStart started = service.watch(root, recorder.subscriber());
    ASSERT_TRUE(started.watcher);
    calls->push(record(-1, IN_Q_OVERFLOW));
    ASSERT_TRUE(spinUntil([&] { return recorder.error.has_value(); }));
    EXPECT_TRUE(recorder.error->overflow);
    EXPECT_EQ(recorder.ended, 0);
}

// A move-from whose move-to may have been dropped by an overflow is no delete: only
// halves paired before the overflow are reported, whichever read each came in.
TEST_F(SeamTest, OverflowLeavesUnpairedMovesUndecided)
{
    const QByteArray overflow = record(-1, IN_Q_OVERFLOW);
    const struct {
        const char *name;
        std::vector<QByteArray> reads;
        QStringList lines;
    } cases[] = {
        {"half then overflow in one read", {record(1, IN_MOVED_FROM, 7, "a.jpg") + overflow}, {}},
        {"half at a read's end, overflow in the next", {record(1, IN_MOVED_FROM, 7, "a.jpg"), overflow}, {}},
        {"folder half then overflow", {record(1, IN_MOVED_FROM | IN_ISDIR, 7, "A") + overflow}, {}},
        {"a whole move, then a half",
            {record(1, IN_MOVED_FROM, 7, "a.jpg") + record(1, IN_MOVED_TO, 7, "b.jpg")
                + record(1, IN_MOVED_FROM, 8, "c.jpg") + overflow},
            {QStringLiteral("move a.jpg > b.jpg")}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Recorder r;
        r.root = root;
        auto kernel = std::make_shared<FakeCalls>(); // the root's watch is 1 again
        InotifyWatchService fresh{kernel};
        WatchStart started = fresh.watch(root, r.subscriber());
        ASSERT_TRUE(started.watcher);
        for (const QByteArray &read : c.reads) {
            kernel->push(read);
            ASSERT_TRUE(spinUntil([&] { return kernel->reads.empty(); }));
            QCoreApplication::processEvents();
        }
        ASSERT_TRUE(spinUntil([&] { return r.error.has_value(); }));
        clock.advance(InotifyWatchService::kMoveHoldMs);
        EXPECT_TRUE(r.error->overflow);
        EXPECT_EQ(joined(r.lines), joined(c.lines));
    }
}

// The per-user watch limit: one line however often it is met; the watches made stay
// and report.
TEST_F(SeamTest, WatchLimitLogsOnceAndKeepsTheWatchesMade)
{
    QDir(root).mkpath(QStringLiteral("A"));
    QDir(root).mkpath(QStringLiteral("B"));
    calls->watchLimit = 2;
    WatchStart started = service.watch(root, recorder.subscriber());
    ASSERT_TRUE(started.watcher);
    Recorder other{root + QStringLiteral("/A"), {}, {}, 0};
    WatchStart second = service.watch(root + QStringLiteral("/A"), other.subscriber());
    EXPECT_FALSE(second.watcher);
    EXPECT_TRUE(second.unavailable);
    EXPECT_EQ(
        watcherLines(), QStringList{QStringLiteral("[Watcher] limite inotify raggiunto (max_user_watches=8192)")});

    const QString watched = calls->watches.at(1);
    calls->push(record(2, IN_CREATE, 0, "x.jpg") + record(2, IN_CLOSE_WRITE, 0, "x.jpg"));
    ASSERT_TRUE(spinUntil([&] { return !recorder.lines.isEmpty(); }));
    EXPECT_EQ(recorder.lines,
        QStringList{QStringLiteral("create ") + recorder.rel(watched, false) + QStringLiteral("/x.jpg")});
}

// No inotify instance left: one line, no watcher, nothing more.
TEST_F(SeamTest, NoInstanceLogsOnce)
{
    calls->initError = EMFILE;
    for (int i = 0; i < 2; ++i) {
        WatchStart started = service.watch(root, recorder.subscriber());
        EXPECT_FALSE(started.watcher);
        EXPECT_TRUE(started.unavailable);
    }
    EXPECT_EQ(watcherLines(),
        QStringList{
            QStringLiteral("[Watcher] inotify non disponibile: ") + QString::fromLocal8Bit(std::strerror(EMFILE))});
}

} // namespace
