/*
 * Shows the simulated desktop in a host X window and turns the host's mouse and keyboard into
 * actions on it. Dialog threads report each dialog through the DialogDesk callbacks; DialogDesk
 * keeps one entry per dialog window behind a mutex, with its picture, its place and a queue of
 * inputs. The application thread reads those entries (Snapshot, At, Topmost) and adds to them
 * (Push, MoveTo, CancelAll), and NextInput hands the queued inputs back to the dialog thread in
 * order. Handle drains the X events into OnPress, OnMotion, OnRelease and OnKey, and Refresh draws
 * the Renderer's picture, with the dialogs on top, into the window.
 */
#include "desktop/live.h"

#include <cairo-xcb.h>
#include <cairo.h>
#include <poll.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

#include "platform/desktop.h"
#include "platform/display.h"
#include "win/windows.h"

namespace desktop {

// ---- dialogs on the desktop ----

class DialogDesk : public platform::DialogFrontEnd {
public:
    // One open dialog: its last accepted state, the formatted text used to spot changes, its
    // picture and place, and the inputs queued by the application thread, taken by the dialog
    // thread first in, first out.
    struct Entry {
        platform::DialogState state;
        std::string text;  // FormatDialog(state): the picture is drawn again when it changes
        ShownDialog shown;
        std::deque<platform::UserInput> inputs;
    };

    // Called from the dialog's own thread, hence the lock; the first call for a window creates and
    // places its entry, and later calls only refresh the picture.
    void Shown(const platform::DialogState& dialog) override {
        std::lock_guard lock(mutex_);
        Entry& e = EntryLocked(dialog);
        Update(e, dialog);
    }

    // Refreshes the picture from the state passed in, then gives out the oldest queued input; with
    // nothing queued it answers an idle input rather than no input.
    std::optional<platform::UserInput> NextInput(const platform::DialogState& dialog) override {
        std::lock_guard lock(mutex_);
        Entry& e = EntryLocked(dialog);
        Update(e, dialog);
        if (!e.inputs.empty()) {
            platform::UserInput input = std::move(e.inputs.front());
            e.inputs.pop_front();
            return input;
        }
        return platform::UserInput::IdleFor(15);  // the person has not acted yet
    }

    // States without a window are skipped, since EntryLocked would otherwise add an entry keyed by
    // a null window.
    void Applied(const platform::DialogState& after, const platform::UserInput&, const platform::InputOutcome&) override {
        std::lock_guard lock(mutex_);
        if (after.window != nullptr) Update(EntryLocked(after), after);
    }

    // Drops every entry of that window, together with any inputs still queued for it.
    void Ended(const platform::DialogState& last, INT_PTR, const std::string&) override {
        std::lock_guard lock(mutex_);
        std::erase_if(entries_, [&](const Entry& e) { return e.state.window == last.window; });
    }

    // Copies the pictures under the lock, bottom first, so the renderer draws a consistent set
    // while dialog threads keep changing theirs.
    std::vector<ShownDialog> Snapshot() const {
        std::lock_guard lock(mutex_);
        std::vector<ShownDialog> out;
        for (const Entry& e : entries_) out.push_back(e.shown);
        return out;
    }

    size_t Count() const {
        std::lock_guard lock(mutex_);
        return entries_.size();
    }

    // The topmost dialog under the point: its state and picture place.
    std::optional<std::pair<platform::DialogState, POINT>> At(POINT p) const {
        // Searches from the last entry back, because later entries lie on top; the test is
        // half-open, so a point on the right or bottom edge misses. The result is a copy, usable
        // after the lock is released.
        std::lock_guard lock(mutex_);
        for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
            const ShownDialog& s = it->shown;
            if (p.x >= s.at.x && p.y >= s.at.y && p.x < s.at.x + s.image.width && p.y < s.at.y + s.image.height)
                return std::pair{it->state, s.at};
        }
        return std::nullopt;
    }

    // False when no dialog is open; OnPress gives control clicks and the close box only to this
    // dialog.
    bool Topmost(HWND dialog) const {
        std::lock_guard lock(mutex_);
        return !entries_.empty() && entries_.back().state.window == dialog;
    }

    std::optional<HWND> TopmostDialog() const {
        std::lock_guard lock(mutex_);
        if (entries_.empty()) return std::nullopt;
        return entries_.back().state.window;
    }

