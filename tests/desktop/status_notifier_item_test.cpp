// The tray item as a panel sees it, against a stand-in StatusNotifierWatcher on a private session bus (the
// test runs under dbus-run-session): registration whenever a watcher appears, and the menu over
// com.canonical.dbusmenu.
#include "dbus_menu.h"
#include "status_notifier_item.h"

#include <QAction>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusMessage>
#include <QImage>
#include <QPainter>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// A watcher that takes every item and says a panel is there.
class StandInWatcher : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
public:
    // Names in order of arrival, repeats kept: the size counts registrations, and index 1 is what
    // the item sent after the watcher came back.
    QStringList registrations;
    QStringList items() const { return registrations; }
    bool hostRegistered() const { return true; }
    int protocolVersion() const { return 0; }

public Q_SLOTS:
    // Called over the bus while this thread's event loop runs, so a test has to wait for the list
    // to grow instead of reading it right after an action.
    void RegisterStatusNotifierItem(const QString &service) { registrations << service; }
    void RegisterStatusNotifierHost(const QString &) {}
};

// Receives bus signals as whole messages. A slot that takes a QDBusMessage fits a signal of
// whatever signature, which leaves the unpacking of the menu's own types to the test.
class SignalCatcher : public QObject {
    Q_OBJECT
public:
    QList<QDBusMessage> messages;
public Q_SLOTS:
    void caught(const QDBusMessage &message) { messages << message; }
};

// A panel's own connection to the bus, apart from the item's.
class StatusNotifierItemTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "run under dbus-run-session";
        // A second, named connection has its own unique name on the bus, so calls and signals
        // between panel and item pass through the bus daemon as they would between two processes.
        panel = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("panel")));
        ASSERT_TRUE(panel->isConnected());
        // The item's constructor takes the menu, so the menu has to exist first and can get its
        // parent only afterwards. From then on the item owns it, and resetting the item deletes
        // both.
        menu = new DBusMenu;
        item = std::make_unique<StatusNotifierItem>(QDBusConnection::sessionBus(), menu);
        menu->setParent(item.get());
    }
    void TearDown() override
    {
        // Also runs for tests that started no watcher; giving up a name that isn't held merely
        // returns false. The named connection goes last, since the watcher is unregistered through
        // it, and dropping its name makes the next SetUp open a new connection instead of getting
        // this one back.
        stopWatcher();
        item.reset();
        QDBusConnection::disconnectFromBus(QStringLiteral("panel"));
    }

    void startWatcher()
    {
        // The object is exported before the name is taken: whoever reacts to the name appearing
        // must already find something to call at this path.
        ASSERT_TRUE(panel->registerObject(QStringLiteral("/StatusNotifierWatcher"), &watcher,
                                          QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties));
        ASSERT_TRUE(panel->registerService(QStringLiteral("org.kde.StatusNotifierWatcher")));
    }
    void stopWatcher()
    {
        // The reverse of startWatcher: the name goes first, and its loss is what tells the item
        // that the watcher has left.
        panel->unregisterService(QStringLiteral("org.kde.StatusNotifierWatcher"));
        panel->unregisterObject(QStringLiteral("/StatusNotifierWatcher"));
    }

    // A call from the panel; the item answers on this thread, so the call runs the event loop meanwhile.
    QDBusMessage callItem(const QString &path, const QString &interface, const QString &method,
                          const QVariantList &arguments)
    {
        QDBusMessage call = QDBusMessage::createMethodCall(item->serviceName(), path, interface, method);
        call.setArguments(arguments);
        // A plain QDBus::Block would hold up the very thread that has to answer, and the call
        // would end in a timeout after 5000 ms. As events run in here, other pending signals and
        // calls may be delivered before this returns.
        return panel->call(call, QDBus::BlockWithGui, 5000);
    }
    QDBusMessage menuCall(const QString &method, const QVariantList &arguments)
    {
        return callItem(QStringLiteral("/MenuBar"), QStringLiteral("com.canonical.dbusmenu"), method, arguments);
    }
    QVariant itemProperty(const QString &name)
    {
        const QDBusMessage reply =
            callItem(QStringLiteral("/StatusNotifierItem"), QStringLiteral("org.freedesktop.DBus.Properties"),
                     QStringLiteral("Get"), {QStringLiteral("org.kde.StatusNotifierItem"), name});
        // Get wraps its value in a variant. An error reply ends as an invalid QVariant, so the
        // caller's comparison fails instead of the test crashing. Structures come back as a
        // QDBusArgument, still to be unpacked with >>.
        return reply.arguments().value(0).value<QDBusVariant>().variant();
    }
    MenuLayoutItem layout()
    {
        // Parent 0 is the root, depth -1 means all levels, and an empty name list asks for all
        // properties. The reply holds the layout's revision first and the tree second, hence the
        // check for two arguments.
        const QDBusMessage reply = menuCall(QStringLiteral("GetLayout"), {0, -1, QVariant::fromValue(QStringList())});
        MenuLayoutItem root;
        if (reply.type() == QDBusMessage::ReplyMessage && reply.arguments().size() == 2)
            reply.arguments().at(1).value<QDBusArgument>() >> root;
        else
            ADD_FAILURE() << "GetLayout: " << reply.errorMessage().toStdString();
        return root;
    }
    // True says that the menu gave a normal reply, not that an action ran: a click on a disabled
    // entry is answered in the same way.
    bool click(int id)
    {
        return menuCall(QStringLiteral("Event"),
                        {id, QStringLiteral("clicked"), QVariant::fromValue(QDBusVariant(QString())), 0u})
                   .type() == QDBusMessage::ReplyMessage;
    }

    StandInWatcher watcher;
    std::unique_ptr<QDBusConnection> panel;
    // Borrowed: the item is its QObject parent and deletes it.
    DBusMenu *menu = nullptr;
    std::unique_ptr<StatusNotifierItem> item;
};

