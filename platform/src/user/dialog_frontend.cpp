// Choosing the front end, and the scripted front end.
#include "platform/dialog_frontend.h"

#include <algorithm>
#include <charconv>
#include <sstream>

namespace platform {

// Linear search over the snapshot's controls in their stored order: the first control with the id
// wins, and a missing id gives null rather than an error, so callers must check before use.
const ControlState* DialogState::Control(int id) const {
    for (const ControlState& control : controls)
        if (control.id == id) return &control;
    return nullptr;
}

// ---- inputs ----

UserInput UserInput::ClickOn(int id) {
    UserInput in;
    in.kind = Kind::Click;
    in.id = id;
    return in;
}
UserInput UserInput::TypeInto(int id, std::u16string text) {
    UserInput in;
    in.kind = Kind::Type;
    in.id = id;
    in.text = std::move(text);
    return in;
}
UserInput UserInput::FocusOn(int id) {
    UserInput in;
    in.kind = Kind::Focus;
    in.id = id;
    return in;
}
UserInput UserInput::TabKey(bool back) {
    UserInput in;
    in.kind = Kind::Tab;
    in.back = back;
    return in;
}
UserInput UserInput::PickEntry(int id, int index) {
    UserInput in;
    in.kind = Kind::Pick;
    in.id = id;
    // A negative entry number is raised to 0, which keeps index -1 free as the mark of a pick by
    // text (see PickText and Describe).
    in.index = std::max(index, 0);
    return in;
}
UserInput UserInput::PickText(int id, std::u16string text) {
    UserInput in;
    in.kind = Kind::Pick;
    in.id = id;
    // Index -1 tells ApplyUserInput and Describe to look the entry up by its text instead of its
    // position.
    in.index = -1;
    in.text = std::move(text);
    return in;
}
UserInput UserInput::ScrollBy(int id, int code, int position) {
    UserInput in;
    in.kind = Kind::Scroll;
    in.id = id;
    in.code = code;
    in.position = position;
    return in;
}
UserInput UserInput::Press(UINT key) {
    UserInput in;
    in.kind = Kind::Key;
    in.key = key;
    return in;
}
UserInput UserInput::Alt(char16_t letter) {
    UserInput in;
    in.kind = Kind::Mnemonic;
    // The letter is kept in the same key field as a virtual key; ApplyUserInput narrows it back to
    // a char16_t.
    in.key = letter;
    return in;
}
UserInput UserInput::CloseBox() {
    UserInput in;
    in.kind = Kind::Close;
    return in;
}
UserInput UserInput::SessionEnd(bool ending) {
    UserInput in;
    in.kind = Kind::EndSession;
    in.ending = ending;
    return in;
}
UserInput UserInput::Run(std::function<void(HWND dialog)> call) {
    UserInput in;
    in.kind = Kind::Call;
    in.call = std::move(call);
    return in;
}
UserInput UserInput::IdleFor(unsigned milliseconds) {
    UserInput in;
    in.kind = Kind::Idle;
    in.milliseconds = milliseconds;
    return in;
}
UserInput UserInput::AwaitMessage(unsigned milliseconds) {
    UserInput in;
    in.kind = Kind::Await;
    in.milliseconds = milliseconds;
    return in;
}

// Renders an input in the same words ParseUserInputs reads, so a log line such as "pick entry 2 of
// 7" or "type \"abc\" into 4" reads like the script that produced it.
std::string Describe(const UserInput& input) {
    const std::string id = std::to_string(input.id);
    switch (input.kind) {
        case UserInput::Kind::Click: return "click " + id;
        case UserInput::Kind::Type: return "type \"" + ToUtf8(input.text) + "\" into " + id;
        case UserInput::Kind::Focus: return "focus " + id;
        case UserInput::Kind::Tab: return input.back ? "shift+tab" : "tab";
        case UserInput::Kind::Pick:
            // The sign of index picks the wording: 0 or more is a pick by position, -1 a pick by
            // quoted text.
            return input.index >= 0 ? "pick entry " + std::to_string(input.index) + " of " + id
                                    : "pick \"" + ToUtf8(input.text) + "\" in " + id;
        case UserInput::Kind::Scroll:
            return "scroll " + id + " code " + std::to_string(input.code) + " position " + std::to_string(input.position);
        case UserInput::Kind::Key: return "key " + std::to_string(input.key);
        // The key field holds one UTF-16 unit here, turned back into a one-character string before
        // UTF-8 conversion.
        case UserInput::Kind::Mnemonic: return "alt+" + ToUtf8(std::u16string(1, static_cast<char16_t>(input.key)));
        case UserInput::Kind::Close: return "close";
        case UserInput::Kind::EndSession: return input.ending ? "end session" : "end session (cancelled)";
        case UserInput::Kind::Call: return "call";
        case UserInput::Kind::Idle: return "idle " + std::to_string(input.milliseconds) + " ms";
        case UserInput::Kind::Await: return "await a message " + std::to_string(input.milliseconds) + " ms";
    }
    return "?";
}

// ---- scripts in words ----

namespace {

// Strips spaces, tabs and carriage returns at both ends, so scripts with CRLF line ends read the
// same as LF ones.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

std::string_view NextWord(std::string_view& rest) {
    rest = Trim(rest);
    // find_first_of gives npos when the rest is one word; the min turns that into the whole
    // length, so the last word is taken entirely and rest becomes empty.
    const size_t end = std::min(rest.find_first_of(" \t"), rest.size());
    std::string_view word = rest.substr(0, end);
    rest = Trim(rest.substr(end));
    return word;
}

// Accepts a word only if from_chars consumed every character without error: "12" gives 12, "-3"
// gives -3, while "12x", "" and values outside int all give nullopt.
std::optional<int> Number(std::string_view word) {
    int value = 0;
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (ec != std::errc() || end != word.data() + word.size() || word.empty()) return std::nullopt;
    return value;
}

// A scroll code is either one of these names or a plain number, so "pagedown" and its numeric
// value parse to the same code.
std::optional<int> ScrollCode(std::string_view word) {
    static const std::pair<const char*, int> codes[] = {
        {"lineleft", SB_LINELEFT},   {"lineup", SB_LINEUP},       {"lineright", SB_LINERIGHT},
        {"linedown", SB_LINEDOWN},   {"pageleft", SB_PAGELEFT},   {"pageup", SB_PAGEUP},
        {"pageright", SB_PAGERIGHT}, {"pagedown", SB_PAGEDOWN},   {"thumbposition", SB_THUMBPOSITION},
        {"thumbtrack", SB_THUMBTRACK}, {"left", SB_LEFT},         {"top", SB_TOP},
        {"right", SB_RIGHT},         {"bottom", SB_BOTTOM},       {"endscroll", SB_ENDSCROLL},
    };
    for (const auto& [name, code] : codes)
        if (word == name) return code;
    // No name matched: a numeric code is taken as written, with no check that it is a known scroll
    // code.
    return Number(word);
}

// A key is a named key or a single character; "a" yields the UTF-16 value of 'a' as it stands,
// with no case change here.
std::optional<UINT> KeyCode(std::string_view word) {
    static const std::pair<const char*, UINT> keys[] = {
        {"enter", VK_RETURN}, {"return", VK_RETURN}, {"escape", VK_ESCAPE}, {"esc", VK_ESCAPE},
        {"tab", VK_TAB},      {"space", VK_SPACE},   {"back", VK_BACK},     {"backspace", VK_BACK},
        {"left", VK_LEFT},    {"right", VK_RIGHT},   {"up", VK_UP},         {"down", VK_DOWN},
    };
    for (const auto& [name, key] : keys)
        if (word == name) return key;
    // Any word that converts to exactly one UTF-16 unit is a key; two units (a surrogate pair) or
    // more is rejected.
    const std::u16string one = FromUtf8(word);
    if (one.size() == 1) return one[0];
    return std::nullopt;
}

// Reads one script step: the first word is the verb, the rest its arguments. On any mismatch it
// returns nullopt and leaves the reason in why for ParseUserInputs to pass on.
std::optional<UserInput> ParseOne(std::string_view line, std::string& why) {
    std::string_view rest = line;
    const std::string_view verb = NextWord(rest);
    // Consumes the next word as a control id; on failure it writes the reason itself, so callers
    // only need to return nullopt.
    auto id = [&]() -> std::optional<int> {
        const auto value = Number(NextWord(rest));
        if (!value) why = "\"" + std::string(verb) + "\" wants a control id";
        return value;
    };
    // Everything left on the line is the text; one pair of surrounding double quotes is removed
    // only when both ends have one, so "type 3 \"hi\"" and "type 3 hi" both give hi, and "type 3"
    // gives empty text.
    auto text = [&]() {
        std::string_view t = rest;
        if (t.size() >= 2 && t.front() == '"' && t.back() == '"') t = t.substr(1, t.size() - 2);
        return FromUtf8(t);
    };
    if (verb == "click" || verb == "focus") {
        const auto n = id();
        if (!n) return std::nullopt;
        return verb == "click" ? UserInput::ClickOn(*n) : UserInput::FocusOn(*n);
    }
    if (verb == "type") {
        const auto n = id();
        if (!n) return std::nullopt;
        return UserInput::TypeInto(*n, text());
    }
    // Tab takes no arguments: "tab 2" falls through to the generic error at the end.
    if (verb == "tab" && rest.empty()) return UserInput::TabKey(false);
    if (verb == "shift+tab" && rest.empty()) return UserInput::TabKey(true);
    if (verb == "pick") {
        const auto n = id();
        if (!n) return std::nullopt;
        // A whole non-negative number is a pick by position ("pick 7 2"); otherwise a quoted entry
        // ("pick 7 \"Red\"") is a pick by text, and unquoted text is refused.
        if (const auto index = Number(rest); index && *index >= 0) return UserInput::PickEntry(*n, *index);
        if (rest.size() >= 2 && rest.front() == '"') return UserInput::PickText(*n, text());
        why = "\"pick\" wants an entry number or a quoted entry";
        return std::nullopt;
    }
    if (verb == "scroll") {
        const auto n = id();
        if (!n) return std::nullopt;
        const auto code = ScrollCode(NextWord(rest));
        // The position may be left out and then counts as 0, so "scroll 5 pagedown" equals "scroll
        // 5 pagedown 0"; any word after the position fails the check below.
        const auto position = rest.empty() ? std::optional<int>(0) : Number(NextWord(rest));
        if (!code || !position || !rest.empty()) {
            why = "\"scroll\" wants a scroll code and a position";
            return std::nullopt;
        }
        return UserInput::ScrollBy(*n, *code, *position);
    }
    if (verb == "key" || verb == "alt") {
        const std::string_view word = NextWord(rest);
        // "key" accepts names through KeyCode, while "alt" accepts only a single character.
        const auto key = verb == "key" ? KeyCode(word) : (FromUtf8(word).size() == 1 ? std::optional<UINT>(FromUtf8(word)[0]) : std::nullopt);
        if (!key || !rest.empty()) {
            why = "\"" + std::string(verb) + "\" wants a key";
            return std::nullopt;
        }
        return verb == "key" ? UserInput::Press(*key) : UserInput::Alt(static_cast<char16_t>(*key));
    }
    if (verb == "close" && rest.empty()) return UserInput::CloseBox();
    // No argument or "1" means the session ends, "0" that it was cancelled; any other argument
    // leaves both ifs and ends in the generic error below.
    if (verb == "endsession") {
        if (rest.empty() || rest == "1") return UserInput::SessionEnd(true);
        if (rest == "0") return UserInput::SessionEnd(false);
    }
    // Milliseconds must be a non-negative int; a negative or missing number falls through to the
    // generic error.
    if (verb == "idle" || verb == "await") {
        const auto ms = Number(rest);
        if (ms && *ms >= 0)
            return verb == "idle" ? UserInput::IdleFor(static_cast<unsigned>(*ms))
                                  : UserInput::AwaitMessage(static_cast<unsigned>(*ms));
    }
    // Every verb or argument shape not handled above ends here, with the whole trimmed line
    // quoted.
    why = "cannot read \"" + std::string(line) + "\"";
    return std::nullopt;
}

const char* KindName(ControlKind kind) {
    switch (kind) {
        case ControlKind::PushButton: return "push button";
        case ControlKind::DefaultPushButton: return "default push button";
        case ControlKind::CheckBox: return "check box";
        case ControlKind::RadioButton: return "radio button";
        case ControlKind::GroupBox: return "group box";
        case ControlKind::Text: return "text";
        case ControlKind::Icon: return "icon";
        case ControlKind::Edit: return "edit box";
        case ControlKind::ComboBox: return "drop-down list";
        case ControlKind::ListBox: return "list box";
        case ControlKind::ScrollBar: return "scroll bar";
        case ControlKind::Other: return "control";
    }
    return "control";
}

}  // namespace

// Splits on ';' and on line breaks before any quote is looked at, so text for type or pick cannot
// hold either. Blank pieces are skipped; the first bad piece stops parsing and sets *error when
// given. Example: "click 1; tab\n\n" gives two inputs.
std::optional<std::vector<UserInput>> ParseUserInputs(std::string_view text, std::string* error) {
    std::vector<UserInput> inputs;
    size_t start = 0;
    // The <= lets the piece after the last separator be read; the final step sets start to size +
    // 1, which ends the loop.
    while (start <= text.size()) {
        const size_t end = std::min(text.find_first_of(";\n", start), text.size());
        const std::string_view line = Trim(text.substr(start, end - start));
        start = end + 1;
        // Empty pieces come from doubled separators, a trailing separator or an empty script,
        // which therefore parses to an empty list.
        if (line.empty()) continue;
        std::string why;
        auto input = ParseOne(line, why);
        if (!input) {
            if (error != nullptr) *error = why;
            return std::nullopt;
        }
        inputs.push_back(std::move(*input));
    }
    return inputs;
}

// One header line with the quoted caption, then one indented line per control, for example `3
// check box "&Remember" checked focused` or `7 list box [Red, *Green]` with the selected entry
// starred.
std::string FormatDialog(const DialogState& dialog) {
    std::ostringstream out;
    out << "\"" << ToUtf8(dialog.caption) << "\"" << (dialog.messageBox ? " (message box)" : "") << "\n";
    for (const ControlState& c : dialog.controls) {
        out << "  " << c.id << " " << KindName(c.kind);
        // An icon shows its resource ordinal instead of text; an edit box always shows its quotes,
        // even when empty, so an empty edit stays visible in the dump.
        if (c.kind == ControlKind::Icon) out << " " << c.iconId;
        else if (!c.text.empty() || c.kind == ControlKind::Edit) out << " \"" << ToUtf8(c.text) << "\"";
        if (c.kind == ControlKind::CheckBox || c.kind == ControlKind::RadioButton)
            out << (c.checked == BST_CHECKED ? " checked" : c.checked == BST_INDETERMINATE ? " indeterminate" : " unchecked");
        if (c.kind == ControlKind::ComboBox || c.kind == ControlKind::ListBox) {
            out << " [";
            // The selection index compares against each position, so a selection of -1 stars no
            // entry.
            for (size_t i = 0; i < c.items.size(); ++i)
                out << (i != 0 ? ", " : "") << (static_cast<int>(i) == c.selection ? "*" : "") << ToUtf8(c.items[i]);
            out << "]";
        }
        if (c.kind == ControlKind::ScrollBar) out << " " << c.scrollPos << " in " << c.scrollMin << ".." << c.scrollMax;
        if (!c.enabled) out << " disabled";
        if (!c.visible) out << " hidden";
        if (c.focused) out << " focused";
        out << "\n";
    }
    return out.str();
}

// ---- front ends ----

DialogFrontEnd::~DialogFrontEnd() = default;
// Base front ends ignore these notifications; only NextInput must be given by each front end.
void DialogFrontEnd::Shown(const DialogState&) {}
void DialogFrontEnd::Applied(const DialogState&, const UserInput&, const InputOutcome&) {}
void DialogFrontEnd::Ended(const DialogState&, INT_PTR, const std::string&) {}

namespace {

// Without a chosen front end nobody answers: dialogs end at once with their error,
// message boxes take their fallback answers. Nothing is kept.
class NobodyFrontEnd : public DialogFrontEnd {
public:
    std::optional<UserInput> NextInput(const DialogState&) override { return std::nullopt; }
};

// The process-wide choice; the mutex guards process, and the fallback answers whenever process is
// null.
struct Choice {
    std::mutex mutex;
    std::shared_ptr<DialogFrontEnd> process;
    std::shared_ptr<DialogFrontEnd> fallback = std::make_shared<NobodyFrontEnd>();
};

Choice& Chosen() {
    static Choice* choice = new Choice;  // never destroyed: dialogs may run at exit
    return *choice;
}

// A per-thread choice, read without a lock since only its own thread touches it; when set, it wins
// over the process-wide one.
thread_local std::shared_ptr<DialogFrontEnd> t_frontEnd;

}  // namespace

void SetDialogFrontEnd(std::shared_ptr<DialogFrontEnd> frontEnd) {
    std::lock_guard lock(Chosen().mutex);
    Chosen().process = std::move(frontEnd);
}

// Passing null clears this thread's choice, so the process-wide one applies again.
void SetThreadDialogFrontEnd(std::shared_ptr<DialogFrontEnd> frontEnd) { t_frontEnd = std::move(frontEnd); }

// Order of choice: this thread's front end, then the process-wide one, then the fallback. RunModal
// takes the result once per dialog, so a change made while a dialog runs applies only to later
// dialogs.
std::shared_ptr<DialogFrontEnd> CurrentDialogFrontEnd() {
    if (t_frontEnd) return t_frontEnd;
    std::lock_guard lock(Chosen().mutex);
    return Chosen().process ? Chosen().process : Chosen().fallback;
}

// ---- the scripted front end ----

ScriptedFrontEnd::ScriptedFrontEnd(std::vector<UserInput> script) : script_(std::move(script)) {}

void ScriptedFrontEnd::Add(UserInput input) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(input));
}

