/*
 * Translates the tray's and menu's structures to and from D-Bus arguments and turns an icon into
 * pixel data that can travel in them. Each pair of stream operators writes and reads the same
 * fields in the same order, because that order is the signature on the wire; a field changed in
 * one has to change in the other. registerTrayDBusTypes() makes these operators known to Qt D-Bus,
 * so it has to run before such a value is sent or received.
 */
#include "dbus_tray_types.h"

#include <QDBusMetaType>
#include <QIcon>
#include <QImage>
#include <QtEndian>

QDBusArgument &operator<<(QDBusArgument &argument, const IconPixmap &pixmap)
{
    argument.beginStructure();
    argument << pixmap.width << pixmap.height << pixmap.argb;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, IconPixmap &pixmap)
{
    argument.beginStructure();
    argument >> pixmap.width >> pixmap.height >> pixmap.argb;
    argument.endStructure();
    return argument;
}

QDBusArgument &operator<<(QDBusArgument &argument, const ToolTip &tip)
{
    argument.beginStructure();
    argument << tip.iconName << tip.icon << tip.title << tip.text;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, ToolTip &tip)
{
    argument.beginStructure();
    argument >> tip.iconName >> tip.icon >> tip.title >> tip.text;
    argument.endStructure();
    return argument;
}

// Writes a whole subtree: each child goes into a variant, and marshalling that variant comes back
// to this operator. The variant is needed because a D-Bus signature cannot refer to itself.
QDBusArgument &operator<<(QDBusArgument &argument, const MenuLayoutItem &item)
{
    argument.beginStructure();
    argument << item.id << item.properties;
    // The element type is stated up front so that an entry without children still writes a
    // well-formed empty array of variants.
    argument.beginArray(qMetaTypeId<QDBusVariant>());
    for (const MenuLayoutItem &child : item.children)
        argument << QDBusVariant(QVariant::fromValue(child));
    argument.endArray();
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, MenuLayoutItem &item)
{
    argument.beginStructure();
    argument >> item.id >> item.properties;
    // The loop below only appends, so an item that is read into twice would otherwise keep its
    // earlier children.
    item.children.clear();
    argument.beginArray();
    while (!argument.atEnd()) {
        QDBusVariant child;
        argument >> child;
        MenuLayoutItem childItem;
        // A structure inside a variant arrives as a QDBusArgument that is still to be read, so
        // this operator calls itself on it, one level deeper for each submenu.
        child.variant().value<QDBusArgument>() >> childItem;
        item.children << childItem;
    }
    argument.endArray();
    argument.endStructure();
    return argument;
}

QDBusArgument &operator<<(QDBusArgument &argument, const MenuItemProperties &item)
{
    argument.beginStructure();
    argument << item.id << item.properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, MenuItemProperties &item)
{
    argument.beginStructure();
    argument >> item.id >> item.properties;
    argument.endStructure();
    return argument;
}

QDBusArgument &operator<<(QDBusArgument &argument, const MenuItemRemovedProperties &item)
{
    argument.beginStructure();
    argument << item.id << item.names;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, MenuItemRemovedProperties &item)
{
    argument.beginStructure();
    argument >> item.id >> item.names;
    argument.endStructure();
    return argument;
}

QDBusArgument &operator<<(QDBusArgument &argument, const MenuEvent &event)
{
    argument.beginStructure();
    argument << event.id << event.eventId << event.data << event.timestamp;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, MenuEvent &event)
{
    argument.beginStructure();
    argument >> event.id >> event.eventId >> event.data >> event.timestamp;
    argument.endStructure();
    return argument;
}

void registerTrayDBusTypes()
{
    // The initializer of a function-local static runs once, even when threads call together; later
    // calls skip the registrations.
    static const bool registered = [] {
        qDBusRegisterMetaType<IconPixmap>();
        qDBusRegisterMetaType<IconPixmapList>();
        qDBusRegisterMetaType<ToolTip>();
        qDBusRegisterMetaType<MenuLayoutItem>();
        qDBusRegisterMetaType<MenuItemProperties>();
        qDBusRegisterMetaType<MenuItemPropertiesList>();
        qDBusRegisterMetaType<MenuItemRemovedProperties>();
        qDBusRegisterMetaType<MenuItemRemovedPropertiesList>();
        qDBusRegisterMetaType<MenuEvent>();
        qDBusRegisterMetaType<MenuEventList>();
        qDBusRegisterMetaType<MenuShortcut>();
        // Signals, slots and properties name the lists by these aliases.
        qRegisterMetaType<IconPixmapList>("IconPixmapList");
        qRegisterMetaType<MenuItemPropertiesList>("MenuItemPropertiesList");
        qRegisterMetaType<MenuItemRemovedPropertiesList>("MenuItemRemovedPropertiesList");
        qRegisterMetaType<MenuEventList>("MenuEventList");
        return true;
    }();
    Q_UNUSED(registered);
}

// Gives at most one pixmap for each size in the loop, and an empty list for a null icon.
IconPixmapList iconPixmaps(const QIcon &icon)
{
    IconPixmapList pixmaps;
    // Panels pick the size nearest their own; these cover 16 px panels to high-density ones.
    for (const int size : {16, 22, 24, 32, 48, 64}) {
        // The icon may return a smaller image than was asked for, so the width and height below
        // come from the image and not from `size`. The conversion guarantees one 32-bit value per
        // pixel, which the copying loop relies on.
        const QImage image = icon.pixmap(size, size).toImage().convertToFormat(QImage::Format_ARGB32);
        if (image.isNull())
            continue;
        IconPixmap pixmap;
        pixmap.width = image.width();
        pixmap.height = image.height();
        // Four bytes per pixel: a 22 by 22 image takes 1936 bytes. The cast comes first so that
        // the whole product is computed as qsizetype.
        pixmap.argb.resize(qsizetype(image.width()) * image.height() * 4);
        auto *out = reinterpret_cast<quint32 *>(pixmap.argb.data());
        // Rows are packed one after another from the top. The byte swap makes the result the same
        // on every host: pixel 0xFF102030 is stored as the bytes FF 10 20 30.
        for (int y = 0; y < image.height(); ++y) {
            const auto *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
            for (int x = 0; x < image.width(); ++x)
                *out++ = qToBigEndian<quint32>(line[x]);
        }
        pixmaps << pixmap;
    }
    return pixmaps;
}