    // Queues on every entry with that window; if the dialog has already ended, the input is
    // silently lost.
    void Push(HWND dialog, platform::UserInput input) {
        std::lock_guard lock(mutex_);
        for (Entry& e : entries_)
            if (e.state.window == dialog) e.inputs.push_back(std::move(input));
    }

    // Changes only the place; the picture stays as drawn.
    void MoveTo(HWND dialog, POINT at) {
        std::lock_guard lock(mutex_);
        for (Entry& e : entries_)
            if (e.state.window == dialog) e.shown.at = at;
    }

    // Esc goes to the back of each queue, so inputs already queued are taken before it.
    void CancelAll() {
        std::lock_guard lock(mutex_);
        for (Entry& e : entries_) e.inputs.push_back(platform::UserInput::Press(VK_ESCAPE));
    }

private:
    // The caller must hold mutex_. The reference points into entries_ and stays valid only until
    // the next add or erase.
    Entry& EntryLocked(const platform::DialogState& dialog) {
        for (Entry& e : entries_)
            if (e.state.window == dialog.window) return e;
        Entry& e = entries_.emplace_back();
        e.state = dialog;
        e.shown.window = dialog.window;
        e.shown.image = platform::DrawDialogImage(dialog);
        e.text = platform::FormatDialog(dialog);
        // Centred on the screen, each dialog over the one before it a little further on.
        const platform::DisplayMode mode = platform::CurrentDisplayMode();
        // entries_.size() - 1 counts the dialogs opened before this one. Example: on a 640 x 480
        // screen a 200 x 100 picture goes to (220, 190), and a second one opened over it goes to
        // (244, 214). The clamp to 0 comes before the step, so a picture wider than the screen
        // starts at its left edge.
        const LONG step = static_cast<LONG>(24 * (entries_.size() - 1));
        e.shown.at = {std::max<LONG>(0, (LONG(mode.width) - e.shown.image.width) / 2) + step,
                      std::max<LONG>(0, (LONG(mode.height) - e.shown.image.height) / 2) + step};
        return e;
    }

    // The state and picture are replaced only when the formatted text or the caption differ;
    // otherwise the stored state stays as it was.
    static void Update(Entry& e, const platform::DialogState& dialog) {
        std::string text = platform::FormatDialog(dialog);
        if (text == e.text && dialog.caption == e.state.caption) return;
        e.state = dialog;
        e.text = std::move(text);
        e.shown.image = platform::DrawDialogImage(dialog);
    }

    mutable std::mutex mutex_;
    std::vector<Entry> entries_;  // in the order they opened: the last lies on top
};

// ---- the host window ----

struct LiveDesktop::X {
    // The connection's resources, owned here; ~X destroys the surface before it closes the
    // connection the surface was made on.
    xcb_connection_t* connection = nullptr;
    xcb_screen_t* screen = nullptr;
    xcb_window_t window = 0;
    xcb_visualtype_t* visual = nullptr;
    cairo_surface_t* surface = nullptr;
    int width = 0, height = 0;
    // Atoms for the close protocol, 0 when interning failed, and then no close message is asked
    // for.
    xcb_atom_t protocols = 0, deleteWindow = 0;
    // The server's keyboard map: perKeycode keysyms for each keycode, from minKeycode on.
    xcb_keycode_t minKeycode = 0;
    int perKeycode = 0;
    std::vector<xcb_keysym_t> keysyms;

    ~X() {
        if (surface != nullptr) cairo_surface_destroy(surface);
        if (connection != nullptr) xcb_disconnect(connection);
    }