void ScriptedFrontEnd::Add(std::vector<UserInput> inputs) {
    std::lock_guard lock(mutex_);
    for (UserInput& input : inputs) script_.push_back(std::move(input));
}

// next_ never passes script_.size(), since NextInput stops there, so the difference cannot
// underflow.
size_t ScriptedFrontEnd::Remaining() const {
    std::lock_guard lock(mutex_);
    return script_.size() - next_;
}

std::vector<ScriptedFrontEnd::Record> ScriptedFrontEnd::Records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

std::vector<std::string> ScriptedFrontEnd::Errors() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> errors;
    for (const Record& record : records_)
        if (!record.error.empty()) errors.push_back(record.error);
    return errors;
}

// Opens a record for the dialog; open_ is a stack, so a dialog shown from inside another gets a
// record of its own above the outer one.
void ScriptedFrontEnd::Shown(const DialogState& dialog) {
    std::lock_guard lock(mutex_);
    Record record;
    record.shown = dialog;
    open_.push_back(std::move(record));
}

// Hands out inputs in order, one per call, regardless of which dialog asks; once the script is
// used up it returns nullopt, which makes the modal loop end the dialog.
std::optional<UserInput> ScriptedFrontEnd::NextInput(const DialogState&) {
    std::lock_guard lock(mutex_);
    if (next_ >= script_.size()) return std::nullopt;
    return script_[next_++];
}

