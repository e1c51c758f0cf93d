// Dialogs stay in front of the window they belong to and take input where the user
// opened them.
#include <QApplication>
#include <QDialog>
#include <QMainWindow>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QWindow>

#include <gtest/gtest.h>

#include "core/detached.h"
#include "dialogs/dialog_routines.h"
#include "kit/run_task.h"
#include "shell/dialog_stacking.h"
#include "shell/log_viewer.h"

namespace corvanta {
namespace {

using testing::spinUntil;

// A main window whose native window can be replaced, as Qt replaces it for a view of
// another surface kind.
class ReplaceableWindow final : public QMainWindow {
public:
    void replaceNativeWindow()
    {
        destroy();
        create();
        show();
    }
};

QDialog *visibleDialog(const QString &name)
{
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() == name && widget->isVisible())
            return qobject_cast<QDialog *>(widget);
    }
    return nullptr;
}

// When the main window's native window is replaced (as Qt does once the map's web view
// joins it), a modal dialog shown before stands over the new window, not the old one.
TEST(DialogStacking, DialogsFollowTheMainWindowsNewNativeWindow)
{
    ReplaceableWindow main;
    main.resize(400, 300);
    keepDialogsInFront(&main);
    main.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&main));
    QPointer<QDialog> agreement = new QDialog(&main);
    agreement->setObjectName(QStringLiteral("agreement"));
    agreement->open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(agreement.data()));
    QWindow *before = main.windowHandle();
    ASSERT_EQ(agreement->windowHandle()->transientParent(), before);

    const WId oldId = main.winId();
    main.replaceNativeWindow();
    ASSERT_NE(main.winId(), oldId);
    EXPECT_EQ(agreement->windowHandle()->transientParent(), main.windowHandle());
    QTest::qWait(10);
    EXPECT_EQ(agreement->windowHandle()->transientParent(), main.windowHandle());
    EXPECT_TRUE(agreement->isVisible());
    delete agreement;
}

// The log viewer opened from Settings stands over Settings and takes a click there,
// while Settings is still open; opened from the main window it belongs to that.
TEST(DialogStacking, LogViewerOverSettingsTakesInput)
{
    QMainWindow main;
    main.resize(600, 400);
    auto *screen = new QWidget(&main);
    main.setCentralWidget(screen);
    main.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&main));
    EXPECT_EQ(dialogParentFor(screen), screen);

    auto *settings = new QDialog(screen);
    settings->setObjectName(QStringLiteral("settingsDialog"));
    bool settingsClosed = false;
    runDetached<std::optional<QVariant>>(
        &main, showDialogAnswer(settings), [&](std::optional<QVariant>) { settingsClosed = true; });
    ASSERT_TRUE(QTest::qWaitForWindowExposed(settings));
    EXPECT_EQ(dialogParentFor(screen), settings);

    LogViewerPresenter presenter = setLogViewerPresenter({});
    setLogViewerPresenter(presenter);
    presenter(screen, LogViewerContent{QStringLiteral("Log"), QStringLiteral("a line"), QStringLiteral("Close")});
    QPointer<QDialog> viewer = visibleDialog(QStringLiteral("logViewerDialog"));
    ASSERT_NE(viewer, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(viewer.data()));
    EXPECT_EQ(viewer->parentWidget(), settings);
    EXPECT_EQ(viewer->windowHandle()->transientParent(), settings->windowHandle());

    // A real click through the window system: a window blocked by Settings drops it.
    QPushButton *close = nullptr;
    for (QPushButton *button : viewer->findChildren<QPushButton *>()) {
        if (button->text() == QStringLiteral("Close"))
            close = button;
    }
    ASSERT_NE(close, nullptr);
    QTest::mouseClick(close, Qt::LeftButton);
    EXPECT_TRUE(spinUntil([&] { return !viewer || !viewer->isVisible(); }));
    EXPECT_TRUE(settings->isVisible());
    EXPECT_FALSE(settingsClosed);
    closeDialog(*settings);
    EXPECT_TRUE(spinUntil([&] { return settingsClosed; }));
}

} // namespace
} // namespace corvanta
