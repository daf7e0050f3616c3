/*
 * Links two messenger ends through queued calls. A send stores its reply handler under a fresh id
 * and queues the message to the peer, which runs the channel's handler with a reply object. The
 * answer is queued back with the same id, and the sender then takes the stored handler out and
 * calls it. Whatever is still stored when an end is destroyed gets an error instead.
 */
#include "messenger_pair.h"

#include "standard_codec.h"

#include <QCoreApplication>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <exception>
#include <map>

class PairedMessenger final : public QObject, public BinaryMessenger {
public:
    ~PairedMessenger() override
    {
        // Another messenger may have been installed since; only this end's own registration is
        // cleared.
        if (logicMessenger() == this)
            setLogicMessenger(nullptr);
        // Calls still waiting for the other end: each hears "closed" once, after this end is gone.
        for (auto &[id, onReply] : pending_) {
            // The application object is the context because a timer tied to this end would be
            // cancelled along with it.
            QTimer::singleShot(0, QCoreApplication::instance(), [onReply = std::move(onReply)] {
                onReply(StandardCodec::encodeError(QStringLiteral("channel-closed"),
                                                   QStringLiteral("the channel was closed")));
            });
        }
    }

    void connectTo(PairedMessenger *peer) { peer_ = peer; }

    void send(const QString &channel, const QByteArray &message, ReplyHandler onReply) override
    {
        const quint64 id = ++lastId_;
        if (onReply)
            pending_.emplace(id, std::move(onReply));
        // The sender may be gone by the time the peer handles the message. The reply is then
        // discarded, since the destructor has already dealt with the waiting handler.
        QPointer<PairedMessenger> self(this);
        QMetaObject::invokeMethod(
            peer_, [peer = peer_, self, channel, message, id] { peer->_receive(channel, message, self, id); },
            Qt::QueuedConnection);
    }

    void setMessageHandler(const QString &channel, MessageHandler handler) override
    {
        if (handler)
            handlers_.insert(channel, std::move(handler));
        else
            handlers_.remove(channel);
    }

private:
    void _receive(const QString &channel, const QByteArray &message, QPointer<PairedMessenger> sender, quint64 id)
    {
        BinaryReply reply([sender, id](QByteArray bytes) {
            if (!sender)
                return;
            QMetaObject::invokeMethod(
                sender.data(), [sender, id, bytes = std::move(bytes)] { sender->_complete(id, bytes); },
                Qt::QueuedConnection);
        });
        // A copy: the handler may replace itself while it runs.
        const MessageHandler handler = handlers_.value(channel);
        if (!handler) {
            reply.send(StandardCodec::encodeNotImplemented());
            return;
        }
        try {
            handler(message, reply);
        } catch (const std::exception &e) {
            // If the handler answered before it threw, this send is ignored and the first reply
            // stands.
            reply.send(StandardCodec::encodeError(QStringLiteral("handler-failed"), QString::fromUtf8(e.what())));
        } catch (...) {
            reply.send(StandardCodec::encodeError(QStringLiteral("handler-failed"), QStringLiteral("unknown error")));
        }
    }

    void _complete(quint64 id, const QByteArray &bytes)
    {
        auto found = pending_.find(id);
        // Nothing is stored under the id when the message was sent without a reply handler.
        if (found == pending_.end())
            return;
        // Taken out and erased before the call: the handler may send again, which changes the map,
        // or destroy this messenger, which would otherwise answer the same call a second time.
        ReplyHandler onReply = std::move(found->second);
        pending_.erase(found);
        onReply(bytes);
    }

    PairedMessenger *peer_ = nullptr;
    QHash<QString, MessageHandler> handlers_;
    std::map<quint64, ReplyHandler> pending_;
    quint64 lastId_ = 0;
};

MessengerPair::MessengerPair() : host_(std::make_unique<PairedMessenger>()), logic_(std::make_unique<PairedMessenger>())
{
    host_->connectTo(logic_.get());
    logic_->connectTo(host_.get());
}

MessengerPair::~MessengerPair() = default;

BinaryMessenger &MessengerPair::hostEnd()
{
    return *host_;
}

BinaryMessenger &MessengerPair::logicEnd()
{
    return *logic_;
}
