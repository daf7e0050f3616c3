#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// Command lines in the two text formats that start the bridge at login: a systemd unit's ExecStart= and a
// desktop entry's Exec=. The writers quote every word, so a path with spaces, quotes, "%" or "$" starts
// the right program; they refuse control characters, which neither format can carry.
namespace ExecLine {

std::optional<QString> systemdCommand(const QStringList &words);
// The program of an ExecStart= value (after its "-@:+!" prefixes), unquoted; nullopt when malformed.
std::optional<QString> systemdProgram(const QString &value);

std::optional<QString> desktopEntryCommand(const QStringList &words);
// The program of an Exec= value as it stands in the file, unquoted; nullopt when malformed.
std::optional<QString> desktopEntryProgram(const QString &value);

// The value of `key` in `section` of an INI-like file (unit files, desktop entries); the last one wins.
std::optional<QString> iniValue(const QString &text, const QString &section, const QString &key);

} // namespace ExecLine
