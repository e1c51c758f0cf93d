#pragma once

#include <QFile>
#include <QString>
#include <QTemporaryDir>

namespace corvanta::bench {

// A temporary HOME for the bench's catalogue, log and settings, with the data folder
// found from it; the user's own home is never touched.
class BenchHome {
public:
    BenchHome()
    {
        qputenv("HOME", QFile::encodeName(m_dir.path()));
        qunsetenv("XDG_DATA_HOME");
    }
    BenchHome(const BenchHome &) = delete;
    BenchHome &operator=(const BenchHome &) = delete;

    QString path() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
};

} // namespace corvanta::bench
