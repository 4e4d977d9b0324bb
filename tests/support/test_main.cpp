// Every test binary runs with a throw-away HOME so that no test reads or writes the
// developer's own ~/.tarvik_* files, and with Qt's offscreen platform for widget tests.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <cstdlib>

#if defined(TARVIK_TEST_WIDGETS)
#include <QApplication>
#endif

int main(int argc, char** argv) {
    QTemporaryDir home;
    if (!home.isValid()) return 3;
    setenv("HOME", home.path().toUtf8().constData(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::testing::InitGoogleTest(&argc, argv);
#if defined(TARVIK_TEST_WIDGETS)
    QApplication app(argc, argv);
#else
    QCoreApplication app(argc, argv);
#endif
    return RUN_ALL_TESTS();
}
