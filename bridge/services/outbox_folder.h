#pragma once

#include <QString>

// Where a bridge keeps the outcomes it owes the server. The state folder ($XDG_STATE_HOME/quillbeam, or
// ~/.local/state/quillbeam) belongs to one settings folder, which its file "settings-folder" names: the
// first bridge to use it claims it, so an install from before the record keeps its outbox where it was. A
// bridge on another settings folder (XDG_CONFIG_HOME pointed elsewhere for a trial) keeps an outbox of its
// own below it, so pairing that bridge can never cost the user's own pairing an outcome it still owes.
namespace OutboxFolder {

inline constexpr char recordName[] = "settings-folder";
inline constexpr char othersName[] = "for-settings";

// $XDG_STATE_HOME/quillbeam, or ~/.local/state/quillbeam.
QString stateFolder();
// The outbox folder of the bridge whose settings live in `settingsFolder`, claiming `stateFolder` (or the
// settings' own folder below it) when nobody has. Where nothing can be written, `stateFolder` itself: the
// outbox then says why it cannot save.
QString forSettings(const QString &settingsFolder, const QString &stateFolder = OutboxFolder::stateFolder());

} // namespace OutboxFolder
