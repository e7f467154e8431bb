// Choosing the front end, and the scripted front end.
#include "platform/dialog_frontend.h"

#include <algorithm>

namespace platform {

// Scans the controls in order and returns the first one with the given id, or nullptr when none
// has it; the pointer points into this state's controls vector.
const ControlState* DialogState::Control(int id) const {
    for (const ControlState& control : controls)
        if (control.id == id) return &control;
    return nullptr;
}

// ---- inputs ----

UserInput UserInput::ClickOn(int id) {
    // Each factory starts from a default UserInput and sets only the fields its kind reads, so the
    // other fields keep their defaults.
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
    // A negative index is raised to 0, so an entry pick always has index >= 0; for example,
    // PickEntry(5, -3) picks entry 0 of control 5. The value -1 is left to PickText.
    in.index = std::max(index, 0);
    return in;
}
UserInput UserInput::PickText(int id, std::u16string text) {
    UserInput in;
    in.kind = Kind::Pick;
    in.id = id;
    // An index of -1 marks a pick by text; Describe chooses between the two pick forms by testing
    // index >= 0.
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
    // The letter is kept in the key field, and Describe turns it back into a char16_t.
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

// Gives the one-line text that the scripted front end writes to a dialog's log. The id is turned
// into text once, even for kinds that do not print it.
std::string Describe(const UserInput& input) {
    const std::string id = std::to_string(input.id);
    switch (input.kind) {
        case UserInput::Kind::Click: return "click " + id;
        case UserInput::Kind::Type: return "type \"" + ToUtf8(input.text) + "\" into " + id;
        case UserInput::Kind::Focus: return "focus " + id;
        case UserInput::Kind::Tab: return input.back ? "shift+tab" : "tab";
        case UserInput::Kind::Pick:
            return input.index >= 0 ? "pick entry " + std::to_string(input.index) + " of " + id
                                    : "pick \"" + ToUtf8(input.text) + "\" in " + id;
        case UserInput::Kind::Scroll:
            return "scroll " + id + " code " + std::to_string(input.code) + " position " + std::to_string(input.position);
        case UserInput::Kind::Key: return "key " + std::to_string(input.key);
        // The key is cut to one UTF-16 unit and printed as that character.
        case UserInput::Kind::Mnemonic: return "alt+" + ToUtf8(std::u16string(1, static_cast<char16_t>(input.key)));
        case UserInput::Kind::Close: return "close";
        case UserInput::Kind::EndSession: return input.ending ? "end session" : "end session (cancelled)";
        case UserInput::Kind::Call: return "call";
        case UserInput::Kind::Idle: return "idle " + std::to_string(input.milliseconds) + " ms";
        case UserInput::Kind::Await: return "await a message " + std::to_string(input.milliseconds) + " ms";
    }
    // Reached only when kind holds a value that is none of the enumerators handled above.
    return "?";
}

// ---- front ends ----

DialogFrontEnd::~DialogFrontEnd() = default;
// The default hooks do nothing, so a front end overrides only the notifications it uses.
void DialogFrontEnd::Shown(const DialogState&) {}
void DialogFrontEnd::Applied(const DialogState&, const UserInput&, const InputOutcome&) {}
void DialogFrontEnd::Ended(const DialogState&, INT_PTR, const std::string&) {}

namespace {

// Holds the process-wide front end, guarded by the mutex, and a fallback that is used while no
// process-wide front end is set.
struct Choice {
    std::mutex mutex;
    std::shared_ptr<DialogFrontEnd> process;
    // The fallback starts with an empty script, so its NextInput gives std::nullopt until inputs
    // are added.
    std::shared_ptr<DialogFrontEnd> fallback = std::make_shared<ScriptedFrontEnd>();
};

Choice& Chosen() {
    static Choice* choice = new Choice;  // never destroyed: dialogs may run at exit
    return *choice;
}

// A per-thread choice that takes precedence over the process-wide one and needs no lock.
thread_local std::shared_ptr<DialogFrontEnd> t_frontEnd;

}  // namespace

void SetDialogFrontEnd(std::shared_ptr<DialogFrontEnd> frontEnd) {
    std::lock_guard lock(Chosen().mutex);
    // Passing null clears the process-wide choice, so the fallback is used again.
    Chosen().process = std::move(frontEnd);
}

void SetThreadDialogFrontEnd(std::shared_ptr<DialogFrontEnd> frontEnd) { t_frontEnd = std::move(frontEnd); }

// Looks first at the thread's choice, then the process-wide one, then the fallback. The shared_ptr
// is returned by value, so a front end replaced meanwhile stays alive while the caller uses it.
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

size_t ScriptedFrontEnd::Remaining() const {
    std::lock_guard lock(mutex_);
    // next_ only ever grows while it is below script_.size(), so this subtraction cannot wrap.
    return script_.size() - next_;
}

std::vector<ScriptedFrontEnd::Record> ScriptedFrontEnd::Records() const {
    std::lock_guard lock(mutex_);
    // Returns a copy made under the lock, so the caller can read it while dialogs keep adding
    // records.
    return records_;
}

std::vector<std::string> ScriptedFrontEnd::Errors() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> errors;
    // Keeps only the records of dialogs that ended with a non-empty error, in the order they
    // ended.
    for (const Record& record : records_)
        if (!record.error.empty()) errors.push_back(record.error);
    return errors;
}

// Opens a record for the dialog's window; it stays in open_ until Ended moves it to records_.
void ScriptedFrontEnd::Shown(const DialogState& dialog) {
    std::lock_guard lock(mutex_);
    Record record;
    record.shown = dialog;
    open_.push_back(std::move(record));
}

std::optional<UserInput> ScriptedFrontEnd::NextInput(const DialogState&) {
    std::lock_guard lock(mutex_);
    if (next_ >= script_.size()) return std::nullopt;
    // Inputs are given out strictly in order from one script, whichever dialog asks, so nested
    // dialogs take turns consuming the same list.
    return script_[next_++];
}

void ScriptedFrontEnd::Applied(const DialogState& after, const UserInput& input, const InputOutcome& outcome) {
    std::lock_guard lock(mutex_);
    // Searches from the newest open record, so the most recently shown dialog with that window
    // gets the line.
    auto it = std::find_if(open_.rbegin(), open_.rend(), [&](const Record& r) { return r.shown.window == after.window; });
    // An input applied to a dialog that was never shown is not logged.
    if (it == open_.rend()) return;
    std::string line = Describe(input);
    if (outcome.result == InputResult::Ignored) line += " (ignored)";
    if (outcome.result == InputResult::Failed) line += " (failed: " + outcome.error + ")";
    it->log.push_back(std::move(line));
}

void ScriptedFrontEnd::Ended(const DialogState& last, INT_PTR result, const std::string& error) {
    std::lock_guard lock(mutex_);
    // When no open record matches, a record is still made, with a default shown state.
    auto it = std::find_if(open_.rbegin(), open_.rend(), [&](const Record& r) { return r.shown.window == last.window; });
    Record record;
    if (it != open_.rend()) {
        record = std::move(*it);
        // std::next(it).base() is the forward iterator of the element that the reverse iterator it
        // points at.
        open_.erase(std::next(it).base());
    }
    record.last = last;
    record.result = result;
    record.error = error;
    records_.push_back(std::move(record));
}

}  // namespace platform
