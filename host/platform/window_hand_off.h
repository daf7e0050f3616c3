#pragma once

#include <QString>

// A note that a copy of the application leaves for the agent copy it is about to have the system start:
// "the user is looking at the window". The agent copy takes over from the copy that left it and shows its
// window at once; without the note (at login, after a crash) it starts in the tray. The note lives in the
// user's runtime folder, which the system empties at logout.
class WindowHandOff {
public:
    explicit WindowHandOff(QString path = defaultPath());

    // com.quillbeam.quillbeamBridge.show-window in the single-instance lock's folder; empty without one.
    static QString defaultPath();

    // Leaves the note; a failure only means the agent copy starts in the tray.
    void leave() const;
    // Takes back a note nobody will read (the agent copy did not start).
    void withdraw() const;
    // True when a note of this user's was there; it is gone afterwards.
    bool take() const;

private:
    QString path_;
};
