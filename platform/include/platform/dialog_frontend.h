// Dialog front ends: who the user of a modal dialog or message box is.
//
// The dialog manager (DialogBoxParamW, DialogBoxIndirectParamW, MessageBoxW) never
// knows the user. Its modal loop, on the dialog's own thread, dispatches the thread's
// messages and, whenever none waits, asks the thread's front end for the next user
// input, which the dialog manager then carries out as the user's keyboard and mouse
// would (ApplyUserInput). A front end sees the dialog as its control tree (ReadDialog).
//
// Front ends:
// - ScriptedFrontEnd (here): a list of user actions, taken in order by whatever modal
//   window is the innermost one of the thread when the action's turn comes. When the
//   list runs out while a dialog waits for input, the dialog is ended and the error is
//   recorded: DialogBoxParamW answers -1 with ERROR_CANCELLED, never a hang. A message
//   box that finds the list empty takes the answer of the message-box front end
//   (platform/frontend.h: queued answers, the handler, else its first button).
// - A terminal or picture front end implements DialogFrontEnd in the same way: render
//   on Shown, turn the user's keys into UserInput in NextInput (returning Idle to wait
//   for messages in between), and render again on every input.
//
// The front end is chosen per thread (SetThreadDialogFrontEnd), else per process
// (SetDialogFrontEnd); without either nobody answers, so a dialog ends at once with
// the error above (printed on standard error) and a message box takes its fallback.
//
// Threads: the front end's calls run on the dialog's thread, without any platform lock
// held; ReadDialog and ApplyUserInput run on any thread but input is meant for the
// dialog's own thread (it calls the dialog's procedure synchronously). Setting a front
// end and a ScriptedFrontEnd's own calls are safe from any thread.
#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "win/windows.h"

namespace platform {

// ---- the control tree ----

enum class ControlKind {
    PushButton,
    DefaultPushButton,
    CheckBox,
    RadioButton,
    GroupBox,
    Text,  // static text
    Icon,  // static icon; iconId names its resource
    Edit,
    ComboBox,
    ListBox,
    ScrollBar,
    Other,
};

struct ControlState {
    HWND window = nullptr;
    int id = 0;                 // as a signed 16-bit template id: -1 for 0xFFFF
    std::u16string className;   // "Button", "Edit", "Static", "ListBox", "ScrollBar", "ComboBox" or the given name
    ControlKind kind = ControlKind::Other;
    DWORD style = 0;
    DWORD exStyle = 0;
    RECT rect{};                // left, top, right, bottom in dialog units (as created)
    std::u16string text;        // a list's text is its selected entry
    WORD iconId = 0;            // the resource id of an icon's picture
    char16_t mnemonic = 0;      // the character after a single '&' of the text, upper case; 0 when none
    bool enabled = true;
    bool visible = true;
    bool focused = false;
    bool tabStop = false;
    bool group = false;
    UINT checked = BST_UNCHECKED;
    int selStart = 0, selEnd = 0;       // an edit box's selected characters, [selStart, selEnd)
    std::vector<std::u16string> items;  // list entries
    int selection = -1;                 // selected entry, -1 when none
    int scrollMin = 0, scrollMax = 0, scrollPos = 0;
};

struct DialogState {
    HWND window = nullptr;
    HWND owner = nullptr;
    std::u16string caption;
    HINSTANCE instance = nullptr;  // the module whose resources the dialog's icons name
    DWORD style = 0;
    RECT rect{};                 // in dialog units, as the template gives it
    std::u16string fontName;     // empty without DS_SETFONT
    int pointSize = 0;
    bool messageBox = false;
    int defaultId = 0;           // the button Enter presses
    int focusId = 0;             // the id of the control with the focus; 0 when none
    std::vector<ControlState> controls;  // in template order

    const ControlState* Control(int id) const;  // the first control with the id, or null
};

// The state of a dialog (or message box) and all its controls; an empty state (null
// window) when the handle names no dialog.
PLATFORM_CXX_API DialogState ReadDialog(HWND dialog);

// ---- user input ----

struct UserInput {
    enum class Kind {
        Click,       // a mouse click on control `id`: focus, then its own action
        Type,        // focus edit box `id`, select its text, type `text` (one WM_CHAR each)
        Focus,       // move the focus to control `id` (as a mouse click in an edit box would)
        Tab,         // the Tab key; `back`: Shift+Tab
        Pick,        // choose entry `index` of list `id` (or the entry equal to `text` when index is -1)
        Scroll,      // act on scroll bar `id`: WM_HSCROLL/WM_VSCROLL with `code` and `position`
        Key,         // a key: VK_RETURN, VK_ESCAPE, VK_TAB, VK_SPACE, VK_BACK, or a character
        Mnemonic,    // Alt + `key` (a letter or digit)
        Close,       // the caption's close box
        EndSession,  // the session ends: PlatformEndSession(`ending`)
        Call,        // runs `call` with the dialog (to look at it or act on it mid-script)
        Idle,        // wait up to `milliseconds` for a message; nothing arriving is no error
        Await,       // wait up to `milliseconds` for a message; nothing arriving is an error
    };
    Kind kind = Kind::Click;
    int id = 0;
    std::u16string text;
    int index = -1;
    int code = 0;
    int position = 0;
    UINT key = 0;
    bool back = false;
    bool ending = true;
    unsigned milliseconds = 0;
    std::function<void(HWND dialog)> call;

