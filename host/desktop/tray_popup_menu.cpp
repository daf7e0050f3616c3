/*
 * Draws and runs a menu that is used once, in a window of its own. The constructor lays out one
 * rectangle per action in rows_, under the same index as in actions_, and painting and hit-testing
 * rely on that match. Mouse and keys move highlighted_, and a choice passes _choosable, then
 * _choose, which closes the menu before the action runs. Closing also deletes the object, so it
 * must be created with new. Actions are held weakly: one deleted while the menu is open is painted
 * as a separator and cannot be chosen.
 */
#include "tray_popup_menu.h"

#include <QAction>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPalette>
#include <QScreen>
#include <QTimer>

namespace {

constexpr int padding = 4;
constexpr int checkColumn = 22;
constexpr int separatorHeight = 9;
constexpr int shortcutGap = 32;

} // namespace

TrayPopupMenu::TrayPopupMenu(const QList<QPointer<QAction>> &actions) : actions_(actions)
{
    setFlags(Qt::Popup | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    setTitle(QGuiApplication::applicationDisplayName() + QStringLiteral(" menu"));
    const QFontMetrics metrics(QGuiApplication::font());
    const int rowHeight = metrics.height() + 2 * padding;
    int textWidth = 0;
    int shortcutWidth = 0;
    for (const QPointer<QAction> &action : actions_) {
        if (!action)
            continue;
        // Stripped of "&" as in paintEvent, so the width measured is that of the text drawn.
        // Hidden actions count too and can widen the menu.
        textWidth = std::max(textWidth, metrics.horizontalAdvance(QString(action->text()).remove(QLatin1Char('&'))));
        shortcutWidth =
            std::max(shortcutWidth, metrics.horizontalAdvance(action->shortcut().toString(QKeySequence::NativeText)));
    }
    // With a text of 100 and a shortcut of 50 this is 4 + 22 + 100 + 32 + 50 + 12 = 220; with no
    // shortcuts at all, 138.
    const int width =
        padding + checkColumn + textWidth + (shortcutWidth ? shortcutGap + shortcutWidth : 0) + 3 * padding;
    int y = padding;
    for (const QPointer<QAction> &action : actions_) {
        // A hidden action still gets a row, of height 0, to keep the indexes of rows_ and actions_
        // equal. Such a row contains no point, so the mouse cannot hit it.
        const bool shown = !action || action->isVisible();
        const int height = !shown ? 0 : action ? rowHeight : separatorHeight;
        rows_ << QRect(0, y, width, height);
        y += height;
    }
    resize(width, y + padding);
}

void TrayPopupMenu::popup(const QPoint &position)
{
    QScreen *screen = QGuiApplication::screenAt(position);
    // On no screen, the area is the menu's own rectangle at the position, and both corrections
    // below then give back that same position.
    QRect area = screen ? screen->availableGeometry() : QRect(position, size());
    QPoint corner = position;
    // Trays sit at an edge: open away from it.
    if (corner.y() + height() > area.bottom())
        corner.setY(std::max(area.top(), position.y() - height()));
    // Sideways the menu is pushed back to the screen's right edge, not flipped to the other side
    // of the position.
    if (corner.x() + width() > area.right())
        corner.setX(std::max(area.left(), area.right() - width()));
    setPosition(corner);
    show();
    requestActivate();
    // Clicks and keys anywhere come here while it is open, so a click elsewhere closes it.
    setMouseGrabEnabled(true);
    setKeyboardGrabEnabled(true);
}

void TrayPopupMenu::paintEvent(QPaintEvent *)
{
    const QPalette palette = QGuiApplication::palette();
    QPainter painter(this);
    painter.fillRect(QRect(QPoint(), size()), palette.color(QPalette::Window));
    painter.setPen(palette.color(QPalette::Mid));
    // A one-pixel outline is drawn one pixel beyond a rectangle's width and height, so without the
    // -1 its right and bottom sides would fall outside the window.
    painter.drawRect(QRect(QPoint(), size()).adjusted(0, 0, -1, -1));
    for (int i = 0; i < rows_.size(); ++i) {
        const QRect row = rows_[i];
        const QAction *action = actions_[i];
        if (row.height() == 0)
            continue;
        if (!action) {
            painter.setPen(palette.color(QPalette::Mid));
            painter.drawLine(row.left() + padding, row.center().y(), row.right() - padding, row.center().y());
            continue;
        }
        const bool enabled = action->isEnabled();
        // The mouse can highlight a disabled row; it is then simply painted as disabled.
        if (i == highlighted_ && enabled) {
            painter.fillRect(row.adjusted(1, 0, -1, 0), palette.color(QPalette::Highlight));
            painter.setPen(palette.color(QPalette::HighlightedText));
        } else {
            painter.setPen(palette.color(enabled ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
        }
        if (action->isCheckable() && action->isChecked())
            painter.drawText(QRect(row.left() + padding, row.top(), checkColumn, row.height()), Qt::AlignCenter,
                             QStringLiteral("✓"));
        // Takes 26 off the left and 8 off the right: of a width of 220, 186 remain for the 182
        // that text, gap and shortcut need.
        const QRect text = row.adjusted(padding + checkColumn, 0, -2 * padding, 0);
        painter.drawText(text, Qt::AlignVCenter | Qt::AlignLeft, QString(action->text()).remove(QLatin1Char('&')));
        painter.drawText(text, Qt::AlignVCenter | Qt::AlignRight,
                         action->shortcut().toString(QKeySequence::NativeText));
    }
}

int TrayPopupMenu::_entryAt(const QPoint &position) const
{
    for (int i = 0; i < rows_.size(); ++i) {
        if (rows_[i].contains(position))
            return i;
    }
    return -1;
}

bool TrayPopupMenu::_choosable(int index) const
{
    // The range check also covers -1, which _entryAt returns for a point on no row.
    const QAction *action = index >= 0 && index < actions_.size() ? actions_[index].data() : nullptr;
    return action && action->isVisible() && action->isEnabled();
}

void TrayPopupMenu::mouseMoveEvent(QMouseEvent *event)
{
    const int entry = _entryAt(event->position().toPoint());
    if (entry != highlighted_) {
        highlighted_ = entry;
        update();
    }
}

void TrayPopupMenu::mousePressEvent(QMouseEvent *event)
{
    // The grab delivers presses outside the window with positions beyond its rectangle.
    if (!QRect(QPoint(), size()).contains(event->position().toPoint()))
        _close();
}

void TrayPopupMenu::mouseReleaseEvent(QMouseEvent *event)
{
    // Choosing happens on release, so a press can still be dragged to another row. Releasing on a
    // separator or a disabled entry leaves the menu open.
    const int entry = _entryAt(event->position().toPoint());
    if (_choosable(entry))
        _choose(entry);
}

void TrayPopupMenu::keyPressEvent(QKeyEvent *event)
{
    switch (event->key()) {
    case Qt::Key_Escape:
        _close();
        break;
    case Qt::Key_Down:
        _moveHighlight(1);
        break;
    case Qt::Key_Up:
        _moveHighlight(-1);
        break;
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
        if (_choosable(highlighted_))
            _choose(highlighted_);
        break;
    default:
        break;
    }
}

void TrayPopupMenu::_moveHighlight(int step)
{
    for (int i = 1; i <= actions_.size(); ++i) {
        // Steps past separators and hidden or disabled entries, wrapping at both ends. Adding
        // twice the size keeps the left side of % from going negative: from row 0 of 5, one step
        // up gives (0 - 1 + 10) % 5 = 4. With no choosable entry the highlight stays, and an empty
        // menu never reaches the division.
        const int candidate = int((highlighted_ + step * i + actions_.size() * 2) % actions_.size());
        if (_choosable(candidate)) {
            highlighted_ = candidate;
            update();
            return;
        }
    }
}

void TrayPopupMenu::_choose(int index)
{
    // The weak pointer is copied for the timer's lambda, which must not use this: the menu may
    // already be deleted when it runs. If the action itself goes first, nothing is triggered.
    QPointer<QAction> action = actions_[index];
    _close();
    // After the menu is gone: the action may open a window that should get the focus.
    QTimer::singleShot(0, action, [action] {
        if (action)
            action->trigger();
    });
}

void TrayPopupMenu::_close()
{
    // A menu that is already closed has given up its grabs and asked for its deletion.
    if (!isVisible())
        return;
    setMouseGrabEnabled(false);
    setKeyboardGrabEnabled(false);
    hide();
    // Deferred, because _close runs inside the menu's own event handlers, which still have to
    // return through this object.
    deleteLater();
}