TEST_F(StatusNotifierItemTest, RegistersWithEveryWatcherThatAppears)
{
    // The panel starts after the application: the item waits on the bus.
    ASSERT_TRUE(item->publish());
    // Publishing succeeds without a watcher; having one is a separate state that follows the name
    // on the bus.
    EXPECT_FALSE(item->hasWatcher());
    EXPECT_TRUE(watcher.registrations.isEmpty());

    startWatcher();
    EXPECT_TRUE(QTest::qWaitFor([&] { return watcher.registrations.size() == 1; }, 5000));
    // value(0) gives an empty string if the wait above ran out, so the test reports a mismatch
    // instead of reading past the end.
    EXPECT_EQ(watcher.registrations.value(0), item->serviceName());
    EXPECT_TRUE(item->hasWatcher());

    // The panel restarts: the item registers with the new watcher.
    QSignalSpy watcherChanges(item.get(), &StatusNotifierItem::watcherChanged);
    stopWatcher();
    // The loss must be seen before the new watcher starts, or the two changes counted below could
    // not be told apart.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !item->hasWatcher(); }, 5000));
    startWatcher();
    EXPECT_TRUE(QTest::qWaitFor([&] { return watcher.registrations.size() == 2; }, 5000));
    EXPECT_EQ(watcher.registrations.value(1), item->serviceName());
    // One change for the loss and one for the return. The first watcher's arrival came before the
    // spy was set and isn't counted.
    EXPECT_EQ(watcherChanges.size(), 2);

    // Taken off the bus, the item's name goes with it (the watcher forgets it on that).
    item->withdraw();
    EXPECT_FALSE(panel->interface()->isServiceRegistered(item->serviceName()).value());
}

TEST_F(StatusNotifierItemTest, RegistersAtOnceWithAWatcherAlreadyThere)
{
    startWatcher();
    ASSERT_TRUE(item->publish());
    // Already true when publish() returns, with no event loop in between. The registration itself
    // still has to be delivered to the watcher on this thread, hence the wait that follows.
    EXPECT_TRUE(item->hasWatcher());
    EXPECT_TRUE(QTest::qWaitFor([&] { return watcher.registrations.size() == 1; }, 5000));
}

