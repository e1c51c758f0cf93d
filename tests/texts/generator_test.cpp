/*
 * Runs the Python text generator as a separate process on small data files, one per case, and
 * judges it by its exit code and its error output.
 */
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace corvanta {
namespace {

// Builds one entry that gives the same text in all six languages. `en` is inserted as it stands,
// quotes included, so a case can leave them out or misplace them. The key is fixed, so two blocks
// joined together make a duplicate.
QString block(const char *args, const char *en)
{
    QString out = QStringLiteral("key sampleText\nargs %1\n").arg(QString::fromUtf8(args));
    for (const char *code : {"de", "en", "es", "fr", "it", "pt"})
        out += QString::fromLatin1(code) + u' ' + QString::fromUtf8(en) + u'\n';
    return out;
}

// The generator refuses data that would give a wrong text instead of building it.
TEST(TextGenerator, RejectsBrokenData)
{
    const QString script = QStringLiteral(CORVANTA_SOURCE_DIR "/app/texts/generate_texts.py");
    // The second member is a piece of the expected error, or null where the data must be accepted.
    // The valid first case shows that the later refusals come from their broken data and not from
    // the set-up.
    const std::vector<std::pair<QString, const char *>> cases = {
        {block("count (integer)", "\"{count} files\""), nullptr},
        {block("count (integer)", "\"{Count} files\""), "unknown argument {Count}"},
        {block("—", "\"a \"quoted\" word\""), "unescaped double quote"},
        {block("—", "Save"), "between double quotes"},
        {block("count (integer, selects the form)", "\"{count} files\""), "plural key"},
        {block("—", "\"{ stray\""), "stray brace"},
        {QStringLiteral("key sampleText\nargs —\nen \"Save\"\n"), "lacks de, es, fr, it, pt"},
        {block("—", "\"Save\"") + block("—", "\"Save\""), "given twice"},
    };
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    for (const auto &[data, error] : cases) {
        SCOPED_TRACE(data.toStdString());
        QFile file(dir.filePath(QStringLiteral("texts.txt")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(data.toUtf8());
        // Closing writes out the buffered data before the generator reads the file.
        file.close();
        QProcess python;
        python.start(QStringLiteral("python3"),
            {script, file.fileName(), dir.filePath(QStringLiteral("a.h")), dir.filePath(QStringLiteral("a.cpp"))});
        ASSERT_TRUE(python.waitForFinished(30000));
        const QString stderrText = QString::fromUtf8(python.readAllStandardError());
        if (!error) {
            EXPECT_EQ(python.exitCode(), 0) << stderrText.toStdString();
        } else {
            // Both checks are needed: a script that fails for another reason also exits with an
            // error, but without the expected message.
            EXPECT_NE(python.exitCode(), 0);
            EXPECT_TRUE(stderrText.contains(QString::fromUtf8(error))) << stderrText.toStdString();
        }
    }
}

} // namespace
} // namespace corvanta
