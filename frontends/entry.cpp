// The table an application finds in libvcfrontends.so (frontends.h).
#include <utility>

#include "desktop/live.h"
#include "desktop/picture.h"
#include "frontends/dialog_picture.h"
#include "frontends/frontends.h"
#include "frontends/terminal_frontend.h"

namespace frontends {

namespace {

// An interface of frontends.h served by a front end of this library: the dialog
// manager's calls are handed on, and Error() (and Taken()) asked of it.
template <class Interface, class FrontEnd>
class Served : public Interface {
public:
    // Forwards every constructor argument to the wrapped front end, so a Served holds its front
    // end by value and needs no separate construction step.
    template <class... Args>
    explicit Served(Args&&... args) : frontEnd_(std::forward<Args>(args)...) {}
    // Each override hands the call straight on to the held front end; Served adds no state or
    // checks of its own.
    std::string Error() const override { return frontEnd_.Error(); }
    void Shown(const platform::DialogState& dialog) override { frontEnd_.Shown(dialog); }
    std::optional<platform::UserInput> NextInput(const platform::DialogState& dialog) override {
        return frontEnd_.NextInput(dialog);
    }
    void Applied(const platform::DialogState& after, const platform::UserInput& input,
                 const platform::InputOutcome& outcome) override {
        frontEnd_.Applied(after, input, outcome);
    }
    void Ended(const platform::DialogState& last, INT_PTR result, const std::string& error) override {
        frontEnd_.Ended(last, result, error);
    }

protected:
    FrontEnd frontEnd_;
};

using TerminalUser = Served<Terminal, platform::TerminalFrontEnd>;

// Adds Taken() to the forwarding, since only the picture interface asks for it.
class PictureTaker final : public Served<Picture, platform::PictureFrontEnd> {
public:
    using Served::Served;
    // True once the wrapped PictureFrontEnd has written its picture.
    bool Taken() const override { return frontEnd_.Taken(); }
};

// Adapts a LiveDesktop to the Desktop interface; it owns the live desktop, and each call goes on
// to it.
class LiveWindow final : public Desktop {
public:
    explicit LiveWindow(std::unique_ptr<desktop::LiveDesktop> live) : live_(std::move(live)) {}
    std::shared_ptr<platform::DialogFrontEnd> dialogs() const override { return live_->dialogs(); }
    // Copies each shown dialog's window, position and image size into a DesktopDialog, leaving the
    // pixels behind; each call builds a fresh vector.
    std::vector<DesktopDialog> Dialogs() const override {
        std::vector<DesktopDialog> shown;
        for (const desktop::ShownDialog& d : live_->Dialogs())
            shown.push_back({d.window, d.at, d.image.width, d.image.height});
        return shown;
    }
    void CancelDialogs() override { live_->CancelDialogs(); }
    std::vector<HostKey> Handle(int milliseconds) override { return live_->Handle(milliseconds); }
    bool closed() const override { return live_->closed(); }
    void Refresh() override { live_->Refresh(); }

private:
    std::unique_ptr<desktop::LiveDesktop> live_;
};

// Each entry is a lambda that builds or drives one of this library's front ends behind an
// interface of frontends.h.
const Library kLibrary = {
    [](int input, int output, std::string* why) { return platform::TerminalUsable(input, output, why); },
    [](platform::TerminalOptions options) -> std::shared_ptr<Terminal> {
        return std::make_shared<TerminalUser>(std::move(options));
    },
    [](std::string path, std::shared_ptr<platform::DialogFrontEnd> user) -> std::shared_ptr<Picture> {
        return std::make_shared<PictureTaker>(std::move(path), std::move(user));
    },
    [](const std::string& title, std::string* error) -> std::unique_ptr<Desktop> {
        std::unique_ptr<desktop::LiveDesktop> live = desktop::LiveDesktop::Open(title, error);
        // Returning nullptr here means no LiveWindow is ever built around a null live_, which its
        // methods would dereference.
        if (!live) return nullptr;
        return std::make_unique<LiveWindow>(std::move(live));
    },
    [](const std::string& path, std::string* error) {
        desktop::Renderer picture;
        // Render runs before SavePng so the file holds the drawn picture; SavePng's result is the
        // entry's result.
        picture.Render();
        return picture.SavePng(path, error);
    },
};

}  // namespace

}  // namespace frontends

// Unmangled and exported with default visibility so a loader can find it by name; the table is a
// namespace-scope constant, so the pointer stays valid while the library is loaded.
extern "C" __attribute__((visibility("default"))) const frontends::Library* vcfrontends_library() {
    return &frontends::kLibrary;
}
