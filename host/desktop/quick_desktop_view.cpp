// The window side of the desktop application, in the library quillbeam_desktop_view that the desktop library
// loads on the first "Show": everything here maps Qt Qml and Qt Quick.
#include "desktop_view.h"
#include "launch_failure_page.h"
#include "logic_view.h"
#include "main_window.h"
#include "window_shortcuts.h"

#include "embedding/view/view_controller.h"

namespace {

class QuickDesktopView final : public DesktopView {
public:
    explicit QuickDesktopView(const Context &context) : controller_(*context.logic, logicViewBuilder(context.paired))
    {
        window_ = std::make_unique<MainWindow>();
        showEntryFailures(controller_, *window_);
        controller_.attach(*window_);
        addWindowShortcuts(*window_, context.shortcutActions);
    }

    ~QuickDesktopView() override
    {
        // The window first: its shortcuts and scene go before the engine that made them.
        window_.reset();
        controller_.releaseView();
    }

    QWindow &window() override { return *window_; }

    void onNextFrame(std::function<void()> onFrame) override
    {
        QObject::connect(window_.get(), &QQuickWindow::frameSwapped, window_.get(), std::move(onFrame),
                         Qt::SingleShotConnection);
    }

    void setOnShown(std::function<void()> onShown) override { window_->onShown = std::move(onShown); }

private:
    ViewController controller_;
    std::unique_ptr<MainWindow> window_;
};

} // namespace

extern "C" Q_DECL_EXPORT DesktopView *quillbeam_desktop_view_create(const DesktopView::Context &context)
{
    prepareLogicView();
    return new QuickDesktopView(context);
}
