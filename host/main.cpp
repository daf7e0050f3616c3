// quillbeam_bridge: the host executable.
#include "headless_host.h"

#include "bridge/services/bridge_runtime.h"

#include <QCoreApplication>
#include <QStringList>

#include <cstdio>

namespace {

constexpr char usage[] = "Usage: quillbeam_bridge run --headless\n"
                         "\n"
                         "Commands:\n"
                         "  run --headless   run the bridge without a window; the activity log goes to standard output\n"
                         "  --help           show this text\n";

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quillbeam_bridge"));
    const QStringList args = QCoreApplication::arguments().mid(1);

    if (args.isEmpty() || args.contains(QStringLiteral("--help")) || args.contains(QStringLiteral("-h"))) {
        std::fputs(usage, args.isEmpty() ? stderr : stdout);
        return args.isEmpty() ? 2 : 0;
    }
    if (args == QStringList{QStringLiteral("run"), QStringLiteral("--headless")}) {
        int exitCode = -1;
        runHeadless(BridgeRuntime::instance()).then([&exitCode](int code) {
            exitCode = code;
            if (code >= 0)
                QCoreApplication::exit(code);
        });
        if (exitCode >= 0)
            return exitCode;
        return QCoreApplication::exec();
    }
    std::fprintf(stderr, "Unknown command.\n\n%s", usage);
    return 2;
}
