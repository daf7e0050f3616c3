#pragma once

// How the API client reports a server that refuses a request: one table, run against a scripted HTTP server
// (bridge_api_client_test.cpp) and against the reference server's fault injection
// (bridge_api_client_devserver_test.cpp), so both servers are held to the same answers.

#include "bridge/server/bridge_api_exception.h"
#include "support/event_loop.h"

#include <QByteArray>
#include <QString>

#include <gtest/gtest.h>

#include <optional>

namespace apiRejections {

inline const QString unreachable = QStringLiteral("Could not reach the server.");
inline const QString notAuthorised =
    QStringLiteral("This device is no longer authorised. Pair it again from the web app.");
inline const QString serverProblem =
    QStringLiteral("The server had a problem. It has been logged — try again shortly.");
inline const QString rejected = QStringLiteral("The server rejected the request.");

struct Case {
    const char *name;
    int status;
    QByteArray contentType;
    QByteArray body;
    // What the client reports: its message, the status it keeps (none when the answer counts as no
    // answer at all) and the text the user sees.
    QString message;
    std::optional<int> reportedStatus;
    QString display;
};

inline const Case cases[] = {
    {"bad gateway page", 502, "text/html", "<html><body>Bad gateway</body></html>", rejected, 502, serverProblem},
    {"token refused", 401, "application/json", R"({"message": "Token revoked."})", "Token revoked.", 401,
     notAuthorised},
    {"device disabled", 403, "application/json", R"({"message": "Device disabled."})", "Device disabled.", 403,
     notAuthorised},
    {"unprocessable", 422, "application/json", R"({"message": "Printer is archived."})", "Printer is archived.", 422,
     "Printer is archived."},
    {"message is null", 400, "application/json", R"({"message": null})", rejected, 400, rejected},
    {"no message", 404, "application/json", R"({"error": "nope"})", rejected, 404, rejected},
    {"answer is a list", 409, "application/json", R"(["message"])", rejected, 409, rejected},
    {"server error with a message", 500, "application/json", R"({"message": "Database down."})", "Database down.", 500,
     serverProblem},
    {"empty unavailable", 503, "text/plain", "", rejected, 503, serverProblem},
    {"message is a number", 404, "application/json", R"({"message": 404})", unreachable, std::nullopt, unreachable},
    {"message is an object", 404, "application/json", R"({"message": {"text": "x"}})", unreachable, std::nullopt,
     unreachable},
};

// Checks the client's report of one case.
inline void expectReported(const Case &c, const std::optional<BridgeApiException> &error)
{
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->message, c.message);
    EXPECT_EQ(error->statusCode, c.reportedStatus);
    EXPECT_EQ(error->displayMessage(), c.display);
    const QString expected =
        c.reportedStatus ? QStringLiteral("BridgeApiException: %1 (HTTP %2)").arg(c.message).arg(*c.reportedStatus)
                         : QStringLiteral("BridgeApiException: ") + c.message;
    EXPECT_EQ(error->toString(), expected);
    if (!c.reportedStatus) {
        EXPECT_TRUE(error->cause) << "an answer that counts as none keeps what went wrong";
    }
}

// The BridgeApiException the task ended with, if it did.
template<typename T>
std::optional<BridgeApiException> apiFailureOf(QCoro::Task<T> task)
{
    try {
        (void)finishOnEventLoop(std::move(task));
    } catch (const BridgeApiException &error) {
        return error;
    }
    return std::nullopt;
}

} // namespace apiRejections
