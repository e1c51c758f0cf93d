#include <QApplication>
#include <QDialog>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <zbar.h>

#include "catalogue/catalogue_database.h"
#include "core/detached.h"
#include "kit/dialog_lookup.h"
#include "kit/manual_clock.h"
#include "phone/pairing_code.h"
#include "phone/pairing_dialog.h"
#include "phone/pairing_flag.h"
#include "phone_fixture.h"
#include "texts/app_localizations.h"

using namespace corvanta;
using namespace corvanta::testing;

namespace {

// The text of the one QR symbol zbar finds in the picture; none when it finds none.
std::optional<QByteArray> decodeQr(const QImage &picture)
{
    using namespace zbar; // its C interface, declared in C++ inside this namespace
    const QImage grey = picture.convertToFormat(QImage::Format_Grayscale8);
    QByteArray pixels;
    for (int y = 0; y < grey.height(); ++y)
        pixels.append(reinterpret_cast<const char *>(grey.constScanLine(y)), grey.width());
    zbar_image_scanner_t *scanner = zbar_image_scanner_create();
    zbar_image_scanner_set_config(scanner, ZBAR_QRCODE, ZBAR_CFG_ENABLE, 1);
    zbar_image_t *image = zbar_image_create();
    zbar_image_set_format(image, zbar_fourcc('Y', '8', '0', '0'));
    zbar_image_set_size(image, unsigned(grey.width()), unsigned(grey.height()));
    zbar_image_set_data(image, pixels.constData(), size_t(pixels.size()), nullptr);
    std::optional<QByteArray> text;
    if (zbar_scan_image(scanner, image) > 0) {
        const zbar_symbol_t *symbol = zbar_image_first_symbol(image);
        text = QByteArray(zbar_symbol_get_data(symbol), int(zbar_symbol_get_data_length(symbol)));
    }
    zbar_image_destroy(image);
    zbar_image_scanner_destroy(scanner);
    return text;
}

class PairingScreensTest : public PhoneTest {
protected:
    void SetUp() override
    {
        PhoneTest::SetUp();
        runtime = home.makeDir(QStringLiteral("run"));
        QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        savedRuntime = qgetenv("XDG_RUNTIME_DIR");
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
        window.resize(400, 300);
        window.show();
        phoneHost.ui = &window;
        phoneHost.catalogue = std::make_shared<CatalogueDatabase>();
        part = makePart();
        runTask(part->startListeners());
    }
    void TearDown() override
    {
        for (const char *name : {"welcomeDialog", "pairingDialog"}) {
            if (QDialog *dialog = visibleDialog(name))
                dialog->done(QDialog::Rejected);
        }
        spinUntil([&] { return pairingsRunning == 0; }, 5000);
        part.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        runTask(closeCatalogueDatabase(*phoneHost.catalogue));
        qputenv("XDG_RUNTIME_DIR", savedRuntime);
        PhoneTest::TearDown();
    }

    // Starts the pairing as the tools menu does, counting it until it ends.
    void startPairing()
    {
        ++pairingsRunning;
        runDetached([](PhonePart &part, int &running) -> QCoro::Task<> {
            QCoro::Task<> pairing = part.startPairing();
            co_await std::move(pairing);
            --running;
        }(*part, pairingsRunning));
    }
    static void click(QDialog *dialog, const char *button)
    {
        QPushButton *b = dialog->findChild<QPushButton *>(QLatin1String(button));
        ASSERT_TRUE(b);
        b->click();
    }
    QString noticeFlag() const { return phoneHost.dataDir + QStringLiteral("/onboarding_shown.flag"); }
    QString pairedFlag() const { return runtime + QStringLiteral("/corvanta_paired.flag"); }
    void acceptNotice()
    {
        QFile flag(noticeFlag());
        ASSERT_TRUE(flag.open(QIODevice::WriteOnly));
        flag.write("ok");
    }

