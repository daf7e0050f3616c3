#pragma once

#include "dbus_tray_types.h"

#include <QDBusContext>
#include <QList>
#include <QObject>
#include <QPointer>

class QAction;

// A menu of actions exported as com.canonical.dbusmenu, which panels read and draw themselves. Entry ids
// are 1..N in menu order (0 is the root); a null action is a separator. Each entry follows its action's
// text, check mark, enabled state, visibility and shortcut; a "clicked" event triggers the action.
class DBusMenu : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.canonical.dbusmenu")
    Q_PROPERTY(uint Version READ version)
    Q_PROPERTY(QString TextDirection READ textDirection)
    Q_PROPERTY(QString Status READ status)
    Q_PROPERTY(QStringList IconThemePath READ iconThemePath)
public:
    explicit DBusMenu(QObject *parent = nullptr);

    void setActions(const QList<QAction *> &actions);
    const QList<QPointer<QAction>> &actions() const { return actions_; }

    uint version() const { return 3; }
    QString textDirection() const { return QStringLiteral("ltr"); }
    QString status() const { return QStringLiteral("normal"); }
    QStringList iconThemePath() const { return {}; }

    // An entry's properties as the menu exports them (the root's for id 0); empty for an unknown id.
    QVariantMap entryProperties(int id) const;

public Q_SLOTS:
    uint GetLayout(int parentId, int recursionDepth, const QStringList &propertyNames, MenuLayoutItem &layout);
    MenuItemPropertiesList GetGroupProperties(const QList<int> &ids, const QStringList &propertyNames);
    QDBusVariant GetProperty(int id, const QString &name);
    void Event(int id, const QString &eventId, const QDBusVariant &data, uint timestamp);
    QList<int> EventGroup(const MenuEventList &events);
    bool AboutToShow(int id);
    QList<int> AboutToShowGroup(const QList<int> &ids, QList<int> &idErrors);

Q_SIGNALS:
    void ItemsPropertiesUpdated(const MenuItemPropertiesList &updatedProps,
                                const MenuItemRemovedPropertiesList &removedProps);
    void LayoutUpdated(uint revision, int parent);
    void ItemActivationRequested(int id, uint timestamp);

private:
    bool _isEntry(int id) const { return id >= 1 && id <= actions_.size(); }
    QAction *_action(int id) const;
    void _entryChanged(int id);

    QList<QPointer<QAction>> actions_;
    QList<bool> separators_;
    uint revision_ = 1;
};
