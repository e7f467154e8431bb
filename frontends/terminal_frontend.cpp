// The terminal front end: dialogs drawn with ncurses, keys and clicks turned into the
// dialog manager's inputs. What it draws and which keys do what is in the header.
#include "frontends/terminal_frontend.h"

#include <fcntl.h>
#include <langinfo.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

// The function-like macros of curses (move, erase, timeout, ...) would take over
// ordinary names; only the functions are used here.
#define NCURSES_NOMACROS 1
#define NCURSES_WIDECHAR 1
#include <ncursesw/curses.h>

namespace platform {

namespace {

// ---- giving the terminal back, whatever ends the process ----
//
// Every terminal in use has a slot with its original modes and the bytes that undo what
// curses switched on (alternate screen, hidden cursor, keypad and mouse modes). The
// fatal signals and exit() restore every slot in use; the slots are plain memory so that
// a signal handler may read them.

struct RestoreSlot {
    std::atomic<bool> used{false};
    int input = -1;
    int output = -1;
    termios modes{};
    char bytes[512]{};
    size_t length = 0;
};

constexpr size_t kSlots = 8;
RestoreSlot g_slots[kSlots];

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct sigaction g_previous[std::size(kSignals)];
std::atomic<bool> g_signalsTaken[std::size(kSignals)];

void RestoreAll() {
    for (RestoreSlot& slot : g_slots) {
        if (!slot.used.exchange(false)) continue;
        size_t done = 0;
        while (done < slot.length) {
            const ssize_t n = write(slot.output, slot.bytes + done, slot.length - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        tcsetattr(slot.input, TCSANOW, &slot.modes);
    }
}

void OnFatalSignal(int signal) {
    RestoreAll();
    for (size_t i = 0; i < std::size(kSignals); ++i)
        if (kSignals[i] == signal) sigaction(signal, &g_previous[i], nullptr);
    raise(signal);
}

// Only signals that would end the process untouched are taken: a program with its own
// handler ends its dialog itself, and the last Ended gives the terminal back.
void TakeFatalSignals() {
    for (size_t i = 0; i < std::size(kSignals); ++i) {
        if (g_signalsTaken[i].load()) continue;
        struct sigaction current {};
        if (sigaction(kSignals[i], nullptr, &current) != 0) continue;
        if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) continue;
        struct sigaction ours {};
        ours.sa_handler = OnFatalSignal;
        sigemptyset(&ours.sa_mask);
        if (sigaction(kSignals[i], &ours, &g_previous[i]) == 0) g_signalsTaken[i] = true;
    }
}

void RegisterExitRestore() {
    static std::once_flag once;
    std::call_once(once, [] { std::atexit(RestoreAll); });
}

// curses keeps one current screen per process: every use of it holds this lock.
std::mutex& CursesLock() {
    static std::mutex* lock = new std::mutex;  // never destroyed: front ends may end at exit
    return *lock;
}

// ---- text ----

std::wstring Wide(std::u16string_view text) {
    std::wstring out;
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        }
        out.push_back(c < 0x20 && c != L'\n' ? L' ' : static_cast<wchar_t>(c));
    }
    return out;
}

// A label without its '&' markers, and where its mnemonic letter is (-1: none).
struct Label {
    std::wstring text;
    int mnemonicAt = -1;
};

Label LabelOf(std::u16string_view raw, bool prefixes) {
    Label label;
    const std::wstring text = Wide(raw);
    for (size_t i = 0; i < text.size(); ++i) {
        if (prefixes && text[i] == L'&' && i + 1 < text.size()) {
            ++i;
            if (text[i] != L'&' && label.mnemonicAt < 0) label.mnemonicAt = static_cast<int>(label.text.size());
        }
        label.text.push_back(text[i]);
    }
    return label;
}

// Words broken into lines of at most `width` cells; new lines are kept.
std::vector<std::wstring> Wrap(const std::wstring& text, int width) {
    std::vector<std::wstring> lines;
    if (width <= 0) return lines;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t end = std::min(text.find(L'\n', start), text.size());
        std::wstring paragraph = text.substr(start, end - start);
        do {
            if (static_cast<int>(paragraph.size()) <= width) {
                lines.push_back(paragraph);
                break;
            }
            size_t cut = paragraph.rfind(L' ', static_cast<size_t>(width));
            if (cut == std::wstring::npos || cut == 0) cut = static_cast<size_t>(width);
            lines.push_back(paragraph.substr(0, cut));
            paragraph.erase(0, cut);
            while (!paragraph.empty() && paragraph.front() == L' ') paragraph.erase(0, 1);
        } while (!paragraph.empty());
        start = end + 1;
    }
    return lines;
}

// ---- geometry: dialog units to cells ----
//
// Down, a row is 8 dialog units. Across, a dialog has a scale of its own: the cells that
// 32 dialog units take, 8 (a cell per 4 units) or more. A dialog unit is a quarter of the
// font's average character, and the texts of a template are laid out for the font's own
// narrower and wider letters; a terminal cell is a whole average character, so a text that
// fills its control in the font needs more cells than the control's width gives it. The
// dialog is widened as a whole until every text fits: its controls keep their places
// relative to each other, and as both edges of every control go through the same
// rounding, controls that do not overlap in dialog units do not overlap in cells.

struct Cells {
    int top = 0, left = 0, bottom = 0, right = 0;  // bottom and right exclusive
    int Width() const { return right - left; }
    bool Contains(int row, int col) const { return row >= top && row < bottom && col >= left && col < right; }
};

constexpr int kPlainScale = 8;     // a cell per 4 dialog units
constexpr int kLargestScale = 16;  // a cell per 2

int FloorDiv(int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
int Column(int du, int scale) { return FloorDiv(du * scale + 16, 32); }  // rounded to the nearest cell
int CellsAcross(int du, int scale) { return FloorDiv(du * scale + 31, 32); }
int CellsDown(int du) { return (du + 7) / 8; }

// The cells a control's rectangle covers.
Cells CellsOf(const RECT& r, int scale) {
    Cells c;
    c.left = Column(r.left, scale);
    c.right = std::max(c.left + 1, Column(r.right, scale));
    c.top = FloorDiv(r.top, 8);
    c.bottom = std::max(c.top + 1, CellsDown(r.bottom));
    return c;
}

// The height of a control's first line in dialog units: a drop-down list's rectangle
// holds its open list too.
int FieldHeight(const ControlState& control) {
    return control.kind == ControlKind::ComboBox ? 12 : std::min(static_cast<int>(control.rect.bottom - control.rect.top), 14);
}

int LineRow(const ControlState& control) { return (control.rect.top + FieldHeight(control) / 2) / 8; }

bool MultiLine(const ControlState& control) {
    return control.kind == ControlKind::Text && control.rect.bottom - control.rect.top >= 16;
}

bool IsSystemIcon(WORD id) { return id >= 32512 && id <= 32517; }

}  // namespace

// ---- the front end ----

struct TerminalFrontEnd::Impl {
    TerminalOptions options;
    std::string error;

