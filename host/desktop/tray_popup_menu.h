#pragma once

#include <QList>
#include <QPointer>
#include <QRasterWindow>

class QAction;

// A tray menu drawn by the application itself, for trays that only hold an icon (XEmbed): the entries of
// its actions with check marks, enabled states and shortcuts, chosen with the mouse or the keyboard. It
// closes when an entry is chosen, on Escape, or on a click elsewhere.
class TrayPopupMenu : public QRasterWindow {
    Q_OBJECT
public:
    // A null action is a separator.
    explicit TrayPopupMenu(const QList<QPointer<QAction>> &actions);

    // Shows the menu with its corner at `position` (global), kept on that screen.
    void popup(const QPoint &position);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    int _entryAt(const QPoint &position) const;
    bool _choosable(int index) const;
    void _choose(int index);
    void _moveHighlight(int step);
    void _close();

    QList<QPointer<QAction>> actions_;
    QList<QRect> rows_;
    int highlighted_ = -1;
};
