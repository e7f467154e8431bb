// The live desktop: the simulated screen in a window of the host's X11 display, drawn
// by the desktop renderer (picture.h) through cairo's xcb surface, and the host's mouse
// and keyboard turned into what a person does on the simulated screen:
// - a press on a window's caption and a drag move the window (MoveWindow, so its window
//   watches learn of it); a click on its close box posts WM_CLOSE to it;
// - the driver's dialogs (and message boxes) of any thread whose dialog front end is
//   dialogs() open as windows on the desktop, drawn by the dialog picture renderer, and
//   take clicks on their controls, caption drags, the close box and the keyboard (Tab,
//   Shift+Tab, Enter, Esc, Space, the arrows, Alt+letter, characters);
// - keys that no dialog takes are handed to the application.
//
// Threads: every call but the dialog front end's on one thread (the application's).
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "desktop/picture.h"
#include "frontends/frontends.h"
#include "platform/dialog_frontend.h"

namespace desktop {

// A key the application may act on: an X keysym (a Latin-1 character is its own code).
using HostKey = frontends::HostKey;

class DialogDesk;

class LiveDesktop {
public:
    // Connects to the host's display ($DISPLAY) and maps a window of the screen's size.
    // Null with one line in *error when there is no display.
    static std::unique_ptr<LiveDesktop> Open(const std::string& title, std::string* error);
    ~LiveDesktop();
    LiveDesktop(const LiveDesktop&) = delete;
    LiveDesktop& operator=(const LiveDesktop&) = delete;

    // The front end that shows dialogs on this desktop (SetThreadDialogFrontEnd).
    std::shared_ptr<platform::DialogFrontEnd> dialogs() const;
    // Dialogs open on the desktop now, and where: the bottom one first.
    size_t OpenDialogs() const;
    std::vector<ShownDialog> Dialogs() const;
    // Asks every open dialog to cancel (Esc), as a person would before quitting.
    void CancelDialogs();

    // Waits up to `milliseconds` for host input and carries it out; answers the keys left
    // for the application. closed() turns true when the host window is closed.
    std::vector<HostKey> Handle(int milliseconds);
    bool closed() const { return closed_; }

    // Draws the screen now and shows it; the host window follows the display mode's size.
    void Refresh();
    const Renderer& renderer() const { return renderer_; }

private:
    struct X;
    LiveDesktop() = default;
    void OnPress(int x, int y, int button);
    void OnMotion(int x, int y);
    void OnRelease(int x, int y, int button);
    bool OnKey(const HostKey& key);

    std::unique_ptr<X> x_;
    Renderer renderer_;
    std::shared_ptr<DialogDesk> desk_;
    bool closed_ = false;
    // A window (or dialog) being dragged by its caption, and where the pointer holds it.
    HWND dragWindow_ = nullptr;
    HWND dragDialog_ = nullptr;
    POINT grip_{};
};

}  // namespace desktop
