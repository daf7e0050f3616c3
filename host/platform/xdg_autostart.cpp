/*
 * Keeps one desktop entry file in step with a command. The file is the only record of whether the
 * item is on: isEnabled() judges it afresh from the disk at each call. The command passes through
 * ExecLine into entryText(), and registerItem() puts that text on disk. refreshIfStale() goes the
 * other way, comparing the stored Exec line with what command_ gives now and rewriting the file
 * when they differ.
 */
#include "xdg_autostart.h"

#include "exec_line.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

XdgAutostart::XdgAutostart(QString configFolder, QString executablePath)
    : XdgAutostart(std::move(configFolder), QStringList{std::move(executablePath), QStringLiteral("--launchd-agent")})
{}

XdgAutostart::XdgAutostart(QString configFolder, QStringList command)
    : configFolder_(std::move(configFolder)), command_(std::move(command))
{}

QString XdgAutostart::entryPath() const
{
    return QDir(configFolder_).filePath(QStringLiteral("autostart/com.quillbeam.quillbeamBridge.desktop"));
}

QString XdgAutostart::entryText(const QString &executable)
{
    return entryText(QStringList{executable, QStringLiteral("--launchd-agent")});
}

QString XdgAutostart::entryText(const QStringList &command)
{
    // ExecLine may refuse a command; the empty text returned then is what registerItem() takes as
    // its sign to fail.
    const auto exec = ExecLine::desktopEntryCommand(command);
    if (!exec)
        return {};
    return QStringLiteral("# Written by QuillBeam Bridge when Keep Running is on; removed when it is turned off.\n"
                          "[Desktop Entry]\n"
                          "Type=Application\n"
                          "Name=QuillBeam Bridge\n"
                          "Comment=Prints the shop's jobs on its printers\n"
                          "Exec=%1\n"
                          "Icon=quillbeam-bridge\n"
                          "Terminal=false\n"
                          "NoDisplay=true\n"
                          "X-GNOME-Autostart-enabled=true\n")
        .arg(*exec);
}

namespace {

QString readText(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

} // namespace

bool XdgAutostart::isEnabled() const
{
    // A missing file has to be caught here: readText() gives empty text for it, which holds no
    // value that would switch the entry off below.
    if (!QFileInfo::exists(entryPath()))
        return false;
    const QString text = readText(entryPath());
    const auto hidden = ExecLine::iniValue(text, QStringLiteral("Desktop Entry"), QStringLiteral("Hidden"));
    const auto gnomeEnabled =
        ExecLine::iniValue(text, QStringLiteral("Desktop Entry"), QStringLiteral("X-GNOME-Autostart-enabled"));
    // A key that is missing compares unequal to either word, so an entry with neither key counts
    // as on. Hidden=true or X-GNOME-Autostart-enabled=false is enough by itself to turn it off.
    return hidden != QStringLiteral("true") && gnomeEnabled != QStringLiteral("false");
}

bool XdgAutostart::registerItem(QString &error)
{
    const QString text = entryText(command_);
    if (text.isEmpty()) {
        error = QStringLiteral("the command cannot be written in an autostart entry");
        return false;
    }
    const QString folder = QFileInfo(entryPath()).absolutePath();
    if (!QDir().mkpath(folder)) {
        error = QStringLiteral("could not create the folder %1").arg(folder);
        return false;
    }
    // QSaveFile writes to a temporary file and replaces the entry only in commit(), so a failure
    // in any of the three steps leaves an earlier entry as it was.
    QSaveFile file(entryPath());
    const QByteArray bytes = text.toUtf8();
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        error = file.errorString();
        return false;
    }
    return true;
}

void XdgAutostart::unregisterItem()
{
    QFile::remove(entryPath());
}

void XdgAutostart::refreshIfStale()
{
    if (!isEnabled())
        return; // absent, or switched off in the desktop's settings: left as the user has it
    // The whole command: an entry that started the program directly is replaced by one that starts the
    // unit, and the other way round.
    const auto exec =
        ExecLine::iniValue(readText(entryPath()), QStringLiteral("Desktop Entry"), QStringLiteral("Exec"));
    // An entry with no Exec line is rewritten as well. If command_ cannot be encoded, nothing
    // matches, but registerItem() then fails before it touches the file and the old entry stays.
    if (exec && exec == ExecLine::desktopEntryCommand(command_))
        return;
    QString ignored;
    registerItem(ignored);
}
