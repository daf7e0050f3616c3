// The window at its smallest and with a larger system font: every text stays inside the window (wrapping
// instead of running off the edge), and the keyboard alone reaches every control in reading order.
#include "ui/screens/pairing_screen.h"
#include "ui/ui_fixture.h"

#include <QFont>
#include <QGuiApplication>
#include <QTest>

namespace {

class Layout : public UiFixture {
protected:
    // Texts whose right edge lies beyond the window, as "objectName: text".
    QStringList overflowingTexts() const
    {
        QStringList overflowing;
        // A std::function, because the lambda has to call itself by name to walk the item tree.
        std::function<void(QQuickItem *)> visit = [&](QQuickItem *item) {
            if (!item->isVisible())
                return;
            if (item->inherits("QQuickText") && !item->property("text").toString().isEmpty()) {
                // Judged by the painted width, not the box alone: in a 360 wide window, a box 100
                // wide at x = 300 passes with 40 painted (ends at 340) but is reported with 80
                // (380). Text painted wider than its own box is reported even inside the window.
                // The small margins absorb fractional layout positions.
                const QRectF box = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
                const qreal painted = item->property("contentWidth").toReal();
                if (box.left() < -0.5 || box.left() + std::min(painted, item->width()) > window.width() + 0.5 ||
                    painted > item->width() + 1.0)
                    overflowing << item->objectName() + QStringLiteral(": ") + item->property("text").toString();
            }
            for (QQuickItem *child : item->childItems())
                visit(child);
        };
        visit(topPage());
        return overflowing;
    }
};

} // namespace

TEST_F(Layout, AtTheSmallestWindowWithALargerFontEveryTextFitsItsWidth)
{
    // The font belongs to the whole application, so it is put back at the end for the tests that
    // follow.
    const QFont original = QGuiApplication::font();
    QFont larger = original;
    larger.setPointSizeF(17);
    QGuiApplication::setFont(larger);

    links.setInitialLink(QStringLiteral("quillbeam://pair?code=ABCD1234"));
    BridgeRuntimeTestAccess::addLog(*runtime,
                                    QStringLiteral("Printed job 123456789 for the kitchen printer at 192.168.100.200"));
    launch(true, QSize(360, 560));
    app->answerLinkQuestion(true); // paired: the link asks first
    settleUi();
    // Proves that the larger font reached the page, without which the width checks would mean
    // little: 17 points are about 22.7 pixels at 96 dpi.
    EXPECT_GE(topPage()->property("font").value<QFont>().pixelSize(), 22);
    EXPECT_EQ(overflowingTexts(), QStringList{}) << "pairing screen";
    click(QStringLiteral("backButton"));
    EXPECT_EQ(overflowingTexts(), QStringList{}) << "console";

    QGuiApplication::setFont(original);
}

TEST_F(Layout, TabWalksThePairingScreenInReadingOrderAndEnterOnConnectPairs)
{
    launch(false);
    // Four characters enable Connect; while disabled, the button would be left out of the Tab
    // chain.
    typeInto(QStringLiteral("codeField"), QStringLiteral("abcd"));
    item(QStringLiteral("serverField"))->forceActiveFocus();

    QStringList order;
    for (int i = 0; i < 6; ++i) {
        // The first round records the starting field without a Tab, so six names take five key
        // presses.
        if (i > 0)
            key(Qt::Key_Tab);
        order << window.activeFocusItem()->objectName();
    }
    EXPECT_EQ(order, (QStringList{"serverField", "suggestedChip0", "suggestedChip1", "codeField", "nameField",
                                  "connectButton"}));
    // Enter in the code field connects too, so the focus must be on the button for this to test
    // the button.
    ASSERT_EQ(window.activeFocusItem()->objectName(), "connectButton");
    key(Qt::Key_Return);
    EXPECT_EQ(redeemed.size(), 1);
}
