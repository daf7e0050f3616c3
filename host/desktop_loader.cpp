/*
 * Decides from the bare arguments whether the desktop application is meant, and runs it from a
 * shared library found relative to the executable. Neither step needs a Qt application object, so
 * both can run first thing in main.
 */
#include "desktop_loader.h"

#include <QByteArray>
#include <QDir>
#include <QFileInfo>
#include <QLibrary>
#include <QStringList>

#include <cstdio>
#include <cstring>

namespace {

// The running executable's folder, found without an application object.
QString executableFolder(const char *argv0)
{
    // Resolving the link gives the real file's folder even when the program was started through a
    // symbolic link. Without /proc, argv[0] is resolved against the current directory.
    const QFileInfo self(QStringLiteral("/proc/self/exe"));
    if (self.exists())
        return QFileInfo(self.canonicalFilePath()).absolutePath();
    return QFileInfo(QString::fromLocal8Bit(argv0)).absolutePath();
}

} // namespace

bool startsDesktopApplication(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        const char *argument = argv[i];
        // A session manager that restores a saved session starts the application with "-session ID" (Qt
        // reads it); older sessions may still hold such a command.
        if (std::strcmp(argument, "-session") == 0 && i + 1 < argc) {
            // Skips the session ID as well, which would otherwise be taken for a command. A
            // trailing "-session" without an ID is not matched and gives false.
            ++i;
            continue;
        }
        // The scheme is compared in lower case, so "QuillBeam:..." counts as a link too.
        const bool desktopArgument =
            std::strcmp(argument, "--launchd-agent") == 0 || QByteArray(argument).toLower().startsWith("quillbeam:");
        if (!desktopArgument)
            return false;
    }
    return true;
}

int runDesktopApplication(int argc, char **argv)
{
    // argv[0] may be null when argc is 0.
    const QDir folder(executableFolder(argc > 0 ? argv[0] : ""));
    const QStringList candidates{
        folder.filePath(QStringLiteral("libquillbeam_desktop.so")),                                 // build tree
        folder.filePath(QStringLiteral("../" QUILLBEAM_PRIVATE_LIBDIR "/libquillbeam_desktop.so")), // installed
        folder.filePath(QStringLiteral("libquillbeam_desktop.dylib")),
        folder.filePath(QStringLiteral("../Frameworks/libquillbeam_desktop.dylib")), // application bundle
    };
    QString errors;
    for (const QString &candidate : candidates) {
        if (!QFileInfo::exists(candidate))
            continue;
        QLibrary library(candidate);
        using DesktopMain = int (*)(int, char **);
        // resolve() loads the library first and gives null if either the loading or the lookup
        // fails; the next candidate is then tried and the reason kept for the final message.
        if (auto desktopMain = reinterpret_cast<DesktopMain>(library.resolve("quillbeam_desktop_main")))
            return desktopMain(argc, argv);
        errors += library.errorString() + QLatin1Char('\n');
    }
    std::fprintf(stderr,
                 "The desktop application is not installed (no libquillbeam_desktop next to %s).\n%s"
                 "Use the headless commands instead: quillbeam_bridge --help\n",
                 qPrintable(folder.absolutePath()), qPrintable(errors));
    return 1;
}
