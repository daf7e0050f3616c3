// The tray as a Linux desktop sees it, for the desktop tests.
//   tray_probe watch FILE        owns org.kde.StatusNotifierWatcher on the session bus, says a tray host is
//                                there, and appends each item that registers ("SERVICE PATH") to FILE
//   tray_probe menu SERVICE PATH prints the item's menu over com.canonical.dbusmenu, one line per entry:
//                                "ID<TAB>LABEL<TAB>TOGGLE-TYPE<TAB>TOGGLE-STATE<TAB>ENABLED<TAB>SHORTCUT"
//                                (separators as "ID<TAB>-")
//   tray_probe click SERVICE PATH LABEL   clicks the entry with that label
//   tray_probe tooltip SERVICE PATH       prints the item's tooltip title
//   tray_probe render SERVICE PATH OUT.png draws the item's icon and its menu as a desktop shows them
//   tray_probe grab OUT.png [X Y W H]     grabs the screen (X display), or that part of it
#include <QApplication>
#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QFile>
#include <QMenu>
#include <QPainter>
#include <QScreen>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace {

// Each registration goes to three places: the list behind the exported property, the file given on
// the command line, and a signal for listeners on the bus.
class Watcher : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
public:
    explicit Watcher(QString file) : file_(std::move(file)) {}
    QStringList items() const { return items_; }
    bool hostRegistered() const { return true; }
    int protocolVersion() const { return 0; }

public Q_SLOTS:
    void RegisterStatusNotifierItem(const QString &serviceOrPath)
    {
        // message() is valid only while a D-Bus call is being handled. Its service() is the
        // caller's unique bus name, needed when the item gives just a path.
        const QString sender = message().service();
        const bool isPath = serviceOrPath.startsWith(QLatin1Char('/'));
        // Items register with either a service name or an object path. From a caller :1.42,
        // "/some/item" becomes ":1.42 /some/item", while "org.example.Item" becomes
        // "org.example.Item /StatusNotifierItem". Either way the result is the SERVICE PATH pair
        // that the other commands take.
        const QString item = (isPath ? sender : serviceOrPath) + QLatin1Char(' ') +
                             (isPath ? serviceOrPath : QStringLiteral("/StatusNotifierItem"));
        items_ << item;
        // Opened for each item and closed on return, so the line is in the file when the call ends
        // and doesn't wait in a buffer of this long-running process. Append mode keeps earlier
        // lines.
        QFile out(file_);
        if (out.open(QIODevice::Append))
            out.write(item.toUtf8() + '\n');
        Q_EMIT StatusNotifierItemRegistered(item);
    }
    void RegisterStatusNotifierHost(const QString &) {}

Q_SIGNALS:
    void StatusNotifierItemRegistered(const QString &item);
    void StatusNotifierItemUnregistered(const QString &item);
    void StatusNotifierHostRegistered();

private:
    QString file_;
    QStringList items_;
};

// Holds just the properties the item sent; whoever reads them supplies the default for a missing
// one.
struct Entry {
    int id = 0;
    QVariantMap properties;
};

// Reads one (ia{sv}av) layout node and its children, depth first.
void readNode(const QDBusArgument &argument, QList<Entry> &entries, bool isRoot)
{
    Entry entry;
    QVariantMap properties;
    // A QDBusArgument is read like a stream: id, property map and children must be taken in wire
    // order, and each begin needs its matching end before the next part can be read.
    argument.beginStructure();
    argument >> entry.id;
    argument.beginMap();
    while (!argument.atEnd()) {
        QString key;
        QDBusVariant value;
        argument.beginMapEntry();
        argument >> key >> value;
        argument.endMapEntry();
        properties.insert(key, value.variant());
    }
    argument.endMap();
    entry.properties = properties;
    // The root is only the container of the menu, so it is not listed, but its children are read
    // below. The list is flat: entries of a submenu follow their parent with no mark of their
    // depth.
    if (!isRoot)
        entries << entry;
    argument.beginArray();
    while (!argument.atEnd()) {
        // Children are sent as variants, each wrapping a further node. The unwrapped value is an
        // argument of its own, which the recursive call reads from its start.
        QDBusVariant child;
        argument >> child;
        readNode(child.variant().value<QDBusArgument>(), entries, false);
    }
    argument.endArray();
    argument.endStructure();
}

