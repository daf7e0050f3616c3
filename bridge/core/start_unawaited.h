#pragma once

#include <QCoroTask>
#include <QString>

#include <exception>
#include <functional>

// The text of an exception for logs: what() for standard exceptions, a fixed text otherwise.
QString describeException(const std::exception_ptr &error);

// Starts work that nobody awaits. An exception it ends with is written to the debug output as
// "<label> failed: <error>" and handed to `onError` when given; it never reaches the event loop and
// is never dropped silently.
void startUnawaited(QCoro::Task<> task, const QString &label, std::function<void(const QString &error)> onError = {});
