#pragma once

#include <QObject>
#include <QtQml/qqmlregistration.h>

// A page of the app's navigation stack. A page is "shown" from the moment the shell puts it on the stack
// until the shell takes it off again; work that finishes later leaves a page that is no longer shown alone.
class ScreenPage : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Pages are made by BridgeApp")
    Q_PROPERTY(QString kind READ kind CONSTANT)
    Q_PROPERTY(bool canGoBack READ canGoBack NOTIFY canGoBackChanged)
public:
    using QObject::QObject;

    // "pair" or "console": which view shows the page.
    virtual QString kind() const = 0;

    bool isShown() const { return shown_; }
    // Taken off the stack: stops listening to anything; the object itself lives on until its view is gone.
    virtual void dispose() { shown_ = false; }

    // True when another page lies beneath this one, so the title bar offers a back action.
    bool canGoBack() const { return canGoBack_; }
    void setCanGoBack(bool canGoBack)
    {
        if (canGoBack_ != canGoBack) {
            canGoBack_ = canGoBack;
            Q_EMIT canGoBackChanged();
        }
    }

Q_SIGNALS:
    void canGoBackChanged();

private:
    bool shown_ = true;
    bool canGoBack_ = false;
};