QString menuPath(const QString &service, const QString &itemPath)
{
    // The menu is a separate object from the item, so its path is read from the item's Menu
    // property and not assumed.
    QDBusInterface item(service, itemPath, QStringLiteral("org.kde.StatusNotifierItem"));
    return item.property("Menu").value<QDBusObjectPath>().path();
}

QList<Entry> menuEntries(const QString &service, const QString &itemPath)
{
    QDBusMessage call = QDBusMessage::createMethodCall(
        service, menuPath(service, itemPath), QStringLiteral("com.canonical.dbusmenu"), QStringLiteral("GetLayout"));
    // Parent 0 is the root, -1 asks for all levels, and an empty name list asks for all
    // properties.
    call << 0 << -1 << QStringList();
    const QDBusMessage reply = QDBusConnection::sessionBus().call(call);
    // Stays empty when the call fails, with the reason on stderr. To callers that looks the same
    // as a menu without entries.
    QList<Entry> entries;
    if (reply.type() == QDBusMessage::ReplyMessage && reply.arguments().size() == 2)
        readNode(reply.arguments().at(1).value<QDBusArgument>(), entries, true);
    else
        std::fprintf(stderr, "GetLayout failed: %s\n", qPrintable(reply.errorMessage()));
    return entries;
}

QString shortcutText(const QVariant &value)
{
    // "shortcut" is aas: lists of key names ("Control", "Q").
    QStringList keys;
    // An entry without a shortcut gives an invalid value, whose argument has no array type; the
    // check below turns that into an empty string.
    const QDBusArgument argument = value.value<QDBusArgument>();
    if (argument.currentType() != QDBusArgument::ArrayType)
        return {};
    argument.beginArray();
    while (!argument.atEnd()) {
        QStringList combination;
        argument >> combination;
        // One combination joins with plus signs, several with commas: Control and Q give
        // "Control+Q", and a second combination would follow as "Control+Q,Control+W".
        keys << combination.join(QLatin1Char('+'));
    }
    argument.endArray();
    return keys.join(QLatin1Char(','));
}

} // namespace

// The item's largest icon pixmap (IconPixmap: a(iiay), ARGB32 in network byte order).
QImage itemIcon(const QString &service, const QString &path)
{
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                       QStringLiteral("Get"));
    call << QStringLiteral("org.kde.StatusNotifierItem") << QStringLiteral("IconPixmap");
    const QDBusMessage reply = QDBusConnection::sessionBus().call(call);
    QImage best;
    if (reply.type() != QDBusMessage::ReplyMessage)
        return best;
    // Two layers come off here: the variant that Get returns, and inside it the still marshalled
    // array of pixmaps.
    const QDBusArgument pixmaps = reply.arguments().at(0).value<QDBusVariant>().variant().value<QDBusArgument>();
    pixmaps.beginArray();
    while (!pixmaps.atEnd()) {
        int w = 0, h = 0;
        QByteArray bytes;
        pixmaps.beginStructure();
        pixmaps >> w >> h >> bytes;
        pixmaps.endStructure();
        // Skips pixmaps no wider than the best so far and those whose byte count doesn't fit their
        // size. A null image has width 0, so the first sound one is taken; of 16, 32 and 24 wide,
        // 32 stays. The structure is already closed, so the loop goes on at the next pixmap.
        if (w <= best.width() || bytes.size() != w * h * 4)
            continue;
        QImage image(w, h, QImage::Format_ARGB32);
        for (int i = 0; i < w * h; ++i) {
            // The bytes come as alpha, red, green, blue. Building the pixel with qRgba gives the
            // right value on hosts of either byte order: ff 10 20 30 becomes 0xff102030. Rows of
            // 32-bit pixels have no padding, so one index runs over the whole image.
            const auto *px = reinterpret_cast<const uchar *>(bytes.constData()) + i * 4;
            reinterpret_cast<QRgb *>(image.bits())[i] = qRgba(px[1], px[2], px[3], px[0]);
        }
        best = image;
    }
    pixmaps.endArray();
    return best;
}

int render(const QString &service, const QString &path, const QString &out);

