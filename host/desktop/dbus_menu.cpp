/*
 * Presents a flat list of QActions to a desktop panel through the dbusmenu calls. Id 0 is the root
 * and entry ids count from 1, so entry id sits at index id - 1 in both actions_ and separators_,
 * which must stay in step. The panel's reads are all built from entryProperties(); changes to an
 * action go out as signals, and clicks come back through Event() to trigger it.
 */
#include "dbus_menu.h"

#include <QAction>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QKeySequence>

namespace {

// The properties an entry may stop having; a change lists those it lost so a panel forgets them.
const QStringList optionalProperties = {QStringLiteral("toggle-type"), QStringLiteral("toggle-state"),
                                        QStringLiteral("shortcut"), QStringLiteral("visible"),
                                        QStringLiteral("enabled")};

// dbusmenu marks the access key with '_' where Qt uses '&'; a literal underscore is doubled.
QString dbusMenuLabel(const QString &text)
{
    // For example, "&Quit" becomes "_Quit" and "a_b && c" becomes "a__b & c".
    QString label;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == QLatin1Char('_')) {
            label += QStringLiteral("__");
        } else if (c == QLatin1Char('&')) {
            if (i + 1 < text.size() && text.at(i + 1) == QLatin1Char('&')) {
                label += QLatin1Char('&');
                // Steps over the second '&' of the pair, which would otherwise be read as an
                // access key mark.
                ++i;
            } else {
                label += QLatin1Char('_');
            }
        } else {
            label += c;
        }
    }
    return label;
}

// Each key of the sequence as its modifiers' dbusmenu names and the key's own name: {"Control", "Q"}.
MenuShortcut dbusMenuShortcut(const QKeySequence &sequence)
{
    // One inner list per key press of the sequence, so Ctrl+S gives {{"Control", "S"}} and an
    // empty sequence gives an empty list.
    MenuShortcut shortcut;
    for (int i = 0; i < sequence.count(); ++i) {
        const QKeyCombination combination = sequence[i];
        const Qt::KeyboardModifiers modifiers = combination.keyboardModifiers();
        QStringList keys;
        if (modifiers & Qt::ControlModifier)
            keys << QStringLiteral("Control");
        if (modifiers & Qt::AltModifier)
            keys << QStringLiteral("Alt");
        if (modifiers & Qt::ShiftModifier)
            keys << QStringLiteral("Shift");
        if (modifiers & Qt::MetaModifier)
            keys << QStringLiteral("Super");
        // Built from the key without its modifiers, which are listed already; the portable form
        // does not vary with the user's language.
        const QString key = QKeySequence(combination.key()).toString(QKeySequence::PortableText);
        keys << (key == QLatin1String("+") ? QStringLiteral("plus") : key);
        shortcut << keys;
    }
    return shortcut;
}

// An empty list of names asks for everything; names the entry does not have are left out without
// an error.
QVariantMap filtered(const QVariantMap &properties, const QStringList &names)
{
    if (names.isEmpty())
        return properties;
    QVariantMap kept;
    for (const QString &name : names) {
        if (properties.contains(name))
            kept.insert(name, properties.value(name));
    }
    return kept;
}

} // namespace

DBusMenu::DBusMenu(QObject *parent) : QObject(parent)
{
    registerTrayDBusTypes();
}

void DBusMenu::setActions(const QList<QAction *> &actions)
{
    // The old connections captured ids from the previous list; left in place, a reused action
    // would also report its changes under its old id.
    for (const QPointer<QAction> &action : std::as_const(actions_)) {
        if (action)
            disconnect(action, nullptr, this, nullptr);
    }
    actions_.clear();
    separators_.clear();
    for (QAction *action : actions) {
        const int id = int(actions_.size()) + 1;
        actions_ << action;
        // Kept apart from actions_ because a QPointer also turns null when its action is deleted,
        // and a deleted action must not pass for a separator.
        separators_ << (action == nullptr);
        if (action)
            connect(action, &QAction::changed, this, [this, id] { _entryChanged(id); });
    }
    // Raised before the signal so that the signal and later GetLayout() replies carry the new
    // number; parent 0 means the whole menu changed.
    ++revision_;
    emit LayoutUpdated(revision_, 0);
}

QAction *DBusMenu::_action(int id) const
{
    // Null for a separator, a deleted action or an id that is not an entry, so callers must check
    // the result.
    return _isEntry(id) ? actions_.at(id - 1).data() : nullptr;
}

