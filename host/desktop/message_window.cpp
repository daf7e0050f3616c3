/*
 * Shows a message with an OK button and holds the caller until the window is gone. The constructor
 * lays everything out once, and painting and mouse handling use the same two rectangles. Hiding
 * the window, however it comes about, ends the nested event loop in showMessageAndWait().
 */
#include "message_window.h"

#include <QEventLoop>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPalette>
#include <QRasterWindow>

namespace {

constexpr int margin = 20;
constexpr int textWidth = 380;

class MessageWindow : public QRasterWindow {
public:
    explicit MessageWindow(QString message) : message_(std::move(message))
    {
        setTitle(QGuiApplication::applicationDisplayName());
        setFlag(Qt::Dialog);
        // Measured with the font that paintEvent() draws with; another font could wrap differently
        // and overflow the rectangle.
        const QFontMetrics metrics(font_);
        // The height of 10'000 is only room to wrap in; the result is the rectangle the text
        // really needs.
        text_ = metrics.boundingRect(QRect(margin, margin, textWidth, 10'000), Qt::TextWordWrap, message_);
        const QSize buttonSize(qMax(88, metrics.horizontalAdvance(QStringLiteral("OK")) + 32), metrics.height() + 16);
        const int width = textWidth + 2 * margin;
        // The button sits at the right margin under the text: the window is 380 + 2 * 20 = 420
        // wide, so a button of 88 starts at 420 - 20 - 88 = 312.
        button_ = QRect(QPoint(width - margin - buttonSize.width(), text_.bottom() + margin), buttonSize);
        const QSize size(width, button_.bottom() + margin);
        resize(size);
        // Equal minimum and maximum sizes keep the window from being resized, so the layout never
        // has to be redone.
        setMinimumSize(size);
        setMaximumSize(size);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const QPalette palette = QGuiApplication::palette();
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.fillRect(QRect(QPoint(0, 0), size()), palette.color(QPalette::Window));
        painter.setFont(font_);
        painter.setPen(palette.color(QPalette::WindowText));
        painter.drawText(text_, Qt::TextWordWrap, message_);
        painter.setPen(palette.color(QPalette::Mid));
        painter.setBrush(palette.color(QPalette::Button));
        // The half-pixel inset centres the one-pixel outline on whole pixels, which keeps it sharp
        // under antialiasing.
        painter.drawRoundedRect(QRectF(button_).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
        painter.setPen(palette.color(QPalette::ButtonText));
        painter.drawText(button_, Qt::AlignCenter, QStringLiteral("OK"));
    }

    void keyPressEvent(QKeyEvent *event) override
    {
        switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Escape:
        case Qt::Key_Space:
            close();
            return;
        default:
            QRasterWindow::keyPressEvent(event);
        }
    }

    void mouseReleaseEvent(QMouseEvent *event) override
    {
        if (event->button() == Qt::LeftButton && button_.contains(event->position().toPoint()))
            close();
    }

private:
    QString message_;
    QFont font_ = QGuiApplication::font();
    QRect text_;
    QRect button_;
};

} // namespace

// Needs an existing QGuiApplication. Other events of this thread are still handled while the
// caller waits.
void showMessageAndWait(const QString &message)
{
    MessageWindow window(message);
    QEventLoop loop;
    // Connected before show(), whose own change to visible is ignored; only the change to hidden
    // quits the loop.
    QObject::connect(&window, &QWindow::visibleChanged, &loop, [&loop](bool visible) {
        if (!visible)
            loop.quit();
    });
    window.show();
    window.requestActivate();
    loop.exec();
}