    SCREEN* screen = nullptr;
    FILE* in = nullptr;
    FILE* out = nullptr;
    RestoreSlot* slot = nullptr;
    bool unicode = false;
    // Colours, where the terminal has them and NO_COLOR is not set: the dialog face, edit
    // fields and lists, disabled controls, the focus, the screen behind the dialogs and
    // the key-help line. Without them attributes alone tell these apart.
    bool colour = false;
    enum Pair : short { kFacePair = 1, kFieldPair, kDisabledPair, kFocusPair, kBackgroundPair, kHelpPair };
    short pen = kFacePair;  // the pair the cells drawn now get
    int altDown = 0;  // the key code curses gives Alt+Down, when it knows one

    std::vector<DialogState> open;  // shown and not ended, innermost last
    std::vector<HWND> cancelled;    // dialogs sent Esc since the program was interrupted
    std::deque<UserInput> pending;  // inputs of one key that takes several
    // Each open dialog's scale across (the geometry above), chosen when it is shown, so
    // that it keeps its size while its texts change.
    std::vector<std::pair<HWND, int>> scales;

    // The open drop-down list.
    HWND listDialog = nullptr;
    int listId = 0;
    int listHighlight = 0;
    int listTop = 0;  // first entry shown
    Cells listCells;  // where its entries are drawn (one per row)

    // Where the innermost dialog's controls were drawn, for clicks: last drawn first.
    struct Hit {
        int id;
        ControlKind kind;
        DWORD style;
        Cells cells;
        int thumb;  // a scroll bar's thumb cell (column, or row when vertical)
    };
    std::vector<Hit> hits;
    bool tooSmall = false;

    // ---- the terminal ----

    bool Start() {
        if (screen != nullptr) return true;
        std::string why;
        if (!TerminalUsable(options.input, options.output, &why)) {
            error = why;
            return false;
        }
        const std::string type = !options.terminalType.empty() ? options.terminalType
                                 : std::getenv("TERM") != nullptr ? std::getenv("TERM")
                                                                  : "";
        if (type.empty()) {
            error = "the terminal type is not known (TERM is not set)";
            return false;
        }
        slot = nullptr;
        for (RestoreSlot& s : g_slots) {
            if (!s.used.load()) {
                slot = &s;
                break;
            }
        }
        if (slot == nullptr) {
            error = "too many terminals in use at once";
            return false;
        }
        termios modes{};
        if (tcgetattr(options.input, &modes) != 0) {
            error = std::string("cannot read the terminal's modes: ") + std::strerror(errno);
            return false;
        }
        const int inCopy = fcntl(options.input, F_DUPFD_CLOEXEC, 3);
        const int outCopy = fcntl(options.output, F_DUPFD_CLOEXEC, 3);
        in = inCopy >= 0 ? fdopen(inCopy, "r") : nullptr;
        out = outCopy >= 0 ? fdopen(outCopy, "w") : nullptr;
        if (in == nullptr || out == nullptr) {
            error = std::string("cannot use the terminal: ") + std::strerror(errno);
            CloseFiles(inCopy, outCopy);
            return false;
        }
        // Ours before curses starts, so that curses leaves these signals alone.
        TakeFatalSignals();
        RegisterExitRestore();
        // The size comes from the terminal itself, never from LINES and COLUMNS: the
        // descriptors may be another terminal than the process's.
        use_env(FALSE);
        screen = newterm(type.c_str(), out, in);
        if (screen == nullptr) {
            error = "the terminal type \"" + type + "\" is not known here";
            CloseFiles(-1, -1);
            return false;
        }
        set_term(screen);
        raw();  // Ctrl+C arrives as a key (it cancels), not as a signal mid-drawing
        noecho();
        nonl();
        keypad(stdscr, TRUE);
        nodelay(stdscr, TRUE);
        set_escdelay(25);
        curs_set(0);
        if (options.mouse) {
            mousemask(BUTTON1_PRESSED | BUTTON1_CLICKED | BUTTON4_PRESSED | BUTTON5_PRESSED, nullptr);
            mouseinterval(0);
        }
        const char* noColour = std::getenv("NO_COLOR");
        colour = has_colors() && !(noColour != nullptr && *noColour != '\0') && start_color() == OK;
        if (colour) {
            const short grey = COLORS >= 16 ? 8 : COLOR_BLUE;
            init_pair(kFacePair, COLOR_BLACK, COLOR_WHITE);
            init_pair(kFieldPair, COLOR_BLACK, COLOR_CYAN);
            init_pair(kDisabledPair, grey, COLOR_WHITE);
            init_pair(kFocusPair, COLOR_RED, COLOR_WHITE);  // drawn in reverse: white on red
            init_pair(kBackgroundPair, COLOR_WHITE, COLOR_BLUE);
            init_pair(kHelpPair, COLOR_BLACK, COLOR_CYAN);
            bkgdset(COLOR_PAIR(kBackgroundPair));
        }
        altDown = key_defined("\x1b[1;3B");
        const char* codeset = nl_langinfo(CODESET);
        unicode = codeset != nullptr && std::strcmp(codeset, "UTF-8") == 0;

        slot->input = options.input;
        slot->output = options.output;
        slot->modes = modes;
        std::string undo;
        for (const char* name : {"sgr0", "cnorm", "rmkx", "rmcup"}) {
            const char* s = tigetstr(name);
            if (s != nullptr && s != reinterpret_cast<char*>(-1)) undo += s;
        }
        if (options.mouse) undo += "\x1b[?1006l\x1b[?1000l";
        slot->length = std::min(undo.size(), sizeof slot->bytes);
        std::memcpy(slot->bytes, undo.data(), slot->length);
        slot->used = true;
        error.clear();
        return true;
    }

    void CloseFiles(int inCopy, int outCopy) {
        if (in != nullptr) fclose(in);
        else if (inCopy >= 0) close(inCopy);
        if (out != nullptr) fclose(out);
        else if (outCopy >= 0) close(outCopy);
        in = out = nullptr;
    }

    void Stop() {
        if (screen == nullptr) return;
        set_term(screen);
        if (options.mouse) mousemask(0, nullptr);
        curs_set(1);
        endwin();
        delscreen(screen);
        screen = nullptr;
        CloseFiles(-1, -1);
        if (slot != nullptr) {
            slot->used = false;
            slot->length = 0;
            slot = nullptr;
        }
        pending.clear();
        listDialog = nullptr;
    }

    // Follows the terminal's size without waiting for a signal.
    void FollowSize() {
        winsize size{};
        if (ioctl(options.output, TIOCGWINSZ, &size) != 0 || size.ws_row == 0 || size.ws_col == 0) return;
        if (size.ws_row != LINES || size.ws_col != COLS) {
            resize_term(size.ws_row, size.ws_col);
            clearok(stdscr, TRUE);
        }
    }

    // ---- drawing ----

    Cells clip;  // drawing stays inside these (screen cells)

