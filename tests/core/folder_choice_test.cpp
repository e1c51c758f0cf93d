#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/folder_choice.h"
#include "kit/desktop_fakes.h"
#include "kit/run_task.h"

using namespace corvanta;
using corvanta::testing::FakeFolderChooser;
using corvanta::testing::runTask;

namespace {

class FolderChoice : public ::testing::Test {
protected:
    void SetUp() override { setFolderChooser(&chooser); }
    void TearDown() override { setFolderChooser(nullptr); }

    FakeFolderChooser chooser;
};

} // namespace

// The initial folder and the accept label reach the chooser; the choice comes back absolute.
TEST_F(FolderChoice, PassesInitialFolderAndLabelAndAnswersAbsolutePath)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    chooser.folder = dir.path() + QStringLiteral("/sub/../");
    const std::optional<QString> chosen
        = runTask(chooseFolder(QStringLiteral("/media/u/Disk"), QStringLiteral("Use for backup")));
    ASSERT_EQ(chooser.folderCalls.size(), 1);
    EXPECT_EQ(chooser.folderCalls[0].initial, QStringLiteral("/media/u/Disk"));
    EXPECT_EQ(chooser.folderCalls[0].acceptLabel, QStringLiteral("Use for backup"));
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(*chosen, QDir::cleanPath(dir.path()));
}

// Absent arguments leave the platform's defaults (empty texts to the chooser).
TEST_F(FolderChoice, AbsentArgumentsAreEmpty)
{
    chooser.folder = QStringLiteral("/tmp");
    const std::optional<QString> chosen = runTask(chooseFolder());
    ASSERT_EQ(chooser.folderCalls.size(), 1);
    EXPECT_TRUE(chooser.folderCalls[0].initial.isEmpty());
    EXPECT_TRUE(chooser.folderCalls[0].acceptLabel.isEmpty());
    EXPECT_EQ(chosen, std::optional<QString>(QStringLiteral("/tmp")));
}

// A cancelled chooser, an empty answer and a missing chooser all answer none.
TEST_F(FolderChoice, CancelEmptyOrNoChooserAnswerNone)
{
    chooser.folder = std::nullopt;
    EXPECT_FALSE(runTask(chooseFolder()).has_value());
    chooser.folder = QString();
    EXPECT_FALSE(runTask(chooseFolder()).has_value());
    setFolderChooser(nullptr);
    EXPECT_FALSE(runTask(chooseFolder(QStringLiteral("/tmp"))).has_value());
    EXPECT_EQ(chooser.folderCalls.size(), 2);
}
