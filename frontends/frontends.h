// What an application reaches of the front ends, and how. libvcfrontends.so (cairo,
// FreeType, ncurses, xcb) is loaded the first time an application asks for a front end,
// so a process that shows no dialog and no screen never maps those libraries: a capture
// loads the driver and the platform, nothing more.
//
// The front ends are reached through these interfaces and the table Load() answers, never
// through a symbol the application links; the library stays loaded for the rest of the
// process, since dialogs and windows point into it.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "frontends/terminal_frontend.h"  // TerminalOptions
#include "platform/dialog_frontend.h"

namespace frontends {

// The person at the terminal as the dialogs' user.
class Terminal : public platform::DialogFrontEnd {
public:
    // Why the terminal could not be used; empty while all is well.
    virtual std::string Error() const = 0;
};

// Writes the picture of the first dialog it is shown, and hands every call on to the
// user it wraps.
class Picture : public platform::DialogFrontEnd {
public:
    virtual bool Taken() const = 0;         // the picture was written
    virtual std::string Error() const = 0;  // why it was not, when a dialog was shown
};

// A key the host's display reported, for the application.
struct HostKey {
    uint32_t keysym = 0;
    bool shift = false, control = false, alt = false;
};

// A dialog on the desktop, where its picture's top-left corner is.
struct DesktopDialog {
    HWND window = nullptr;
    POINT at{};
    int width = 0, height = 0;
};

// The simulated screen live in a window of the host's display.
class Desktop {
public:
    virtual ~Desktop() = default;
    // The front end that shows dialogs on this desktop (SetThreadDialogFrontEnd).
    virtual std::shared_ptr<platform::DialogFrontEnd> dialogs() const = 0;
    // Dialogs open on the desktop now: the bottom one first.
    virtual std::vector<DesktopDialog> Dialogs() const = 0;
    // Asks every open dialog to cancel (Esc), as a person would before quitting.
    virtual void CancelDialogs() = 0;
    // Waits up to `milliseconds` for host input and carries it out; answers the keys left
    // for the application. closed() turns true when the host window is closed.
    virtual std::vector<HostKey> Handle(int milliseconds) = 0;
    virtual bool closed() const = 0;
    // Draws the screen now and shows it.
    virtual void Refresh() = 0;
};

struct Library {
    // Whether the terminal on these descriptors can show dialogs; why not in *why.
    bool (*terminalUsable)(int input, int output, std::string* why);
    std::shared_ptr<Terminal> (*openTerminal)(platform::TerminalOptions options);
    std::shared_ptr<Picture> (*openPicture)(std::string path, std::shared_ptr<platform::DialogFrontEnd> user);
    // Connects to the host's display ($DISPLAY); null with one line in *error without one.
    std::unique_ptr<Desktop> (*openDesktop)(const std::string& title, std::string* error);
    // Draws the screen as it is now (windows, frames, the overlay) and writes it as a PNG.
    bool (*saveScreen)(const std::string& path, std::string* error);
};

// The front ends, loaded on first use; null with the reason in *error when the library
// cannot be loaded.
const Library* Load(std::string* error);

}  // namespace frontends

// The library's one entry, looked up by Load().
extern "C" const frontends::Library* vcfrontends_library();
