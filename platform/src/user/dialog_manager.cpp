// The dialog manager: modal dialogs from templates, the dialog class's default
// behaviour, the dialog item calls, the user's input as the keyboard and mouse would
// give it, and the control tree the front ends see.
#include <algorithm>
#include <climits>
#include <cstdio>

#include "user/dialog_template.h"
#include "platform/dialog_frontend.h"
#include "user/windows_internal.h"
#include "win/winbase.h"
#include "win/winuser.h"

namespace platform::wm {
namespace {

// BS_TYPEMASK keeps only the button type bits, leaving flag bits such as WS_TABSTOP out of the
// comparison.
UINT ButtonType(DWORD style) { return style & BS_TYPEMASK; }

bool IsPushButton(const Window* w) {
    return w->kind == Kind::Button && (ButtonType(w->style) == BS_PUSHBUTTON || ButtonType(w->style) == BS_DEFPUSHBUTTON);
}

// Usable means both enabled and visible; disabled or hidden controls refuse the user's input.
bool Usable(const Window* w) { return (w->style & WS_DISABLED) == 0 && (w->style & WS_VISIBLE) != 0; }

// A label: a static text or a group box, which the focus passes by.
bool IsLabel(const Window* w) {
    return w->kind == Kind::Static || (w->kind == Kind::Button && ButtonType(w->style) == BS_GROUPBOX);
}

// Returns a copy of the child handles taken under the lock, so callers can send messages to the
// children without holding it.
std::vector<HWND> ChildrenOf(HWND dialog) {
    std::lock_guard lock(Lock());
    Window* d = Find(dialog);
    return d != nullptr ? d->children : std::vector<HWND>{};
}

// The caller holds Lock(). An id set through DM_SETDEFID comes first; otherwise the first child
// styled BS_DEFPUSHBUTTON gives the id; 0 means the dialog has no default button.
int DefaultIdLocked(Window* d) {
    if (d->defId != 0) return d->defId;
    for (HWND child : d->children) {
        Window* c = Find(child);
        if (c != nullptr && c->kind == Kind::Button && ButtonType(c->style) == BS_DEFPUSHBUTTON)
            return static_cast<int>(c->id);
    }
    return 0;
}

// The focus given by the dialog manager (Tab, a mnemonic, the first control) selects
// an edit box's whole text.
void DlgSetFocus(HWND control) {
    // The window's kind is read under the lock, which is released before EM_SETSEL is sent.
    if (control == nullptr) return;
    SetFocus(control);
    bool edit = false;
    {
        std::lock_guard lock(Lock());
        Window* w = Find(control);
        edit = w != nullptr && w->kind == Kind::Edit;
    }
    // The selection is set only if the focus really landed on the control, since SetFocus can
    // leave it elsewhere.
    if (edit && GetFocus() == control) SendMessageW(control, EM_SETSEL, 0, -1);
}

// Reports whether the modal loop should stop and copies the stored result; a dialog that no longer
// exists counts as ended and leaves result unchanged.
bool Ended(HWND dialog, INT_PTR& result) {
    std::lock_guard lock(Lock());
    Window* d = Find(dialog);
    if (d == nullptr) return true;
    result = d->result;
    return d->ended || d->destroying;
}

// The character after a single '&', upper case; "&&" is a literal '&'.
char16_t MnemonicOf(std::u16string_view text) {
    // Stops one short of the end, so a '&' as the last character gives no mnemonic. Example: "Save
    // && E&xit" skips the doubled pair and returns 'X'.
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != u'&') continue;
        if (text[i + 1] == u'&') {
            ++i;
            continue;
        }
        const char16_t c = text[i + 1];
        // Only ASCII a to z are raised by 32; other characters are returned as they are.
        return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c;
    }
    return 0;
}

// Maps the internal window kind and style to the kind front ends see; unknown button types and
// window kinds become Other.
ControlKind KindOf(const Window* w) {
    switch (w->kind) {
        case Kind::Button:
            switch (ButtonType(w->style)) {
                case BS_PUSHBUTTON: return ControlKind::PushButton;
                case BS_DEFPUSHBUTTON: return ControlKind::DefaultPushButton;
                case BS_CHECKBOX:
                case BS_AUTOCHECKBOX:
                case BS_3STATE:
                case BS_AUTO3STATE: return ControlKind::CheckBox;
                case BS_RADIOBUTTON:
                case BS_AUTORADIOBUTTON: return ControlKind::RadioButton;
                case BS_GROUPBOX: return ControlKind::GroupBox;
                default: return ControlKind::Other;
            }
        // A static with the SS_ICON type shows an icon; every other static type counts as text.
        case Kind::Static: return (w->style & SS_TYPEMASK) == SS_ICON ? ControlKind::Icon : ControlKind::Text;
        case Kind::Edit: return ControlKind::Edit;
        case Kind::ComboBox: return ControlKind::ComboBox;
        case Kind::ListBox: return ControlKind::ListBox;
        case Kind::ScrollBar: return ControlKind::ScrollBar;
        default: return ControlKind::Other;
    }
}

// The dialog class's own handling of what the dialog procedure leaves.
LRESULT DialogDefaults(HWND hDlg, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
        case WM_CLOSE: {
            // Closing is Cancel, unless the Cancel button is disabled.
            HWND cancel = GetDlgItem(hDlg, IDCANCEL);
            // With a disabled Cancel button, closing does nothing; without any Cancel button,
            // IDCANCEL is still sent with a null control handle.
            if (cancel != nullptr && !IsWindowEnabled(cancel)) return 0;
            SendMessageW(hDlg, WM_COMMAND, MAKELONG(IDCANCEL, BN_CLICKED), reinterpret_cast<LPARAM>(cancel));
            return 0;
        }
        case DM_GETDEFID: {
            std::lock_guard lock(Lock());
            Window* d = Find(hDlg);
            const int id = d != nullptr ? DefaultIdLocked(d) : 0;
            // The high word DC_HASDEFID tells callers the low word holds an id; 0 means there is
            // none.
            return id != 0 ? MAKELONG(id, DC_HASDEFID) : 0;
        }
        case DM_SETDEFID: {
            std::lock_guard lock(Lock());
            Window* d = Find(hDlg);
            if (d == nullptr) return FALSE;
            // Stores the new default id and restyles every push button so that only the one with
            // that id is drawn as the default; other button types keep their style.
            d->defId = static_cast<int>(wParam);
            for (HWND child : d->children) {
                Window* c = Find(child);
                if (c == nullptr || !IsPushButton(c)) continue;
                c->style = (c->style & ~BS_TYPEMASK) | (c->id == d->defId ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON);
            }
            return TRUE;
        }
        case WM_NEXTDLGCTL:
            // A nonzero LOWORD(lParam) means wParam is the control to focus; otherwise wParam
            // picks the direction, nonzero meaning the previous tab stop from the current focus.
            if (LOWORD(lParam) != 0)
                DlgSetFocus(reinterpret_cast<HWND>(wParam));
            else
                DlgSetFocus(GetNextDlgTabItem(hDlg, GetFocus(), wParam != 0));
            return 0;
        default: return DefWindowProcW(hDlg, msg, wParam, lParam);
    }
}

