/*
 * Runs the thumbnail makers over pictures, documents and videos built on the spot, plus camera
 * samples where their folder exists, and checks the size, quality, colour components and wholeness
 * of the JPEGs that come out. A call to make() goes through ThumbnailMakers, which hands jobs to
 * the worker processes of a ThumbnailerPool. Two tests put a shell script in place of the worker
 * program, to see which steps are asked for and how the pool deals with workers that hang or
 * crash. TMPDIR points into the test's own folder, so a leftover temporary can be seen there.
 */
#include <QColor>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QRandomGenerator>

#include <gtest/gtest.h>

#include "kit/camera_samples.h"
#include "kit/manual_clock.h"
#include "map/thumb_fixture.h"
#include "map/thumbnail_makers.h"
#include "map/thumbnailer_pool.h"

using namespace corvanta;
using namespace corvanta::testing;

namespace {

QString sampleDir()
{
    return corvanta::testing::cameraSamples();
}

// The number of colour components in a JPEG's frame header; 0 when none is found.
int jpegComponents(const QByteArray &jpeg)
{
    // Starts after the two-byte start marker and walks the segments. Each has FF, a marker byte
    // and a big-endian length that counts its own two bytes but not the marker, hence the step of
    // 2 + length: a segment of length 16 at offset 2 leads to offset 20.
    qsizetype at = 2;
    while (at + 9 < jpeg.size() && static_cast<unsigned char>(jpeg[at]) == 0xFF) {
        const auto marker = static_cast<unsigned char>(jpeg[at + 1]);
        // C0 to C2 are the baseline, extended and progressive frame headers. Counted from FF come
        // marker (2 bytes), length (2), precision (1), height (2) and width (2), so the component
        // count sits at offset 9; the loop condition keeps that offset inside the data.
        if (marker >= 0xC0 && marker <= 0xC2)
            return static_cast<unsigned char>(jpeg[at + 9]);
        const int length = (static_cast<unsigned char>(jpeg[at + 2]) << 8) | static_cast<unsigned char>(jpeg[at + 3]);
        at += 2 + length;
    }
    return 0;
}

// The first luminance quantiser; libjpeg's table at quality 85 starts with 5.
int firstQuantiser(const QByteArray &jpeg)
{
    // FF DB opens a quantisation table: two marker bytes, two length bytes and one for precision
    // and table number, so the first value is at offset 5. At quality 85 libjpeg scales its base
    // value 16 by 30 percent: (16 * 30 + 50) / 100 = 5. A missing or cut-off table gives -1, which
    // no quantiser equals.
    const qsizetype at = jpeg.indexOf(QByteArrayLiteral("\xFF\xDB"));
    return at < 0 || at + 5 >= jpeg.size() ? -1 : static_cast<unsigned char>(jpeg[at + 5]);
}

// A file that cannot be opened gives an empty array, the same as an empty file. StepsByExtension
// relies on this: where no job ran, the record file is absent and the list of ops comes out empty.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Real thumbnailers over fixtures the tests make; temporary files land in the test's own folder.
class ThumbnailMakersTest : public ThumbTest {
protected:
    void SetUp() override
    {
        ThumbTest::SetUp();
        m_savedTmp = qgetenv("TMPDIR");
        tmp = home.makeDir(QStringLiteral("tmp"));
        // A child process takes its environment when it starts, so the variable is set here,
        // before a test body hands out its first job.
        qputenv("TMPDIR", QFile::encodeName(tmp));
    }
    void TearDown() override
    {
        // The pool stops before TMPDIR is put back and the base fixture is torn down, so that
        // workers are not left running past the folders they use.
        pool.stop();
        qputenv("TMPDIR", m_savedTmp);
        ThumbTest::TearDown();
    }