    void Put(int row, int col, wchar_t ch, attr_t attr) {
        if (!clip.Contains(row, col) || row >= LINES || col >= COLS || row < 0 || col < 0) return;
        wchar_t text[2] = {ch, L'\0'};
        cchar_t cell;
        short pair = 0;
        if (colour) {
            // The focus keeps its reverse video (so it shows without colours too) over a pair
            // that makes it white on red; a disabled control is grey (and dim where the
            // terminal dims).
            pair = pen;
            if ((attr & A_REVERSE) != 0) {
                pair = kFocusPair;
            } else if ((attr & A_DIM) != 0) {
                pair = kDisabledPair;
            }
        }
        setcchar(&cell, text, attr, pair, nullptr);
        mvwadd_wch(stdscr, row, col, &cell);
    }

    void PutText(int row, int col, const std::wstring& text, attr_t attr, int limit, int underlineAt = -1) {
        for (int i = 0; i < static_cast<int>(text.size()) && i < limit; ++i)
            Put(row, col + i, text[static_cast<size_t>(i)], attr | (i == underlineAt ? A_UNDERLINE : 0));
    }

    wchar_t Line(char which) const {
        if (!unicode) return which == '-' ? L'-' : which == '|' ? L'|' : L'+';
        switch (which) {
            case '-': return L'\u2500';
            case '|': return L'\u2502';
            case '1': return L'\u250C';  // corners: 1 2 top left and right, 3 4 bottom left and right
            case '2': return L'\u2510';
            case '3': return L'\u2514';
            case '4': return L'\u2518';
        }
        return L'+';
    }

    void Frame(const Cells& c, attr_t attr) {
        for (int col = c.left + 1; col < c.right - 1; ++col) {
            Put(c.top, col, Line('-'), attr);
            Put(c.bottom - 1, col, Line('-'), attr);
        }
        for (int row = c.top + 1; row < c.bottom - 1; ++row) {
            Put(row, c.left, Line('|'), attr);
            Put(row, c.right - 1, Line('|'), attr);
        }
        Put(c.top, c.left, Line('1'), attr);
        Put(c.top, c.right - 1, Line('2'), attr);
        Put(c.bottom - 1, c.left, Line('3'), attr);
        Put(c.bottom - 1, c.right - 1, Line('4'), attr);
    }

    void Fill(const Cells& c, attr_t attr) {
        for (int row = c.top; row < c.bottom; ++row)
            for (int col = c.left; col < c.right; ++col) Put(row, col, L' ', attr);
    }

    // Where a dialog's frame goes: centred, the client area inside the frame.
    Cells FrameOf(const DialogState& d) const {
        const int width = CellsAcross(d.rect.right - d.rect.left, ScaleOf(d)) + 2;
        const int height = CellsDown(d.rect.bottom - d.rect.top) + 2;
        Cells c;
        c.top = std::max(0, (LINES - height) / 2);
        c.left = std::max(0, (COLS - width) / 2);
        c.bottom = c.top + height;
        c.right = c.left + width;
        return c;
    }

    bool Fits() const {
        for (const DialogState& d : open) {
            const Cells f = FrameOf(d);
            if (f.Width() > COLS || f.bottom - f.top > LINES) return false;
        }
        return true;
    }

    void DrawTooSmall() {
        int width = 0, height = 0;
        for (const DialogState& d : open) {
            const Cells f = FrameOf(d);
            width = std::max(width, f.Width());
            height = std::max(height, f.bottom - f.top);
        }
        const std::u16string caption = open.empty() ? u"" : open.back().caption;
        const std::wstring message = L"The terminal is too small for \"" + Wide(caption) + L"\": it needs " +
                                     std::to_wstring(width) + L" x " + std::to_wstring(height) + L", this one is " +
                                     std::to_wstring(COLS) + L" x " + std::to_wstring(LINES) +
                                     L". Enlarge it, or press Esc to cancel.";
        clip = {0, 0, LINES, COLS};
        pen = kBackgroundPair;
        const std::vector<std::wstring> lines = Wrap(message, COLS);
        const int first = std::max(0, (LINES - static_cast<int>(lines.size())) / 2);
        for (size_t i = 0; i < lines.size(); ++i) PutText(first + static_cast<int>(i), 0, lines[i], A_BOLD, COLS);
    }

    void Render() {
        if (screen == nullptr) return;
        set_term(screen);
        werase(stdscr);
        hits.clear();
        tooSmall = !Fits();
        curs_set(0);
        if (tooSmall) {
            DrawTooSmall();
        } else {
            for (size_t i = 0; i < open.size(); ++i) DrawDialog(open[i], i + 1 == open.size());
            DrawKeyHelp();
        }
        wnoutrefresh(stdscr);
        doupdate();
    }

    // What the keys do here, on the screen's last line where no dialog covers it: the
    // longest of these texts that fits the width, never one cut.
    void DrawKeyHelp() {
        int lowest = 0;
        for (const DialogState& d : open) lowest = std::max(lowest, FrameOf(d).bottom);
        if (open.empty() || lowest >= LINES) return;
        static const std::vector<std::wstring> inList = {
            L" Up/Down: choose   Enter/Space: pick   Esc: close the list   letter: the next entry with it ",
            L" Up/Down: choose   Enter: pick   Esc: close ",
            L" Enter: pick  Esc: close ",
        };
        static const std::vector<std::wstring> inDialog = {
            L" Tab/Shift+Tab: next/previous   Arrows: within a group   Space: press   Enter: OK   Esc: Cancel"
            L"   F4: open a list   Alt+letter: the underlined ",
            L" Tab: next   Arrows: in a group   Space: press   Enter: OK   Esc: Cancel   F4: list   Alt+letter ",
            L" Tab: next  Space: press  Enter: OK  Esc: Cancel  F4: list ",
            L" Tab  Space  Enter=OK  Esc=Cancel ",
        };
        const auto& texts = listDialog != nullptr ? inList : inDialog;
        for (const std::wstring& text : texts) {
            const int width = static_cast<int>(text.size());
            if (width > COLS) continue;
            clip = {0, 0, LINES, COLS};
            pen = kHelpPair;
            const int row = LINES - 1, left = (COLS - width) / 2;
            if (colour)
                for (int col = 0; col < COLS; ++col) Put(row, col, L' ', A_NORMAL);
            PutText(row, left, text, A_NORMAL, width);
            pen = kFacePair;
            return;
        }
    }

    void DrawDialog(const DialogState& d, bool innermost) {
        const Cells f = FrameOf(d);
        clip = {0, 0, LINES, COLS};
        pen = kFacePair;
        Fill(f, A_NORMAL);
        Frame(f, innermost ? A_BOLD : A_NORMAL);
        const std::wstring caption = L" " + Wide(d.caption) + L" ";
        const int captionWidth = std::min(static_cast<int>(caption.size()), f.Width() - 4);
        if (captionWidth > 2) PutText(f.top, f.left + 2, caption, A_BOLD, captionWidth);

        const Cells client{f.top + 1, f.left + 1, f.bottom - 1, f.right - 1};
        clip = client;
        const std::vector<Placed> placed = Layout(d, client, ScaleOf(d));
        int cursorRow = -1, cursorCol = -1;
        // Group boxes first: the controls inside them draw over their frames. Then the
        // controls from the template's last to its first, so that where two overlap the
        // first is on top, as the template's order is the z-order.
        for (size_t i = 0; i < d.controls.size(); ++i)
            if (placed[i].shown && d.controls[i].kind == ControlKind::GroupBox)
                DrawControl(d.controls[i], client, placed, i, innermost, cursorRow, cursorCol);
        for (size_t i = d.controls.size(); i-- > 0;)
            if (placed[i].shown && d.controls[i].kind != ControlKind::GroupBox)
                DrawControl(d.controls[i], client, placed, i, innermost, cursorRow, cursorCol);
        if (innermost && listDialog == d.window) DrawOpenList(d, client);
        if (innermost && cursorRow >= 0 && listDialog == nullptr) {
            curs_set(1);
            wmove(stdscr, cursorRow, cursorCol);
        }
    }

