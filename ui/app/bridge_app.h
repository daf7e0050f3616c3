#pragma once

#include "bridge/server/pairing_service.h"
#include "ui/app/console_host.h"

#include <QCoroTask>
#include <QObject>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>

class BridgeRuntime;
class Daemon;
class DeepLinkListener;
class DeepLinkService;
class PairingScreen;
class ScreenPage;
class UpdateService;

// What the shell works with. Production takes `defaults()`: the process-wide singletons.
struct BridgeAppServices {
    BridgeRuntime *runtime = nullptr;
    UpdateService *updates = nullptr;
    Daemon *daemon = nullptr;
    DeepLinkService *links = nullptr;
    PairingService pairing;
    ConsoleActions actions;

    static BridgeAppServices defaults();
};

// The root of the interface: chooses the first page, owns the one navigation stack, listens for pairing
// links while the interface exists, and after a successful pairing starts the bridge, asks the host to keep
// it running and makes the console the only page. The view mirrors the stack and reports its first frame.
class BridgeApp : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by uiMain")
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QList<QObject *> pages READ pages NOTIFY pagesChanged)
    Q_PROPERTY(int depth READ depth NOTIFY pagesChanged)
    Q_PROPERTY(QString monospaceFamily READ monospaceFamily CONSTANT)
    // Asked when a pairing link arrives while this computer is paired; empty when nothing is asked.
    Q_PROPERTY(QString linkQuestion READ linkQuestion NOTIFY linkQuestionChanged)
public:
    BridgeApp(bool paired, BridgeAppServices services, QObject *parent = nullptr);
    ~BridgeApp() override;

    QString title() const { return QStringLiteral("QuillBeam Bridge"); }
    // The system's fixed-width font, for the pairing code and the activity log.
    static QString monospaceFamily();
    QList<QObject *> pages() const;
    int depth() const { return int(pages_.size()); }
    ScreenPage *top() const { return pages_.empty() ? nullptr : pages_.back(); }
    const bool paired;

    // The view has built its first frame: from now on the stack can be navigated, and links are heard.
    Q_INVOKABLE void shown();
    bool navigatorAvailable() const { return navigatorAvailable_; }
    // The back action of the top page; nothing happens on the last page.
    Q_INVOKABLE bool back();
    // The view no longer shows `page`: a page that has left the stack is deleted.
    Q_INVOKABLE void release(QObject *page);
    // The named routes "/pair" and "/console": makes a new page of that route the only one.
    void pushNamedAndRemoveAll(const QString &route);

    QString linkQuestion() const { return linkQuestion_; }
    // The answer to the link question: yes opens pairing with the link's code on top; no (or Escape) leaves
    // the console as it is.
    Q_INVOKABLE void answerLinkQuestion(bool pairAgain);

    ScreenPage *_landing();
    QCoro::Task<> _onPaired();
    void _onPairingCode(const QString &code);

Q_SIGNALS:
    void pagesChanged();
    // For the view: mirror these on its stack.
    void pagePushed(QObject *page);
    void pagesReplaced(QObject *page);
    void pagePopped();
    void linkQuestionChanged();

private:
    PairingScreen *_pairingScreen(std::optional<QString> code);
    ConsoleHost *_consoleHost();
    ScreenPage *_route(const QString &route);
    void _push(ScreenPage *page);
    void _replaceAll(ScreenPage *page);
    void _remove(ScreenPage *page);

    BridgeAppServices services_;
    std::unique_ptr<DeepLinkListener> deepLinks_;
    std::vector<ScreenPage *> pages_;
    // Whether the console is on the stack: this computer is paired.
    bool _showsConsole() const;

    QString linkQuestion_;
    QString linkCode_;
    bool navigatorAvailable_ = false;
    bool listening_ = false;
};
