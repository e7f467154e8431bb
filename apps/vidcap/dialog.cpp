// vidcap dialog: the driver's dialogs opened as any capture application opens them
// (DVM_DIALOG on a channel; the device setup through DRV_CONFIGURE on a configuration
// instance), with the terminal's user or a scripted one.
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "driver.h"
#include "platform/dialog_frontend.h"
#include "frontends/frontends.h"
#include "platform/frontend.h"
#include "platform/output_file.h"
#include "win/windows.h"

namespace vidcap {

namespace {

struct DialogChoice {
    std::string_view name;
    DWORD channel;  // 0: the device setup dialog
    std::string_view title;
};

constexpr DialogChoice kDialogs[] = {
    {"source", VIDEO_EXTERNALIN, "Video Source"},
    {"format", VIDEO_IN, "Video Format"},
    {"controls", VIDEO_EXTERNALOUT, "Video Controls"},
    {"setup", 0, "device setup"},
};

const DialogChoice& ChooseDialog(const ParsedArgs& args) {
    if (args.operands().empty()) throw UsageError("which dialog? source, format, controls or setup");
    if (args.operands().size() > 1) throw UsageError("dialog takes one operand, not '" + args.operands()[1] + "'");
    for (const auto& choice : kDialogs)
        if (choice.name == args.operands()[0]) return choice;
    throw UsageError("unknown dialog '" + args.operands()[0] + "': source, format, controls or setup");
}

std::string ButtonName(INT_PTR id) {
    switch (id) {
        case IDOK: return "OK";
        case IDCANCEL: return "Cancel";
        case IDABORT: return "Abort";
        case IDRETRY: return "Retry";
        case IDIGNORE: return "Ignore";
        case IDYES: return "Yes";
        case IDNO: return "No";
        default: return std::to_string(id);
    }
}

// How a dialog the user saw ended, for the report.
std::string Outcome(const platform::ScriptedFrontEnd::Record& record, bool setup, bool outermost) {
    if (!record.error.empty()) return "ended by the dialog manager";
    if (record.shown.messageBox || !outermost) return "answered " + ButtonName(record.result);
    if (setup) {
        switch (record.result) {
            case DRVCNF_OK: return "closed with OK";
            case DRVCNF_CANCEL: return "closed with Cancel";
            case DRVCNF_RESTART: return "closed with OK (restart needed)";
            default: return "ended with " + std::to_string(record.result);
        }
    }
    if (record.result == IDOK || record.result == IDCANCEL) return "closed with " + ButtonName(record.result);
    return "ended with " + std::to_string(record.result);
}

void PrintRecords(const std::vector<platform::ScriptedFrontEnd::Record>& records, bool setup) {
    // The outermost dialog ends last; the boxes it showed come before it.
    for (size_t i = 0; i < records.size(); ++i) {
        const auto& record = records[i];
        const bool outermost = i + 1 == records.size();
        std::cout << (record.shown.messageBox ? "Message box " : "Dialog ") << "\""
                  << platform::ToUtf8(record.last.caption) << "\": " << Outcome(record, setup, outermost) << "\n";
        std::cout << platform::FormatDialog(record.last);
    }
}

// The person at the terminal as the user, each dialog served recorded as a script's are.
class TerminalUser : public platform::DialogFrontEnd {
public:
    explicit TerminalUser(std::shared_ptr<frontends::Terminal> terminal) : terminal_(std::move(terminal)) {}

    void Shown(const platform::DialogState& dialog) override {
        terminal_->Shown(dialog);
        open_.push_back({});
        open_.back().shown = dialog;
    }
    std::optional<platform::UserInput> NextInput(const platform::DialogState& dialog) override {
        return terminal_->NextInput(dialog);
    }
    void Applied(const platform::DialogState& after, const platform::UserInput& input,
                 const platform::InputOutcome& outcome) override {
        terminal_->Applied(after, input, outcome);
    }
    void Ended(const platform::DialogState& last, INT_PTR result, const std::string& error) override {
        terminal_->Ended(last, result, error);
        platform::ScriptedFrontEnd::Record record;
        for (auto it = open_.begin(); it != open_.end(); ++it) {
            if (it->shown.window != last.window) continue;
            record = std::move(*it);
            open_.erase(it);
            break;
        }
        record.last = last;
        record.result = result;
        record.error = error;
        records_.push_back(std::move(record));
    }