void ScriptedFrontEnd::Applied(const DialogState& after, const UserInput& input, const InputOutcome& outcome) {
    std::lock_guard lock(mutex_);
    // Searches from the newest open record, so with nested dialogs the input is logged against the
    // innermost record shown for that window.
    auto it = std::find_if(open_.rbegin(), open_.rend(), [&](const Record& r) { return r.shown.window == after.window; });
    // An input applied to a dialog with no open record is not logged.
    if (it == open_.rend()) return;
    std::string line = Describe(input);
    if (outcome.result == InputResult::Ignored) line += " (ignored)";
    if (outcome.result == InputResult::Failed) line += " (failed: " + outcome.error + ")";
    it->log.push_back(std::move(line));
}

// Moves the dialog's open record to the finished list with its last state, result and error; if
// none is open, a record with an empty shown state is stored instead.
void ScriptedFrontEnd::Ended(const DialogState& last, INT_PTR result, const std::string& error) {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(open_.rbegin(), open_.rend(), [&](const Record& r) { return r.shown.window == last.window; });
    Record record;
    if (it != open_.rend()) {
        record = std::move(*it);
        // A reverse iterator's base points one past its element, so std::next(it).base() is the
        // forward iterator to the record just moved out.
        open_.erase(std::next(it).base());
    }
    record.last = last;
    record.result = result;
    record.error = error;
    records_.push_back(std::move(record));
}

}  // namespace platform
