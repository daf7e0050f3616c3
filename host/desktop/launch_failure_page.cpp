/*
 * Paints a text page over a Qt Quick window's content when the view controller reports a failure.
 * showEntryFailures() first looks for a failure the controller already holds, then listens for
 * later ones; both ways end in showFailurePage(), which makes the page and keeps it as large as
 * the window.
 */
#include "launch_failure_page.h"

#include "entry_failure_log.h"

#include "platform/log_destination.h"
#include "platform/system_log.h"

#include "embedding/view/view_controller.h"

#include <QFont>
#include <QPainter>
#include <QQuickWindow>

namespace {

constexpr int margin = 32;

} // namespace

LaunchFailurePage::LaunchFailurePage(const QString &error, const QString &logPlace, QQuickItem *parent)
    : QQuickPaintedItem(parent), error_(error), logPlace_(logPlace)
{
    setObjectName(QStringLiteral("launchFailurePage"));
    setFillColor(QColor(0xfa, 0xfa, 0xfa));
    // The text has to begin with the heading: paint() draws the heading by itself and cuts that
    // many characters off the front.
    text_ = QLatin1String(heading) + QStringLiteral("\n\nWhat failed: ") + error_ +
            QStringLiteral("\n\nThe log has the details: ") + logPlace_ +
            QStringLiteral("\n\nReinstalling QuillBeam Bridge usually mends this.");
}

void LaunchFailurePage::paint(QPainter *painter)
{
    // An item narrower or lower than two margins (64) leaves no area, and nothing is drawn.
    const QRectF area = boundingRect().adjusted(margin, margin, -margin, -margin);
    if (area.width() <= 0 || area.height() <= 0)
        return;
    QFont title = painter->font();
    title.setPixelSize(20);
    title.setBold(true);
    QFont body = painter->font();
    body.setPixelSize(15);

    painter->setPen(QColor(0x21, 0x21, 0x21));
    painter->setFont(title);
    QRectF used;
    painter->drawText(area, Qt::TextWordWrap, QLatin1String(heading), &used);
    painter->setFont(body);
    // The body starts 16 below the height the heading really took, so a heading that wraps onto a
    // second line pushes it down.
    const QRectF rest = area.adjusted(0, used.height() + 16, 0, 0);
    // sizeof counts the terminating null, hence the minus one; trimmed() drops the blank line left
    // after the heading.
    painter->drawText(rest, Qt::TextWordWrap, text_.mid(qsizetype(sizeof heading - 1)).trimmed());
}

namespace {

void showFailurePage(QQuickWindow &window, const QString &error)
{
    // The content item becomes both the visual parent and the owner, so the page is deleted with
    // it.
    auto *page = new LaunchFailurePage(error, standardErrorDestination(), window.contentItem());
    page->setSize(window.contentItem()->size());
    QObject::connect(window.contentItem(), &QQuickItem::widthChanged, page,
                     [page, content = window.contentItem()] { page->setWidth(content->width()); });
    QObject::connect(window.contentItem(), &QQuickItem::heightChanged, page,
                     [page, content = window.contentItem()] { page->setHeight(content->height()); });
}

} // namespace

void showEntryFailures(ViewController &controller, QQuickWindow &window)
{
    // A start-up that failed before this window was built (logged then) never builds a view: the page shows
    // at once.
    if (!controller.isStarted() && !controller.failure().isEmpty())
        showFailurePage(window, controller.failure());
    // With the window as context object the connection ends when the window is destroyed, so the
    // captured reference is not used after that.
    QObject::connect(&controller, &ViewController::entryFailed, &window, [&window](const QString &error) {
        logEntryFailure(error);
        showFailurePage(window, error);
    });
}
