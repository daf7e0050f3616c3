#pragma once

#include <QString>

#include <exception>
#include <optional>

// The one error of server calls and pairing: the server's message or a fixed text, the HTTP status when an
// answer came, and the underlying error of a failed request (for diagnostics only, never shown).
class BridgeApiException : public std::exception {
public:
    explicit BridgeApiException(QString message, std::optional<int> statusCode = std::nullopt,
                                std::exception_ptr cause = nullptr);

    QString message;
    std::optional<int> statusCode;
    std::exception_ptr cause;

    // The text for the user.
    QString displayMessage() const;
    // "BridgeApiException: " + message [+ " (HTTP " + status + ")"].
    QString toString() const;
    const char *what() const noexcept override { return whatText_.constData(); }

private:
    QByteArray whatText_;
};

// What an answer of the wrong shape counts as: the server failing, with the type error as the cause.
BridgeApiException malformedAnswer(std::exception_ptr cause);
