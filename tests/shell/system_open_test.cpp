#include <QDesktopServices>
#include <QObject>
#include <QScopeGuard>
#include <QUrl>

#include <gtest/gtest.h>

#include "kit/run_task.h"
#include "kit/temp_home.h"
#include "platform/file_manager.h"
#include "shell/system_open.h"

using namespace corvanta;
using corvanta::testing::runTask;

namespace {

class FileUrlRecorder final : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void open(const QUrl &url) { urls << url; }
};

class FakeFileManager final : public platform::FileManagerService {
public:
    bool answers = true;
    QStringList asked;
    QCoro::Task<bool> showItem(QString absolutePath) override
    {
        asked << absolutePath;
        co_return answers;
    }
};

class SystemOpenTest : public corvanta::testing::TempHomeTest {
protected:
    void SetUp() override
    {
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &opened, "open");
        platform::setFileManagerService(&fileManager);
    }
    void TearDown() override
    {
        platform::setFileManagerService(nullptr);
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    }

    FileUrlRecorder opened;
    FakeFileManager fileManager;
};

} // namespace

// A name with a space, '#' and what looks like an escape reaches the opener as that very file.
TEST_F(SystemOpenTest, OpensAnAwkwardNameAsThatFile)
{
    const QString path = home.writeFile(QStringLiteral("a #1 %20.jpg"), "x");
    runTask(openWithSystem(path));
    ASSERT_EQ(opened.urls.size(), 1);
    EXPECT_EQ(opened.urls.first().toLocalFile(), path);
}

// The file manager is asked for the file itself; where none answers, the folder holding it opens.
TEST_F(SystemOpenTest, RevealAsksTheFileManagerElseOpensTheFolder)
{
    const QString path = home.writeFile(QStringLiteral("sub dir/a #1 %20.jpg"), "x");

    runTask(revealInFinder(path));
    EXPECT_EQ(fileManager.asked, QStringList{path});
    EXPECT_TRUE(opened.urls.isEmpty());

    fileManager.answers = false;
    runTask(revealInFinder(path));
    ASSERT_EQ(opened.urls.size(), 1);
    EXPECT_EQ(opened.urls.first().toLocalFile(), home.path() + QStringLiteral("/sub dir"));
}

// A relative path would name a file under our own working folder: nothing is revealed.
TEST_F(SystemOpenTest, RevealIgnoresARelativePath)
{
    runTask(revealInFinder(QStringLiteral("Pictures/x.jpg")));
    EXPECT_TRUE(fileManager.asked.isEmpty());
    EXPECT_TRUE(opened.urls.isEmpty());
}

#include "system_open_test.moc"