    // A blocking round trip; a failed reply gives 0, and the reply is released with free.
    xcb_atom_t Atom(const char* name) {
        auto* reply = xcb_intern_atom_reply(
            connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
        const xcb_atom_t atom = reply != nullptr ? reply->atom : 0;
        std::free(reply);
        return atom;
    }

    // Each keycode's row starts at (code - minKeycode) * perKeycode; slot 0 is plain and slot 1
    // shifted, with a fallback to plain when the shifted slot is empty. Example: minKeycode 8, 7
    // per keycode, keycode 38 reads from 210. Unmapped or out-of-range codes give 0, and Handle
    // drops those keys.
    uint32_t Keysym(xcb_keycode_t code, bool shift) const {
        if (perKeycode == 0 || code < minKeycode) return 0;
        const size_t at = size_t(code - minKeycode) * size_t(perKeycode);
        // Checks at + 1 so that both the plain and the shifted slot exist.
        if (at + 1 >= keysyms.size()) return 0;
        const uint32_t plain = keysyms[at], shifted = keysyms[at + 1];
        if (shift && shifted != 0) return shifted;
        return plain;
    }
};

std::unique_ptr<LiveDesktop> LiveDesktop::Open(const std::string& title, std::string* error) {
    const char* display = std::getenv("DISPLAY");
    const std::string howTo =
        "run it in a desktop session, or on a virtual display: xvfb-run -a vidcap desktop (Debian's xvfb)";
    // Checked before connecting so that the message can name the cause; xcb_connect with a null
    // name then reads DISPLAY itself.
    if (display == nullptr || *display == '\0') {
        if (error) *error = "no display to show the desktop on (DISPLAY is not set); " + howTo;
        return nullptr;
    }
    auto x = std::make_unique<X>();
    int screenNumber = 0;
    // A failed connect still returns an object, so the error test is needed, and x's destructor
    // disconnects it on each early return.
    x->connection = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(x->connection)) {
        if (error) *error = "cannot open the display \"" + std::string(display) + "\"; " + howTo;
        return nullptr;
    }
    const xcb_setup_t* setup = xcb_get_setup(x->connection);
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
    // Steps to the screen the display name chose, stopping early when there are fewer screens.
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i) xcb_screen_next(&screens);
    x->screen = screens.data;
    // cairo needs the visualtype of the root visual; the outer loop stops once it is found.
    for (auto depths = xcb_screen_allowed_depths_iterator(x->screen); depths.rem > 0 && !x->visual;
         xcb_depth_next(&depths))
        for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem > 0; xcb_visualtype_next(&visuals))
            if (visuals.data->visual_id == x->screen->root_visual) {
                x->visual = visuals.data;
                break;
            }
    if (x->visual == nullptr) {
        if (error) *error = "the display \"" + std::string(display) + "\" has no visual to draw in";
        return nullptr;
    }

    // The window starts at the current display mode's size; Refresh resizes it when the mode
    // changes.
    const platform::DisplayMode mode = platform::CurrentDisplayMode();
    x->width = static_cast<int>(mode.width);
    x->height = static_cast<int>(mode.height);
    x->window = xcb_generate_id(x->connection);
    // The values follow the mask's bit order: background pixel, then event mask.
    const uint32_t values[] = {x->screen->black_pixel,
                               XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                                   XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_KEY_PRESS |
                                   XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_create_window(x->connection, XCB_COPY_FROM_PARENT, x->window, x->screen->root, 0, 0,
                      static_cast<uint16_t>(x->width), static_cast<uint16_t>(x->height), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, x->screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK,
                      values);
    xcb_change_property(x->connection, XCB_PROP_MODE_REPLACE, x->window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        static_cast<uint32_t>(title.size()), title.data());
    // WM_CLASS holds two NUL-terminated strings; sizeof counts the final terminator too.
    static const char kClass[] = "vidcap\0vidcap";
    xcb_change_property(x->connection, XCB_PROP_MODE_REPLACE, x->window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        sizeof kClass, kClass);
    // With WM_DELETE_WINDOW registered, the window manager sends a client message on close instead
    // of cutting the connection, and Handle turns it into closed_.
    x->protocols = x->Atom("WM_PROTOCOLS");
    x->deleteWindow = x->Atom("WM_DELETE_WINDOW");
    if (x->protocols != 0 && x->deleteWindow != 0)
        xcb_change_property(x->connection, XCB_PROP_MODE_REPLACE, x->window, x->protocols, XCB_ATOM_ATOM, 32, 1,
                            &x->deleteWindow);

    // The keyboard's keysyms, to tell keys apart as the host's layout names them.
    x->minKeycode = setup->min_keycode;
    // One request covers every keycode from min to max.
    auto* mapping = xcb_get_keyboard_mapping_reply(
        x->connection,
        xcb_get_keyboard_mapping(x->connection, setup->min_keycode,
                                 static_cast<uint8_t>(setup->max_keycode - setup->min_keycode + 1)),
        nullptr);
    // Without a map perKeycode stays 0, so Keysym answers 0 and every key press is dropped.
    if (mapping != nullptr) {
        x->perKeycode = mapping->keysyms_per_keycode;
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(mapping);
        x->keysyms.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(mapping));
        std::free(mapping);
    }

    // The surface matches the window's size; mapping and flushing here make the window appear
    // before the first Handle.
    x->surface = cairo_xcb_surface_create(x->connection, x->window, x->visual, x->width, x->height);
    xcb_map_window(x->connection, x->window);
    xcb_flush(x->connection);

    // The constructor is private, so make_unique cannot reach it.
    std::unique_ptr<LiveDesktop> live(new LiveDesktop);
    live->x_ = std::move(x);
    // dialogs() shares this desk, so a dialog thread holding it keeps it alive past this object.
    live->desk_ = std::make_shared<DialogDesk>();
    return live;
}