    QString fixture(const QString &name) const { return home.path() + QStringLiteral("/in/") + name; }
    QString writeJpeg(const QString &name, int width, int height)
    {
        QImage image(width, height, QImage::Format_RGB32);
        QPainter painter(&image);
        QLinearGradient gradient(0, 0, width, height);
        gradient.setColorAt(0, QColor(200, 40, 30));
        gradient.setColorAt(1, QColor(20, 90, 220));
        painter.fillRect(image.rect(), gradient);
        // The painter must let go of the image before it is saved.
        painter.end();
        QDir().mkpath(home.path() + QStringLiteral("/in"));
        EXPECT_TRUE(image.save(fixture(name), "JPEG", 92));
        return fixture(name);
    }
    QString out(const QString &name) const { return home.path() + QStringLiteral("/out/") + name; }
    // Nothing of the makers' own stays in the temporary folder.
    void expectNoTemporaries() const
    {
        // Hidden entries count too; a dot name would otherwise slip past.
        EXPECT_EQ(QDir(tmp).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{});
    }
    // The tests that expect a longest side of 200 pixels rely on the default size.
    bool make(const QString &source, const QString &destination, int size = 200)
    {
        return runTask(makers.makeShellThumbnail(source, destination, size));
    }

    QString tmp;
    // The video tests need a working ffmpeg at this very path, as no search is made here.
    std::optional<QString> ffmpeg = QStringLiteral("/usr/bin/ffmpeg");
    ThumbnailerPool pool{thumbnailerProgram()};
    // Must stay declared after `pool`, from which it is initialised. The lambda reads `ffmpeg`
    // when a search is made, not when the makers are built.
    ThumbnailMakers makers{pool, [this]() -> QCoro::Task<std::optional<QString>> {
                               const std::optional<QString> found = ffmpeg;
                               co_return found;
                           }};

private:
    QByteArray m_savedTmp;
};

} // namespace

// A 24-megapixel photo becomes a 200-pixel JPEG of quality 85 without metadata.
TEST_F(ThumbnailMakersTest, LargePhoto)
{
    const QString source = writeJpeg(QStringLiteral("big.jpg"), 6000, 4000);
    ASSERT_TRUE(make(source, out(QStringLiteral("big.jpg"))));
    const QByteArray jpeg = readAll(out(QStringLiteral("big.jpg")));
    EXPECT_TRUE(isWholeJpeg(jpeg));
    // 6000 pixels shrink to 200, a factor of 30, and 4000 / 30 = 133.3 gives 133.
    EXPECT_EQ(imageSize(jpeg), QSize(200, 133));
    EXPECT_EQ(firstQuantiser(jpeg), 5);
    EXPECT_FALSE(jpeg.contains("Exif"));
    expectNoTemporaries();
}

// Photos come out upright by their EXIF orientation; HEIC goes through the photo step too.
TEST_F(ThumbnailMakersTest, CameraSamples)
{
    if (!QFileInfo(sampleDir()).isDir())
        GTEST_SKIP() << corvanta::testing::cameraSamplesAbsent(sampleDir());
    // EXIF knows the orientations 1 to 8, of which 5 to 8 swap width and height. The upright
    // result must not depend on them, so the expected size follows from the kind alone.
    for (int o = 1; o <= 8; ++o) {
        for (const auto &[kind, expected] :
            {std::pair{"landscape", QSize(200, 150)}, std::pair{"portrait", QSize(150, 200)}}) {
            const QString name = QStringLiteral("%1_%2.jpg").arg(QLatin1String(kind)).arg(o);
            SCOPED_TRACE(name.toStdString());
            ASSERT_TRUE(make(sampleDir() + QStringLiteral("/jpg/orientation/") + name, out(name)));
            EXPECT_EQ(imageSize(out(name)), expected);
        }
    }
    ASSERT_TRUE(make(sampleDir() + QStringLiteral("/heic/IMG_5195.HEIC"), out(QStringLiteral("heic.jpg"))));
    EXPECT_EQ(imageSize(out(QStringLiteral("heic.jpg"))), QSize(155, 200));
    // Samples from the `invalid` folder still have to yield a whole JPEG; a refusal fails here,
    // whereas several rows of BadInput accept one.
    for (const QString &name :
        QDir(sampleDir() + QStringLiteral("/jpg/invalid")).entryList({QStringLiteral("*.jpg")})) {
        SCOPED_TRACE(name.toStdString());
        EXPECT_TRUE(make(sampleDir() + QStringLiteral("/jpg/invalid/") + name, out(name)));
        EXPECT_TRUE(isWholeJpeg(readAll(out(name))));
    }
}