// A dialog procedure's TRUE for these messages is itself the answer; for every other
// message the answer is the DWLP_MSGRESULT it left.
bool AnswersDirectly(UINT msg) {
    // Besides WM_INITDIALOG and the WM_CTLCOLOR range, the other listed message numbers also
    // return the procedure's own value.
    return msg == WM_INITDIALOG || (msg >= 0x0132 && msg <= 0x0138) /* WM_CTLCOLOR... */ || msg == 0x0039 ||
           msg == 0x002E || msg == 0x002F || msg == 0x0037;
}

}  // namespace

// Window procedure of dialogs: calls the dialog procedure first and falls back to the dialog class
// defaults only when it returns 0. The procedure pointer is read under the lock and called without
// it.
LRESULT CALLBACK DialogProc(HWND hDlg, UINT msg, WPARAM wParam, LPARAM lParam) {
    DLGPROC proc = nullptr;
    {
        std::lock_guard lock(Lock());
        Window* d = Find(hDlg);
        if (d == nullptr) return 0;
        proc = d->dlgProc;
    }
    if (proc != nullptr) {
        const INT_PTR handled = proc(hDlg, msg, wParam, lParam);
        // WM_INITDIALOG's return is passed back as it is, since RunModal reads nonzero as a
        // request to focus the first control.
        if (msg == WM_INITDIALOG) return handled;
        if (handled != 0) {
            // For any other message a handled TRUE means the answer is whatever the procedure
            // stored as the message result.
            if (AnswersDirectly(msg)) return handled;
            std::lock_guard lock(Lock());
            Window* d = Find(hDlg);
            return d != nullptr ? d->msgResult : 0;
        }
        // If the procedure destroyed the dialog while handling the message, the defaults are
        // skipped, since they would act on a window that is gone.
        if (!IsWindow(hDlg)) return 0;
    }
    return DialogDefaults(hDlg, msg, wParam, lParam);
}

// ---- the modal loop ----

namespace {

// The dialog window and its controls, made from the template: hidden, and without its
// procedure until it is whole. Null (last error set) when the window or a control cannot
// be made, unless the template says to go on without that control.
HWND CreateFromTemplate(const DialogTemplate& t, const ModalOptions& o, HWND owner) {
    // Creates the dialog window from the template with the dialog class, then each item as a child
    // in template order, which also sets the tab and mnemonic order used elsewhere.
    CreateParams params;
    params.className = u"#32770";
    params.text = t.title;
    // WS_CHILD is dropped too, so the dialog is never made as a child of its owner.
    params.style = t.style & ~(WS_VISIBLE | WS_CHILD);
    params.exStyle = t.exStyle;
    params.rect = {t.x, t.y, t.x + t.cx, t.y + t.cy};
    params.parent = owner;
    params.instance = o.instance;
    HWND dialog = Create(params);
    if (dialog == nullptr) return nullptr;
    {
        std::lock_guard lock(Lock());
        Window* d = Find(dialog);
        // Find cannot miss here: the window was made just above and nothing has run in between
        // that could destroy it.
        d->fontName = t.typeface;
        d->pointSize = t.pointSize;
        d->messageBox = o.messageBox;
        d->modal = true;
    }
    for (const DialogItemTemplate& item : t.items) {
        CreateParams c;
        c.className = item.windowClass.ordinal != 0 ? ControlClassOfOrdinal(item.windowClass.ordinal) : item.windowClass.name;
        // A title given by ordinal names an icon resource: the control gets empty text and keeps
        // the ordinal in iconId, which FormatDialog prints.
        c.text = item.title.ordinal != 0 ? u"" : item.title.name;
        c.iconId = item.title.ordinal;
        c.style = item.style | WS_CHILD;
        c.exStyle = item.exStyle;
        c.rect = {item.x, item.y, item.x + item.cx, item.y + item.cy};
        c.parent = dialog;
        // Ids of the short form are 16-bit: 0xFFFF is -1, as in the resource script.
        c.id = t.extended ? static_cast<LONG_PTR>(static_cast<int32_t>(item.id))
                          : static_cast<LONG_PTR>(static_cast<int16_t>(item.id));
        c.instance = o.instance;
        // Points into the template's own bytes, which last until Create returns.
        c.createParam = item.creationData.empty() ? nullptr : const_cast<BYTE*>(item.creationData.data());
        if (c.className.empty() || Create(c) == nullptr) {
            // With DS_NOFAILCREATE a control that cannot be made is skipped and the dialog goes on
            // without it.
            if ((t.style & DS_NOFAILCREATE) != 0) continue;
            DestroyWindow(dialog);
            SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
            return nullptr;
        }
    }
    return dialog;
}

// One turn of the modal loop when no message waits: the front end's next input, applied
// to the dialog. A front end with nothing to give, a wait in which no message came and an
// input that fails each end the dialog with -1 and say why in `error`.
void ServeUserInput(HWND dialog, const ModalOptions& o, DialogFrontEnd& frontEnd, std::string& error) {
    // The state is read before asking, so the front end decides from what the dialog shows right
    // now.
    const DialogState state = ReadDialog(dialog);
    std::optional<UserInput> input = frontEnd.NextInput(state);
    if (!input) {
        // A noInput callback turns "nothing to give" into an ordinary result with no error;
        // without one, the dialog ends with -1 and an error.
        if (o.noInput) {
            EndDialog(dialog, o.noInput());
        } else {
            // Built piece by piece: a literal plus a temporary trips a false -Wrestrict at -O3.
            error = "\"";
            error += ToUtf8(state.caption);
            error += "\" waits for input that the user does not give";
            EndDialog(dialog, -1);
        }
        return;
    }
    // Idle and Await are served here and never reach ApplyUserInput: Idle ends quietly even if
    // nothing arrived, while Await fails when the wait passes with no message.
    if (input->kind == UserInput::Kind::Idle || input->kind == UserInput::Kind::Await) {
        if (!WaitForMessage(input->milliseconds) && input->kind == UserInput::Kind::Await) {
            error = "\"";
            error += ToUtf8(state.caption);
            error += "\": no message came within ";
            error += std::to_string(input->milliseconds);
            error += " ms";
            EndDialog(dialog, -1);
        }
        return;
    }
    const InputOutcome outcome = ApplyUserInput(dialog, *input);
    // Applied is only called while the window still exists, since a destroyed dialog has no state
    // to report.
    if (IsWindow(dialog)) frontEnd.Applied(ReadDialog(dialog), *input, outcome);
    // Ignored inputs do not end the dialog; only a failed one does, with -1 and the reason.
    if (outcome.result == InputResult::Failed && IsWindow(dialog)) {
        error = "\"";
        error += ToUtf8(state.caption);
        error += "\": ";
        error += Describe(*input);
        error += ": ";
        error += outcome.error;
        EndDialog(dialog, -1);
    }
}

}  // namespace