LiveDesktop::~LiveDesktop() = default;

std::shared_ptr<platform::DialogFrontEnd> LiveDesktop::dialogs() const { return desk_; }
size_t LiveDesktop::OpenDialogs() const { return desk_->Count(); }
std::vector<ShownDialog> LiveDesktop::Dialogs() const { return desk_->Snapshot(); }
void LiveDesktop::CancelDialogs() { desk_->CancelAll(); }

// Renders first, because the renderer's size follows the display mode; only then can it be
// compared with the host window's size.
void LiveDesktop::Refresh() {
    renderer_.Render(desk_->Snapshot());
    X& x = *x_;
    if (renderer_.width() != x.width || renderer_.height() != x.height) {
        // The display mode changed: the host window takes the screen's new size.
        x.width = renderer_.width();
        x.height = renderer_.height();
        const uint32_t size[] = {static_cast<uint32_t>(x.width), static_cast<uint32_t>(x.height)};
        xcb_configure_window(x.connection, x.window, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
        cairo_xcb_surface_set_size(x.surface, x.width, x.height);
    }
    cairo_t* cr = cairo_create(x.surface);
    // SOURCE replaces the window's pixels instead of blending over them.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cr, renderer_.surface(), 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    // Flushes cairo's drawing and then the connection, so the picture is sent before returning.
    cairo_surface_flush(x.surface);
    xcb_flush(x.connection);
}

// Polls without blocking first; only when nothing is queued does it wait on the connection's
// descriptor, for up to `milliseconds`, and never when that is 0 or less. It then drains every
// queued event.
std::vector<HostKey> LiveDesktop::Handle(int milliseconds) {
    X& x = *x_;
    std::vector<HostKey> keys;
    xcb_flush(x.connection);
    xcb_generic_event_t* event = xcb_poll_for_event(x.connection);
    if (event == nullptr && milliseconds > 0) {
        pollfd fd{xcb_get_file_descriptor(x.connection), POLLIN, 0};
        ::poll(&fd, 1, milliseconds);
        event = xcb_poll_for_event(x.connection);
    }
    bool moved = false;  // motions come in bursts: only the last one counts
    POINT motion{};
    for (; event != nullptr; event = xcb_poll_for_event(x.connection)) {
        // The top bit marks events sent by another client; masking it lets the window manager's
        // client messages match too.
        const uint8_t type = event->response_type & 0x7F;
        // A held motion is applied before any other event, so a press or release follows the drag
        // to the pointer's last place.
        if (type != XCB_MOTION_NOTIFY && moved) {
            OnMotion(motion.x, motion.y);
            moved = false;
        }
        switch (type) {
            case XCB_BUTTON_PRESS: {
                auto* e = reinterpret_cast<xcb_button_press_event_t*>(event);
                OnPress(e->event_x, e->event_y, e->detail);
                break;
            }
            case XCB_BUTTON_RELEASE: {
                auto* e = reinterpret_cast<xcb_button_release_event_t*>(event);
                OnRelease(e->event_x, e->event_y, e->detail);
                break;
            }
            case XCB_MOTION_NOTIFY: {
                auto* e = reinterpret_cast<xcb_motion_notify_event_t*>(event);
                motion = POINT{e->event_x, e->event_y};
                moved = true;
                break;
            }
            case XCB_KEY_PRESS: {
                auto* e = reinterpret_cast<xcb_key_press_event_t*>(event);
                HostKey key;
                key.shift = (e->state & XCB_MOD_MASK_SHIFT) != 0;
                key.control = (e->state & XCB_MOD_MASK_CONTROL) != 0;
                key.alt = (e->state & XCB_MOD_MASK_1) != 0;
                key.keysym = x.Keysym(e->detail, key.shift);
                // Keys the dialogs claim are not returned; keysym 0 means the key has no mapping.
                if (key.keysym != 0 && !OnKey(key)) keys.push_back(key);
                break;
            }
            case XCB_CLIENT_MESSAGE: {
                auto* e = reinterpret_cast<xcb_client_message_event_t*>(event);
                if (e->type == x.protocols && e->data.data32[0] == x.deleteWindow) closed_ = true;
                break;
            }
            default: break;
        }
        // xcb allocates each event with malloc, and the loop must free it.
        std::free(event);
    }
    if (moved) OnMotion(motion.x, motion.y);
    // A broken connection counts as closed, so the caller's loop ends.
    if (xcb_connection_has_error(x.connection)) closed_ = true;
    return keys;
}

namespace {

// Half-open: the left and top edges are inside, the right and bottom edges outside.
bool Inside(const RECT& r, POINT p) { return p.x >= r.left && p.y >= r.top && p.x < r.right && p.y < r.bottom; }

// Where a click on a control of a dialog picture goes: the control's own action, or for a
// scroll bar the arrow, page or thumb place it hit.
std::optional<platform::UserInput> ControlInput(const platform::DialogState& dialog, POINT local) {
    // `local` is measured from the picture's top-left corner, the same frame the layout uses.
    const platform::DialogPictureLayout layout = platform::LayOutDialogPicture(dialog);
    for (const platform::ControlState& c : dialog.controls) {  // the first control lies on top
        if (!c.visible) continue;
        const RECT r = platform::ControlPictureRect(layout, c);
        if (!Inside(r, local)) continue;
        switch (c.kind) {
            case platform::ControlKind::ScrollBar: {
                const bool vertical = (c.style & SBS_VERT) != 0;
                const LONG length = vertical ? r.bottom - r.top : r.right - r.left;
                const LONG at = vertical ? local.y - r.top : local.x - r.left;
                const LONG arrow = vertical ? r.right - r.left : r.bottom - r.top;
                // The arrows are as long as the bar is thick. Example: a vertical bar 16 wide and
                // 100 tall, range 0 to 100: track 68; a click at y 50 gives (34 * 100 + 34) / 68 =
                // 50.
                if (at < arrow) return platform::UserInput::ScrollBy(c.id, SB_LINELEFT);
                if (at >= length - arrow) return platform::UserInput::ScrollBy(c.id, SB_LINERIGHT);
                // At least 1, so a bar too short for both arrows does not divide by zero.
                const LONG track = std::max<LONG>(1, length - 2 * arrow);
                const int position = c.scrollMin + static_cast<int>((int64_t(at - arrow) * (c.scrollMax - c.scrollMin) +
                                                                     track / 2) / track);
                return platform::UserInput::ScrollBy(c.id, SB_THUMBPOSITION, position);
            }
            case platform::ControlKind::Edit:
            case platform::ControlKind::ComboBox:
            case platform::ControlKind::ListBox: return platform::UserInput::FocusOn(c.id);
            case platform::ControlKind::GroupBox:
            case platform::ControlKind::Text:
            case platform::ControlKind::Icon: continue;  // the dialog's face: nothing to press
            // A face control continues the loop, so the click falls through to a control beneath
            // it.
            default: return platform::UserInput::ClickOn(c.id);
        }
    }
    return std::nullopt;
}

}  // namespace

// Only the left button acts. Dialogs are tested before windows, because they are drawn above them.
void LiveDesktop::OnPress(int x, int y, int button) {
    if (button != 1) return;
    const POINT p{x, y};
    if (auto hit = desk_->At(p)) {
        const platform::DialogState& dialog = hit->first;
        const POINT local{p.x - hit->second.x, p.y - hit->second.y};
        const platform::DialogPictureLayout layout = platform::LayOutDialogPicture(dialog);
        // A caption drag works on any dialog, but the close box and the controls act only on the
        // topmost; a press on a lower dialog's body does nothing and does not raise it.
        if (Inside(layout.caption, local)) {
            // The close box, as the dialog picture draws it; else the caption: a drag.
            const RECT& bar = layout.caption;
            // Example: a caption from top 0 to 18 with right edge 300 gives h 14, w 16 and the box
            // {282, 2, 298, 16}.
            const LONG h = bar.bottom - bar.top - 4, w = h + 2;
            const RECT box{bar.right - 2 - w, bar.top + 2, bar.right - 2, bar.top + 2 + h};
            // Without WS_SYSMENU, a press where the box would be starts a drag instead.
            if ((dialog.style & WS_SYSMENU) != 0 && Inside(box, local) && desk_->Topmost(dialog.window)) {
                desk_->Push(dialog.window, platform::UserInput::CloseBox());
            } else {
                dragDialog_ = dialog.window;
                grip_ = local;
            }
        } else if (desk_->Topmost(dialog.window)) {
            if (auto input = ControlInput(dialog, local)) desk_->Push(dialog.window, std::move(*input));
        }
        return;
    }
    const auto windows = platform::DesktopWindows();
    // Searches from the end back, so the window on top wins; the first window under the point
    // takes the press even off its caption, so windows beneath never get it.
    for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
        if (!Inside(it->windowRect, p)) continue;
        if (Inside(it->closeBox, p)) {
            PostMessageW(it->window, WM_CLOSE, 0, 0);
        } else if (Inside(it->captionRect, p)) {
            dragWindow_ = it->window;
            // The grip is kept relative to the window's corner, so the frame stays at the same
            // place under the pointer.
            grip_ = {p.x - it->windowRect.left, p.y - it->windowRect.top};
        }
        return;
    }
}