    static UserInput ClickOn(int id);
    static UserInput TypeInto(int id, std::u16string text);
    static UserInput FocusOn(int id);
    static UserInput TabKey(bool back = false);
    static UserInput PickEntry(int id, int index);
    static UserInput PickText(int id, std::u16string text);
    static UserInput ScrollBy(int id, int code, int position = 0);
    static UserInput Press(UINT key);
    static UserInput Alt(char16_t letter);
    static UserInput CloseBox();
    static UserInput SessionEnd(bool ending);
    static UserInput Run(std::function<void(HWND dialog)> call);
    static UserInput IdleFor(unsigned milliseconds);
    static UserInput AwaitMessage(unsigned milliseconds);
};

// A readable form of an input, for logs and errors ("click 1203", "type \"300\" into 1312").
PLATFORM_CXX_API std::string Describe(const UserInput& input);

// A script in words, for tools: inputs separated by ';' or new lines, each one of
//   click ID | type ID TEXT | focus ID | tab | shift+tab | pick ID INDEX | pick ID "TEXT"
//   scroll ID CODE [POSITION]  (CODE: lineleft lineright pageleft pageright
//                               thumbposition thumbtrack left right endscroll, or a number)
//   key enter|escape|tab|space|back|left|right|up|down|CHARACTER | alt LETTER | close
//   endsession [1|0] | idle MS | await MS
// TEXT runs to the end of the input; quotes around it are taken off. Answers nullopt
// with the reason for anything else.
PLATFORM_CXX_API std::optional<std::vector<UserInput>> ParseUserInputs(std::string_view text, std::string* error);

// The dialog and every control, one line each ("1312 Edit "300" focused ..."), for
// tools and messages.
PLATFORM_CXX_API std::string FormatDialog(const DialogState& dialog);

enum class InputResult {
    Done,     // carried out
    Ignored,  // the user did it, and nothing happened (a disabled control, a key without use)
    Failed,   // it could not be done: no such control, not a control of that kind
};

struct InputOutcome {
    InputResult result = InputResult::Done;
    std::string error;  // why, for Failed
};

// Carries out one input on the dialog as the user would. Kinds Idle and Await belong to
// the modal loop and answer Failed here.
PLATFORM_CXX_API InputOutcome ApplyUserInput(HWND dialog, const UserInput& input);

// ---- front ends ----

class PLATFORM_CXX_API DialogFrontEnd {
public:
    virtual ~DialogFrontEnd();
    // The dialog or message box is made and initialised and waits for the user.
    virtual void Shown(const DialogState& dialog);
    // The next input for the innermost modal window of the thread; nullopt: the user
    // gives none (a dialog then ends with an error, a message box takes its fallback).
    virtual std::optional<UserInput> NextInput(const DialogState& dialog) = 0;
    // An input was carried out (or ignored, or failed), with the state after it.
    virtual void Applied(const DialogState& after, const UserInput& input, const InputOutcome& outcome);
    // The dialog ends with the given result; `last` is its state just before it goes.
    // `error` is empty unless the dialog manager ended it (no input, a failed input).
    virtual void Ended(const DialogState& last, INT_PTR result, const std::string& error);
};

PLATFORM_CXX_API void SetDialogFrontEnd(std::shared_ptr<DialogFrontEnd> frontEnd);        // the process's
PLATFORM_CXX_API void SetThreadDialogFrontEnd(std::shared_ptr<DialogFrontEnd> frontEnd);  // this thread's; null: the process's
PLATFORM_CXX_API std::shared_ptr<DialogFrontEnd> CurrentDialogFrontEnd();                 // for the calling thread

// The scripted front end. Every dialog it served is recorded with its first and last
// state, its result and the error that ended it, if any.
class PLATFORM_CXX_API ScriptedFrontEnd : public DialogFrontEnd {
public:
    struct Record {
        DialogState shown;
        DialogState last;
        INT_PTR result = 0;
        std::string error;
        std::vector<std::string> log;  // the inputs it took, with "(ignored)" or the failure
    };

    explicit ScriptedFrontEnd(std::vector<UserInput> script = {});
    void Add(UserInput input);
    void Add(std::vector<UserInput> inputs);
    size_t Remaining() const;
    std::vector<Record> Records() const;  // in the order the dialogs ended
    std::vector<std::string> Errors() const;

    void Shown(const DialogState& dialog) override;
    std::optional<UserInput> NextInput(const DialogState& dialog) override;
    void Applied(const DialogState& after, const UserInput& input, const InputOutcome& outcome) override;
    void Ended(const DialogState& last, INT_PTR result, const std::string& error) override;

private:
    mutable std::mutex mutex_;
    std::vector<UserInput> script_;
    size_t next_ = 0;
    std::vector<Record> open_;  // dialogs shown and not ended, innermost last
    std::vector<Record> records_;
};

}  // namespace platform
