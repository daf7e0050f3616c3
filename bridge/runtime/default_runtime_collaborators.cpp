// The collaborators the process-wide runtime works with: the real clock, network, printers and server.
#include "bridge_runtime.h"

#include "bridge/server/bridge_api_client.h"
#include "bridge/printing/escpos_status_reader.h"
#include "bridge/network/network_monitor.h"
#include "bridge/outbox/outcome_outbox.h"
#include "bridge/printing/printer_service.h"
#include "bridge/printing/reachability_probe.h"
#include "bridge/server/reverb_push.h"

RuntimeCollaborators defaultRuntimeCollaborators()
{
    RuntimeCollaborators collaborators;
    collaborators.scheduler = Scheduler::system();
    auto monitor = std::make_shared<NetworkMonitor>(collaborators.scheduler, takeProcessConnectivity());
    collaborators.monitor = monitor;
    // The probe lists local addresses through the same monitor the runtime watches.
    collaborators.probe = std::make_shared<ReachabilityProbe>(
        ReachabilityProbe::defaultTimeout, ReachabilityProbe::defaultPort, collaborators.scheduler,
        ReachabilityProbe::ConnectionAttempt{}, [monitor] { return monitor->localIPv4Addresses(); });
    collaborators.printerFactory = makeLanPrinterFactory(collaborators.scheduler);
    collaborators.apiFactory = [scheduler = collaborators.scheduler](const QString &serverUrl, const QString &token) {
        return std::make_shared<BridgeApiClient>(serverUrl, token, scheduler);
    };
    collaborators.random = RandomSource::system();
    collaborators.pushFactory = makeReverbPushFactory(collaborators.scheduler, collaborators.random);
    collaborators.outbox = OutcomeOutbox::forFolder(OutcomeOutbox::defaultFolder());
    collaborators.statusReader = std::make_shared<EscPosStatusReader>(collaborators.scheduler);
    // Installed by the host that runs the bridge; the other commands print nothing.
    collaborators.sleepInhibitor = processSleepInhibitor();
    return collaborators;
}
