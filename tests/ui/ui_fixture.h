#pragma once

#include "bridge/runtime/update_service.h"
#include "plugins/deep_links/deep_link_service.h"
#include "support/runtime_fixture.h"
#include "ui/app/bridge_app.h"
#include "ui/app/ui_main.h"
#include "ui/fake_daemon.h"

#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <functional>
#include <memory>

// The whole interface in an offscreen window over a runtime on virtual time with fake collaborators.
// Tests find what the user sees by object name and operate it with the mouse and the keyboard.
class UiFixture : public RuntimeFixture {
protected:
    UiFixture();
    ~UiFixture() override;

    BridgeAppServices services();
    // Builds the shell and its view, shows the window and lets the first frame happen.
    void launch(bool paired, QSize size = QSize(520, 1400));
    void closeInterface();

    // The page the user sees on top of the stack.
    QQuickItem *topPage() const;
    QObject *topModel() const;
    // The first object named `name` on the top page (or anywhere in the window with `anywhere`).
    QObject *find(const QString &name, bool anywhere = false) const;
    QQuickItem *item(const QString &name) const;
    QList<QQuickItem *> items(const QString &name) const;
    QString text(const QString &name) const;
    bool shown(const QString &name) const; // exists and visible
    // The console's quit question is open (it is built the first time it is asked).
    bool quitQuestionOpen() const;

    void click(QQuickItem *target);
    void click(const QString &name) { click(item(name)); }
    // Types at the end of the field's text, one key at a time.
    void typeInto(const QString &name, const QString &text);
    // Selects the field's whole text with the keyboard and deletes it.
    void clearField(const QString &name);
    void key(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier);
    // Lets queued events, coroutines and transitions run; virtual time is not moved.
    void settleUi(int passes = 30);
    bool waitFor(const std::function<bool()> &condition, int passes = 400);

    FakeDaemon daemon;
    UpdateService updates;
    DeepLinkService links;
    int stops = 0;
    int quits = 0;
    int unpairs = 0;
    // What pairing redeems: by default a token for any code, recording the request.
    std::function<QCoro::Task<PairingResult>(QString code, QString name, QString serverUrl)> redeem;
    QStringList redeemed; // "code|name|server"

    QQmlEngine engine;
    QQuickWindow window;
    std::unique_ptr<BridgeApp> app;
    QQuickItem *root = nullptr;
};

inline void PrintTo(const QString &text, std::ostream *out)
{
    *out << '"' << text.toStdString() << '"';
}

// A redeem that fails with the server's message.
QCoro::Task<PairingResult> refuseCode(QString message);
