#include "window_hand_off.h"

#include "single_instance.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char noteName[] = "com.quillbeam.quillbeamBridge";

} // namespace

WindowHandOff::WindowHandOff(QString path) : path_(std::move(path))
{}

QString WindowHandOff::defaultPath()
{
    // The folder the single-instance lock uses: $XDG_RUNTIME_DIR only when it is this user's alone, else a
    // private folder of this user's. Without one, no note is left and the agent copy starts in the tray.
    const QString folder = SingleInstance::defaultRuntimeFolder();
    if (folder.isEmpty())
        return {};
    return QDir(folder).filePath(QLatin1String(noteName) + QStringLiteral(".show-window"));
}

void WindowHandOff::leave() const
{
    // Never follows a link or writes into a file someone else put there (the fall-back is a shared folder).
    const QByteArray path = QFile::encodeName(path_);
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0)
        ::close(fd);
}

void WindowHandOff::withdraw() const
{
    take();
}

bool WindowHandOff::take() const
{
    const QByteArray path = QFile::encodeName(path_);
    struct stat status {};
    if (::lstat(path.constData(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::getuid())
        return false;
    return ::unlink(path.constData()) == 0;
}