    ManualClock clock;
    QWidget window;
    QString runtime;
    QByteArray savedRuntime;
    std::unique_ptr<PhonePart> part;
    int pairingsRunning = 0;
};

} // namespace

// The painted 200 x 200 symbol reads back as exactly the pairing content.
TEST(PairingQrTest, PaintedCodeDecodesToTheContent)
{
    const QByteArray content = R"({"ip":"192.168.1.7","port":54323,"code":"123456","fp":")"
        + QByteArray("0123456789abcdef").repeated(4) + "\"}";
    QrCodeView view(QrCode::encode(content));
    EXPECT_EQ(view.size(), QSize(200, 200));
    const QImage picture = view.grab().toImage();
    EXPECT_EQ(picture.pixelColor(2, 2), QColor(Qt::white)); // the quiet zone
    EXPECT_EQ(decodeQr(picture), content);
}

// Closing the notice stops the pairing and shows the map; the next pairing asks again.
// Escape and the window's close button leave it open.
TEST_F(PairingScreensTest, ClosedNoticeStopsThePairing)
{
    startPairing();
    QDialog *notice = waitForDialog("welcomeDialog", 5000);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->windowTitle(), AppLocalizations::of(nullptr).beforePairingReadThisText());
    QTest::keyClick(notice, Qt::Key_Escape);
    notice->close();
    QCoreApplication::processEvents();
    EXPECT_TRUE(notice->isVisible());
    EXPECT_EQ(phoneHost.mapHidden, 1);
    EXPECT_EQ(phoneHost.mapShown, 0);

    click(notice, "close");
    spinUntil([&] { return pairingsRunning == 0; }, 5000);
    EXPECT_EQ(pairingsRunning, 0);
    EXPECT_EQ(phoneHost.mapShown, 1);
    EXPECT_FALSE(QFile::exists(noticeFlag()));
    EXPECT_FALSE(part->pairingCode());
    EXPECT_FALSE(visibleDialog("pairingDialog"));

    startPairing();
    ASSERT_TRUE(waitForDialog("welcomeDialog", 5000));
}

// Going on records the notice and opens the pairing dialog with the new code; the
// dialog stays through Escape and its close button; the flag of a completed pairing
// closes it at the next tick.
TEST_F(PairingScreensTest, AcceptedNoticeLeadsToThePairingDialog)
{
    startPairing();
    QDialog *notice = waitForDialog("welcomeDialog", 5000);
    ASSERT_TRUE(notice);
    click(notice, "proceed");
    QDialog *dialog = waitForDialog("pairingDialog", 5000);
    ASSERT_TRUE(dialog);
    QFile flag(noticeFlag());
    ASSERT_TRUE(flag.open(QIODevice::ReadOnly));
    EXPECT_EQ(flag.readAll(), "ok");
    ASSERT_TRUE(part->pairingCode());
    QLabel *code = dialog->findChild<QLabel *>(QStringLiteral("pairingCode"));
    ASSERT_TRUE(code);
    EXPECT_EQ(code->text(), *part->pairingCode());
    EXPECT_TRUE(code->font().bold());
    // The map stays hidden from the notice on, until the pairing dialog closes.
    EXPECT_EQ(phoneHost.mapShown, 0);

    QTest::keyClick(dialog, Qt::Key_Escape);
    dialog->close();
    clock.advance(300);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_TRUE(part->pairingPollActive());

    writePairingFlag(pairedFlag());
    clock.advance(300);
    EXPECT_FALSE(visibleDialog("pairingDialog"));
    EXPECT_FALSE(QFile::exists(pairedFlag()));
    EXPECT_FALSE(part->pairingPollActive());
    EXPECT_EQ(phoneHost.mapShown, 1);
    EXPECT_EQ(pairingsRunning, 0);
}

