/*
 * Wraps a task in a coroutine that catches its exception, logs the text and then passes it to
 * onError.
 */
#include "start_unawaited.h"

#include "debug_output.h"

namespace {

// Parameters are taken by value because the frame may outlive the caller's label and callback.
QCoro::Task<> reportFailures(QCoro::Task<> task, QString label, std::function<void(const QString &)> onError)
{
    // Carries the exception out of the catch block, so reporting runs after the handler has ended.
    std::exception_ptr error;
    try {
        co_await std::move(task);
    } catch (...) {
        error = std::current_exception();
    }
    if (!error)
        co_return;
    const QString text = describeException(error);
    debugPrint(label + QStringLiteral(" failed: ") + text);
    if (onError)
        onError(text);
}

} // namespace

QString describeException(const std::exception_ptr &error)
{
    try {
        // Needs a non-null pointer; rethrowing a null one is undefined.
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

void startUnawaited(QCoro::Task<> task, const QString &label, std::function<void(const QString &)> onError)
{
    // The returned task is dropped on purpose: a QCoro task that nobody holds frees itself when it ends.
    (void)reportFailures(std::move(task), label, std::move(onError));
}
