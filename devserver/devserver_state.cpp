/*
 * Holds the state the routes share and hands one scheduler to the pairing codes, job queue and
 * outage, so they all go by the same clock.
 */
#include "devserver_state.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcDevServer, "quillbeam.devserver", QtWarningMsg)

DevServerState::DevServerState(const DevServerOptions &options, QObject *parent)
    : QObject(parent), pairingCodes(options.scheduler, options.pairingCodeLifetime),
      jobs(options.scheduler, options.claimLease, options.handBackWindow), outage(options.scheduler),
      scheduler_(options.scheduler), log_(options.log)
{}

void DevServerState::log(const QString &line) const
{
    if (log_)
        log_(line);
    else
        qCInfo(lcDevServer).noquote() << line;
}

void DevServerState::addPrinter(const DevPrinter &printer)
{
    printers[printer.id] = printer;
}

int DevServerState::queueJob(int printerId, const QString &escpos, const QString &purpose)
{
    const int id = jobs.add(printerId, escpos, purpose);
    // Emitted only once the job is stored, so a directly connected listener can already find it.
    Q_EMIT jobQueued(id, printerId);
    return id;
}