// A dialog drag comes before a window drag; the dialog's place is set as given, even when that is
// off the screen.
void LiveDesktop::OnMotion(int x, int y) {
    if (dragDialog_ != nullptr) {
        desk_->MoveTo(dragDialog_, {x - grip_.x, y - grip_.y});
        return;
    }
    if (dragWindow_ == nullptr) return;
    RECT r{};
    // The window has gone, so the drag ends.
    if (!GetWindowRect(dragWindow_, &r)) {
        dragWindow_ = nullptr;
        return;
    }
    const int left = x - grip_.x, top = y - grip_.y;
    // Moves only when the place changed, keeping the size.
    if (left != r.left || top != r.top) MoveWindow(dragWindow_, left, top, r.right - r.left, r.bottom - r.top, TRUE);
}

// The last place is applied before both drags end.
void LiveDesktop::OnRelease(int x, int y, int button) {
    if (button != 1) return;
    OnMotion(x, y);
    dragWindow_ = nullptr;
    dragDialog_ = nullptr;
}

// X keysyms of the keys a dialog takes.
constexpr uint32_t kXkTab = 0xFF09, kXkLeftTab = 0xFE20, kXkReturn = 0xFF0D, kXkKpEnter = 0xFF8D,
                   kXkEscape = 0xFF1B, kXkBackSpace = 0xFF08, kXkLeft = 0xFF51, kXkUp = 0xFF52,
                   kXkRight = 0xFF53, kXkDown = 0xFF54;