    // ---- layout: where each control goes, in cells ----

    // A control's place on the screen: the cells it draws on (its text run into free cells
    // beside it where its rectangle is too narrow) and whether its text is then whole.
    struct Placed {
        Cells cells;
        bool frameOnly = false;  // a group box takes only its frame
        bool shown = false;      // visible, and not hidden under a control before it
        bool whole = true;
        bool Covers(int row, int col) const {
            if (!shown || !cells.Contains(row, col)) return false;
            return !frameOnly || row == cells.top || row == cells.bottom - 1 || col == cells.left || col == cells.right - 1;
        }
    };

    static Label TextOf(const ControlState& c) {
        const bool prefixes = c.kind != ControlKind::Edit && c.kind != ControlKind::ComboBox &&
                              c.kind != ControlKind::ListBox && (c.kind != ControlKind::Text || (c.style & SS_NOPREFIX) == 0);
        return LabelOf(c.text, prefixes);
    }

    // The controls drawn on one line: all but frames, lists, icons, multi-line texts and
    // vertical scroll bars.
    static bool OneLine(const ControlState& c) {
        return c.kind != ControlKind::GroupBox && c.kind != ControlKind::ListBox && c.kind != ControlKind::Icon &&
               !MultiLine(c) && !(c.kind == ControlKind::ScrollBar && (c.style & SBS_VERT) != 0);
    }

    // The rectangle a control shows: a drop-down list's holds its open list too.
    static RECT ShownRect(const ControlState& c) {
        RECT r = c.rect;
        if (c.kind == ControlKind::ComboBox) r.bottom = std::min<LONG>(r.bottom, r.top + FieldHeight(c));
        return r;
    }

    // Whether a control lies wholly under one before it in the template: the first is on
    // top, so it hides the other, as it does in a window system.
    static bool Hidden(const DialogState& d, size_t index) {
        const RECT r = ShownRect(d.controls[index]);
        for (size_t i = 0; i < index; ++i) {
            const ControlState& above = d.controls[i];
            if (!above.visible || above.kind == ControlKind::GroupBox) continue;
            const RECT a = ShownRect(above);
            if (r.left >= a.left && r.right <= a.right && r.top >= a.top && r.bottom <= a.bottom) return true;
        }
        return false;
    }

    static int AlignOf(const ControlState& c) {
        return (c.style & SS_TYPEMASK) == SS_CENTER ? 1 : (c.style & SS_TYPEMASK) == SS_RIGHT ? 2 : 0;
    }

    std::vector<Placed> Layout(const DialogState& d, const Cells& client, int scale) const {
        std::vector<Placed> placed(d.controls.size());
        for (size_t i = 0; i < d.controls.size(); ++i) {
            const ControlState& c = d.controls[i];
            Placed& p = placed[i];
            p.frameOnly = c.kind == ControlKind::GroupBox;
            p.shown = c.visible && (c.kind == ControlKind::GroupBox || !Hidden(d, i));
            if (!p.shown) continue;
            const Cells cells = CellsOf(c.rect, scale);
            p.cells = {client.top + cells.top, client.left + cells.left, client.top + cells.bottom,
                       client.left + cells.right};
            if (OneLine(c)) {
                p.cells.top = client.top + (c.kind == ControlKind::Text ? LabelRow(d, c) : LineRow(c));
                p.cells.bottom = p.cells.top + 1;
            }
        }
        // In the template's order, each seeing the cells the ones before it took.
        for (size_t i = 0; i < d.controls.size(); ++i)
            if (placed[i].shown) Fit(d.controls[i], placed, i, client);
        return placed;
    }

    // Runs a control's text into free cells where it needs them, and tells whether it is
    // then whole.
    void Fit(const ControlState& c, std::vector<Placed>& placed, size_t index, const Cells& client) const {
        Placed& p = placed[index];
        const int n = static_cast<int>(TextOf(c).text.size());
        const int row = p.cells.top;
        int left = p.cells.left, right = p.cells.right;
        switch (c.kind) {
            case ControlKind::PushButton:
            case ControlKind::DefaultPushButton:
                Widen(left, right, n + 4, 1, placed, index, row, client);
                p.whole = right - left >= n + 2;
                break;
            case ControlKind::CheckBox:
            case ControlKind::RadioButton:
                Widen(left, right, n + 4, 0, placed, index, row, client);
                p.whole = right - left >= n + 4;
                break;
            case ControlKind::GroupBox: p.whole = n == 0 || p.cells.Width() >= n + 4; break;
            case ControlKind::Text:
                if (MultiLine(c)) {
                    p.whole = static_cast<int>(Wrap(TextOf(c).text, p.cells.Width()).size()) <= p.cells.bottom - p.cells.top;
                    break;
                }
                Widen(left, right, n, AlignOf(c), placed, index, row, client);
                p.whole = right - left >= n;
                break;
            case ControlKind::Edit:
                // The text typed scrolls; the one it shows with takes the frame's cells too.
                p.whole = p.cells.Width() >= static_cast<int>(Wide(c.text).size()) + (colour ? 0 : 2);
                break;
            case ControlKind::ComboBox:
            case ControlKind::ListBox: {
                size_t longest = Wide(c.text).size();
                for (const std::u16string& item : c.items) longest = std::max(longest, Wide(item).size());
                p.whole = p.cells.Width() >= static_cast<int>(longest) + (c.kind == ControlKind::ComboBox ? 1 : 0);
                break;
            }
            default: break;
        }
        p.cells.left = left;
        p.cells.right = right;
    }

    // The scale across at which every text of the dialog is whole (the fewest cut where
    // none is).
    int ChooseScale(const DialogState& d) const {
        const Cells client{0, 0, CellsDown(d.rect.bottom - d.rect.top), 0};
        int best = kPlainScale;
        size_t fewest = SIZE_MAX;
        for (int scale = kPlainScale; scale <= kLargestScale; ++scale) {
            Cells at = client;
            at.right = CellsAcross(d.rect.right - d.rect.left, scale);
            size_t cut = 0;
            for (const Placed& p : Layout(d, at, scale)) cut += p.shown && !p.whole ? 1 : 0;
            if (cut < fewest) {
                fewest = cut;
                best = scale;
            }
            if (cut == 0) break;
        }
        return best;
    }

    int ScaleOf(const DialogState& d) const {
        for (const auto& [window, scale] : scales)
            if (window == d.window) return scale;
        return kPlainScale;
    }

