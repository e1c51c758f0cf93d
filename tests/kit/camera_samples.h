#pragma once

#include <QDir>
#include <QString>

#include <string>

namespace corvanta::testing {

// The camera sample files are used in place, from the folder beside the checkout
// ("<source>/../shared/testdata" unless the build names another CORVANTA_TESTDATA_DIR).
// The definition comes with each test target, so only test sources include this.
inline QString cameraSamples(const QString &relative = {})
{
    const QString folder = QDir::cleanPath(QStringLiteral(CORVANTA_TESTDATA_DIR "/exif-samples"));
    return relative.isEmpty() ? folder : folder + QLatin1Char('/') + relative;
}

// Why a test that needs the sample at `path` skips: where it was looked for, and how to
// point the build at another copy.
inline std::string cameraSamplesAbsent(const QString &path)
{
    return "camera samples absent: nothing at " + QDir::cleanPath(path).toStdString()
        + " (looked for beside the checkout; cmake -DCORVANTA_TESTDATA_DIR=<folder> names another)";
}

} // namespace corvanta::testing