// CMYK comes out as three-component sRGB; a PDF's first page, a video's frame and sizes of other callers.
TEST_F(ThumbnailMakersTest, DocumentsVideosColourAndSizes)
{
    const QString rgb = writeJpeg(QStringLiteral("rgb.jpg"), 600, 400);
    // Converts the RGB picture to CMYK. The `[Q=90]` suffix is libvips syntax for the save quality
    // and does not become part of the file name.
    ASSERT_TRUE(runFixtureTool(QStringLiteral("vips"),
        {QStringLiteral("icc_export"), rgb, fixture(QStringLiteral("cmyk.jpg")) + QStringLiteral("[Q=90]"),
            QStringLiteral("--output-profile"), QStringLiteral("cmyk")}));
    // Checks the fixture first: had it stayed at three components, the check on the thumbnail
    // would prove nothing.
    ASSERT_EQ(jpegComponents(readAll(fixture(QStringLiteral("cmyk.jpg")))), 4);
    ASSERT_TRUE(make(fixture(QStringLiteral("cmyk.jpg")), out(QStringLiteral("cmyk.jpg"))));
    EXPECT_EQ(jpegComponents(readAll(out(QStringLiteral("cmyk.jpg")))), 3);

    // Page 1 is black, page 2 white: a dark thumbnail is page 1.
    const QString pdf = fixture(QStringLiteral("two.pdf"));
    {
        // Painter and writer live in a block of their own, so that both are gone and the PDF is
        // complete before the thumbnailer reads it.
        QPdfWriter writer(pdf);
        writer.setPageSize(QPageSize(QPageSize::A4));
        QPainter painter(&writer);
        painter.fillRect(QRect(0, 0, writer.width(), writer.height()), Qt::black);
        writer.newPage();
        painter.fillRect(QRect(0, 0, writer.width(), writer.height()), Qt::white);
    }
    ASSERT_TRUE(make(pdf, out(QStringLiteral("pdf.jpg"))));
    const QImage page(out(QStringLiteral("pdf.jpg")));
    EXPECT_EQ(qMax(page.width(), page.height()), 200);
    // The centre is near 0 for the black page and near 255 for the white one; the bound of 60
    // leaves room for JPEG loss.
    EXPECT_LT(qGray(page.pixel(page.width() / 2, page.height() / 2)), 60);

    const QString video = fixture(QStringLiteral("clip.mp4"));
    ASSERT_TRUE(runFixtureTool(QStringLiteral("ffmpeg"),
        {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-f"), QStringLiteral("lavfi"),
            QStringLiteral("-i"), QStringLiteral("testsrc=duration=2:size=320x240:rate=10"), QStringLiteral("-pix_fmt"),
            QStringLiteral("yuv420p"), video}));
    ASSERT_TRUE(make(video, out(QStringLiteral("clip.jpg"))));
    // The clip is 320 by 240, so 200 pixels of width give 200 * 240 / 320 = 150 of height.
    EXPECT_EQ(imageSize(out(QStringLiteral("clip.jpg"))), QSize(200, 150));

    // The source is 600 pixels wide: 280 shrinks it, while 1200 asks for enlargement, and the
    // width must match in both cases. This call returns the bytes instead of writing a file.
    for (int size : {280, 1200}) {
        SCOPED_TRACE(size);
        const std::optional<QByteArray> bytes = runTask(makers.quickLookThumbnail(rgb, size));
        ASSERT_TRUE(bytes.has_value());
        EXPECT_TRUE(isWholeJpeg(*bytes));
        EXPECT_EQ(imageSize(*bytes).width(), size);
    }
    expectNoTemporaries();
}

