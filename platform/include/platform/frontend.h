// The front end: how the platform's user interface meets the user. Tests and
// command-line use script it; an interactive front end may answer for itself.
//
// Message boxes: every MessageBoxW is recorded (owner window, text, caption,
// flags, answer). A null caption means the system's default caption, shown as
// "Error"; the record keeps that it was null. Each box is also printed on
// standard error as "<caption>: <text>" unless echo is switched off.
// A message box is a modal dialog of the dialog manager (a text, an icon, a row
// of buttons), driven by the thread's dialog front end (dialog_frontend.h) like
// any dialog. When that front end gives no input, the answers below decide:
// an MB_OK box answers IDOK. A box with another button set takes the
// next scripted answer when one is queued (an answer that is not one of the
// box's buttons gives its first button), else the handler's answer when one is
// installed, else its first button. An unknown button set answers 0.
// All of this is safe to use from any thread.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "win/wintypes.h"

namespace platform {

inline constexpr const char16_t* kDefaultMessageBoxCaption = u"Error";

struct MessageBoxRecord {
    HWND owner = nullptr;
    std::u16string text;
    std::u16string caption;     // as shown: the default caption when none was given
    bool defaultCaption = false; // the caller passed no caption (null)
    UINT flags = 0;
    int answer = 0;
};

PLATFORM_CXX_API std::vector<MessageBoxRecord> MessageBoxLog();
PLATFORM_CXX_API void ClearMessageBoxLog();
// Printing of message boxes on standard error (on by default).
PLATFORM_CXX_API void SetMessageBoxEcho(bool echo);
// Answers for the coming boxes that have more than an OK button, used in order.
PLATFORM_CXX_API void QueueMessageBoxAnswers(std::vector<int> answers);
// An interactive front end's answer to a box with more than an OK button; an
// empty function removes it. Called without any platform lock held.
PLATFORM_CXX_API void SetMessageBoxHandler(std::function<int(const MessageBoxRecord&)> handler);

}  // namespace platform
