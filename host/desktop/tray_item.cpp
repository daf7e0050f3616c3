#include "tray_item.h"

#include <QAction>
#include <QtGui/private/qguiapplication_p.h>
#include <QtGui/qpa/qplatformmenu.h>
#include <QtGui/qpa/qplatformsystemtrayicon.h>
#include <QtGui/qpa/qplatformtheme.h>

TrayItem::TrayItem(QObject *parent) : QObject(parent)
{
    QPlatformTheme *theme = QGuiApplicationPrivate::platformTheme();
    if (!theme)
        return;
    icon_.reset(theme->createPlatformSystemTrayIcon());
    if (!icon_)
        return;
    // Trays that draw their own menu (a D-Bus one) make it; others take the platform's ordinary menu.
    menu_.reset(icon_->createMenu());
    if (!menu_)
        menu_.reset(theme->createPlatformMenu());
    connect(icon_.get(), &QPlatformSystemTrayIcon::activated, this,
            [this](QPlatformSystemTrayIcon::ActivationReason reason) {
                if (reason == QPlatformSystemTrayIcon::Trigger || reason == QPlatformSystemTrayIcon::DoubleClick)
                    emit activated();
            });
}

TrayItem::~TrayItem()
{
    hide();
}

void TrayItem::setIcon(const QIcon &icon)
{
    pendingIcon_ = icon;
    if (icon_ && shown_)
        icon_->updateIcon(icon);
}

void TrayItem::setToolTip(const QString &text)
{
    pendingToolTip_ = text;
    if (icon_ && shown_)
        icon_->updateToolTip(text);
}

void TrayItem::setMenu(const QList<QAction *> &actions)
{
    if (!menu_)
        return;
    for (QAction *action : actions) {
        std::unique_ptr<QPlatformMenuItem> entry(menu_->createMenuItem());
        if (!entry)
            return;
        // The menu finds its entries by tag.
        entry->setTag(reinterpret_cast<quintptr>(entry.get()));
        if (action) {
            _copyToEntry(*action, *entry);
            QPlatformMenuItem *raw = entry.get();
            connect(action, &QAction::changed, this, [this, action, raw] {
                _copyToEntry(*action, *raw);
                menu_->syncMenuItem(raw);
            });
            connect(raw, &QPlatformMenuItem::activated, action, &QAction::trigger);
        } else {
            entry->setIsSeparator(true);
        }
        menu_->insertMenuItem(entry.get(), nullptr);
        entries_.push_back(std::move(entry));
    }
    if (icon_ && shown_)
        icon_->updateMenu(menu_.get());
}

void TrayItem::show()
{
    if (!icon_ || shown_)
        return;
    shown_ = true;
    // The order Qt's own tray item keeps: register, then the menu, the icon and the tooltip.
    icon_->init();
    if (menu_ && !entries_.empty())
        icon_->updateMenu(menu_.get());
    icon_->updateIcon(pendingIcon_);
    icon_->updateToolTip(pendingToolTip_);
}

void TrayItem::hide()
{
    if (!icon_ || !shown_)
        return;
    shown_ = false;
    icon_->cleanup();
}

void TrayItem::_copyToEntry(const QAction &action, QPlatformMenuItem &entry)
{
    entry.setText(action.text());
    entry.setCheckable(action.isCheckable());
    entry.setChecked(action.isChecked());
    entry.setEnabled(action.isEnabled());
    entry.setVisible(action.isVisible());
    entry.setShortcut(action.shortcut());
}
