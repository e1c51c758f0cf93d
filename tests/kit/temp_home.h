#pragma once

#include <QByteArray>
#include <QDir>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace corvanta::testing {

// A temporary HOME with its XDG folders for one test; the real home is never touched.
class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome &) = delete;
    TempHome &operator=(const TempHome &) = delete;

    QString path() const { return m_dir.path(); }
    QString supportFolder() const { return m_dir.path() + QStringLiteral("/.local/share/Corvanta"); }
    QString configHome() const { return m_dir.path() + QStringLiteral("/.config"); }
    // Creates (with parents) and answers an absolute path below HOME.
    QString makeDir(const QString &relative) const;
    // Writes a file below HOME and answers its absolute path.
    QString writeFile(const QString &relative, const QByteArray &bytes) const;

private:
    QTemporaryDir m_dir;
    QList<QPair<QByteArray, QByteArray>> m_saved;
};

// gtest fixture with a fresh TempHome per test.
class TempHomeTest : public ::testing::Test {
protected:
    TempHome home;
};

} // namespace corvanta::testing