    // A label goes on the row of the field beside it, so that the two read as one line
    // even where rounding to rows would part them.
    static int LabelRow(const DialogState& d, const ControlState& label) {
        const int middle = label.rect.top + FieldHeight(label) / 2;
        for (const ControlState& c : d.controls) {
            if (!c.visible || c.rect.left < label.rect.left) continue;
            const bool field = c.kind == ControlKind::Edit || c.kind == ControlKind::ComboBox ||
                               (c.kind == ControlKind::ScrollBar && (c.style & SBS_VERT) == 0);
            if (field && middle >= c.rect.top && middle < c.rect.top + FieldHeight(c)) return LineRow(c);
        }
        return LineRow(label);
    }

    static bool Free(const std::vector<Placed>& placed, size_t self, int row, int col, const Cells& client) {
        if (!client.Contains(row, col)) return false;
        for (size_t i = 0; i < placed.size(); ++i)
            if (i != self && placed[i].Covers(row, col)) return false;
        return true;
    }

    // Widens [left, right) on `row` into free cells, towards where the alignment lets the
    // text grow, until `needed` cells fit.
    static void Widen(int& left, int& right, int needed, int align, const std::vector<Placed>& placed, size_t self,
                      int row, const Cells& client) {
        bool grew = true;
        while (right - left < needed && grew) {
            grew = false;
            if (align != 0 && Free(placed, self, row, left - 1, client)) {  // right or centred: leftwards
                --left;
                grew = true;
            }
            if (right - left < needed && align != 2 && Free(placed, self, row, right, client)) {
                ++right;
                grew = true;
            }
        }
    }

    // ---- drawing the controls ----

    // How a control is drawn: dimmed while disabled, reversed while it has the focus.
    struct Look {
        attr_t dim;
        attr_t focus;
        bool focused;
    };

    void DrawControl(const ControlState& c, const Cells& client, const std::vector<Placed>& placed, size_t index,
                     bool innermost, int& cursorRow, int& cursorCol) {
        const Cells rect = placed[index].cells;
        const bool focused = innermost && c.focused;
        const Look look{c.enabled ? A_NORMAL : A_DIM, focused ? A_REVERSE : A_NORMAL, focused};
        Hit hit{c.id, c.kind, c.style, rect, -1};
        const Label label = TextOf(c);
        switch (c.kind) {
            case ControlKind::PushButton:
            case ControlKind::DefaultPushButton: DrawButton(c, label, look, rect); break;
            case ControlKind::CheckBox:
            case ControlKind::RadioButton: DrawCheck(c, label, look, rect); break;
            case ControlKind::GroupBox: DrawGroupBox(rect, label, look); return;  // no clicks on a group box
            case ControlKind::Text: DrawStaticText(c, label, look, client, placed, index); return;
            case ControlKind::Icon: DrawIcon(c, rect, look); return;
            case ControlKind::Edit: DrawEdit(c, rect, look, cursorRow, cursorCol); break;
            case ControlKind::ComboBox: DrawComboField(c, rect, look); break;
            case ControlKind::ListBox: DrawListBox(c, rect, look); break;
            case ControlKind::ScrollBar: hit.thumb = DrawScrollBar(c, rect, look); break;
            case ControlKind::Other: PutText(rect.top, rect.left, label.text, look.dim | look.focus, rect.Width()); break;
        }
        if (innermost && c.enabled) hits.insert(hits.begin(), hit);
    }

    // A push button: its label centred between the brackets.
    void DrawButton(const ControlState& c, const Label& label, const Look& look, const Cells& rect) {
        const int row = rect.top, n = static_cast<int>(label.text.size());
        const bool isDefault = c.kind == ControlKind::DefaultPushButton;
        const attr_t attr = look.dim | look.focus | (isDefault ? A_BOLD : A_NORMAL);
        for (int col = rect.left; col < rect.right; ++col) Put(row, col, L' ', attr);
        Put(row, rect.left, isDefault ? L'<' : L'[', attr);
        Put(row, rect.right - 1, isDefault ? L'>' : L']', attr);
        const int room = std::max(0, rect.Width() - 2);
        const int shown = std::min(n, room);
        PutText(row, rect.left + 1 + (room - shown) / 2, label.text, attr, shown, label.mnemonicAt);
    }

    // A check box or radio button with its label.
    void DrawCheck(const ControlState& c, const Label& label, const Look& look, const Cells& rect) {
        const int row = rect.top, n = static_cast<int>(label.text.size());
        const bool radio = c.kind == ControlKind::RadioButton;
        const wchar_t mark = c.checked == BST_CHECKED ? (radio ? L'*' : L'x')
                             : c.checked == BST_INDETERMINATE ? L'-'
                                                               : L' ';
        Put(row, rect.left, radio ? L'(' : L'[', look.dim);
        Put(row, rect.left + 1, mark, look.dim);
        Put(row, rect.left + 2, radio ? L')' : L']', look.dim);
        // Where the label would not fit, it goes without the blank before it.
        const int gap = rect.Width() >= n + 4 ? 4 : 3;
        PutText(row, rect.left + gap, label.text, look.dim | look.focus, rect.Width() - gap, label.mnemonicAt);
    }

    void DrawGroupBox(const Cells& rect, const Label& label, const Look& look) {
        Frame(rect, look.dim);
        if (!label.text.empty())
            PutText(rect.top, rect.left + 1, L" " + label.text + L" ", look.dim, rect.Width() - 2,
                    label.mnemonicAt >= 0 ? label.mnemonicAt + 1 : -1);
    }

    // A static text: wrapped in its rectangle when it is multi-line, else on its line,
    // and on into the free rows below when it is still too long.
    void DrawStaticText(const ControlState& c, const Label& label, const Look& look, const Cells& client,
                        const std::vector<Placed>& placed, size_t index) {
        const Cells rect = placed[index].cells;
        const int row = rect.top, n = static_cast<int>(label.text.size());
        if (n == 0) return;
        const attr_t dim = look.dim;
        const int align = AlignOf(c);
        if (MultiLine(c)) {
            const std::vector<std::wstring> lines = Wrap(label.text, rect.Width());
            for (int i = 0; i < static_cast<int>(lines.size()) && rect.top + i < rect.bottom; ++i) {
                const int w = static_cast<int>(lines[static_cast<size_t>(i)].size());
                const int at = align == 1 ? (rect.Width() - w) / 2 : align == 2 ? rect.Width() - w : 0;
                PutText(rect.top + i, rect.left + at, lines[static_cast<size_t>(i)], dim, rect.Width());
            }
            return;
        }
        const int left = rect.left, right = rect.right;
        const int room = right - left;
        // Too long for its line: on down into the free rows its rectangle reaches.
        int rows = 1;
        const int last = client.top + CellsDown(c.rect.bottom);
        for (bool free = true; free && n > room * rows && row + rows < last; rows += free ? 1 : 0)
            for (int col = left; col < right && free; ++col) free = Free(placed, index, row + rows, col, client);
        if (rows > 1 && label.mnemonicAt < 0) {
            const std::vector<std::wstring> lines = Wrap(label.text, room);
            for (int i = 0; i < rows && i < static_cast<int>(lines.size()); ++i)
                PutText(row + i, left, lines[static_cast<size_t>(i)], dim, room);
            return;
        }
        const int at = n >= room ? 0 : align == 1 ? (room - n) / 2 : align == 2 ? room - n : 0;
        PutText(row, left + at, label.text, dim, room, label.mnemonicAt);
    }