// Bad input: each within the limit, the thumbnailer alive, no temporary left, a whole JPEG or nothing.
TEST_F(ThumbnailMakersTest, BadInput)
{
    QDir().mkpath(home.path() + QStringLiteral("/in"));
    const QString good = writeJpeg(QStringLiteral("good.jpg"), 640, 480);

    QFile(fixture(QStringLiteral("empty.jpg"))).open(QIODevice::WriteOnly);
    {
        QFile noise(fixture(QStringLiteral("broken.mp4")));
        noise.open(QIODevice::WriteOnly);
        QByteArray bytes(64 * 1024, '\0');
        // The fixed seed gives the same bytes on each run, so a failure can be repeated.
        QRandomGenerator generator(7);
        for (char &c : bytes)
            c = char(generator.bounded(256));
        noise.write(bytes);
    }
    {
        const QByteArray whole = readAll(writeJpeg(QStringLiteral("whole.jpg"), 1200, 800));
        QFile half(fixture(QStringLiteral("half.jpg")));
        half.open(QIODevice::WriteOnly);
        // The first half keeps the start of the JPEG and loses the rest of the picture data, so a
        // decoder may fill in the remainder or give up; the row allows both.
        half.write(whole.left(whole.size() / 2));
    }
    {
        // One bit per pixel keeps this image at about 113 MB in memory; at four bytes per pixel it
        // would take 3.6 GB.
        QImage huge(30000, 30000, QImage::Format_Mono);
        huge.fill(0);
        ASSERT_TRUE(huge.save(fixture(QStringLiteral("huge.png")), "PNG"));
    }
    {
        QPdfWriter writer(fixture(QStringLiteral("padded.pdf")));
        QPainter painter(&writer);
        painter.drawText(100, 100, QStringLiteral("page"));
    }
    // Growing the file appends zeros behind the finished PDF, up to 1 GiB. The block above has to
    // end first, or the writer would still be at work on it.
    QFile(fixture(QStringLiteral("padded.pdf"))).resize(qint64(1) << 30);

    struct Row {
        const char *name;
        QString source;
        // False leaves the outcome open: a whole JPEG or no file at all, as checked in the loop.
        bool mustFail;
    };
    const Row rows[] = {
        {"empty photo", fixture(QStringLiteral("empty.jpg")), true},
        {"random bytes as video", fixture(QStringLiteral("broken.mp4")), true},
        {"half a JPEG", fixture(QStringLiteral("half.jpg")), false},
        {"30,000 pixels square", fixture(QStringLiteral("huge.png")), false},
        {"PDF padded to 1 GiB", fixture(QStringLiteral("padded.pdf")), false},
        {"corrupted camera file", sampleDir() + QStringLiteral("/jpg/corrupted.jpg"), true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The camera sample may be absent, and its row is then passed over; the other inputs were
        // made above.
        if (!QFileInfo::exists(row.source))
            continue;
        // The full source name stays in the destination, as in `broken.mp4.jpg`, so no row can
        // find the output of another.
        const QString destination = out(QFileInfo(row.source).fileName() + QStringLiteral(".jpg"));
        const bool made = make(row.source, destination);
        if (row.mustFail) {
            EXPECT_FALSE(made);
        }
        if (made) {
            EXPECT_TRUE(isWholeJpeg(readAll(destination)));
        } else {
            EXPECT_FALSE(QFileInfo::exists(destination));
        }
        // A good photo after each bad one shows that the pool still serves jobs.
        EXPECT_TRUE(make(good, out(QStringLiteral("good.jpg"))));
        expectNoTemporaries();
    }
    EXPECT_TRUE(logged(QStringLiteral("[ShellThumbnail] Quick Look FAIL: empty.jpg")));
    // Looks for hidden partial files beside the finished ones, a place expectNoTemporaries() does
    // not cover.
    EXPECT_EQ(QDir(home.path() + QStringLiteral("/out"))
                  .entryList(QDir::Hidden | QDir::Files)
                  .filter(QStringLiteral("corvanta-part")),
        QStringList{});
}

// ffmpeg opens only real movie containers: an ".mp4" that is an HLS playlist or a
// concat script naming another local file gives no thumbnail (never that file's
// picture), while the movie itself still does.
TEST_F(ThumbnailMakersTest, PlaylistsUnderAMovieNameGiveNothing)
{
    QDir().mkpath(home.path() + QStringLiteral("/in"));
    const QString secret = fixture(QStringLiteral("secret.mp4"));
    ASSERT_TRUE(runFixtureTool(QStringLiteral("ffmpeg"),
        {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-f"), QStringLiteral("lavfi"),
            QStringLiteral("-i"), QStringLiteral("testsrc=duration=2:size=320x240:rate=10"), QStringLiteral("-pix_fmt"),
            QStringLiteral("yuv420p"), secret}));
    // Returns the full path, so a row can create its file while the table is being built.
    const auto write = [&](const QString &name, const QByteArray &text) {
        QFile file(fixture(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
        return file.fileName();
    };
    // The first row shows that the movie itself gives a thumbnail. When the two scripts that name
    // it give none, the refusal is therefore due to the script and not to an unusable target.
    const struct {
        const char *name;
        QString source;
        bool made;
    } rows[] = {
        {"the movie", secret, true},
        {"HLS playlist",
            write(QStringLiteral("hls.mp4"),
                "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n" + QFile::encodeName(secret) + "\n#EXT-X-ENDLIST\n"),
            false},
        {"concat script",
            write(QStringLiteral("concat.mp4"), "ffconcat version 1.0\nfile " + QFile::encodeName(secret) + "\n"),
            false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const QString destination = out(QFileInfo(row.source).fileName() + QStringLiteral(".jpg"));
        EXPECT_EQ(make(row.source, destination), row.made);
        EXPECT_EQ(QFileInfo::exists(destination), row.made);
        expectNoTemporaries();
    }
}

// A name with libvips option syntax is only a name: the file's own picture comes back.
TEST_F(ThumbnailMakersTest, OptionSyntaxInANameIsAName)
{
    // The two pictures differ in shape to tell the outcomes apart. Were `[shrink=8]` taken as an
    // option, `a.jpg` with 400 by 600 would be opened and give 133 by 200; the file really named
    // gives 200 by 133.
    writeJpeg(QStringLiteral("a.jpg"), 400, 600);
    const QString tricky = writeJpeg(QStringLiteral("a.jpg[shrink=8]"), 600, 400);
    ASSERT_TRUE(make(tricky, out(QStringLiteral("tricky.jpg"))));
    EXPECT_EQ(imageSize(out(QStringLiteral("tricky.jpg"))), QSize(200, 133));
}

namespace {

// A stand-in thumbnailer: records each job's op, sleeps on "sleep" paths, crashes on
// "crash" paths, answers three bytes otherwise.
QString writeFakeThumbnailer(const TempHome &home)
{
    const QString record = home.path() + QStringLiteral("/ops.txt");
    // Reads one job per line and matches the whole line, so a word in a folder name counts as
    // well; the first matching pattern wins. `exec` turns the shell itself into the sleep, so
    // killing the worker leaves no child behind, and `kill -SEGV $$` ends the shell by a signal.
    // `fail no` refuses a job while the worker goes on, and `ok 3` announces the three bytes that
    // follow.
    const QString script = home.writeFile(QStringLiteral("fake-thumbnailer"),
        QStringLiteral("#!/bin/sh\n"
                       "while IFS= read -r line; do\n"
                       "  echo \"$line\" | grep -o '\"op\":\"[a-z]*\"' >> '%1'\n"
                       "  case \"$line\" in\n"
                       "    *sleep*) exec sleep 60 ;;\n"
                       "    *crash*) kill -SEGV $$ ;;\n"
                       "    *fail*) echo 'fail no' ;;\n"
                       "    *) printf 'ok 3\\nabc' ;;\n"
                       "  esac\n"
                       "done\n")
            .arg(record)
            .toUtf8());
    QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return script;
}

} // namespace

// A worker past its limit is killed and answers -1; one that crashes fails only its job; the next job gets a fresh one.
TEST_F(ThumbnailMakersTest, HungAndCrashingWorkers)
{
    ManualClock clock;
    // The first two limits are the ones this test steps through: 2 s for a job and 60 s for an
    // idle worker.
    ThumbnailerPool fake(writeFakeThumbnailer(home), ThumbnailerLimits{2'000, 60'000, 4, 2});
    auto hung = fake.run(ThumbnailerLane::Other, QStringLiteral("photo"), QStringLiteral("/x/sleep.jpg"), 200);
    // Waits until the worker has recorded the job. Stepping the clock earlier could pass the limit
    // before the job was under way.
    ASSERT_TRUE(spinUntil([&] { return QFileInfo(home.path() + QStringLiteral("/ops.txt")).size() > 0; }));
    clock.advance(2'000);
    EXPECT_EQ(runTask(std::move(hung)).code, -1);
    EXPECT_EQ(
        runTask(fake.run(ThumbnailerLane::Other, QStringLiteral("photo"), QStringLiteral("/x/a.jpg"), 200)).code, 0);
    // A crash answers 1, which callers can tell from the -1 of a job past its limit.
    EXPECT_EQ(
        runTask(fake.run(ThumbnailerLane::Other, QStringLiteral("photo"), QStringLiteral("/x/crash.jpg"), 200)).code,
        1);
    const ThumbnailerReply next
        = runTask(fake.run(ThumbnailerLane::Other, QStringLiteral("photo"), QStringLiteral("/x/b.jpg"), 200));
    EXPECT_EQ(next.code, 0);
    EXPECT_EQ(next.bytes, QByteArrayLiteral("abc"));
    // Idle workers end after 60 s.
    EXPECT_EQ(fake.workerCount(), 1);
    clock.advance(60'000);
    EXPECT_EQ(fake.workerCount(), 0);
}

// The 18 image extensions, case folded, try the photo step first; everything else goes to the document step alone.
TEST_F(ThumbnailMakersTest, StepsByExtension)
{
    ThumbnailerPool fake(writeFakeThumbnailer(home));
    // The search finds no ffmpeg, which is what leaves the video row without a step.
    ThumbnailMakers fakeMakers(fake, []() -> QCoro::Task<std::optional<QString>> { co_return std::nullopt; });
    struct Row {
        const char *name;
        QString source;
        QStringList ops;
    };
    // Each path contains `fail`, so the script refuses whatever it is asked and the makers move on
    // to their next step; the record then shows the whole chain. `/fail/a.b/file` shows that the
    // extension is taken from the file name and not from the path.
    const Row rows[] = {
        {"upper-case image extension", QStringLiteral("/fail/IMG_1.JPG"),
            {QStringLiteral("photo"), QStringLiteral("content")}},
        {"raw", QStringLiteral("/fail/a.rw2"), {QStringLiteral("photo"), QStringLiteral("content")}},
        {"no extension", QStringLiteral("/fail/file"), {QStringLiteral("content")}},
        {"dot only in a folder", QStringLiteral("/fail/a.b/file"), {QStringLiteral("content")}},
        {"video without ffmpeg", QStringLiteral("/fail/v.mp4"), {}},
    };
    const QString record = home.path() + QStringLiteral("/ops.txt");
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The script appends, so the record of the previous row has to go first.
        QFile::remove(record);
        EXPECT_FALSE(runTask(fakeMakers.makeShellThumbnail(row.source, out(QStringLiteral("x.jpg")), 200)));
        QStringList ops;
        for (const QByteArray &line : readAll(record).split('\n')) {
            // Strips the recorded `"op":"photo"` down to `photo`.
            if (!line.isEmpty())
                ops << QString::fromUtf8(line).remove(QStringLiteral("\"op\":")).remove(QLatin1Char('"'));
        }
        EXPECT_EQ(ops, row.ops);
    }
    // TearDown() stops the fixture's own pool, not this local one.
    fake.stop();
    expectNoTemporaries();
}