QVariantMap DBusMenu::entryProperties(int id) const
{
    if (id == 0)
        return {{QStringLiteral("children-display"), QStringLiteral("submenu")}};
    if (!_isEntry(id))
        return {};
    if (separators_.at(id - 1))
        return {{QStringLiteral("type"), QStringLiteral("separator")}};
    const QAction *action = _action(id);
    if (!action) // deleted while the menu still lists it
        return {{QStringLiteral("visible"), false}};
    QVariantMap properties;
    properties.insert(QStringLiteral("label"), dbusMenuLabel(action->text()));
    // Enabled and visible are the dbusmenu defaults, so these two are sent only when false.
    if (!action->isEnabled())
        properties.insert(QStringLiteral("enabled"), false);
    if (!action->isVisible())
        properties.insert(QStringLiteral("visible"), false);
    if (action->isCheckable()) {
        properties.insert(QStringLiteral("toggle-type"), QStringLiteral("checkmark"));
        properties.insert(QStringLiteral("toggle-state"), action->isChecked() ? 1 : 0);
    }
    if (!action->shortcut().isEmpty())
        properties.insert(QStringLiteral("shortcut"), QVariant::fromValue(dbusMenuShortcut(action->shortcut())));
    return properties;
}

uint DBusMenu::GetLayout(int parentId, int recursionDepth, const QStringList &propertyNames, MenuLayoutItem &layout)
{
    if (parentId != 0 && !_isEntry(parentId)) {
        // A direct C++ call has no D-Bus message to answer, hence the check. On this path the
        // layout argument is left untouched.
        if (calledFromDBus())
            sendErrorReply(QDBusError::InvalidArgs, QStringLiteral("no menu entry %1").arg(parentId));
        return revision_;
    }
    layout.id = parentId;
    layout.properties = filtered(entryProperties(parentId), propertyNames);
    layout.children.clear();
    // Only the root has entries under it.
    if (parentId == 0 && recursionDepth != 0) {
        // Entries have no children of their own, so any depth other than 0, including -1 for
        // unlimited, gives the same single level.
        for (int id = 1; id <= actions_.size(); ++id)
            layout.children << MenuLayoutItem{id, filtered(entryProperties(id), propertyNames), {}};
    }
    return revision_;
}

MenuItemPropertiesList DBusMenu::GetGroupProperties(const QList<int> &ids, const QStringList &propertyNames)
{
    QList<int> wanted = ids;
    // No ids means all of them, root included: a menu of three entries is read as 0, 1, 2, 3.
    if (wanted.isEmpty()) {
        for (int id = 0; id <= actions_.size(); ++id)
            wanted << id;
    }
    MenuItemPropertiesList result;
    for (const int id : std::as_const(wanted)) {
        // Unknown ids are dropped, so the result can be shorter than the request.
        if (id == 0 || _isEntry(id))
            result << MenuItemProperties{id, filtered(entryProperties(id), propertyNames)};
    }
    return result;
}

QDBusVariant DBusMenu::GetProperty(int id, const QString &name)
{
    const QVariantMap properties = entryProperties(id);
    if (!properties.contains(name) && calledFromDBus())
        sendErrorReply(QDBusError::InvalidArgs, QStringLiteral("entry %1 has no property %2").arg(id).arg(name));
    return QDBusVariant(properties.value(name));
}

void DBusMenu::Event(int id, const QString &eventId, const QDBusVariant &data, uint timestamp)
{
    Q_UNUSED(data);
    Q_UNUSED(timestamp);
    if (eventId != QLatin1String("clicked"))
        return; // "opened", "closed" and "hovered" change nothing here
    QAction *action = _action(id);
    // The panel draws the menu from what it last read: an entry disabled since then does nothing.
    if (action && action->isEnabled() && action->isVisible())
        action->trigger();
}

QList<int> DBusMenu::EventGroup(const MenuEventList &events)
{
    QList<int> idErrors;
    for (const MenuEvent &event : events) {
        // An unknown id does not stop the rest of the group: the other events still run and the
        // unknown ids go back to the caller.
        if (_isEntry(event.id))
            Event(event.id, event.eventId, event.data, event.timestamp);
        else
            idErrors << event.id;
    }
    return idErrors;
}

bool DBusMenu::AboutToShow(int id)
{
    Q_UNUSED(id);
    return false; // the layout is always current
}

QList<int> DBusMenu::AboutToShowGroup(const QList<int> &ids, QList<int> &idErrors)
{
    for (const int id : ids) {
        if (id != 0 && !_isEntry(id))
            idErrors << id;
    }
    // Empty because no entry needs its layout read again; unknown ids are reported through
    // idErrors instead.
    return {};
}

void DBusMenu::_entryChanged(int id)
{
    // Sends the entry's whole current state rather than the one property that changed. When a
    // disabled action is enabled again, "enabled" is no longer in the map, so it goes into the
    // removed names and the panel falls back to the default. The removed names can include
    // properties the entry never had.
    const QVariantMap properties = entryProperties(id);
    MenuItemRemovedProperties removed{id, {}};
    for (const QString &name : optionalProperties) {
        if (!properties.contains(name))
            removed.names << name;
    }
    emit ItemsPropertiesUpdated({MenuItemProperties{id, properties}}, {removed});
}
