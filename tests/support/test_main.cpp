// The main of every GoogleTest program. Built twice: with QUILLBEAM_TEST_GUI for the programs that need Qt
// Gui (a QGuiApplication, offscreen unless a display is given), and without for the rest.
#ifdef QUILLBEAM_TEST_GUI
#include <QGuiApplication>
#else
#include <QCoreApplication>
#endif
#include <QTemporaryDir>

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    // Nothing a test does may reach the real user's settings, credential, keyring, autostart entries or
    // units. A program started inside an environment prepared for it (a private session bus with a
    // stand-in service, a Secret Service) is told so and keeps that environment.
    QTemporaryDir home;
    if (qEnvironmentVariable("QUILLBEAM_TEST_KEEP_ENVIRONMENT") != QStringLiteral("1")) {
        qputenv("HOME", home.filePath(QStringLiteral("home")).toUtf8());
        qputenv("XDG_CONFIG_HOME", home.filePath(QStringLiteral("config")).toUtf8());
        qputenv("XDG_DATA_HOME", home.filePath(QStringLiteral("data")).toUtf8());
        qputenv("XDG_STATE_HOME", home.filePath(QStringLiteral("state")).toUtf8());
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home.filePath(QStringLiteral("no-bus")).toUtf8());
    }

#ifdef QUILLBEAM_TEST_GUI
    // Test listing runs the program without the tests' environment.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY") &&
        qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
#else
    QCoreApplication app(argc, argv);
#endif
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
