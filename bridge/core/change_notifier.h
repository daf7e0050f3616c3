#pragma once

#include <QObject>

#include <functional>
#include <vector>

// A listener list: listeners are told after the owner's state changed and read that state themselves.
// The Qt signal `changed` fires with every notification too, for views that bind to it.
class ChangeNotifier : public QObject {
    Q_OBJECT
public:
    using ListenerId = quint64;

    explicit ChangeNotifier(QObject *parent = nullptr);

    ListenerId addListener(std::function<void()> listener);
    void removeListener(ListenerId id);
    bool hasListeners() const { return !listeners_.empty(); }

    // Calls every listener registered when the notification began, in registration order.
    // A listener removed by an earlier one in the same round is not called.
    void notifyListeners();

    // Forgets every listener; later notifications reach nobody.
    void disposeListeners();

Q_SIGNALS:
    void changed();

private:
    struct Entry {
        ListenerId id;
        std::function<void()> listener;
    };
    std::vector<Entry> listeners_;
    ListenerId nextId_ = 1;
};
