/*
 * Checks that exceptions thrown inside the event loop end up in the log and don't stop later work.
 * One exception leaves an event handler and another a timer slot; the test then turns the loop
 * itself and reads the log file back. It runs under a main of its own, because the application
 * object must be a HostApplication.
 */
#include <QFile>
#include <QTimer>

#include <gtest/gtest.h>

#include "core/log_service.h"
#include "host/host_application.h"
#include "kit/temp_home.h"

using namespace corvanta;

namespace {

class Thrower final : public QObject {
public:
    bool event(QEvent *event) override
    {
        if (event->type() == QEvent::User)
            throw std::runtime_error("gestore rotto");
        return QObject::event(event);
    }
};

} // namespace

QStringList logLines()
{
    QFile file(LogService::logFile());
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// An exception escaping an event handler or a slot becomes two log lines, and the loop goes on.
TEST(HostApplication, ExceptionInAHandlerIsLoggedAndTheProgramGoesOn)
{
    corvanta::testing::TempHome home;
    LogService::resetForTesting();
    LogService::initSync();

    Thrower thrower;
    // The event queue owns the posted event and deletes it after delivery, so it must come from
    // the heap.
    QCoreApplication::postEvent(&thrower, new QEvent(QEvent::User));
    QTimer::singleShot(0, [] { throw std::runtime_error("slot rotto"); });
    bool after = false;
    QTimer::singleShot(0, [&] { after = true; });
    // Several rounds are run so that the posted event and both zero timers all get their turn.
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
    EXPECT_TRUE(after);

    // The trace spans several physical lines; each error line is followed by its STACK line.
    const QStringList lines = logLines();
    QStringList errors;
    for (int i = 0; i < lines.size(); ++i) {
        const int at = lines[i].indexOf(QStringLiteral("  VIEWKIT_ERROR: "));
        if (at < 0)
            continue;
        // Skipping the two leading spaces drops whatever stands before the marker, so the
        // comparison below sees only the message.
        errors << lines[i].mid(at + 2);
        // This must stop the test, since the next line reads the entry at i + 1.
        ASSERT_LT(i + 1, lines.size());
        EXPECT_TRUE(lines[i + 1].contains(QStringLiteral("  STACK: "))) << lines[i + 1].toStdString();
    }
    EXPECT_EQ(errors,
        (QStringList{QStringLiteral("VIEWKIT_ERROR: gestore rotto"), QStringLiteral("VIEWKIT_ERROR: slot rotto")}));
    LogService::resetForTesting();
}

int main(int argc, char **argv)
{
    // The platform is chosen when the application object is built, so this has to come first.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    host::HostApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
