#pragma once

#include <QString>
#include <QStringList>

// The engine's debug channel: tagged lines ("[bridge] …", "[network] …", "ReverbPush …") that are never
// shown to the user. By default they go to standard error; tests capture them.
void debugPrint(const QString &line);

// While alive, every debug line is collected here instead of being written to standard error.
// Captures nest: the innermost one receives the lines.
class DebugCapture {
public:
    DebugCapture();
    ~DebugCapture();
    DebugCapture(const DebugCapture &) = delete;
    DebugCapture &operator=(const DebugCapture &) = delete;

    const QStringList &lines() const { return lines_; }
    // Lines that begin with the given text.
    QStringList linesStartingWith(const QString &prefix) const;
    void clear() { lines_.clear(); }

private:
    friend void debugPrint(const QString &line);
    QStringList lines_;
    DebugCapture *outer_ = nullptr;
};