    void DrawIcon(const ControlState& c, const Cells& rect, const Look& look) {
        static const wchar_t* const marks[] = {L"(x)", L"(?)", L"(!)", L"(i)"};
        if (IsSystemIcon(c.iconId) && c.iconId >= 32513) {
            PutText(rect.top, rect.left, marks[c.iconId - 32513], A_BOLD, rect.Width());
        } else {
            for (int r = rect.top; r < rect.bottom; ++r)
                for (int col = rect.left; col < rect.right; ++col) Put(r, col, unicode ? L'\u2592' : L'#', look.dim);
        }
    }

    // An edit box; with the focus it shows the end of its text and places the cursor there.
    // In colour its field has a colour of its own; without colours it is framed in
    // brackets, so that it never reads as a label.
    void DrawEdit(const ControlState& c, const Cells& box, const Look& look, int& cursorRow, int& cursorCol) {
        const int row = box.top;
        Cells rect = box;
        if (!colour && box.Width() >= 3) {
            Put(row, box.left, L'[', look.dim);
            Put(row, box.right - 1, L']', look.dim);
            rect.left = box.left + 1;
            rect.right = box.right - 1;
        }
        std::wstring text = Wide(c.text);
        if ((c.style & ES_PASSWORD) != 0) text.assign(text.size(), L'*');
        const int width = rect.Width();
        // The end of a long text is where typing happens: show that.
        const int room = look.focused ? width - 1 : width;
        if (static_cast<int>(text.size()) > room && room > 0) text.erase(0, text.size() - static_cast<size_t>(room));
        const int len = static_cast<int>(text.size());
        const int align = (c.style & ES_CENTER) != 0 ? 1 : (c.style & ES_RIGHT) != 0 ? 2 : 0;
        const int at = len >= width ? 0 : align == 1 ? (width - len) / 2 : align == 2 ? width - len : 0;
        const attr_t attr = look.dim | (look.focused ? A_REVERSE : A_UNDERLINE);
        pen = kFieldPair;
        for (int col = rect.left; col < rect.right; ++col) Put(row, col, L' ', attr);
        PutText(row, rect.left + at, text, attr, width);
        pen = kFacePair;
        if (look.focused) {
            cursorRow = row;
            cursorCol = std::min(rect.left + at + len, rect.right - 1);
        }
    }

    // The field of a drop-down list (the list itself is DrawOpenList's).
    void DrawComboField(const ControlState& c, const Cells& rect, const Look& look) {
        const int row = rect.top;
        const int width = rect.Width();
        const std::wstring text = Wide(c.selection >= 0 && c.selection < static_cast<int>(c.items.size())
                                           ? c.items[static_cast<size_t>(c.selection)]
                                           : c.text);
        pen = kFieldPair;
        for (int col = rect.left; col < rect.right - 1; ++col) Put(row, col, L' ', look.dim | look.focus | A_UNDERLINE);
        PutText(row, rect.left, text, look.dim | look.focus | A_UNDERLINE, width - 1);
        pen = kFacePair;
        // The arrow in bold, so that reverse video is the focus alone.
        Put(row, rect.right - 1, unicode ? L'\u25BC' : L'v', look.dim | A_BOLD);
    }

    void DrawListBox(const ControlState& c, const Cells& rect, const Look& look) {
        for (int r = rect.top; r < rect.bottom; ++r) {
            const int item = r - rect.top;
            const bool selected = item == c.selection;
            const attr_t attr = look.dim | (selected ? (look.focused ? A_REVERSE : A_BOLD) : A_NORMAL);
            for (int col = rect.left; col < rect.right; ++col) Put(r, col, L' ', attr);
            if (item < static_cast<int>(c.items.size()))
                PutText(r, rect.left, Wide(c.items[static_cast<size_t>(item)]), attr, rect.Width());
        }
    }

    // A scroll bar: arrows at its ends, the track and the thumb; answers the thumb's cell
    // (-1 when the bar has no track).
    int DrawScrollBar(const ControlState& c, const Cells& rect, const Look& look) {
        const int row = rect.top;
        const bool vertical = (c.style & SBS_VERT) != 0;
        const int length = vertical ? rect.bottom - rect.top : rect.Width();
        const int track = std::max(0, length - 2);
        const int range = c.scrollMax - c.scrollMin;
        const int thumb = track <= 0 ? -1
                          : range <= 0 ? 0
                                       : (std::clamp(c.scrollPos, c.scrollMin, c.scrollMax) - c.scrollMin) *
                                             (track - 1) / range;
        const attr_t attr = look.dim | look.focus;
        auto at = [&](int i, wchar_t ch, attr_t a) {
            if (vertical) Put(rect.top + i, rect.left, ch, a);
            else Put(row, rect.left + i, ch, a);
        };
        at(0, vertical ? L'^' : L'<', attr);
        for (int i = 0; i < track; ++i)
            at(1 + i, i == thumb ? (unicode ? L'\u2588' : L'#') : (unicode ? L'\u2591' : L'.'),
               i == thumb ? attr : look.dim);
        if (length > 1) at(length - 1, vertical ? L'v' : L'>', attr);
        return thumb < 0 ? -1 : (vertical ? rect.top : rect.left) + 1 + thumb;
    }

    // The open drop-down list, below its field (above it when the screen ends first).
    void DrawOpenList(const DialogState& d, const Cells& client) {
        const ControlState* combo = d.Control(listId);
        if (combo == nullptr) return;
        clip = {0, 0, LINES, COLS};
        const Cells field = CellsOf(combo->rect, ScaleOf(d));
        const int row = client.top + LineRow(*combo);
        const int left = client.left + field.left;
        const int width = std::max(field.Width(), 4);
        const int count = static_cast<int>(combo->items.size());
        int rows = std::max(1, std::min(count, std::max(4, (combo->rect.bottom - combo->rect.top - 12) / 8)));
        const int below = LINES - (row + 1) - 2, above = row - 2;
        const bool down = below >= rows || below >= above;
        rows = std::max(1, std::min(rows, down ? below : above));
        listTop = std::clamp(listTop, std::max(0, listHighlight - rows + 1), std::max(0, std::min(listHighlight, count - rows)));
        const int top = down ? row + 1 : row - rows - 2;
        const Cells box{top, left, top + rows + 2, left + width};
        Fill(box, A_NORMAL);
        Frame(box, A_BOLD);
        listCells = {top + 1, left + 1, top + 1 + rows, left + width - 1};
        for (int i = 0; i < rows; ++i) {
            const int item = listTop + i;
            if (item >= count) break;
            const attr_t attr = item == listHighlight ? A_REVERSE : A_NORMAL;
            for (int col = listCells.left; col < listCells.right; ++col) Put(listCells.top + i, col, L' ', attr);
            PutText(listCells.top + i, listCells.left, Wide(combo->items[static_cast<size_t>(item)]), attr,
                    listCells.Width());
        }
    }

