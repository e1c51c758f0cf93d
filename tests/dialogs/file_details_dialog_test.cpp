/*
 * Shows two files one after the other in the same dialog and compares its labels, tooltips and
 * fields, then sends it keys. Children are looked up by object name after the pending events have
 * run. A recording parent widget receives the keys that the dialog leaves unhandled.
 */
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include "dialogs/file_details_dialog.h"
#include "dialogs/file_details_host.h"
#include "kit/quiet_file_details_host.h"
#include "texts/app_localizations.h"
#include "texts/localization_scope.h"

using namespace corvanta;
using corvanta::testing::QuietHost;

namespace {

// Records the keys its child passes on.
class Parent final : public QWidget {
public:
    // Filled in order of arrival, since Qt offers a key event that a child ignores to its parent.
    QList<int> passedOn;

protected:
    void keyPressEvent(QKeyEvent *event) override { passedOn << event->key(); }
};

// Both files shown get the same id, so the second must replace size, position and path although
// the id is unchanged. The markup in the name would be rendered if the label were not plain text.
MapPin pinAt(const QString &path, qint64 size, double lat)
{
    MapPin pin;
    pin.id = QStringLiteral("h1");
    pin.name = QStringLiteral("<i>a</i>.jpg");
    pin.path = path;
    pin.size = size;
    pin.lat = lat;
    pin.lng = 9.2;
    pin.createdAt = QDateTime(QDate(2024, 3, 31), QTime(14, 5)).toMSecsSinceEpoch();
    pin.mediaKind = QStringLiteral("photo");
    return pin;
}

QString text(QWidget &root, const char *name)
{
    auto *label = root.findChild<QLabel *>(QString::fromLatin1(name));
    return label ? label->text() : QStringLiteral("<none>");
}

} // namespace

// The rows carry the texts, tooltips and plain names; the size and its separator only above 0; no GPS line at 0.
TEST(FileDetailsDialog, RowsTextsAndTooltips)
{
    const AppLocalizations &t = currentTexts();
    QuietHost host;
    Parent parent;
    // The parent owns the dialog and is declared after the host, so both widgets are destroyed
    // while the host still exists.
    auto *dialog = new FileDetailsDialog(host, &parent);
    DetailPanel inputs;
    // 1536 / 1024 is 1.5 and shows as 2 KB; 45.123456 is rounded to 45.1235.
    inputs.file = pinAt(QStringLiteral("/media/u/D/DCIM/Camera/2024/a.jpg"), 1536, 45.123456);
    dialog->showFile(inputs);
    QCoreApplication::processEvents();

    EXPECT_EQ(text(*dialog, "when"), QStringLiteral("2024-03-31 14:05  \u00B7  2 KB"));
    EXPECT_EQ(text(*dialog, "gps"), t.gpsCoordinatesText(QStringLiteral("45.1235"), QStringLiteral("9.2000")));
    EXPECT_EQ(dialog->findChild<QLabel *>(QStringLiteral("name"))->textFormat(), Qt::PlainText);
    EXPECT_EQ(dialog->findChild<QToolButton *>(QStringLiteral("close"))->toolTip(), t.closeEscText());
    EXPECT_EQ(dialog->findChild<QToolButton *>(QStringLiteral("delete"))->toolTip(), t.deleteFileText());
    EXPECT_EQ(dialog->findChild<QToolButton *>(QStringLiteral("previous"))->toolTip(), t.previousArrowText());
    EXPECT_EQ(dialog->findChild<QToolButton *>(QStringLiteral("next"))->toolTip(), t.nextArrowText());
    EXPECT_FALSE(dialog->findChild<QToolButton *>(QStringLiteral("previous"))->isEnabled());
    EXPECT_EQ(dialog->findChild<QToolButton *>(QStringLiteral("related"))->toolTip(),
        QStringLiteral("Foto dello stesso giorno"));
    EXPECT_EQ(dialog->findChild<QLineEdit *>(QStringLiteral("newTag"))->width(), 110);
    EXPECT_EQ(dialog->findChild<QLineEdit *>(QStringLiteral("newTag"))->placeholderText(), t.addTagText());
    EXPECT_EQ(
        dialog->findChild<QLineEdit *>(QStringLiteral("description"))->placeholderText(), t.titlePlaceholderText());

    inputs.file = pinAt(QStringLiteral("/Photos/Trip/a.jpg"), 0, 0);
    dialog->showFile(inputs);
    QCoreApplication::processEvents();
    EXPECT_EQ(text(*dialog, "when"), QStringLiteral("2024-03-31 14:05"));
    EXPECT_EQ(dialog->findChild<QLabel *>(QStringLiteral("gps")), nullptr);
    EXPECT_EQ(dialog->findChild<QToolButton *>(QStringLiteral("related"))->toolTip(),
        QStringLiteral("File nella stessa cartella"));

    // Left on the first file is not handled: it reaches the parent.
    QTest::keyClick(dialog, Qt::Key_Left);
    // No previous file was given, so Left is as foreign to the dialog here as Up, and both arrive
    // in the order pressed.
    QTest::keyClick(dialog, Qt::Key_Up);
    EXPECT_EQ(parent.passedOn, QList<int>({Qt::Key_Left, Qt::Key_Up}));
}