TEST_F(StatusNotifierItemTest, ShowsIconToolTipAndTakesClicks)
{
    QImage image(32, 32, QImage::Format_ARGB32);
    // Four different channel values, so a wrong byte order shows: the pixel 0xff102030 must arrive
    // as ff 10 20 30, while a little-endian machine holds it in memory as 30 20 10 ff.
    image.fill(qRgba(0x10, 0x20, 0x30, 0xff));
    item->setIcon(QIcon(QPixmap::fromImage(image)));
    item->setToolTip(QStringLiteral("🖨 Bridge: Idle"));
    ASSERT_TRUE(item->publish());

    const QDBusArgument tipArgument = itemProperty(QStringLiteral("ToolTip")).value<QDBusArgument>();
    ToolTip tip;
    tipArgument >> tip;
    EXPECT_EQ(tip.title, QStringLiteral("🖨 Bridge: Idle"));

    IconPixmapList pixmaps;
    itemProperty(QStringLiteral("IconPixmap")).value<QDBusArgument>() >> pixmaps;
    ASSERT_FALSE(pixmaps.isEmpty());
    const IconPixmap &first = pixmaps.first();
    // Four bytes a pixel without row padding: a 32 by 32 pixmap needs 4096. Fatal on a mismatch,
    // because the next check reads the first four bytes directly.
    ASSERT_EQ(first.argb.size(), first.width * first.height * 4);
    // ARGB in network byte order.
    EXPECT_EQ(QByteArray(first.argb.constData(), 4), QByteArray("\xff\x10\x20\x30", 4));

    EXPECT_EQ(itemProperty(QStringLiteral("Menu")).value<QDBusObjectPath>().path(), QStringLiteral("/MenuBar"));

    QSignalSpy activations(item.get(), &StatusNotifierItem::activated);
    callItem(QStringLiteral("/StatusNotifierItem"), QStringLiteral("org.kde.StatusNotifierItem"),
             QStringLiteral("Activate"), {0, 0});
    // No wait is needed: the call returns after the item has handled it, and the signal is emitted
    // during that handling.
    EXPECT_EQ(activations.size(), 1);

    // A panel that shows no menu of its own asks the item to show one where the click was.
    QSignalSpy menuRequests(item.get(), &StatusNotifierItem::contextMenuRequested);
    callItem(QStringLiteral("/StatusNotifierItem"), QStringLiteral("org.kde.StatusNotifierItem"),
             QStringLiteral("ContextMenu"), {40, 700});
    ASSERT_EQ(menuRequests.size(), 1);
    EXPECT_EQ(menuRequests.first().first().toPoint(), QPoint(40, 700));
    // Still the one from before: asking for the menu must not count as an activation too.
    EXPECT_EQ(activations.size(), 1);
}

