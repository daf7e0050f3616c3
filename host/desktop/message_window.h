#pragma once

class QString;

// Shows MESSAGE in a small window titled with the application's name and returns once the user has read
// it: OK, Return, Escape or the window's close button. Drawn with Qt Gui alone, so a copy that stops
// before it has a tray or a view loads nothing more to say why.
void showMessageAndWait(const QString &message);