// Runs one modal dialog from a parsed template and returns its EndDialog result. It returns -1
// when creation fails or a front end's input fails, and 0 for an owner handle that no longer
// exists on anything but a message box.
INT_PTR RunModal(const DialogTemplate& t, const ModalOptions& o) {
    HWND owner = o.owner;
    if (owner != nullptr && !IsWindow(owner)) {
        if (!o.messageBox) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;  // this failure alone answers 0, not -1
        }
        owner = nullptr;  // a message box still shows, as a box of its own
    }
    // Only the default dialog class, by name, is accepted; any class given by ordinal or another
    // name is refused before anything is made.
    if (t.windowClass.present && (t.windowClass.ordinal != 0 || !SameName(t.windowClass.name, u"#32770"))) {
        SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return -1;
    }
    HWND dialog = CreateFromTemplate(t, o, owner);
    if (dialog == nullptr) return -1;

    // The procedure meets the dialog only once it is whole.
    {
        std::lock_guard lock(Lock());
        // Find returns null if creation handlers already destroyed the dialog; the procedure is
        // then never set.
        if (Window* d = Find(dialog)) d->dlgProc = o.proc;
    }
    const HWND previousFocus = GetFocus();
    // The owner is only disabled, and later re-enabled, if it was enabled to begin with.
    const bool disableOwner = owner != nullptr && IsWindowEnabled(owner);
    if (disableOwner) EnableWindow(owner, FALSE);
    // Taken once, so this dialog keeps the same front end until it ends.
    const std::shared_ptr<DialogFrontEnd> frontEnd = CurrentDialogFrontEnd();

    HWND first = GetNextDlgTabItem(dialog, nullptr, FALSE);
    // The first tab stop is offered as WM_INITDIALOG's wParam; a nonzero answer asks for focus
    // there, skipped if the procedure ended the dialog or destroyed that control during
    // initialisation.
    if (SendMessageW(dialog, WM_INITDIALOG, reinterpret_cast<WPARAM>(first), o.param) != 0 && IsWindow(first)) {
        INT_PTR ignored = 0;
        if (!Ended(dialog, ignored)) DlgSetFocus(first);
    }

    INT_PTR result = 0;
    std::string error;
    bool shown = false;
    // A dialog ended in WM_INITDIALOG is never made visible, and its front end never sees Shown or
    // Ended.
    if (!Ended(dialog, result)) {
        {
            std::lock_guard lock(Lock());
            if (Window* d = Find(dialog)) d->style |= WS_VISIBLE;
        }
        shown = true;
        frontEnd->Shown(ReadDialog(dialog));
    }
    // Each turn, waiting window messages are handled before the front end gives its next input, so
    // reactions to one input finish first.
    while (!Ended(dialog, result)) {
        if (DispatchOneWindowMessage()) continue;
        if (Ended(dialog, result)) break;
        ServeUserInput(dialog, o, *frontEnd, error);
    }

    // Read before destruction: ReadDialog of a destroyed window gives an empty state.
    const DialogState last = ReadDialog(dialog);
    // The owner is enabled again before the dialog is destroyed.
    if (disableOwner && IsWindow(owner)) EnableWindow(owner, TRUE);
    // The focus leaves the dialog before it goes: the control that held it gets
    // WM_KILLFOCUS (an edit box tells its dialog EN_KILLFOCUS) while the dialog exists.
    const HWND focus = GetFocus();
    if (focus != nullptr && IsWindow(dialog) && (focus == dialog || IsChild(dialog, focus)))
        SetFocus(previousFocus != nullptr && IsWindow(previousFocus) ? previousFocus : nullptr);
    if (IsWindow(dialog)) DestroyWindow(dialog);
    if (previousFocus != nullptr && IsWindow(previousFocus)) SetFocus(previousFocus);
    // Ended is sent only to front ends that got Shown, keeping the two paired.
    if (shown) frontEnd->Ended(last, result, error);
    // error is filled only by ServeUserInput's failures; a dialog ended normally by its procedure
    // or by noInput reports nothing.
    if (!error.empty()) {
        std::fprintf(stderr, "dialog %s\n%s", error.c_str(), FormatDialog(last).c_str());
        SetLastError(ERROR_CANCELLED);
    }
    return result;
}

}  // namespace platform::wm

using namespace platform::wm;
using platform::ControlKind;
using platform::ControlState;
using platform::DialogState;
using platform::InputOutcome;
using platform::InputResult;
using platform::UserInput;

// ---- dialog boxes ----

namespace {

// Parses the raw bytes and runs them with default options otherwise; a template that fails to
// parse returns -1 with ERROR_INVALID_DATA after printing the parser's reason.
INT_PTR RunTemplate(std::span<const BYTE> bytes, HINSTANCE instance, HWND parent, DLGPROC proc, LPARAM param) {
    std::string why;
    auto parsed = ParseDialogTemplate(bytes, &why);
    if (!parsed) {
        std::fprintf(stderr, "dialog template: %s\n", why.c_str());
        SetLastError(ERROR_INVALID_DATA);
        return -1;
    }
    ModalOptions options;
    options.instance = instance;
    options.owner = parent;
    options.proc = proc;
    options.param = param;
    return RunModal(*parsed, options);
}

}  // namespace

