#include <QApplication>

#include <gtest/gtest.h>

#include "core/helper_programs.h"
#include "kit/real_disk.h"

// Qt keeps the gesture recognizer that QScroller registers for the life of the process
// and never frees it: not a leak of ours, yet reported in every test that scrolls.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:QScroller::grabGesture\n";
}

// Every test binary runs with a real QApplication on the offscreen platform, in the
// C locale unless a test asks for another.
int main(int argc, char **argv)
{
    // Before any thread exists, so that every thread shares the namespace.
    corvanta::testing::enterPrivateMountNamespace();
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("LANGUAGE", "");
    // A controller that starts binds the phone listeners: on free ports, so tests
    // running side by side (or beside a running program) never take each other's.
    if (!qEnvironmentVariableIsSet("CORVANTA_PHONE_PORTS"))
        qputenv("CORVANTA_PHONE_PORTS", "0 0 0 0");
    // The keyless geocoder of the place search: nothing listens there, so no test
    // reaches the real service.
    if (!qEnvironmentVariableIsSet("CORVANTA_GEOCODER_URL"))
        qputenv("CORVANTA_GEOCODER_URL", "http://127.0.0.1:9/search");
    corvanta::setHelperProgramFolder(QStringLiteral(CORVANTA_HELPER_FOLDER));
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    return RUN_ALL_TESTS();
}
