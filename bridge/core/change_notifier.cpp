#include "change_notifier.h"

#include <algorithm>

ChangeNotifier::ChangeNotifier(QObject *parent) : QObject(parent)
{}

ChangeNotifier::ListenerId ChangeNotifier::addListener(std::function<void()> listener)
{
    const ListenerId id = nextId_++;
    listeners_.push_back({id, std::move(listener)});
    return id;
}

void ChangeNotifier::removeListener(ListenerId id)
{
    std::erase_if(listeners_, [id](const Entry &entry) { return entry.id == id; });
}

void ChangeNotifier::notifyListeners()
{
    // Listeners may add or remove listeners while being told, so walk a snapshot of the ids.
    std::vector<ListenerId> ids;
    ids.reserve(listeners_.size());
    for (const Entry &entry : listeners_)
        ids.push_back(entry.id);
    for (ListenerId id : ids) {
        auto it =
            std::find_if(listeners_.begin(), listeners_.end(), [id](const Entry &entry) { return entry.id == id; });
        if (it == listeners_.end())
            continue;
        auto listener = it->listener; // the entry may be erased while it runs
        listener();
    }
    Q_EMIT changed();
}

void ChangeNotifier::disposeListeners()
{
    listeners_.clear();
}
