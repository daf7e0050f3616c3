#pragma once

#include "bridge/server/pairing_service.h"
#include "ui/app/screen_page.h"

#include <QCoroTask>
#include <QStringList>

#include <functional>
#include <optional>

// The pairing screen's state: server address, pairing code and device name fields, the chips of known
// servers, the busy flag and the error line. The view only shows it; every rule lives here.
class PairingScreen : public ScreenPage {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by BridgeApp")
    Q_PROPERTY(QString serverText READ serverText WRITE setServerText NOTIFY changed)
    Q_PROPERTY(QString codeText READ codeText NOTIFY changed)
    Q_PROPERTY(QString nameText READ nameText WRITE setNameText NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QString error READ errorText NOTIFY changed)
    Q_PROPERTY(bool hasError READ hasError NOTIFY changed)
    Q_PROPERTY(QStringList recentServers READ recentServers NOTIFY changed)
    Q_PROPERTY(QStringList suggestedServers READ suggestedServers CONSTANT)
    Q_PROPERTY(QString currentServer READ currentServer NOTIFY changed)
    Q_PROPERTY(bool canConnect READ canConnect NOTIFY changed)
    Q_PROPERTY(QString productionServer READ productionServer CONSTANT)
public:
    using OnPaired = std::function<QCoro::Task<>()>;

    // The server addresses built into this deployment.
    static QString productionServerUrl() { return QStringLiteral("https://app.quillbeam.com"); }
    static QString developmentServerUrl() { return QStringLiteral("https://dev.quillbeam.com"); }
    static constexpr int maxCodeLength = 8;
    static constexpr int minCodeLength = 4;

    // Shows `initialCode` (a link's, already filtered by filterCode) and starts restoring the stored server address and
    // the recent servers.
    PairingScreen(std::optional<QString> initialCode, OnPaired onPaired, PairingService pairing,
                  QObject *parent = nullptr);

    QString kind() const override { return QStringLiteral("pair"); }
    void dispose() override;

    QString serverText() const { return serverText_; }
    void setServerText(const QString &text);
    QString codeText() const { return codeText_; }
    QString nameText() const { return nameText_; }
    void setNameText(const QString &text);
    bool busy() const { return busy_; }
    QString errorText() const { return error_.value_or(QString()); }
    bool hasError() const { return error_.has_value(); }
    QStringList recentServers() const { return recentServers_; }
    QStringList suggestedServers() const { return {productionServerUrl(), developmentServerUrl()}; }
    QString productionServer() const { return productionServerUrl(); }
    QString currentServer() const;
    bool canConnect() const { return _canConnect(); }

    // An edit of the code field: keeps ASCII letters and digits, at most eight, in upper case.
    Q_INVOKABLE void editCode(const QString &typed);
    static QString filterCode(const QString &typed);
    Q_INVOKABLE void useServer(const QString &address) { _useServer(address); }
    // What the Connect button (and Enter in the code field) does: starts an attempt when one may start.
    Q_INVOKABLE void connectDevice();
    // A chip's text: the host, with the port when it is not the scheme's default; the address itself otherwise.
    Q_INVOKABLE static QString shortLabel(const QString &address);

    QCoro::Task<> _restore();
    QCoro::Task<> _pair();
    bool _canConnect() const;
    void _useServer(const QString &address);

Q_SIGNALS:
    void changed();

private:
    void _rebuild() { Q_EMIT changed(); }

    OnPaired onPaired_;
    PairingService pairing_;
    QString serverText_;
    QString codeText_;
    QString nameText_;
    bool busy_ = false;
    std::optional<QString> error_;
    QStringList recentServers_;
};
