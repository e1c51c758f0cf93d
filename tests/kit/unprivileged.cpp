/*
 * Runs a test again as the user "nobody" when the process is root. The parent checks that this
 * user exists and can reach the binary, then forks; the child drops its rights and executes the
 * same binary, filtered to the running test. There the effective user is no longer root, so the
 * same call returns true and the test body runs. The parent waits and turns the exit status into
 * its own result.
 */
#include "kit/unprivileged.h"

#include <QByteArray>
#include <QDir>
#include <QFileInfo>
#include <QString>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace corvanta::testing {
namespace {

// Whether every folder above the binary lets others pass, so that "nobody" can start it.
QString unreachableFolder(const QString &binary)
{
    QDir folder = QFileInfo(binary).dir();
    for (;;) {
        struct stat facts { };
        // On a folder, the execute bit for others is the right to pass through: mode 0755 passes,
        // 0750 ends the walk here.
        if (::stat(QFile::encodeName(folder.path()).constData(), &facts) != 0 || !(facts.st_mode & S_IXOTH))
            return folder.path();
        if (folder.isRoot())
            return {};
        folder.cdUp();
    }
}

// Records the skip for the running test; the macro returns from this helper only.
void skip(const std::string &reason)
{
    GTEST_SKIP() << reason;
}

} // namespace

bool continueUnprivileged()
{
    if (::geteuid() != 0)
        return true;
    const passwd *user = ::getpwnam("nobody");
    if (!user) {
        skip("run as root, and this machine has no user \"nobody\" to run the test as");
        return false;
    }
    const QString binary = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    if (const QString folder = unreachableFolder(binary); !folder.isEmpty()) {
        skip("run as root, and user \"nobody\" cannot enter " + folder.toStdString()
            + " to start the test: run the suite from a folder others may enter");
        return false;
    }
    const ::testing::TestInfo *test = ::testing::UnitTest::GetInstance()->current_test_info();
    const QByteArray filter = QByteArray("--gtest_filter=") + test->test_suite_name() + '.' + test->name();
    const QByteArray path = QFile::encodeName(binary);
    const uid_t uid = user->pw_uid;
    const gid_t gid = user->pw_gid;

    // Puts text still buffered here ahead of the child's output.
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) {
        ADD_FAILURE() << "cannot start the test again as user nobody";
        return false;
    }
    // The groups go before the user id: once that is dropped, the process may no longer change
    // them.
    if (child == 0) {
        // Only async-signal-safe calls between fork and exec.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0)
            ::_exit(125);
        char *const arguments[] = {const_cast<char *>(path.constData()), const_cast<char *>(filter.constData()),
            nullptr};
        ::execv(path.constData(), arguments);
        ::_exit(126);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) { }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return false;
    // 125 marks a failed drop of rights and 126 a failed exec; a failed test exits with 1 and
    // takes the else branch, as does a child killed by a signal.
    if (WIFEXITED(status) && WEXITSTATUS(status) >= 125)
        ADD_FAILURE() << "the test could not be started again as user nobody (status " << WEXITSTATUS(status) << ")";
    else
        ADD_FAILURE() << "run again as user nobody, the test failed (its output is above)";
    return false;
}

} // namespace corvanta::testing
