#include "pairing_watch.h"

#include "plugins/preferences/qsettings_preferences.h"

#include <QDir>
#include <QFileInfo>

#include <chrono>

using namespace std::chrono_literals;

PairingWatch::PairingWatch(std::function<bool()> onChange, QObject *parent)
    : QObject(parent), onChange_(std::move(onChange))
{
    settle_.setSingleShot(true);
    settle_.setInterval(300ms);
    connect(&settle_, &QTimer::timeout, this, [this] {
        if (onChange_())
            _watchWhatExists();
        else
            watcher_.removePaths(watcher_.directories() + watcher_.files());
    });
    connect(&watcher_, &QFileSystemWatcher::directoryChanged, this, &PairingWatch::_onChanged);
    connect(&watcher_, &QFileSystemWatcher::fileChanged, this, &PairingWatch::_onChanged);
    _watchWhatExists();
}

QStringList PairingWatch::watched() const
{
    return watcher_.directories();
}

void PairingWatch::_watchWhatExists()
{
    // The settings folder and the two above it (the config folder and its home): a fresh install has
    // neither of the first two until pairing makes them.
    QString folder = QSettingsPreferences::platformFolder();
    for (int level = 0; level < 3 && !folder.isEmpty(); ++level) {
        if (QFileInfo(folder).isDir() && !watcher_.directories().contains(folder))
            watcher_.addPath(folder);
        const QString above = QFileInfo(folder).absolutePath();
        if (above == folder)
            break;
        folder = above;
    }
}

void PairingWatch::_onChanged()
{
    settle_.start();
}
