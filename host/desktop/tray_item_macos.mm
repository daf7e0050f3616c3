// The status item on macOS: an item in the menu bar whose title is the status ("🖨 Bridge: Idle"), with the
// tray menu as its menu. The title says it all, printer included, so the item shows no icon beside it.
// Built only on macOS, with automatic reference counting.
#include "tray_item.h"
#include "tray_item_platform.h"

#include <QAction>
#include <QKeySequence>
#include <QPointer>

#include <functional>

#import <AppKit/AppKit.h>

// AppKit calls an Objective-C target; it hands the chosen entry's place in the menu on to the C++ side.
@interface QuillBeamTrayTarget : NSObject {
@public
    std::function<void(NSInteger)> chosen;
}
- (void)choose:(NSMenuItem *)sender;
@end

@implementation QuillBeamTrayTarget
- (void)choose:(NSMenuItem *)sender
{
    if (chosen)
        chosen(sender.tag);
}
@end

namespace {

NSString *nsText(const QString &text)
{
    return text.toNSString();
}

// Qt's Ctrl is the Command key on macOS and its Meta the Control key.
void applyShortcut(NSMenuItem *item, const QKeySequence &shortcut)
{
    item.keyEquivalent = @"";
    if (shortcut.isEmpty())
        return;
    const QKeyCombination combination = shortcut[0];
    const int key = int(combination.key());
    if (key < 0x20 || key > 0x7e)
        return;
    item.keyEquivalent = nsText(QString(QChar(key)).toLower());
    const Qt::KeyboardModifiers modifiers = combination.keyboardModifiers();
    NSEventModifierFlags flags = 0;
    if (modifiers & Qt::ControlModifier)
        flags |= NSEventModifierFlagCommand;
    if (modifiers & Qt::MetaModifier)
        flags |= NSEventModifierFlagControl;
    if (modifiers & Qt::AltModifier)
        flags |= NSEventModifierFlagOption;
    if (modifiers & Qt::ShiftModifier)
        flags |= NSEventModifierFlagShift;
    item.keyEquivalentModifierMask = flags;
}

class MenuBarItem final : public TrayItemPlatform {
public:
    MenuBarItem()
    {
        target_ = [[QuillBeamTrayTarget alloc] init];
        target_->chosen = [this](NSInteger index) {
            if (index >= 0 && index < actions_.size() && actions_.at(index) && actions_.at(index)->isEnabled())
                actions_.at(index)->trigger();
        };
        menu_ = [[NSMenu alloc] initWithTitle:@""];
        // Enabled states follow the actions, not AppKit's guess from the target.
        menu_.autoenablesItems = NO;
    }

    ~MenuBarItem() override
    {
        target_->chosen = nullptr;
        setShown(false);
        for (const QMetaObject::Connection &connection : connections_)
            QObject::disconnect(connection);
    }

    bool isAvailable() const override { return true; }

    // The title shows the status; see the top of this file.
    void setIcon(const QIcon &) override {}

    void setStatusText(const QString &text) override
    {
        statusText_ = text;
        apply();
    }

    void setMenu(const QList<QAction *> &actions) override
    {
        for (const QMetaObject::Connection &connection : connections_)
            QObject::disconnect(connection);
        connections_.clear();
        actions_.clear();
        [menu_ removeAllItems];
        for (QAction *action : actions) {
            actions_.append(action);
            if (!action) {
                [menu_ addItem:[NSMenuItem separatorItem]];
                continue;
            }
            NSMenuItem *item = [[NSMenuItem alloc] initWithTitle:@"" action:@selector(choose:) keyEquivalent:@""];
            item.target = target_;
            item.tag = actions_.size() - 1;
            [menu_ addItem:item];
            follow(item, action);
            connections_.append(
                QObject::connect(action, &QAction::changed, action, [item, action] { follow(item, action); }));
        }
    }

    void setShown(bool shown) override
    {
        if (shown == (item_ != nil))
            return;
        if (!shown) {
            [[NSStatusBar systemStatusBar] removeStatusItem:item_];
            item_ = nil;
            return;
        }
        item_ = [[NSStatusBar systemStatusBar] statusItemWithLength:NSVariableStatusItemLength];
        item_.menu = menu_;
        apply();
    }

private:
    static void follow(NSMenuItem *item, QAction *action)
    {
        item.title = nsText(action->text());
        item.enabled = action->isEnabled();
        item.hidden = !action->isVisible();
        item.state = action->isCheckable() && action->isChecked() ? NSControlStateValueOn : NSControlStateValueOff;
        applyShortcut(item, action->shortcut());
    }

    void apply()
    {
        if (!item_)
            return;
        item_.button.title = nsText(statusText_);
        item_.button.toolTip = nsText(statusText_);
    }

    QuillBeamTrayTarget *target_ = nil;
    NSMenu *menu_ = nil;
    NSStatusItem *item_ = nil;
    QString statusText_;
    QList<QPointer<QAction>> actions_;
    QList<QMetaObject::Connection> connections_;
};

} // namespace

std::unique_ptr<TrayItemPlatform> TrayItemPlatform::create(TrayItem *)
{
    return std::make_unique<MenuBarItem>();
}
