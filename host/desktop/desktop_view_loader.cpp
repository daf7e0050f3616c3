#include "desktop_view.h"

#include <QDir>
#include <QFileInfo>
#include <QLibrary>

#include <dlfcn.h>

namespace {

// The folder of the library this code is in: the view library is installed beside it.
QString desktopLibraryFolder()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void *>(&loadDesktopView), &info) == 0 || !info.dli_fname)
        return {};
    return QFileInfo(QString::fromLocal8Bit(info.dli_fname)).canonicalPath();
}

} // namespace

std::unique_ptr<DesktopView> loadDesktopView(const DesktopView::Context &context, QString &error)
{
    const QDir folder(desktopLibraryFolder());
    QString errors;
    for (const QString &name :
         {QStringLiteral("libquillbeam_desktop_view.so"), QStringLiteral("libquillbeam_desktop_view.dylib")}) {
        const QString candidate = folder.filePath(name);
        if (!QFileInfo::exists(candidate))
            continue;
        // Loaded once and never unloaded: Qt Quick and QML plug-ins are not made to be unloaded either.
        QLibrary library(candidate);
        library.setLoadHints(QLibrary::PreventUnloadHint);
        if (auto create = reinterpret_cast<CreateDesktopView *>(library.resolve("quillbeam_desktop_view_create")))
            return std::unique_ptr<DesktopView>(create(context));
        errors += library.errorString();
    }
    error = errors.isEmpty() ? QStringLiteral("no libquillbeam_desktop_view in ") + folder.absolutePath() : errors;
    return nullptr;
}
