#include "generated_plugins.h"

#include "embedding/view/view_controller.h"

void RegisterGeneratedPlugins(ViewController &registry)
{
    for (const char *name : {"deep_links", "connectivity", "barcode_scanner", "app_info", "screen_info",
                             "preferences", "system_tray", "url_launcher", "window_manager"})
        registry.registrarFor(QString::fromLatin1(name));
}
