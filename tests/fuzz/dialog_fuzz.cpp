// Fuzz target: dialog templates in their binary forms (DLGTEMPLATE and DLGTEMPLATEEX), as
// a module's resources or an application's memory hand them to the dialog manager, and
// a short session of user input on whatever dialog they make. After each input the
// dialog has ended (no hang: the front end runs out of input) and every window it made is
// gone; nothing outside the template's block was read (the address sanitizer watches).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dialog_frontend.h"
#include "win/windows.h"
#include "finding.h"

namespace {

// Plays the user from the fuzz input: clicks, typing, picks, scrolls and keys on the
// controls the dialog has, then the close box (or no more input).
class FuzzedUser : public platform::DialogFrontEnd {
public:
    explicit FuzzedUser(std::vector<uint8_t> moves) : moves_(std::move(moves)) {}

    void Shown(const platform::DialogState& dialog) override {
        windows_.push_back(dialog.window);
        for (const auto& c : dialog.controls) windows_.push_back(c.window);
    }

    std::optional<platform::UserInput> NextInput(const platform::DialogState& dialog) override {
        using platform::UserInput;
        if (next_ + 2 > moves_.size() || ++taken_ > 24) {
            if (closed_) return std::nullopt;
            closed_ = true;
            return UserInput::CloseBox();
        }
        const uint8_t what = moves_[next_++];
        const uint8_t arg = moves_[next_++];
        const int id = dialog.controls.empty() ? arg : dialog.controls[arg % dialog.controls.size()].id;
        switch (what % 9) {
        case 0: return UserInput::ClickOn(id);
        case 1: return UserInput::TypeInto(id, std::u16string(arg % 7, char16_t(u'0' + arg % 10)));
        case 2: return UserInput::FocusOn(id);
        case 3: return UserInput::TabKey(arg & 1);
        case 4: return UserInput::PickEntry(id, int(arg % 5) - 1);
        case 5: return UserInput::ScrollBy(id, arg % 9, int(arg) - 128);
        case 6: {
            static const UINT kKeys[] = {VK_RETURN, VK_ESCAPE, VK_TAB, VK_SPACE, VK_BACK, 'a', '7'};
            return UserInput::Press(kKeys[arg % std::size(kKeys)]);
        }
        case 7: return UserInput::Alt(char16_t(u'A' + arg % 26));
        default: return UserInput::IdleFor(0);
        }
    }

    const std::vector<HWND>& windows() const { return windows_; }

private:
    std::vector<uint8_t> moves_;
    size_t next_ = 0;
    int taken_ = 0;
    bool closed_ = false;
    std::vector<HWND> windows_;
};

INT_PTR CALLBACK DialogProc(HWND, UINT message, WPARAM, LPARAM) { return message == WM_INITDIALOG; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const std::vector<uint8_t> moves = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 48));
    const std::vector<uint8_t> bytes = in.ConsumeRemainingBytes<uint8_t>();

    // The template in a global block of its own size, as an application passes one.
    HGLOBAL memory = GlobalAlloc(GMEM_FIXED, bytes.empty() ? 1 : bytes.size());
    if (!memory) Finding("no memory for the template");
    auto* copy = static_cast<BYTE*>(GlobalLock(memory));
    if (!bytes.empty()) std::memcpy(copy, bytes.data(), bytes.size());

    auto user = std::make_shared<FuzzedUser>(moves);
    platform::SetThreadDialogFrontEnd(user);
    DialogBoxIndirectParamW(nullptr, reinterpret_cast<LPCDLGTEMPLATEW>(copy), nullptr, DialogProc, 0);
    platform::SetThreadDialogFrontEnd(nullptr);
    GlobalUnlock(memory);
    GlobalFree(memory);

    for (HWND window : user->windows())
        if (IsWindow(window)) Finding("a window of the dialog outlived it");
    return 0;
}