int main(int argc, char **argv)
{
    // Read from the raw arguments because the kind of application object must be settled before Qt
    // exists. Only these two commands need a QApplication, for widgets and screen access; the
    // others run without a display.
    const bool needsDisplay = argc > 1 && (qstrcmp(argv[1], "render") == 0 || qstrcmp(argv[1], "grab") == 0);
    std::unique_ptr<QCoreApplication> application =
        needsDisplay ? std::make_unique<QApplication>(argc, argv) : std::make_unique<QCoreApplication>(argc, argv);
    QCoreApplication &app = *application;
    // Drops the program name, so args[0] is the command and each branch below checks the exact
    // argument count. What matches no branch falls through to the usage text.
    const QStringList args = app.arguments().mid(1);
    if (args.size() == 4 && args[0] == QLatin1String("render"))
        return render(args[1], args[2], args[3]);
    if ((args.size() == 2 || args.size() == 6) && args[0] == QLatin1String("grab")) {
        QPixmap screen = QGuiApplication::primaryScreen()->grabWindow(0);
        if (args.size() == 6)
            screen = screen.copy(args[2].toInt(), args[3].toInt(), args[4].toInt(), args[5].toInt());
        return screen.save(args[1]) ? 0 : 1;
    }
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (args.size() == 2 && args[0] == QLatin1String("watch")) {
        // Lives on this stack frame, which app.exec() below keeps open for as long as the bus may
        // call it.
        Watcher watcher(args[1]);
        if (!bus.registerObject(QStringLiteral("/StatusNotifierWatcher"), &watcher,
                                QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties |
                                    QDBusConnection::ExportAllSignals) ||
            !bus.registerService(QStringLiteral("org.kde.StatusNotifierWatcher"))) {
            std::fprintf(stderr, "cannot own org.kde.StatusNotifierWatcher: %s\n",
                         qPrintable(bus.lastError().message()));
            return 1;
        }
        // Printed only once the name is owned, so a script can wait for this line before it starts
        // the application. The flush is needed because output to a pipe is otherwise held back in
        // a buffer.
        std::printf("watching\n");
        std::fflush(stdout);
        return app.exec();
    }
    if (args.size() == 3 && args[0] == QLatin1String("menu")) {
        for (const Entry &e : menuEntries(args[1], args[2])) {
            if (e.properties.value(QStringLiteral("type")).toString() == QLatin1String("separator")) {
                std::printf("%d\t-\n", e.id);
                continue;
            }
            // Empty fields keep their tabs, so the columns stay in place: a disabled entry 4
            // labelled _Stop prints as 4, _Stop, an empty toggle type, 0, disabled and its
            // shortcut.
            std::printf("%d\t%s\t%s\t%d\t%s\t%s\n", e.id,
                        qPrintable(e.properties.value(QStringLiteral("label")).toString()),
                        qPrintable(e.properties.value(QStringLiteral("toggle-type")).toString()),
                        e.properties.value(QStringLiteral("toggle-state"), 0).toInt(),
                        e.properties.value(QStringLiteral("enabled"), true).toBool() ? "enabled" : "disabled",
                        qPrintable(shortcutText(e.properties.value(QStringLiteral("shortcut")))));
        }
        return 0;
    }
    if (args.size() == 4 && args[0] == QLatin1String("click")) {
        for (const Entry &e : menuEntries(args[1], args[2])) {
            // The label must match exactly as exported, access key mark included: "_Stop" is
            // found, "Stop" is not. The first match is clicked and ends the command.
            if (e.properties.value(QStringLiteral("label")).toString() != args[3])
                continue;
            QDBusMessage call = QDBusMessage::createMethodCall(
                args[1], menuPath(args[1], args[2]), QStringLiteral("com.canonical.dbusmenu"), QStringLiteral("Event"));
            call << e.id << QStringLiteral("clicked") << QVariant::fromValue(QDBusVariant(QString())) << 0u;
            const QDBusMessage reply = bus.call(call);
            // Exit code 0 says that the item answered the event, not that the entry did something.
            return reply.type() == QDBusMessage::ReplyMessage ? 0 : 1;
        }
        std::fprintf(stderr, "no menu entry labelled %s\n", qPrintable(args[3]));
        return 1;
    }
    if (args.size() == 3 && args[0] == QLatin1String("tooltip")) {
        QDBusMessage call = QDBusMessage::createMethodCall(
            args[1], args[2], QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
        call << QStringLiteral("org.kde.StatusNotifierItem") << QStringLiteral("ToolTip");
        const QDBusMessage reply = bus.call(call);
        if (reply.type() != QDBusMessage::ReplyMessage)
            return 1;
        // (sa(iiay)ss): icon name, icon pixmaps, title, text
        const QDBusArgument tip = reply.arguments().at(0).value<QDBusVariant>().variant().value<QDBusArgument>();
        QString iconName, title, text;
        tip.beginStructure();
        tip >> iconName;
        // The pixmaps aren't used, but they lie between the icon name and the title, so they must
        // be read through to reach it.
        tip.beginArray();
        while (!tip.atEnd()) {
            int w = 0, h = 0;
            QByteArray bytes;
            tip.beginStructure();
            tip >> w >> h >> bytes;
            tip.endStructure();
        }
        tip.endArray();
        tip >> title >> text;
        tip.endStructure();
        std::printf("%s\n", qPrintable(title));
        return 0;
    }
    std::fprintf(stderr,
                 "usage: tray_probe watch FILE | menu SERVICE PATH | click SERVICE PATH LABEL | tooltip SERVICE PATH"
                 " | render SERVICE PATH OUT.png | grab OUT.png\n");
    // 2 marks a wrong command line, apart from the 1 that a failed command returns.
    return 2;
}

// A panel strip with the item's icon, and below it the menu built from the layout the item exports.
int render(const QString &service, const QString &path, const QString &out)
{
    QMenu menu;
    for (const Entry &e : menuEntries(service, path)) {
        if (e.properties.value(QStringLiteral("type")).toString() == QLatin1String("separator")) {
            menu.addSeparator();
            continue;
        }
        QAction *action = menu.addAction(e.properties.value(QStringLiteral("label")).toString());
        if (e.properties.value(QStringLiteral("toggle-type")).toString() == QLatin1String("checkmark")) {
            action->setCheckable(true);
            action->setChecked(e.properties.value(QStringLiteral("toggle-state")).toInt() == 1);
        }
        const QString keys = shortcutText(e.properties.value(QStringLiteral("shortcut")));
        // QKeySequence knows the key as Ctrl, while the menu protocol calls it Control, so
        // "Control+Q" is set as "Ctrl+Q". The replacement works on a copy because it changes the
        // string in place.
        if (!keys.isEmpty())
            action->setShortcut(QKeySequence(QString(keys).replace(QStringLiteral("Control"), QStringLiteral("Ctrl"))));
        action->setShortcutVisibleInContextMenu(true);
    }
    // The menu is never shown, so nothing else would style it and fit it to its entries; the
    // canvas size below depends on its final width and height.
    menu.ensurePolished();
    menu.adjustSize();
    const QImage icon = itemIcon(service, path);
    const int panel = 32;
    // Leaves 24 pixels beside the menu but never goes below 320: a menu 250 wide gives 320, one
    // 400 wide gives 424.
    const int width = std::max(menu.width() + 24, 320);
    QImage canvas(width, panel + menu.height() + 16, QImage::Format_ARGB32);
    // A new QImage has undefined content, so the whole canvas is filled before anything is drawn
    // on it.
    canvas.fill(QColor(0xe8, 0xea, 0xed));
    QPainter p(&canvas);
    p.fillRect(QRect(0, 0, width, panel), QColor(0x26, 0x32, 0x38));
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    if (!icon.isNull())
        p.drawImage(QRect(width - panel - 8, 4, panel - 8, panel - 8), icon);
    // Right-aligned with the icon, 8 pixels from the edge, and 4 below the strip: on a canvas 320
    // wide the icon covers x 280 to 303, and a menu 250 wide starts at x 62, y 36.
    menu.render(&p, QPoint(width - menu.width() - 8, panel + 4));
    // The painter must let go of the image before it is saved.
    p.end();
    return canvas.save(out) ? 0 : 1;
}

#include "tray_probe.moc"
