#pragma once

#include <QIcon>
#include <QList>
#include <QString>

#include <memory>

class QAction;
class TrayItem;

// What each OS's status item does behind TrayItem: tray_item_linux.cpp, tray_item_macos.mm.
class TrayItemPlatform {
public:
    // The OS's status item for `owner`, which it tells when the item itself is clicked.
    static std::unique_ptr<TrayItemPlatform> create(TrayItem *owner);
    virtual ~TrayItemPlatform() = default;

    virtual bool isAvailable() const = 0;
    virtual void setIcon(const QIcon &icon) = 0;
    virtual void setStatusText(const QString &text) = 0;
    virtual void setMenu(const QList<QAction *> &actions) = 0;
    virtual void setShown(bool shown) = 0;
};
