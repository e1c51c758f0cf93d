#include <QApplication>

#include <gtest/gtest.h>

// Every test binary runs with a real QApplication on the offscreen platform, in the
// C locale unless a test asks for another.
int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("LANGUAGE", "");
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    return RUN_ALL_TESTS();
}
