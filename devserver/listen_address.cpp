/*
 * Splits at the last colon and accepts a numeric address, optionally bracketed, or localhost;
 * names are never looked up.
 */
#include "listen_address.h"

std::optional<ListenAddress> ListenAddress::parse(const QString &text)
{
    // Taking the last colon keeps IPv6 whole: "[::1]:80" splits into "[::1]" and "80".
    const qsizetype colon = text.lastIndexOf(QLatin1Char(':'));
    if (colon < 0)
        return std::nullopt;
    bool portOk = false;
    const uint port = text.mid(colon + 1).toUInt(&portOk);
    QString host = text.left(colon);
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    if (host == QLatin1String("localhost"))
        host = QStringLiteral("127.0.0.1");
    const QHostAddress address(host);
    if (address.isNull() || !portOk || port > 65535)
        return std::nullopt;
    return ListenAddress{address, quint16(port)};
}