    const std::vector<platform::ScriptedFrontEnd::Record>& Records() const { return records_; }
    std::string Error() const { return terminal_->Error(); }

private:
    std::shared_ptr<frontends::Terminal> terminal_;
    std::vector<platform::ScriptedFrontEnd::Record> open_, records_;
};

// Message boxes are seen in the terminal (and printed with the dialog afterwards), not
// echoed over it.
struct QuietMessageBoxes {
    QuietMessageBoxes() { platform::SetMessageBoxEcho(false); }
    ~QuietMessageBoxes() { platform::SetMessageBoxEcho(true); }
};

}  // namespace

int CommandDialog(const ParsedArgs& args) {
    const DialogChoice& choice = ChooseDialog(args);
    const std::optional<std::string> scriptText = args.Get("script");
    const std::optional<std::string> picture = args.Get("picture");
    if (picture && picture->empty()) throw UsageError("--picture needs a file name");
    if (picture) {
        // Known before the dialog opens, so that a script never acts for a picture that cannot
        // be kept: a file beside it can be made (and is removed again; the path is not touched).
        platform::OutputFile probe(*picture);
        if (probe.fd() < 0) throw Failure("cannot write " + *picture + ": " + std::strerror(probe.error()));
    }

    std::shared_ptr<platform::ScriptedFrontEnd> user;
    std::shared_ptr<frontends::Picture> camera;
    std::shared_ptr<TerminalUser> person;
    std::optional<QuietMessageBoxes> quiet;
    std::optional<InterruptWatch> watch;  // a terminal dialog is cancelled by Ctrl-C or SIGTERM
    size_t scripted = 0;
    // The front ends (a terminal, a picture) are loaded now, not at the program's start.
    std::string loadError;
    const frontends::Library* library = frontends::Load(&loadError);
    if (library == nullptr && (picture || !scriptText)) throw Failure(loadError);
    if (scriptText || picture) {
        // Without a script the picture is the whole point: the dialog is then cancelled (Escape).
        std::vector<platform::UserInput> inputs = {platform::UserInput::Press(VK_ESCAPE)};
        if (scriptText) {
            std::string parseError;
            auto parsed = platform::ParseUserInputs(*scriptText, &parseError);
            if (!parsed) throw UsageError("--script: " + parseError);
            inputs = std::move(*parsed);
        }
        scripted = inputs.size();
        user = std::make_shared<platform::ScriptedFrontEnd>(std::move(inputs));
        if (picture) camera = library->openPicture(*picture, user);
        if (camera) platform::SetThreadDialogFrontEnd(camera);
        else platform::SetThreadDialogFrontEnd(user);
    } else {
        std::string why;
        if (!library->terminalUsable(STDIN_FILENO, STDOUT_FILENO, &why))
            throw UsageError(why + ": the " + std::string(choice.title) +
                             " dialog opens in a terminal; or give the user's actions with --script \"ACTIONS\","
                             " or write its picture with --picture FILE.png");
        std::setlocale(LC_CTYPE, "");  // the terminal's character set: line drawing where it has it
        platform::TerminalOptions options;
        options.interrupted = Interrupted;  // Ctrl-C from outside, or SIGTERM: the dialog is cancelled
        watch.emplace();
        person = std::make_shared<TerminalUser>(library->openTerminal(std::move(options)));
        platform::SetThreadDialogFrontEnd(person);
        quiet.emplace();
    }
    struct Restore {
        ~Restore() { platform::SetThreadDialogFrontEnd(nullptr); }
    } restore;

    const bool setup = choice.channel == 0;
    std::string failure;
    if (setup) {
        // As the Control Panel does: a driver instance without an open record, then DRV_CONFIGURE.
        HDRVR driver = OpenDriver(u"msvideo", nullptr, 0);
        if (!driver) throw Failure("the capture driver cannot be loaded; run 'vidcap setup' to install it again");
        const size_t boxesBefore = platform::MessageBoxLog().size();
        const LRESULT answer = SendDriverMessage(driver, DRV_CONFIGURE, 0, 0);
        CloseDriver(driver, 0, 0);
        const auto boxes = platform::MessageBoxLog();
        if (answer != DRVCNF_OK && answer != DRVCNF_CANCEL && answer != DRVCNF_RESTART)
            failure = "the driver could not show its setup dialog (it answered " + std::to_string(answer) + ")";
        else if (answer == DRVCNF_CANCEL && boxes.size() > boxesBefore)
            // The driver tells a failed installation in a message box and answers Cancel.
            failure = "the driver's setup did not complete: " + platform::ToUtf8(boxes.back().text);
    } else {
        Channel channel = Channel::Open(choice.channel);
        const LRESULT answer = channel.Send(DVM_DIALOG, 0, 0);
        if (answer != DV_ERR_OK)
            failure = "the driver could not show its " + std::string(choice.title) + " dialog: " +
                      DriverErrorName(static_cast<DWORD>(answer));
    }

    const auto records = user ? user->Records() : person->Records();
    quiet.reset();
    PrintRecords(records, setup);
    if (camera && !records.empty()) {
        if (!camera->Taken()) throw Failure("no picture of the dialog: " + camera->Error());
        std::cerr << "Wrote the picture of \"" << platform::ToUtf8(records.back().shown.caption) << "\" to " << *picture
                  << "\n";
    }
    if (person) {
        if (!person->Error().empty()) throw Failure("the terminal cannot show the dialog: " + person->Error());
        if (Interrupted()) throw Failure("interrupted: the dialog was cancelled", kExitInterrupted);
        for (const auto& record : records)
            if (!record.error.empty()) throw Failure(record.error);
    }
    // A failed action or a script that ran out while the dialog waited is the script's
    // fault: say which, before the driver's own account.
    for (const auto& record : records) {
        if (record.error.empty()) continue;
        bool actionFailed = false;
        for (const auto& line : record.log) actionFailed = actionFailed || line.find("(failed:") != std::string::npos;
        throw Failure("the script did not go through: " + record.error +
                      (actionFailed ? "" : "; end the script with 'click 1' (OK) or 'click 2' (Cancel)"));
    }
    if (!failure.empty()) throw Failure(failure);
    if (records.empty()) throw Failure("the driver showed no dialog");
    if (const size_t left = user ? user->Remaining() : 0; left != 0)
        throw Failure("the dialog closed before the script's last " + std::to_string(left) + " of " +
                      std::to_string(scripted) + " actions");
    return kExitSuccess;
}

}  // namespace vidcap