// A missing resource returns -1, with any error set by FindDialogResource.
INT_PTR DialogBoxParamW(HINSTANCE hInstance, LPCWSTR lpTemplateName, HWND hWndParent, DLGPROC lpDialogFunc,
                        LPARAM dwInitParam) {
    std::span<const BYTE> bytes;
    if (!FindDialogResource(hInstance, lpTemplateName, bytes)) return -1;
    return RunTemplate(bytes, hInstance, hWndParent, lpDialogFunc, dwInitParam);
}

// Like DialogBoxIndirectParamW, but the caller gives the template's size, so parsing never reads
// past cbTemplate.
INT_PTR PlatformDialogBoxIndirectSized(HINSTANCE hInstance, LPCVOID lpTemplate, DWORD cbTemplate, HWND hWndParent,
                                       DLGPROC lpDialogFunc, LPARAM dwInitParam) {
    if (lpTemplate == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    return RunTemplate({static_cast<const BYTE*>(lpTemplate), cbTemplate}, hInstance, hWndParent, lpDialogFunc,
                       dwInitParam);
}

INT_PTR DialogBoxIndirectParamW(HINSTANCE hInstance, LPCDLGTEMPLATEW hDialogTemplate, HWND hWndParent,
                                DLGPROC lpDialogFunc, LPARAM dwInitParam) {
    if (hDialogTemplate == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    // A template in a global memory block is read no further than the block; any other
    // memory is the caller's word that the template is whole.
    const DWORD error = GetLastError();
    // Without a global block the parser may read up to 16 MiB from the pointer. The caller's last
    // error is saved and put back, so GlobalHandle or GlobalSize cannot change it.
    size_t size = 1u << 24;
    if (HGLOBAL block = GlobalHandle(hDialogTemplate)) size = GlobalSize(block);
    SetLastError(error);
    return RunTemplate({reinterpret_cast<const BYTE*>(hDialogTemplate), size}, hInstance, hWndParent, lpDialogFunc,
                       dwInitParam);
}

// Only marks the dialog as ended; destruction happens once RunModal's loop sees the mark.
BOOL EndDialog(HWND hDlg, INT_PTR nResult) {
    DWORD thread = 0;
    {
        std::lock_guard lock(Lock());
        Window* d = Find(hDlg);
        if (d == nullptr) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        if (d->kind != Kind::Dialog) {
            SetLastError(ERROR_WINDOW_NOT_DIALOG);
            return FALSE;
        }
        // The first call's result wins: EndDialog(d, IDOK) followed by EndDialog(d, -1) still ends
        // with IDOK, and both calls return TRUE.
        if (!d->ended) {
            d->ended = true;
            d->result = nResult;
        }
        thread = d->thread;
    }
    // Called from another thread, the dialog's own thread is woken so its modal loop checks Ended
    // again instead of waiting.
    if (thread != GetCurrentThreadId()) Wake(thread);
    return TRUE;
}

// Gives the dialog class defaults only, without calling the dialog procedure.
LRESULT DefDlgProcW(HWND hDlg, UINT Msg, WPARAM wParam, LPARAM lParam) {
    return DialogDefaults(hDlg, Msg, wParam, lParam);
}

// ---- dialog items ----

HWND GetDlgItem(HWND hDlg, int nIDDlgItem) {
    // Searches only direct children, in order; with duplicate ids the first child wins.
    std::lock_guard lock(Lock());
    Window* d = Find(hDlg);
    if (d == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    for (HWND child : d->children) {
        Window* c = Find(child);
        if (c != nullptr && c->id == nIDDlgItem) return child;
    }
    SetLastError(ERROR_CONTROL_ID_NOT_FOUND);
    return nullptr;
}

// Ids are stored as LONG_PTR and narrowed to int on return.
int GetDlgCtrlID(HWND hWnd) {
    std::lock_guard lock(Lock());
    Window* w = Find(hWnd);
    if (w == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    return static_cast<int>(w->id);
}

// A missing control returns 0, which cannot be told apart from a real answer of 0.
LRESULT SendDlgItemMessageW(HWND hDlg, int nIDDlgItem, UINT Msg, WPARAM wParam, LPARAM lParam) {
    HWND control = GetDlgItem(hDlg, nIDDlgItem);
    return control != nullptr ? SendMessageW(control, Msg, wParam, lParam) : 0;
}

// Every child whose id is in the inclusive range gets BM_SETCHECK, whatever its kind: only the id
// equal to nIDCheckButton is checked. An id outside the range unchecks them all.
BOOL CheckRadioButton(HWND hDlg, int nIDFirstButton, int nIDLastButton, int nIDCheckButton) {
    if (!IsWindow(hDlg)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    for (HWND child : ChildrenOf(hDlg)) {
        const int id = GetDlgCtrlID(child);
        if (id < nIDFirstButton || id > nIDLastButton) continue;
        // Works on a copy of the children, so a button's handler may change the dialog while the
        // loop runs.
        SendMessageW(child, BM_SETCHECK, id == nIDCheckButton ? BST_CHECKED : BST_UNCHECKED, 0);
    }
    return TRUE;
}

BOOL CheckDlgButton(HWND hDlg, int nIDButton, UINT uCheck) {
    HWND button = GetDlgItem(hDlg, nIDButton);
    if (button == nullptr) return FALSE;
    SendMessageW(button, BM_SETCHECK, uCheck, 0);
    return TRUE;
}

// A missing button reads as 0, the same as unchecked.
UINT IsDlgButtonChecked(HWND hDlg, int nIDButton) {
    HWND button = GetDlgItem(hDlg, nIDButton);
    return button != nullptr ? static_cast<UINT>(SendMessageW(button, BM_GETCHECK, 0, 0)) : 0;
}

BOOL SetDlgItemTextW(HWND hDlg, int nIDDlgItem, LPCWSTR lpString) {
    HWND control = GetDlgItem(hDlg, nIDDlgItem);
    return control != nullptr ? SetWindowTextW(control, lpString) : FALSE;
}

// The buffer is emptied first, so a missing control still leaves an empty string behind.
UINT GetDlgItemTextW(HWND hDlg, int nIDDlgItem, LPWSTR lpString, int cchMax) {
    // Skipped when the buffer is null or has no room, since nothing may be written then.
    if (lpString != nullptr && cchMax > 0) lpString[0] = 0;
    HWND control = GetDlgItem(hDlg, nIDDlgItem);
    return control != nullptr ? static_cast<UINT>(GetWindowTextW(control, lpString, cchMax)) : 0;
}

// Signed values are cast to int first: 0xFFFFFFFF with bSigned gives "-1", without it
// "4294967295".
BOOL SetDlgItemInt(HWND hDlg, int nIDDlgItem, UINT uValue, BOOL bSigned) {
    const std::string digits = bSigned ? std::to_string(static_cast<int>(uValue)) : std::to_string(uValue);
    return SetDlgItemTextW(hDlg, nIDDlgItem, std::u16string(digits.begin(), digits.end()).c_str());
}

// Reads the control's text as a decimal number. Leading spaces and tabs are skipped and parsing
// stops at the first non-digit, so "  -12kg" with bSigned gives -12 and TRUE, while "abc" gives 0
// and FALSE.
UINT GetDlgItemInt(HWND hDlg, int nIDDlgItem, BOOL* lpTranslated, BOOL bSigned) {
    if (lpTranslated != nullptr) *lpTranslated = FALSE;
    HWND control = GetDlgItem(hDlg, nIDDlgItem);
    if (control == nullptr) return 0;
    const int length = GetWindowTextLengthW(control);
    std::u16string text(static_cast<size_t>(length) + 1, u'\0');
    text.resize(static_cast<size_t>(GetWindowTextW(control, text.data(), length + 1)));

    // From here i moves through optional blanks, then an optional sign, then the digits.
    size_t i = 0;
    while (i < text.size() && (text[i] == u' ' || text[i] == u'\t')) ++i;
    bool negative = false;
    if (i < text.size() && text[i] == u'-') {
        if (!bSigned) return 0;
        negative = true;
        ++i;
    }
    const size_t digitsStart = i;
    int64_t value = 0;
    // The largest magnitude allowed: 2147483648 when negative, 2147483647 when positive,
    // 4294967295 unsigned.
    const int64_t limit = bSigned ? (negative ? int64_t{INT_MAX} + 1 : INT_MAX) : int64_t{UINT_MAX};
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
        value = value * 10 + (text[i] - u'0');
        // Checked after every digit, so int64 never overflows: "4294967296" unsigned passes the
        // limit at its last digit and returns 0 with FALSE.
        if (value > limit) return 0;  // overflow: no number of the type
    }
    // A sign or blanks with no digits after them is no number.
    if (i == digitsStart) return 0;
    if (lpTranslated != nullptr) *lpTranslated = TRUE;
    // -2147483648 is returned as the UINT with the same bits, which callers cast back to int.
    return static_cast<UINT>(negative ? -value : value);
}

// Walks the children circularly from hCtl and returns the first usable tab stop. With n = 3 and
// hCtl unknown, forward starts at index 0 and backward at index 2; hCtl itself is checked last, at
// k = n.
HWND GetNextDlgTabItem(HWND hDlg, HWND hCtl, BOOL bPrevious) {
    std::lock_guard lock(Lock());
    Window* d = Find(hDlg);
    if (d == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    const auto& children = d->children;
    const auto n = static_cast<ptrdiff_t>(children.size());
    if (n == 0) return nullptr;
    auto at = std::find(children.begin(), children.end(), hCtl);
    // Start positions -1 forward and 0 backward make the first step land on the first or the last
    // child.
    ptrdiff_t start = at == children.end() ? (bPrevious ? 0 : -1) : at - children.begin();
    for (ptrdiff_t k = 1; k <= n; ++k) {
        // Adding n before the second modulo keeps the index non-negative when stepping back from
        // 0.
        const ptrdiff_t i = ((start + (bPrevious ? -k : k)) % n + n) % n;
        Window* c = Find(children[static_cast<size_t>(i)]);
        if (c != nullptr && (c->style & WS_TABSTOP) != 0 && Usable(c)) return c->handle;
    }
    return nullptr;
}

// Moves within hCtl's group, as GroupOf gives it, wrapping at either end and skipping unusable
// members; null if hCtl is not in its own group.
HWND GetNextDlgGroupItem(HWND hDlg, HWND hCtl, BOOL bPrevious) {
    if (!IsWindow(hDlg)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    const std::vector<HWND> group = GroupOf(hCtl);
    const auto at = std::find(group.begin(), group.end(), hCtl);
    if (at == group.end()) return nullptr;
    const auto n = static_cast<ptrdiff_t>(group.size());
    const ptrdiff_t start = at - group.begin();
    std::lock_guard lock(Lock());
    for (ptrdiff_t k = 1; k <= n; ++k) {
        const ptrdiff_t i = ((start + (bPrevious ? -k : k)) % n + n) % n;
        Window* c = Find(group[static_cast<size_t>(i)]);
        if (c != nullptr && Usable(c)) return c->handle;
    }
    // No usable member, hCtl included, was found: hCtl is returned unchanged.
    return hCtl;
}

// Sends WM_ENDSESSION to every dialog not being destroyed and returns how many were told. The
// handles are collected under the lock, and the messages sent without it.
UINT PlatformEndSession(BOOL bEnding) {
    std::vector<HWND> dialogs;
    {
        std::lock_guard lock(Lock());
        for (HWND candidate : AllWindowsLocked())
            if (Window* w = Find(candidate); w->kind == Kind::Dialog && !w->destroying) dialogs.push_back(candidate);
    }
    // Newest first: handles grow with every window made.
    std::sort(dialogs.begin(), dialogs.end(), [](HWND a, HWND b) {
        return reinterpret_cast<uintptr_t>(a) > reinterpret_cast<uintptr_t>(b);
    });
    UINT told = 0;
    for (HWND dialog : dialogs) {
        if (!IsWindow(dialog)) continue;  // ended by a dialog told before it
        SendMessageW(dialog, WM_ENDSESSION, bEnding ? TRUE : FALSE, 0);
        ++told;
    }
    return told;
}

// ---- what the front ends see and do ----

namespace platform {

// Copies everything front ends see of the dialog into a snapshot taken under one lock. For a
// handle that is no dialog it returns a default state whose window is null.
DialogState ReadDialog(HWND dialog) {
    DialogState state;
    std::lock_guard lock(Lock());
    Window* d = Find(dialog);
    if (d == nullptr || d->kind != Kind::Dialog) return state;
    state.window = dialog;
    state.owner = d->owner;
    state.caption = d->text;
    state.instance = d->instance;
    state.style = d->style;
    state.rect = d->rect;
    state.fontName = d->fontName;
    state.pointSize = d->pointSize;
    state.messageBox = d->messageBox;
    state.defaultId = DefaultIdLocked(d);
    // The focus is that of the dialog's own thread, so the snapshot is right even when read from
    // another thread.
    const HWND focus = FocusOf(d->thread);
    for (HWND child : d->children) {
        Window* c = Find(child);
        if (c == nullptr) continue;
        ControlState s;
        s.window = child;
        s.id = static_cast<int>(c->id);
        s.className = c->className;
        s.kind = KindOf(c);
        s.style = c->style;
        s.exStyle = c->exStyle;
        s.rect = c->rect;
        s.iconId = c->iconId;
        s.text = c->text;
        // For a drop-down list the text is the selected entry, or empty when none is selected,
        // instead of the window text.
        if (c->kind == Kind::ComboBox) s.text = c->selection >= 0 ? c->items[static_cast<size_t>(c->selection)] : u"";
        // Mnemonics come only from buttons and from statics without SS_NOPREFIX, the same rule
        // Mnemonic applies when it looks up a letter.
        if ((c->kind == Kind::Static && (c->style & SS_NOPREFIX) == 0) || c->kind == Kind::Button) s.mnemonic = MnemonicOf(c->text);
        s.enabled = (c->style & WS_DISABLED) == 0;
        s.visible = (c->style & WS_VISIBLE) != 0;
        s.focused = child == focus;
        s.tabStop = (c->style & WS_TABSTOP) != 0;
        s.group = (c->style & WS_GROUP) != 0;
        if (s.kind == ControlKind::CheckBox || s.kind == ControlKind::RadioButton) s.checked = c->check;
        if (c->kind == Kind::Edit) {
            const size_t length = c->text.size();
            // The selection is put in order and clipped to the text: stored ends 7 and 2 with 5
            // characters give 2..5.
            s.selStart = static_cast<int>(std::min({c->selStart, c->selEnd, length}));
            s.selEnd = static_cast<int>(std::min(std::max(c->selStart, c->selEnd), length));
        }
        s.items = c->items;
        s.selection = c->selection;
        if (c->kind == Kind::ScrollBar) {
            s.scrollMin = c->bars[SB_CTL].min;
            s.scrollMax = c->bars[SB_CTL].max;
            s.scrollPos = c->bars[SB_CTL].pos;
        }
        // focusId stays at its default when the focus is outside this dialog's children.
        if (s.focused) state.focusId = s.id;
        state.controls.push_back(std::move(s));
    }
    return state;
}

namespace {

// Done is the default outcome; Ignored means the input had no effect; Failed carries the reason
// the modal loop reports.
InputOutcome Done() { return {}; }
InputOutcome Ignored() { return {InputResult::Ignored, {}}; }
InputOutcome Failed(std::string why) { return {InputResult::Failed, std::move(why)}; }

// A copy of a control's state, taken under the lock, so the callers below can send messages
// without holding it.
struct Target {
    HWND window = nullptr;
    Kind kind = Kind::Generic;
    DWORD style = 0;
    bool usable = false;
    bool visible = false;
};

// An unknown handle gives a Target whose window is null and that is neither usable nor visible.
Target TargetOf(HWND control) {
    std::lock_guard lock(Lock());
    Target t;
    Window* c = Find(control);
    if (c == nullptr) return t;
    t.window = control;
    t.kind = c->kind;
    t.style = c->style;
    t.usable = Usable(c);
    t.visible = (c->style & WS_VISIBLE) != 0;
    return t;
}

// The control with the id, visible to the user; or why not.
std::optional<Target> Control(HWND dialog, int id, std::string& why) {
    // A control that is hidden counts as not there; a disabled one is returned, and each caller
    // decides to ignore it.
    HWND control = GetDlgItem(dialog, id);
    if (control == nullptr) {
        why = "no control with id " + std::to_string(id);
        return std::nullopt;
    }
    Target t = TargetOf(control);
    if (!t.visible) {
        why = "control " + std::to_string(id) + " is hidden";
        return std::nullopt;
    }
    return t;
}

// The user's click on a button: the focus goes to it, then it acts.
InputOutcome PressButton(const Target& t) {
    // Group boxes are checked only after usability, so a disabled group box is ignored by the
    // first test.
    if (!t.usable) return Ignored();
    // Group boxes are buttons by class but never act on a click.
    if (ButtonType(t.style) == BS_GROUPBOX) return Ignored();
    SetFocus(t.window);
    SendMessageW(t.window, BM_CLICK, 0, 0);
    return Done();
}

// Sends the scroll to the scroll bar's parent, or to the dialog when it has none, as WM_VSCROLL or
// WM_HSCROLL by its SBS_VERT style.
void SendScroll(HWND dialog, const Target& t, int code, int position) {
    const UINT msg = (t.style & SBS_VERT) != 0 ? WM_VSCROLL : WM_HSCROLL;
    // The position goes into the high 16 bits of wParam, so only its low 16 bits arrive.
    SendMessageW(GetParent(t.window) != nullptr ? GetParent(t.window) : dialog, msg,
                 MAKELONG(static_cast<WORD>(code), static_cast<WORD>(position)) & 0xFFFFFFFFu,
                 reinterpret_cast<LPARAM>(t.window));
}

// The list gets the focus before the selection, as a user's click would give it.
void SelectEntry(const Target& t, int index) {
    SetFocus(t.window);
    SendMessageW(t.window, t.kind == Kind::ComboBox ? CB_SETCURSEL : LB_SETCURSEL, static_cast<WPARAM>(index), 0);
    // A drop-down list always tells its dialog the selection changed; a list box only with
    // LBS_NOTIFY.
    if (t.kind == Kind::ComboBox)
        Notify(t.window, CBN_SELCHANGE);
    else if ((t.style & LBS_NOTIFY) != 0)
        Notify(t.window, LBN_SELCHANGE);
}

// Looks for the first usable control whose mnemonic matches, starting after the focused control
// and wrapping around, so repeated presses cycle through controls that share a letter.
InputOutcome Mnemonic(HWND dialog, char16_t letter) {
    if (letter >= u'a' && letter <= u'z') letter = static_cast<char16_t>(letter - 32);
    const std::vector<HWND> children = ChildrenOf(dialog);
    const auto n = static_cast<ptrdiff_t>(children.size());
    const auto at = std::find(children.begin(), children.end(), GetFocus());
    // Without a focused child, start -1 makes the search begin at the first child.
    const ptrdiff_t start = at == children.end() ? -1 : at - children.begin();
    for (ptrdiff_t k = 1; k <= n; ++k) {
        // start + k stays non-negative here, so a plain modulo is enough.
        const auto i = static_cast<size_t>((start + k) % n);
        bool label = false, usable = false;
        char16_t mnemonic = 0;
        {
            std::lock_guard lock(Lock());
            Window* c = Find(children[i]);
            if (c == nullptr) continue;
            label = IsLabel(c);
            usable = Usable(c);
            if (c->kind == Kind::Button || (c->kind == Kind::Static && (c->style & SS_NOPREFIX) == 0))
                mnemonic = MnemonicOf(c->text);
        }
        // A match on an unusable control is passed over and the search goes on.
        if (mnemonic != letter || !usable) continue;
        // A button with the letter is pressed at once; a label moves the focus to the next
        // non-label control after it, without wrapping around.
        if (!label) return PressButton(TargetOf(children[i]));
        // A label's letter moves the focus to the next control that is no label.
        for (size_t j = i + 1; j < children.size(); ++j) {
            std::lock_guard lock(Lock());
            Window* c = Find(children[j]);
            if (c == nullptr || IsLabel(c)) continue;
            // When the control after the label is unusable the letter does nothing, instead of
            // moving further on.
            if (!Usable(c)) return Ignored();
            HWND next = children[j];
            DlgSetFocus(next);
            return Done();
        }
        return Ignored();
    }
    return Ignored();
}

// Handles one key the way a keyboard would: Enter, Escape, Tab and the arrows get dialog
// behaviour, and other keys go to a focused edit box or are read as mnemonics.
InputOutcome Key(HWND dialog, UINT key) {
    const Target focus = TargetOf(GetFocus());
    const bool focusInDialog = focus.window != nullptr && IsChild(dialog, focus.window);
    switch (key) {
        case VK_RETURN: {
            if (focusInDialog && focus.kind == Kind::Button && (ButtonType(focus.style) == BS_PUSHBUTTON ||
                                                               ButtonType(focus.style) == BS_DEFPUSHBUTTON))
                return PressButton(focus);
            // Without a focused push button, Enter goes to the default button id, or to IDOK when
            // the dialog has none.
            const LRESULT def = SendMessageW(dialog, DM_GETDEFID, 0, 0);
            // The low word is sign-extended, so a stored default of 0xFFFF means id -1.
            const int id = HIWORD(def) == DC_HASDEFID ? static_cast<int>(static_cast<int16_t>(LOWORD(def))) : IDOK;
            HWND button = GetDlgItem(dialog, id);
            // A default button that exists but is unusable swallows Enter; a missing one still
            // sends WM_COMMAND with a null control handle.
            if (button != nullptr && !TargetOf(button).usable) return Ignored();
            SendMessageW(dialog, WM_COMMAND, MAKELONG(static_cast<WORD>(id), BN_CLICKED), reinterpret_cast<LPARAM>(button));
            return Done();
        }
        case VK_ESCAPE: {
            HWND cancel = GetDlgItem(dialog, IDCANCEL);
            if (cancel != nullptr && !TargetOf(cancel).usable) return Ignored();
            SendMessageW(dialog, WM_COMMAND, MAKELONG(IDCANCEL, BN_CLICKED), reinterpret_cast<LPARAM>(cancel));
            return Done();
        }
        case VK_TAB: {
            // Without focus inside the dialog, Tab goes to the first tab stop.
            HWND next = GetNextDlgTabItem(dialog, focusInDialog ? focus.window : nullptr, FALSE);
            if (next == nullptr) return Ignored();
            DlgSetFocus(next);
            return Done();
        }
        case VK_LEFT:
        case VK_RIGHT:
        case VK_UP:
        case VK_DOWN: {
            // Arrow keys need a focused control in this dialog to move from.
            if (!focusInDialog) return Ignored();
            const bool back = key == VK_LEFT || key == VK_UP;
            // A focused scroll bar moves one line and is then told the scroll ended, as releasing
            // the key would.
            if (focus.kind == Kind::ScrollBar) {
                SendScroll(dialog, focus, back ? SB_LINELEFT : SB_LINERIGHT, 0);
                SendScroll(dialog, focus, SB_ENDSCROLL, 0);
                return Done();
            }
            if (focus.kind == Kind::ComboBox || focus.kind == Kind::ListBox) {
                const UINT getSel = focus.kind == Kind::ComboBox ? CB_GETCURSEL : LB_GETCURSEL;
                const UINT getCount = focus.kind == Kind::ComboBox ? CB_GETCOUNT : LB_GETCOUNT;
                const auto sel = static_cast<int>(SendMessageW(focus.window, getSel, 0, 0));
                const auto count = static_cast<int>(SendMessageW(focus.window, getCount, 0, 0));
                // Without a selection the first entry is chosen; otherwise the selection moves one
                // step, clamped to the list. With 3 entries and entry 2 selected, Down gives 2
                // again and is ignored.
                const int next = sel < 0 ? 0 : std::clamp(sel + (back ? -1 : 1), 0, count - 1);
                if (count == 0 || next == sel) return Ignored();
                SelectEntry(focus, next);
                return Done();
            }
            // Arrows move within a group; an auto radio button is chosen as it gets the focus.
            // A label or an icon never takes the focus: the arrows pass over them.
            HWND next = focus.window;
            // Steps through the group past labels; the cap bounds the walk if the group holds
            // nothing but labels.
            for (size_t guard = 0; guard < 256; ++guard) {
                next = GetNextDlgGroupItem(dialog, next, back ? TRUE : FALSE);
                if (next == nullptr || next == focus.window) break;
                std::lock_guard lock(Lock());
                const Window* w = Find(next);
                if (w != nullptr && !IsLabel(w)) break;
            }
            // Coming back to the start, or stopping on a static (a label or an icon), means there
            // is nowhere to move.
            if (next == nullptr || next == focus.window || TargetOf(next).kind == Kind::Static) return Ignored();
            const Target t = TargetOf(next);
            // An auto radio button is pressed as it gets the focus, which checks it.
            if (t.kind == Kind::Button && ButtonType(t.style) == BS_AUTORADIOBUTTON) return PressButton(t);
            DlgSetFocus(next);
            return Done();
        }
        case VK_SPACE:
            // Space presses a focused button; with any other focus it falls through and is handled
            // like any other key.
            if (focusInDialog && focus.kind == Kind::Button) return PressButton(focus);
            [[fallthrough]];
        default:
            // In a focused edit box every remaining key is typed as a character; a disabled edit
            // box ignores it.
            if (focusInDialog && focus.kind == Kind::Edit) {
                if (!focus.usable) return Ignored();
                SendMessageW(focus.window, WM_CHAR, key, 1);
                return Done();
            }
            // Printable ASCII outside an edit box acts as a mnemonic; other keys do nothing.
            if (key >= 0x20 && key < 0x7F) return Mnemonic(dialog, static_cast<char16_t>(key));
            return Ignored();
    }
}

}  // namespace

// Applies one user input to a dialog through the same messages a user's mouse or keyboard would
// cause. A missing or hidden control or a wrong kind fails; a disabled control or a refused focus
// is ignored.
InputOutcome ApplyUserInput(HWND dialog, const UserInput& input) {
    if (!IsWindow(dialog)) return Failed("the dialog is gone");
    std::string why;
    switch (input.kind) {
        case UserInput::Kind::Click: {
            auto t = Control(dialog, input.id, why);
            if (!t) return Failed(why);
            // Usability is checked before the kind, so a disabled scroll bar is ignored here
            // instead of failing below.
            if (!t->usable) return Ignored();
            switch (t->kind) {
                case Kind::Button: return PressButton(*t);
                case Kind::Edit: {
                    SetFocus(t->window);
                    // A click in an edit box puts the caret after the last character, leaving no
                    // selection.
                    const LRESULT end = SendMessageW(t->window, WM_GETTEXTLENGTH, 0, 0);
                    SendMessageW(t->window, EM_SETSEL, static_cast<WPARAM>(end), end);
                    return Done();
                }
                case Kind::ComboBox:
                case Kind::ListBox: SetFocus(t->window); return Done();
                case Kind::Static:
                    // Only statics with SS_NOTIFY react to clicks; the others ignore them.
                    if ((t->style & SS_NOTIFY) == 0) return Ignored();
                    Notify(t->window, 0 /* STN_CLICKED */);
                    return Done();
                case Kind::ScrollBar: return Failed("a scroll bar takes scroll actions, not clicks");
                default: return Failed("control " + std::to_string(input.id) + " takes no clicks");
            }
        }
        case UserInput::Kind::Type: {
            auto t = Control(dialog, input.id, why);
            if (!t) return Failed(why);
            if (t->kind != Kind::Edit) return Failed("control " + std::to_string(input.id) + " is no edit box");
            if (!t->usable) return Ignored();
            DlgSetFocus(t->window);
            // If the focus was refused, no characters are sent.
            if (GetFocus() != t->window) return Ignored();
            for (char16_t c : input.text) SendMessageW(t->window, WM_CHAR, c == u'\b' ? VK_BACK : c, 1);
            return Done();
        }
        case UserInput::Kind::Focus: {
            auto t = Control(dialog, input.id, why);
            if (!t) return Failed(why);
            if (!t->usable) return Ignored();
            SetFocus(t->window);
            // Focus succeeds only if it actually landed on the control; otherwise the input counts
            // as ignored.
            return GetFocus() == t->window ? Done() : Ignored();
        }
        case UserInput::Kind::Tab: {
            HWND focus = GetFocus();
            // A focus outside this dialog counts as none, so Tab starts from the first tab stop.
            HWND next = GetNextDlgTabItem(dialog, IsChild(dialog, focus) ? focus : nullptr, input.back ? TRUE : FALSE);
            if (next == nullptr) return Ignored();
            DlgSetFocus(next);
            return Done();
        }
        case UserInput::Kind::Pick: {
            auto t = Control(dialog, input.id, why);
            if (!t) return Failed(why);
            if (t->kind != Kind::ComboBox && t->kind != Kind::ListBox)
                return Failed("control " + std::to_string(input.id) + " is no list");
            if (!t->usable) return Ignored();
            // The entries are copied under the lock, so the search and SelectEntry run without
            // holding it.
            std::vector<std::u16string> items;
            {
                std::lock_guard lock(Lock());
                items = Find(t->window)->items;
            }
            int index = input.index;
            if (index < 0) {
                // The text must match an entry exactly; with duplicates the first one is chosen.
                auto it = std::find(items.begin(), items.end(), input.text);
                if (it == items.end()) return Failed("list " + std::to_string(input.id) + " has no entry \"" + ToUtf8(input.text) + "\"");
                index = static_cast<int>(it - items.begin());
            }
            // Catches positions past the end; with 3 entries "pick 7 5" fails with "has 3
            // entries".
            if (index >= static_cast<int>(items.size()))
                return Failed("list " + std::to_string(input.id) + " has " + std::to_string(items.size()) + " entries");
            SelectEntry(*t, index);
            return Done();
        }
        case UserInput::Kind::Scroll: {
            auto t = Control(dialog, input.id, why);
            if (!t) return Failed(why);
            if (t->kind != Kind::ScrollBar) return Failed("control " + std::to_string(input.id) + " is no scroll bar");
            if (!t->usable) return Ignored();
            // Only a scroll bar that is a tab stop takes the focus before scrolling.
            if ((t->style & WS_TABSTOP) != 0) SetFocus(t->window);
            SendScroll(dialog, *t, input.code, input.position);
            return Done();
        }
        case UserInput::Kind::Key: return Key(dialog, input.key);
        case UserInput::Kind::Mnemonic: return Mnemonic(dialog, static_cast<char16_t>(input.key));
        case UserInput::Kind::Close: SendMessageW(dialog, WM_CLOSE, 0, 0); return Done();
        case UserInput::Kind::EndSession: PlatformEndSession(input.ending ? TRUE : FALSE); return Done();
        case UserInput::Kind::Call:
            // The call runs on the modal loop's thread with the dialog handle; an empty function
            // does nothing but still counts as done.
            if (input.call) input.call(dialog);
            return Done();
        case UserInput::Kind::Idle:
        // RunModal handles both kinds before this function is reached; arriving here means the
        // input came by another route.
        case UserInput::Kind::Await: return Failed("waiting belongs to the modal loop");
    }
    return Failed("unknown input");
}

}  // namespace platform
