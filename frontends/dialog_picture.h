// Pictures of dialogs: any dialog or message box, in the state the dialog manager holds
// (ReadDialog), drawn as a PNG in the classic flat look.
//
// Geometry: the template's dialog units become pixels through the dialog base units of
// the dialog's font, computed as the dialog manager documents them: baseX is the average
// width of the 52 letters A-Z a-z ((width / 26 + 1) / 2), baseY the character height;
// x pixels = x * baseX / 4 and y pixels = y * baseY / 8, rounded. The template's font
// (an 8-point sans serif) is stood in for by DejaVu Sans (Debian's fonts-dejavu-core)
// at the same size on a 96-dpi screen; the caption uses its bold face. Without that
// font file the fontconfig sans serif is used.
//
// The picture is the whole window: a 3-pixel dialog frame, the caption bar with its
// close box (WS_CAPTION, WS_SYSMENU), and the client area with every visible control.
// Disabled controls are dimmed, the focus is shown (a dotted rectangle, an edit box's
// selection and caret, a drop-down list's highlighted field), and a push button has the
// default frame when it has the focus, or when no push button has it and it is the
// dialog's default. Icons come from the dialog's module (RT_GROUP_ICON, RT_ICON); the
// message-box icons are drawn.
//
// Threads: any thread; drawing is serialised inside.
#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dialog_frontend.h"

namespace platform {

struct DialogPictureLayout {
    int baseX = 0, baseY = 0;   // the font's dialog base units, in pixels
    int width = 0, height = 0;  // the whole picture
    POINT client{};             // the client area's top-left corner in the picture
    int clientWidth = 0, clientHeight = 0;
    RECT caption{};             // the caption bar (empty without WS_CAPTION)
};

PLATFORM_CXX_API DialogPictureLayout LayOutDialogPicture(const DialogState& dialog);

// A rectangle in dialog units as pixels of the picture.
PLATFORM_CXX_API RECT DialogUnitsToPicture(const DialogPictureLayout& layout, const RECT& units);

// Where the control is drawn, in pixels of the picture: its rectangle, except a closed
// drop-down list (its field only: the font's height and borders) and an icon (32 x 32).
PLATFORM_CXX_API RECT ControlPictureRect(const DialogPictureLayout& layout, const ControlState& control);

// Draws the dialog and writes it as a PNG (RGB, 8 bits a channel). False, with the
// reason in *error, for a state without a window or a file that cannot be written.
PLATFORM_CXX_API bool SaveDialogPicture(const DialogState& dialog, const std::string& path, std::string* error);

// The picture of the dialog in memory, for front ends that show it live: 0x00RRGGBB
// pixels, row by row from the top; empty (0 x 0) when the dialog cannot be drawn.
struct DialogImage {
    int width = 0, height = 0;
    std::vector<uint32_t> pixels;
};
PLATFORM_CXX_API DialogImage DrawDialogImage(const DialogState& dialog);

// A front end that writes the picture of the first dialog it is shown, as it opens,
// and hands every call on to the front end of the user it wraps (a scripted one, say);
// without one, nobody answers (the dialog then ends with the dialog manager's error).
class PLATFORM_CXX_API PictureFrontEnd : public DialogFrontEnd {
public:
    PictureFrontEnd(std::string path, std::shared_ptr<DialogFrontEnd> user);
    bool Taken() const;         // the picture was written
    std::string Error() const;  // why it was not, when a dialog was shown

    void Shown(const DialogState& dialog) override;
    std::optional<UserInput> NextInput(const DialogState& dialog) override;
    void Applied(const DialogState& after, const UserInput& input, const InputOutcome& outcome) override;
    void Ended(const DialogState& last, INT_PTR result, const std::string& error) override;

private:
    const std::string path_;
    const std::shared_ptr<DialogFrontEnd> user_;
    mutable std::mutex mutex_;
    bool shown_ = false;
    bool taken_ = false;
    std::string error_;
};

}  // namespace platform
