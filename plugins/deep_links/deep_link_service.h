#pragma once

#include <QObject>
#include <QString>

#include <optional>

// The platform's pairing links ("quillbeam:" URL scheme) as the interface sees them: the link the app was
// launched with, and links that arrive while it runs. The desktop host feeds it; the interface listens.
class DeepLinkService : public QObject {
    Q_OBJECT
public:
    explicit DeepLinkService(QObject *parent = nullptr);

    // The process-wide service the host and the interface share.
    static DeepLinkService &instance();

    // The link the app was launched or activated with, if any.
    std::optional<QString> initialLink() const { return initialLink_; }
    // Set by the host before the interface starts listening.
    void setInitialLink(QString link);

    // A link that arrived while the app runs; `linkReceived` follows in a later turn of the event loop.
    void deliver(QString link);

Q_SIGNALS:
    void linkReceived(const QString &link);

private:
    std::optional<QString> initialLink_;
};