// While any dialog is open every key counts as taken, even keys it ignores such as Control chords,
// so none reach the application.
bool LiveDesktop::OnKey(const HostKey& key) {
    const auto dialog = desk_->TopmostDialog();
    if (!dialog) return false;
    std::optional<platform::UserInput> input;
    switch (key.keysym) {
        case kXkTab: input = platform::UserInput::TabKey(key.shift); break;
        // Shift+Tab often arrives as this keysym, so it is treated as a backward Tab.
        case kXkLeftTab: input = platform::UserInput::TabKey(true); break;
        case kXkReturn:
        case kXkKpEnter: input = platform::UserInput::Press(VK_RETURN); break;
        case kXkEscape: input = platform::UserInput::Press(VK_ESCAPE); break;
        case kXkBackSpace: input = platform::UserInput::Press(VK_BACK); break;
        case kXkLeft: input = platform::UserInput::Press(VK_LEFT); break;
        case kXkUp: input = platform::UserInput::Press(VK_UP); break;
        case kXkRight: input = platform::UserInput::Press(VK_RIGHT); break;
        case kXkDown: input = platform::UserInput::Press(VK_DOWN); break;
        default:
            // Printable ASCII only. Alt letters go up to capitals for the mnemonics (Alt+f gives
            // Alt('F')); Control chords are dropped, and space becomes VK_SPACE.
            if (key.keysym >= 0x20 && key.keysym < 0x7F) {
                if (key.alt)
                    input = platform::UserInput::Alt(static_cast<char16_t>(std::toupper(static_cast<int>(key.keysym))));
                else if (!key.control)
                    input = platform::UserInput::Press(key.keysym == ' ' ? VK_SPACE : key.keysym);
            }
    }
    // Goes to the dialog that was topmost when the key was read; if that dialog has ended by then,
    // Push drops the key.
    if (input) desk_->Push(*dialog, std::move(*input));
    return true;  // a dialog has the keyboard while it is open
}

}  // namespace desktop
