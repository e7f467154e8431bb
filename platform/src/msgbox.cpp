// Message boxes through the front end: recorded, echoed, answered by script.
#include <algorithm>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>

#include "platform/frontend.h"
#include "win/winbase.h"
#include "win/winuser.h"

namespace {

// log keeps every box with its answer. script holds queued answers, used first in first out before
// handler is asked. echo prints each box to stderr.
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

// Nothing is shown. A one-button box answers IDOK, and a box with a choice takes the next queued
// answer, else the handler's, else its first button. Flags with unknown buttons answer 0 with
// ERROR_INVALID_PARAMETER. Every box is logged.
int MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType) {
    platform::MessageBoxRecord record;
    record.owner = hWnd;
    record.text = lpText != nullptr ? lpText : u"";
    record.defaultCaption = lpCaption == nullptr;
    record.caption = lpCaption != nullptr ? lpCaption : platform::kDefaultMessageBoxCaption;
    record.flags = uType;

    const std::vector<int> buttons = Buttons(uType);
    FrontEnd& front = Front();
    std::function<int(const platform::MessageBoxRecord&)> handler;
    std::optional<int> scripted;
    {
        std::lock_guard lock(front.mutex);
        if (front.echo)
            std::fprintf(stderr, "%s: %s\n", platform::ToUtf8(record.caption).c_str(), platform::ToUtf8(record.text).c_str());
        // Only boxes with a choice use up queued answers, so an OK box never takes an answer
        // queued for a later question.
        if (buttons.size() > 1) {
            if (!front.script.empty()) {
                scripted = front.script.front();
                front.script.pop_front();
            } else {
                // The handler is copied and called after the lock is released, so it may call
                // functions here that take the lock, such as MessageBoxLog.
                handler = front.handler;
            }
        }
    }
    int answer = 0;
    if (buttons.size() == 1) {
        answer = IDOK;
    } else if (!buttons.empty()) {
        const int wanted = scripted ? *scripted : handler ? handler(record) : buttons.front();
        // An answer that is not one of the box's buttons becomes the first button: a queued IDYES
        // for an MB_OKCANCEL box gives IDOK.
        answer = std::find(buttons.begin(), buttons.end(), wanted) != buttons.end() ? wanted : buttons.front();
    } else {
        SetLastError(ERROR_INVALID_PARAMETER);
    }
    record.answer = answer;
    // The record is logged only after the box is answered, so the log follows the order in which
    // answers were given.
    std::lock_guard lock(front.mutex);
    front.log.push_back(std::move(record));
    return answer;
}

namespace platform {

// Returns a copy, so the caller can read it while other threads keep adding boxes.
std::vector<MessageBoxRecord> MessageBoxLog() {
    std::lock_guard lock(Front().mutex);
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

// Appended after any answers still queued.
void QueueMessageBoxAnswers(std::vector<int> answers) {
    std::lock_guard lock(Front().mutex);
    Front().script.insert(Front().script.end(), answers.begin(), answers.end());
}

void SetMessageBoxHandler(std::function<int(const MessageBoxRecord&)> handler) {
    std::lock_guard lock(Front().mutex);
    Front().handler = std::move(handler);
}

}  // namespace platform