TEST_F(StatusNotifierItemTest, MenuLayoutPropertiesAndEvents)
{
    QAction show(QStringLiteral("Show QuillBeam Bridge"));
    QAction keep(QStringLiteral("Keep_Running"));
    keep.setCheckable(true);
    keep.setChecked(true);
    QAction stop(QStringLiteral("&Stop"));
    stop.setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Period));
    stop.setEnabled(false);
    // The null pointer stands for a separator. It takes up a position and an id like the other
    // entries.
    menu->setActions({&show, nullptr, &keep, &stop});
    ASSERT_TRUE(item->publish());

    const MenuLayoutItem root = layout();
    EXPECT_EQ(root.id, 0);
    EXPECT_EQ(root.properties.value(QStringLiteral("children-display")).toString(), QStringLiteral("submenu"));
    ASSERT_EQ(root.children.size(), 4);
    struct Row {
        const char *label;
        const char *type;
        const char *toggleType;
        int toggleState;
        bool enabled;
    };
    // What the panel should get for each action. Underscore marks the mnemonic in this protocol,
    // so Qt's "&Stop" becomes "_Stop" and a literal underscore is doubled: "Keep_Running" becomes
    // "Keep__Running".
    const Row rows[] = {{"Show QuillBeam Bridge", "", "", 0, true},
                        {"", "separator", "", 0, true},
                        {"Keep__Running", "", "checkmark", 1, true},
                        {"_Stop", "", "", 0, false}};
    for (int i = 0; i < 4; ++i) {
        const QVariantMap &p = root.children[i].properties;
        SCOPED_TRACE(i);
        // Ids are the position plus one, as 0 belongs to the root: the separator at index 1 has id
        // 2, and Stop at index 3 has id 4.
        EXPECT_EQ(root.children[i].id, i + 1);
        EXPECT_EQ(p.value(QStringLiteral("label")).toString(), QString::fromUtf8(rows[i].label));
        EXPECT_EQ(p.value(QStringLiteral("type")).toString(), QString::fromUtf8(rows[i].type));
        EXPECT_EQ(p.value(QStringLiteral("toggle-type")).toString(), QString::fromUtf8(rows[i].toggleType));
        // Properties may be left out when they have their default value, so a missing toggle-state
        // reads as 0 here and a missing enabled as true.
        EXPECT_EQ(p.value(QStringLiteral("toggle-state"), 0).toInt(), rows[i].toggleState);
        EXPECT_EQ(p.value(QStringLiteral("enabled"), true).toBool(), rows[i].enabled);
    }
    MenuShortcut shortcut;
    root.children[3].properties.value(QStringLiteral("shortcut")).value<QDBusArgument>() >> shortcut;
    // A list of key combinations, each a list with the modifiers before the key: Ctrl+. is one
    // combination of two strings.
    EXPECT_EQ(shortcut, MenuShortcut({{QStringLiteral("Control"), QStringLiteral(".")}}));

    // One property, and a group of entries with a chosen property.
    const QDBusMessage label = menuCall(QStringLiteral("GetProperty"), {1, QStringLiteral("label")});
    EXPECT_EQ(label.arguments().value(0).value<QDBusVariant>().variant().toString(),
              QStringLiteral("Show QuillBeam Bridge"));
    const QDBusMessage group = menuCall(
        QStringLiteral("GetGroupProperties"),
        {QVariant::fromValue(QList<int>{1, 3}), QVariant::fromValue(QStringList{QStringLiteral("toggle-state")})});
    MenuItemPropertiesList groupProperties;
    group.arguments().value(0).value<QDBusArgument>() >> groupProperties;
    ASSERT_EQ(groupProperties.size(), 2);
    // Entry 1 can't be toggled. It is still listed, with an empty map, so the result has one
    // element for each requested id.
    EXPECT_TRUE(groupProperties[0].properties.isEmpty());
    EXPECT_EQ(groupProperties[1].properties, QVariantMap({{QStringLiteral("toggle-state"), 1}}));
    EXPECT_EQ(menuCall(QStringLiteral("GetLayout"), {99, -1, QVariant::fromValue(QStringList())}).type(),
              QDBusMessage::ErrorMessage);

    // Clicks trigger enabled entries only; a change reaches the panel as a signal.
    QSignalSpy shown(&show, &QAction::triggered);
    QSignalSpy stopped(&stop, &QAction::triggered);
    EXPECT_TRUE(click(1));
    EXPECT_TRUE(click(4));
    EXPECT_EQ(shown.size(), 1);
    EXPECT_EQ(stopped.size(), 0);

    // The change reaches the panel as a signal on the bus.
    SignalCatcher changes;
    // Connected before the click, since the bus doesn't repeat a signal for a receiver that comes
    // later.
    ASSERT_TRUE(panel->connect(item->serviceName(), QStringLiteral("/MenuBar"),
                               QStringLiteral("com.canonical.dbusmenu"), QStringLiteral("ItemsPropertiesUpdated"),
                               &changes, SLOT(caught(QDBusMessage))));
    ASSERT_TRUE(click(3)); // a checkable entry toggles through its action
    EXPECT_FALSE(keep.isChecked());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !changes.messages.isEmpty(); }, 5000));
    // The last message holds the newest state if several came. The reference is good only until
    // another message is appended, which a running event loop can do, so all reading from it is
    // done before layout() is called again.
    const QDBusMessage &change = changes.messages.last();
    MenuItemPropertiesList updated;
    MenuItemRemovedPropertiesList removed;
    change.arguments().value(0).value<QDBusArgument>() >> updated;
    change.arguments().value(1).value<QDBusArgument>() >> removed;
    ASSERT_EQ(updated.size(), 1);
    EXPECT_EQ(updated[0].id, 3);
    EXPECT_EQ(updated[0].properties.value(QStringLiteral("toggle-state")).toInt(), 0);
    // The second argument names properties that are back at their default. This action has no
    // shortcut, so the name is listed there instead of being sent with an empty value.
    EXPECT_TRUE(removed.value(0).names.contains(QStringLiteral("shortcut")));
    EXPECT_EQ(layout().children[2].properties.value(QStringLiteral("toggle-state")).toInt(), 0);
}

} // namespace

#include "status_notifier_item_test.moc"
