/*
 * Holds the error of a server call and words it from the HTTP status: a text for the user, or the
 * raw message with the status appended.
 */
#include "bridge_api_exception.h"

// whatText_ is declared after message, so it encodes the text already moved in, and what() can
// return a pointer that lives as long as the exception.
BridgeApiException::BridgeApiException(QString message_, std::optional<int> statusCode_, std::exception_ptr cause_)
    : message(std::move(message_)), statusCode(statusCode_), cause(std::move(cause_)), whatText_(message.toUtf8())
{}

QString BridgeApiException::displayMessage() const
{
    if (!statusCode)
        return message;
    const int code = *statusCode;
    if (code == 401 || code == 403)
        return QStringLiteral("This device is no longer authorised. Pair it again from the web app.");
    // A 422 shows its own message; 500 and even 302 get the fixed text below.
    if (code >= 400 && code <= 499)
        return message;
    return QStringLiteral("The server had a problem. It has been logged — try again shortly.");
}

QString BridgeApiException::toString() const
{
    QString text = QStringLiteral("BridgeApiException: ") + message;
    if (statusCode)
        text += QStringLiteral(" (HTTP %1)").arg(*statusCode);
    return text;
}

BridgeApiException malformedAnswer(std::exception_ptr cause)
{
    return BridgeApiException(QStringLiteral("The server sent an answer this bridge could not read."), std::nullopt,
                              std::move(cause));
}