    // ---- keys ----

    // What a key does while the drop-down list is open; nothing queued: it only moved.
    void ListKey(const DialogState& d, bool functionKey, wint_t key) {
        const ControlState* combo = d.Control(listId);
        const int count = combo != nullptr ? static_cast<int>(combo->items.size()) : 0;
        auto close = [&] { listDialog = nullptr; };
        auto pick = [&] {
            close();
            if (combo != nullptr && listHighlight >= 0 && listHighlight < count && listHighlight != combo->selection)
                pending.push_back(UserInput::PickEntry(listId, listHighlight));
        };
        const int page = std::max(1, listCells.bottom - listCells.top);
        if (functionKey) {
            switch (key) {
                case KEY_UP: listHighlight = std::max(0, listHighlight - 1); return;
                case KEY_DOWN: listHighlight = std::min(count - 1, listHighlight + 1); return;
                case KEY_PPAGE: listHighlight = std::max(0, listHighlight - page); return;
                case KEY_NPAGE: listHighlight = std::min(count - 1, listHighlight + page); return;
                case KEY_HOME: listHighlight = 0; return;
                case KEY_END: listHighlight = count - 1; return;
                case KEY_ENTER:
                case KEY_F(4): pick(); return;
                case KEY_BTAB: close(); pending.push_back(UserInput::TabKey(true)); return;
                default: return;
            }
        }
        switch (key) {
            case L'\r':
            case L'\n':
            case L' ': pick(); return;
            case 27: close(); return;
            case 3: close(); raise(SIGINT); return;  // the interrupt key: a signal, as from outside
            case L'\t': close(); pending.push_back(UserInput::TabKey(false)); return;
            default: break;
        }
        // A letter goes to the next entry that starts with it.
        for (int k = 1; k <= count; ++k) {
            const int i = (listHighlight + k) % count;
            const std::u16string& item = combo->items[static_cast<size_t>(i)];
            if (!item.empty() && std::towupper(static_cast<wint_t>(item[0])) == std::towupper(key)) {
                listHighlight = i;
                return;
            }
        }
    }

    void OpenList(const DialogState& d, const ControlState& combo) {
        listDialog = d.window;
        listId = combo.id;
        listHighlight = std::max(0, combo.selection);
        listTop = 0;
    }

    void ScrollInput(int id, int code) {
        pending.push_back(UserInput::ScrollBy(id, code));
        pending.push_back(UserInput::ScrollBy(id, SB_ENDSCROLL));
    }

    // A key of the dialog itself (no list open) as the dialog manager's inputs.
    void DialogKey(const DialogState& d, bool functionKey, wint_t key) {
        const ControlState* focus = nullptr;
        for (const ControlState& c : d.controls)
            if (c.focused) focus = &c;
        const ControlKind kind = focus != nullptr ? focus->kind : ControlKind::Other;
        if (functionKey) {
            switch (key) {
                case KEY_BTAB: pending.push_back(UserInput::TabKey(true)); return;
                case KEY_ENTER: pending.push_back(UserInput::Press(VK_RETURN)); return;
                case KEY_BACKSPACE: pending.push_back(UserInput::Press(VK_BACK)); return;
                case KEY_LEFT:
                case KEY_RIGHT:
                case KEY_UP:
                case KEY_DOWN: {
                    // A single-line edit box keeps its arrows to itself.
                    if (kind == ControlKind::Edit) return;
                    const UINT vk = key == KEY_LEFT ? VK_LEFT : key == KEY_RIGHT ? VK_RIGHT : key == KEY_UP ? VK_UP : VK_DOWN;
                    pending.push_back(UserInput::Press(vk));
                    return;
                }
                case KEY_PPAGE:
                case KEY_NPAGE:
                case KEY_HOME:
                case KEY_END:
                    if (kind == ControlKind::ScrollBar)
                        ScrollInput(focus->id, key == KEY_PPAGE ? SB_PAGELEFT : key == KEY_NPAGE ? SB_PAGERIGHT
                                                                 : key == KEY_HOME ? SB_LEFT
                                                                                   : SB_RIGHT);
                    return;
                case KEY_F(4):
                    if (kind == ControlKind::ComboBox && focus->enabled) OpenList(d, *focus);
                    return;
                default:
                    if (altDown > 0 && static_cast<int>(key) == altDown && kind == ControlKind::ComboBox && focus->enabled)
                        OpenList(d, *focus);
                    return;
            }
        }
        switch (key) {
            case L'\t': pending.push_back(UserInput::TabKey(false)); return;
            case L'\r':
            case L'\n': pending.push_back(UserInput::Press(VK_RETURN)); return;
            case 3:
                // Ctrl+C is the terminal's interrupt key, raw mode or not: the process gets
                // SIGINT, as from outside, so one rule holds for both (a program that watches
                // for it cancels its dialogs through `interrupted`; one that does not ends,
                // its terminal restored).
                raise(SIGINT);
                return;
            case 27: pending.push_back(UserInput::Press(VK_ESCAPE)); return;
            case 8:
            case 127: pending.push_back(UserInput::Press(VK_BACK)); return;
            case 12: clearok(stdscr, TRUE); return;  // Ctrl+L: draw everything again
            default: break;
        }
        if (key < 0x20) return;
        if (key == L' ' && kind == ControlKind::ComboBox && focus->enabled) {
            OpenList(d, *focus);
            return;
        }
        if (kind == ControlKind::Edit) {
            // The characters that share their codes with the arrow keys cannot go as key
            // presses; they go to the edit box as the characters they are.
            std::u16string units;
            if (key >= 0x10000) {
                units.push_back(static_cast<char16_t>(0xD800 + ((key - 0x10000) >> 10)));
                units.push_back(static_cast<char16_t>(0xDC00 + ((key - 0x10000) & 0x3FF)));
            } else {
                units.push_back(static_cast<char16_t>(key));
            }
            for (char16_t unit : units) {
                if (unit >= VK_LEFT && unit <= VK_DOWN) {
                    pending.push_back(UserInput::Run([unit](HWND dialog) {
                        HWND target = GetFocus();
                        if (target != nullptr && IsChild(dialog, target)) SendMessageW(target, WM_CHAR, unit, 1);
                    }));
                } else {
                    pending.push_back(UserInput::Press(unit));
                }
            }
            return;
        }
        if (key < 0x10000) pending.push_back(UserInput::Press(static_cast<UINT>(key)));
    }

