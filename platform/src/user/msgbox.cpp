// Message boxes: dialogs of the dialog manager, recorded and echoed; when the dialog
// front end gives no input, answered by the message-box script or handler.
#include <algorithm>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>

#include "user/dialog_template.h"
#include "platform/frontend.h"
#include "win/winbase.h"
#include "win/winuser.h"

namespace {

// The state shared by every message box on every thread; the mutex guards all four fields.
// Scripted answers are used first-in first-out, and the handler is consulted only when none is
// queued.
struct FrontEnd {
    std::mutex mutex;
    std::vector<platform::MessageBoxRecord> log;
    std::deque<int> script;
    std::function<int(const platform::MessageBoxRecord&)> handler;
    bool echo = true;
};

FrontEnd& Front() {
    static FrontEnd* front = new FrontEnd;  // never destroyed: boxes may come from threads at exit
    return *front;
}

// The buttons of each button set (the low four bits of the flags), first button first.
std::vector<int> Buttons(UINT flags) {
    // The order of a set is both the left-to-right layout and the order the default-button bits
    // count in; for example, MB_YESNOCANCEL gives IDYES, IDNO, IDCANCEL. Any other value of the
    // low bits gives an empty set, which MessageBoxW refuses.
    switch (flags & 0xFu) {
        case MB_OK: return {IDOK};
        case MB_OKCANCEL: return {IDOK, IDCANCEL};
        case MB_ABORTRETRYIGNORE: return {IDABORT, IDRETRY, IDIGNORE};
        case MB_YESNOCANCEL: return {IDYES, IDNO, IDCANCEL};
        case MB_YESNO: return {IDYES, IDNO};
        case MB_RETRYCANCEL: return {IDRETRY, IDCANCEL};
        default: return {};
    }
}

}  // namespace

namespace {

// The ampersand marks the mnemonic letter of a caption; an id outside the button sets gets an
// empty caption.
const char16_t* ButtonText(int id) {
    switch (id) {
        case IDOK: return u"OK";
        case IDCANCEL: return u"Cancel";
        case IDABORT: return u"&Abort";
        case IDRETRY: return u"&Retry";
        case IDIGNORE: return u"&Ignore";
        case IDYES: return u"&Yes";
        case IDNO: return u"&No";
        default: return u"";
    }
}

// The icon of each icon flag, by the system's own icon ids.
WORD IconOf(UINT flags) {
    // Bits 4 to 7 pick the icon; any other value gives 0, and BoxTemplate then adds no icon item.
    switch (flags & 0xF0u) {
        case MB_ICONHAND: return 32513;
        case MB_ICONQUESTION: return 32514;
        case MB_ICONEXCLAMATION: return 32515;
        case MB_ICONASTERISK: return 32516;
        default: return 0;
    }
}

// A message box is a dialog: an icon, the text, and a row of buttons.
platform::wm::DialogTemplate BoxTemplate(const platform::MessageBoxRecord& record, const std::vector<int>& buttons) {
    using platform::wm::DialogItemTemplate;
    platform::wm::DialogTemplate t;
    // DS_SETFONT makes the typeface and point size set below part of the template.
    t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT;
    t.title = record.caption;
    t.typeface = u"MS Sans Serif";
    t.pointSize = 8;
    // The width is forty dialog units per button plus ten, and at least 180: three buttons give
    // 130, which is raised to 180; five buttons give 210.
    const auto width = static_cast<short>(std::max<size_t>(40u * buttons.size() + 10u, 180u));
    t.x = 40;
    t.y = 40;
    t.cx = width;
    t.cy = 70;
    // Every item gets WS_CHILD and WS_VISIBLE. A non-zero title ordinal names a resource (the
    // icon) instead of using the text.
    auto add = [&](WORD ordinal, DWORD style, short x, short y, short cx, short cy, DWORD id, std::u16string text,
                   WORD titleOrdinal = 0) {
        DialogItemTemplate item;
        item.windowClass.present = true;
        item.windowClass.ordinal = ordinal;
        item.title.present = true;
        item.title.ordinal = titleOrdinal;
        item.title.name = std::move(text);
        item.style = style | WS_CHILD | WS_VISIBLE;
        item.x = x;
        item.y = y;
        item.cx = cx;
        item.cy = cy;
        item.id = id;
        t.items.push_back(std::move(item));
    };
    // Class ordinal 0x0082 is the standard static control; the icon item exists only when the
    // flags name an icon.
    if (const WORD icon = IconOf(record.flags)) add(0x0082, SS_ICON, 8, 8, 18, 20, 20, u"", icon);
    // SS_NOPREFIX shows an ampersand in the message literally. The width leaves the 34-unit left
    // offset and an 8-unit right margin, so a width of 180 gives 138.
    add(0x0082, SS_LEFT | SS_NOPREFIX | WS_GROUP, 34, 8, static_cast<short>(width - 42), 30, 0xFFFF, record.text);
    // The default-button bits count from 0 and are clamped to the last button: MB_DEFBUTTON3 on
    // MB_YESNO picks index 1 (No). A non-empty set is needed, and MessageBoxW ensures one.
    const size_t defaultIndex = std::min<size_t>((record.flags & MB_DEFMASK) >> 8, buttons.size() - 1);
    for (size_t i = 0; i < buttons.size(); ++i) {
        // Only the first button carries WS_GROUP, so all the buttons form one group. Each button
        // sits 40 units right of the one before and is 36 wide, which leaves a 4-unit gap.
        const DWORD style = (i == defaultIndex ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON) | WS_TABSTOP | (i == 0 ? WS_GROUP : 0u);
        add(0x0080, style, static_cast<short>(8 + 40 * i), 48, 36, 14, static_cast<DWORD>(buttons[i]),
            ButtonText(buttons[i]));
    }
    return t;
}

// Lives on MessageBoxW's stack for the whole modal run and reaches BoxProc as the dialog's
// creation parameter.
struct BoxParam {
    std::vector<int> buttons;
    int defaultButton = 0;
};

INT_PTR CALLBACK BoxProc(HWND hDlg, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
        case WM_INITDIALOG: {
            // Kept in the dialog's DWLP_USER slot so that later WM_COMMAND messages can find it;
            // this relies on WM_INITDIALOG arriving first.
            SetWindowLongPtrW(hDlg, DWLP_USER, lParam);
            const auto* box = reinterpret_cast<const BoxParam*>(lParam);
            SetFocus(GetDlgItem(hDlg, box->defaultButton));
            // Returning FALSE signals, by the dialog convention, that the focus was already set
            // here.
            return FALSE;
        }
        case WM_COMMAND: {
            const auto* box = reinterpret_cast<const BoxParam*>(GetWindowLongPtrW(hDlg, DWLP_USER));
            const int id = LOWORD(wParam);
            const auto& buttons = box->buttons;
            // Any other command id is ignored; for example, IDCANCEL from Esc does not end a
            // Yes/No box.
            if (std::find(buttons.begin(), buttons.end(), id) != buttons.end()) {
                EndDialog(hDlg, id);
            } else if (id == IDCANCEL && buttons.size() == 1) {
                EndDialog(hDlg, IDOK);  // Esc closes a box with only OK
            }
            return TRUE;
        }
        default: return FALSE;
    }
}

}  // namespace

int MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType) {
    platform::MessageBoxRecord record;
    record.owner = hWnd;
    // A null text becomes empty. A null caption takes the default caption and is flagged as such
    // in the record.
    record.text = lpText != nullptr ? lpText : u"";
    record.defaultCaption = lpCaption == nullptr;
    record.caption = lpCaption != nullptr ? lpCaption : platform::kDefaultMessageBoxCaption;
    record.flags = uType;

    const std::vector<int> buttons = Buttons(uType);
    FrontEnd& front = Front();
    {
        std::lock_guard lock(front.mutex);
        // The echo is written under the mutex because SetMessageBoxEcho may change the flag from
        // another thread.
        if (front.echo)
            std::fprintf(stderr, "%s: %s\n", platform::ToUtf8(record.caption).c_str(), platform::ToUtf8(record.text).c_str());
    }
    int answer = 0;
    // An unknown button set shows no dialog but is still logged, with answer 0.
    if (buttons.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
    } else {
        BoxParam box;
        box.buttons = buttons;
        // Uses the same clamp as BoxTemplate, so the focused button is the one drawn as the
        // default.
        box.defaultButton = buttons[std::min<size_t>((uType & MB_DEFMASK) >> 8, buttons.size() - 1)];
        platform::wm::ModalOptions options;
        options.owner = hWnd;
        options.proc = BoxProc;
        options.param = reinterpret_cast<LPARAM>(&box);
        options.messageBox = true;
        // Nobody at the dialog front end: the message-box front end answers.
        options.noInput = [&]() -> INT_PTR {
            // A box with only OK answers IDOK without using up a scripted answer, so the queue
            // serves only boxes that offer a choice.
            if (buttons.size() == 1) return IDOK;
            std::function<int(const platform::MessageBoxRecord&)> handler;
            std::optional<int> scripted;
            {
                std::lock_guard lock(front.mutex);
                // The handler is copied out and called after the lock is released. It may
                // therefore queue answers or show a box itself without locking up on this
                // non-recursive mutex.
                if (!front.script.empty()) {
                    scripted = front.script.front();
                    front.script.pop_front();
                } else {
                    handler = front.handler;
                }
            }
            const int wanted = scripted ? *scripted : handler ? handler(record) : buttons.front();
            // An answer outside the set becomes the first button: a scripted IDYES for
            // MB_RETRYCANCEL yields IDRETRY.
            return std::find(buttons.begin(), buttons.end(), wanted) != buttons.end() ? wanted : buttons.front();
        };
        const INT_PTR result = platform::wm::RunModal(BoxTemplate(record, buttons), options);
        // Any result outside the set, such as -1 from a failed run, is reported as 0.
        answer = std::find(buttons.begin(), buttons.end(), result) != buttons.end() ? static_cast<int>(result) : 0;
    }
    record.answer = answer;
    // The record is logged with its answer, and the lock is held through the return.
    std::lock_guard lock(front.mutex);
    front.log.push_back(std::move(record));
    return answer;
}

namespace platform {

std::vector<MessageBoxRecord> MessageBoxLog() {
    std::lock_guard lock(Front().mutex);
    // Returns a copy, so callers read the log without holding the lock.
    return Front().log;
}

void ClearMessageBoxLog() {
    std::lock_guard lock(Front().mutex);
    Front().log.clear();
}

void SetMessageBoxEcho(bool echo) {
    std::lock_guard lock(Front().mutex);
    Front().echo = echo;
}

void QueueMessageBoxAnswers(std::vector<int> answers) {
    std::lock_guard lock(Front().mutex);
    // New answers go after those still queued; each box with more than one button takes the
    // oldest.
    Front().script.insert(Front().script.end(), answers.begin(), answers.end());
}

void SetMessageBoxHandler(std::function<int(const MessageBoxRecord&)> handler) {
    std::lock_guard lock(Front().mutex);
    // The handler is called only outside the lock, and only when the script is empty.
    Front().handler = std::move(handler);
}

}  // namespace platform
