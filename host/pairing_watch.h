#pragma once

#include <QFileSystemWatcher>
#include <QObject>
#include <QTimer>

#include <functional>

// An unpaired headless bridge waits for a pairing: it watches the settings folder (and the folders above it
// that may not exist yet) and, shortly after something in them changes, asks `onChange` to look again.
// `onChange` answers whether to keep watching (false once the bridge runs).
class PairingWatch : public QObject {
public:
    explicit PairingWatch(std::function<bool()> onChange, QObject *parent = nullptr);

    // The folders watched now: the settings folder where it exists, else the nearest folders above it.
    QStringList watched() const;

private:
    void _watchWhatExists();
    void _onChanged();

    std::function<bool()> onChange_;
    QFileSystemWatcher watcher_;
    // Pairing writes several files in a row; one look after the last of them is enough.
    QTimer settle_;
};
