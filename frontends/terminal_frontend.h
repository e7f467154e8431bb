// The terminal front end: modal dialogs and message boxes shown in a text terminal
// (ncurses, wide characters) and used with its keyboard and mouse.
//
// Drawing: down, a row is 8 dialog units; across, a cell is 4 dialog units (an average
// character) or fewer: each dialog is widened as a whole, when it is shown, until every
// control's text fits (the dialog's font draws narrow letters narrower than a cell), and a
// label runs on into free cells beside it where that is enough. The dialog sits centred in
// the terminal in a frame that carries its caption; a message box or a nested dialog is
// drawn over the dialog that owns it. Every visible control is drawn in its state as
// ReadDialog gives it: push buttons "[ OK ]" (the default one "< OK >"), check boxes
// "[x]", radio buttons "(*)", group boxes as frames, static texts, edit boxes as fields
// (in a colour of their own, or between brackets "[128  ]" without colours), drop-down
// lists as a field with a "v" that opens into its entries, scroll bars as "<", a track
// with the thumb, and ">". Where controls overlap, the template's first is on top (the
// older chips' W and H labels lie under the size list). Mnemonic letters are underlined,
// disabled controls dimmed, the control with the focus in reverse video.
//
// Keys, all turned into the dialog manager's own inputs (UserInput) so that a dialog
// behaves exactly as under the scripted front end: Tab and Shift+Tab, the arrows (radio
// groups, lists, scroll bars), Page Up/Down and Home/End on a scroll bar, Space, Enter,
// Esc for Cancel, Alt+letter for mnemonics (the bare letter too where no
// edit box has the focus), Backspace and characters in an edit box. On a drop-down list
// F4, Alt+Down or Space opens it; in the open list the arrows move, Enter or Space picks,
// Esc closes. A mouse click, where the terminal reports clicks, acts on the control
// under it: it presses buttons, focuses edit boxes, opens lists, picks entries, and
// scrolls by a line (the arrows) or a page (the track).
//
// A terminal smaller than the dialog gets a message saying the size it needs instead of a
// garbled screen. The dialog then waits: it is drawn once the terminal is large enough
// (the size is checked whenever input is awaited, so no signal is needed), and Esc
// cancels it meanwhile, as the Cancel button would.
//
// The terminal is taken when the first dialog is shown and given back, as it was (its
// modes, the screen contents it had), when the last one ends, when the front end is
// destroyed, when the process exits, and on SIGINT, SIGTERM, SIGHUP and SIGQUIT where the
// program left them to end it (the signal then ends it as before; a program with its own
// handler ends the dialog itself, and the terminal comes back with the last Ended). Keys
// come in raw mode, where the terminal sends no signals; Ctrl+C is still the interrupt
// key: the front end raises SIGINT itself, so a Ctrl+C typed and a SIGINT from outside
// are one and the same (a program that answers `interrupted` cancels its dialogs; one
// with no handler ends). Any file descriptors of a
// terminal serve, so a test can run it on a pseudo-terminal. While no key waits,
// NextInput answers IdleFor(a short while) so that the dialog's messages keep flowing.
//
// Threads: one dialog thread at a time uses a front end; ncurses itself is guarded by a
// lock of the process, so several front ends on several terminals may exist.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "platform/dialog_frontend.h"

namespace platform {

struct TerminalOptions {
    int input = 0;              // the terminal's keys (a file descriptor; it is not closed)
    int output = 1;             // where it draws (a file descriptor; it is not closed)
    std::string terminalType;   // the terminfo name; empty: $TERM
    unsigned idleMilliseconds = 50;  // how long the dialog waits for messages between looks at the keys
    bool mouse = true;          // ask the terminal to report clicks
    // Asked whenever input is awaited: once it answers true (the program was told to stop),
    // each dialog and message box is cancelled as by Esc, and one that stays open after
    // that gets no more input, so the dialog manager ends it.
    std::function<bool()> interrupted;
};

class PLATFORM_CXX_API TerminalFrontEnd : public DialogFrontEnd {
public:
    explicit TerminalFrontEnd(TerminalOptions options = {});
    ~TerminalFrontEnd() override;
    TerminalFrontEnd(const TerminalFrontEnd&) = delete;
    TerminalFrontEnd& operator=(const TerminalFrontEnd&) = delete;

    // Why the terminal could not be used (not a terminal, unknown terminal type); empty
    // while all is well. A dialog that cannot be shown gets no input, so it ends with the
    // dialog manager's error and a message box takes its fallback answer.
    std::string Error() const;

    void Shown(const DialogState& dialog) override;
    std::optional<UserInput> NextInput(const DialogState& dialog) override;
    void Applied(const DialogState& after, const UserInput& input, const InputOutcome& outcome) override;
    void Ended(const DialogState& last, INT_PTR result, const std::string& error) override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Whether the descriptors are a terminal the front end can use; the reason when not.
PLATFORM_CXX_API bool TerminalUsable(int input, int output, std::string* why = nullptr);

}  // namespace platform