// A flag left by a pairing completed after its dialog closed closes the next dialog at
// its first tick.
TEST_F(PairingScreensTest, LeftoverFlagClosesTheNextDialog)
{
    acceptNotice();
    writePairingFlag(pairedFlag());
    startPairing();
    ASSERT_TRUE(waitForDialog("pairingDialog", 5000));
    EXPECT_TRUE(QFile::exists(pairedFlag()));
    clock.advance(300);
    EXPECT_FALSE(visibleDialog("pairingDialog"));
    EXPECT_FALSE(QFile::exists(pairedFlag()));
    EXPECT_FALSE(part->pairingPollActive());
}

// The close button stops the poll and shows the map; the code stays valid and still pairs.
TEST_F(PairingScreensTest, ClosedDialogLeavesTheCodeValid)
{
    acceptNotice();
    startPairing();
    QDialog *dialog = waitForDialog("pairingDialog", 5000);
    ASSERT_TRUE(dialog);
    EXPECT_EQ(phoneHost.mapHidden, 1);
    click(dialog, "close");
    QCoreApplication::processEvents();
    EXPECT_FALSE(visibleDialog("pairingDialog"));
    EXPECT_FALSE(part->pairingPollActive());
    EXPECT_EQ(phoneHost.mapShown, 1);
    ASSERT_TRUE(part->pairingCode());

    ApiRequest request;
    request.method = "GET";
    request.path = QStringLiteral("pairing_code");
    request.query
        = {{QStringLiteral("code"), *part->pairingCode()}, {QStringLiteral("device_id"), QStringLiteral("D")}};
    const ApiReply reply = runTask(part->router().handleApiRequest(request));
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(part->trustedDevices().find(QStringLiteral("D")));
    EXPECT_TRUE(QFile::exists(pairedFlag()));
}

// Ten wrong codes from the network while the dialog is open: it shows a fresh code,
// whose QR code reads back with that code, and the fresh code pairs.
TEST_F(PairingScreensTest, GuessedCodeIsReplacedOnScreen)
{
    acceptNotice();
    startPairing();
    QDialog *dialog = waitForDialog("pairingDialog", 5000);
    ASSERT_TRUE(dialog);
    ASSERT_TRUE(part->pairingCode());
    const QString first = *part->pairingCode();
    const auto ask = [&](const QString &code, const QString &peer) {
        ApiRequest request;
        request.method = "GET";
        request.path = QStringLiteral("pairing_code");
        request.query = {{QStringLiteral("code"), code}, {QStringLiteral("device_id"), QStringLiteral("D")}};
        request.peer = QHostAddress(peer);
        return runTask(part->router().handleApiRequest(request));
    };
    const QString wrong = first == u"123456" ? QStringLiteral("654321") : QStringLiteral("123456");
    for (int i = 0; i < kMaxWrongPairingCodes; ++i)
        ask(wrong, QStringLiteral("10.0.0.%1").arg(1 + i / kWrongPairingCodesPerAddress));
    ASSERT_TRUE(part->pairingCode());
    const QString fresh = *part->pairingCode();
    EXPECT_NE(fresh, first);
    EXPECT_TRUE(dialog->isVisible());
    QLabel *code = dialog->findChild<QLabel *>(QStringLiteral("pairingCode"));
    ASSERT_TRUE(code);
    EXPECT_EQ(code->text(), fresh);
    QWidget *qr = dialog->findChild<QWidget *>(QStringLiteral("pairingQr"));
    ASSERT_TRUE(qr);
    const std::optional<QByteArray> content = decodeQr(qr->grab().toImage());
    ASSERT_TRUE(content);
    EXPECT_EQ(nlohmann::json::parse(content->toStdString())["code"], fresh.toStdString());
    EXPECT_EQ(ask(first, QStringLiteral("192.168.1.50")).status, 200);
    EXPECT_FALSE(part->trustedDevices().find(QStringLiteral("D")));
    EXPECT_EQ(ask(fresh, QStringLiteral("192.168.1.50")).status, 200);
    EXPECT_TRUE(part->trustedDevices().find(QStringLiteral("D")));
}