    void Click(const DialogState& d, int row, int col) {
        if (listDialog != nullptr) {
            if (listCells.Contains(row, col)) {
                listHighlight = listTop + (row - listCells.top);
                ListKey(d, false, L'\r');
            } else {
                listDialog = nullptr;
            }
            return;
        }
        for (const Hit& hit : hits) {
            if (!hit.cells.Contains(row, col)) continue;
            switch (hit.kind) {
                case ControlKind::PushButton:
                case ControlKind::DefaultPushButton:
                case ControlKind::CheckBox:
                case ControlKind::RadioButton:
                case ControlKind::Edit:
                case ControlKind::ListBox: pending.push_back(UserInput::ClickOn(hit.id)); return;
                case ControlKind::ComboBox:
                    pending.push_back(UserInput::ClickOn(hit.id));
                    if (const ControlState* combo = d.Control(hit.id)) OpenList(d, *combo);
                    return;
                case ControlKind::ScrollBar: {
                    const bool vertical = (hit.style & SBS_VERT) != 0;
                    const int at = vertical ? row : col;
                    const int first = vertical ? hit.cells.top : hit.cells.left;
                    const int last = vertical ? hit.cells.bottom - 1 : hit.cells.right - 1;
                    if (at == first) ScrollInput(hit.id, SB_LINELEFT);
                    else if (at == last) ScrollInput(hit.id, SB_LINERIGHT);
                    else if (hit.thumb >= 0 && at < hit.thumb) ScrollInput(hit.id, SB_PAGELEFT);
                    else if (hit.thumb >= 0 && at > hit.thumb) ScrollInput(hit.id, SB_PAGERIGHT);
                    return;
                }
                default: return;
            }
        }
    }

    void Wheel(const DialogState& d, bool up) {
        if (listDialog != nullptr) {
            ListKey(d, true, up ? KEY_UP : KEY_DOWN);
            return;
        }
        DialogKey(d, true, up ? KEY_UP : KEY_DOWN);
    }

    // Reads keys until one gives an input; none waiting: nullopt.
    std::optional<UserInput> ReadKeys(const DialogState& d) {
        for (;;) {
            if (!pending.empty()) {
                UserInput input = std::move(pending.front());
                pending.pop_front();
                return input;
            }
            wint_t key = 0;
            const int got = wget_wch(stdscr, &key);
            if (got == ERR) return std::nullopt;
            const bool functionKey = got == KEY_CODE_YES;
            if (functionKey && key == KEY_RESIZE) {
                FollowSize();
                Render();
                continue;
            }
            if (tooSmall) {
                // Only cancelling makes sense until the dialog can be seen.
                if (!functionKey && key == 3) {
                    raise(SIGINT);  // the interrupt key: a signal, as from outside
                    continue;
                }
                if (!functionKey && key == 27) {
                    wint_t next = 0;
                    if (key == 27 && wget_wch(stdscr, &next) != ERR) continue;  // an Alt key
                    pending.push_back(UserInput::Press(VK_ESCAPE));
                }
                continue;
            }
            if (functionKey && key == KEY_MOUSE) {
                MEVENT event{};
                if (getmouse(&event) != OK) continue;
                if ((event.bstate & (BUTTON1_PRESSED | BUTTON1_CLICKED)) != 0) Click(d, event.y, event.x);
                else if ((event.bstate & BUTTON4_PRESSED) != 0) Wheel(d, true);
                else if ((event.bstate & BUTTON5_PRESSED) != 0) Wheel(d, false);
                Render();
                continue;
            }
            if (!functionKey && key == 27) {
                // Esc followed at once by a character: that character with Alt.
                wint_t next = 0;
                const int more = wget_wch(stdscr, &next);
                if (more == OK && next >= 0x20 && next < 0x10000 && next != 0x7F) {
                    if (listDialog != nullptr) listDialog = nullptr;
                    pending.push_back(UserInput::Alt(static_cast<char16_t>(next)));
                    continue;
                }
                if (more == KEY_CODE_YES && next == KEY_DOWN) {
                    if (listDialog == nullptr) DialogKey(d, true, KEY_F(4));
                    else ListKey(d, true, KEY_F(4));
                    Render();
                    continue;
                }
                if (more != ERR) unget_wch(static_cast<wchar_t>(next));
            }
            if (listDialog != nullptr) ListKey(d, functionKey, key);
            else DialogKey(d, functionKey, key);
            if (pending.empty()) Render();
        }
    }

    DialogState* Entry(HWND window) {
        for (DialogState& d : open)
            if (d.window == window) return &d;
        return nullptr;
    }

    void Remember(const DialogState& state) {
        if (DialogState* d = Entry(state.window)) *d = state;
        // A list stays open only on its own focused, usable control.
        if (listDialog == state.window) {
            const ControlState* combo = state.Control(listId);
            if (combo == nullptr || !combo->focused || !combo->enabled || !combo->visible) listDialog = nullptr;
        }
    }
};

bool TerminalUsable(int input, int output, std::string* why) {
    auto fail = [&](const std::string& reason) {
        if (why != nullptr) *why = reason;
        return false;
    };
    if (!isatty(input)) return fail("the dialog's input is not a terminal");
    if (!isatty(output)) return fail("the dialog's output is not a terminal");
    winsize size{};
    if (ioctl(output, TIOCGWINSZ, &size) != 0) return fail("the terminal does not tell its size");
    return true;
}

TerminalFrontEnd::TerminalFrontEnd(TerminalOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
}

TerminalFrontEnd::~TerminalFrontEnd() {
    std::lock_guard lock(CursesLock());
    impl_->Stop();
}

std::string TerminalFrontEnd::Error() const {
    std::lock_guard lock(CursesLock());
    return impl_->error;
}

void TerminalFrontEnd::Shown(const DialogState& dialog) {
    std::lock_guard lock(CursesLock());
    Impl& t = *impl_;
    if (!t.Start()) return;
    t.open.push_back(dialog);
    std::erase_if(t.scales, [&](const auto& entry) { return entry.first == dialog.window; });
    t.scales.emplace_back(dialog.window, t.ChooseScale(dialog));
    t.listDialog = nullptr;
    t.Render();
}

std::optional<UserInput> TerminalFrontEnd::NextInput(const DialogState& dialog) {
    std::lock_guard lock(CursesLock());
    Impl& t = *impl_;
    if (t.screen == nullptr || t.Entry(dialog.window) == nullptr) return std::nullopt;
    set_term(t.screen);
    t.Remember(dialog);
    t.FollowSize();
    t.Render();
    if (t.options.interrupted && t.options.interrupted()) {
        t.pending.clear();
        t.listDialog = nullptr;
        if (std::find(t.cancelled.begin(), t.cancelled.end(), dialog.window) != t.cancelled.end()) return std::nullopt;
        t.cancelled.push_back(dialog.window);
        return UserInput::Press(VK_ESCAPE);
    }
    if (auto input = t.ReadKeys(dialog)) return input;
    return UserInput::IdleFor(t.options.idleMilliseconds);
}

void TerminalFrontEnd::Applied(const DialogState& after, const UserInput&, const InputOutcome&) {
    std::lock_guard lock(CursesLock());
    Impl& t = *impl_;
    if (t.screen == nullptr) return;
    t.Remember(after);
    t.Render();
}

void TerminalFrontEnd::Ended(const DialogState& last, INT_PTR, const std::string&) {
    std::lock_guard lock(CursesLock());
    Impl& t = *impl_;
    std::erase_if(t.open, [&](const DialogState& d) { return d.window == last.window; });
    std::erase(t.cancelled, last.window);
    std::erase_if(t.scales, [&](const auto& entry) { return entry.first == last.window; });
    if (t.listDialog == last.window) t.listDialog = nullptr;
    if (t.open.empty()) t.Stop();
    else t.Render();
}

}  // namespace platform
