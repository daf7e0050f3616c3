#pragma once

#include <QQuickPaintedItem>

class QQuickWindow;
class ViewController;

// The page the main window shows when the logic library's interface could not be started: what failed and
// where the log is. Painted without QML types, so it shows even when the install's QML modules are broken.
class LaunchFailurePage : public QQuickPaintedItem {
    Q_OBJECT
    Q_PROPERTY(QString text READ text CONSTANT)
public:
    LaunchFailurePage(const QString &error, const QString &logPlace, QQuickItem *parent = nullptr);

    // Everything the page says, in reading order.
    QString text() const { return text_; }
    void paint(QPainter *painter) override;

    static constexpr char heading[] = "QuillBeam Bridge could not start its interface.";

private:
    QString error_;
    QString logPlace_;
    QString text_;
};

// A start-up of `controller` that failed already, and from now on an entry point that fails, is logged and
// shown in `window` as a LaunchFailurePage instead of leaving the window blank.
void showEntryFailures(ViewController &controller, QQuickWindow &window);
