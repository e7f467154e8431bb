// capcheck: checks an installable capture driver against the capture interface's
// contract, channel by channel and through the whole stream life cycle.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "checks.h"
#include "cli.h"
#include "win/winver.h"
#include "platform/machine.h"

namespace capcheck {
// Called by main only when --no-hardware-control is absent; it writes into the note the line that
// main reports as "hardware test control".
const ZELCAP_TEST_CONTROL* FindHardwareControl(Context& c, std::string* note);
}

namespace {

// The single option table: ParseOptions accepts exactly these, and FormatOptionHelp prints their
// help. The long names are the keys main passes to Has and Get, so renaming one here means
// renaming it there too.
const std::vector<vidcap::OptionSpec> kOptions = {
    {"verbose", 'v', "", "print every message sent and its answer"},
    {"json", 0, "", "print the results as JSON (for machines)"},
    {"timeout", 0, "SECONDS", "how long one driver call may take before it counts as a hang (default 30)"},
    {"no-hardware-control", 0, "",
     "skip the checks that need the simulated hardware's test control even when it is present"},
    {"expected-failure", 0, "ID,...",
     "checks (ids as printed, with or without @channel) known to fail until a fix lands: reported as "
     "XFAIL and counted as warnings, not failures"},
    vidcap::kMachineOption,
    vidcap::kHelpOption,
};

// The exit statuses listed here match main: 2 for a UsageError or a driver path that does not
// exist, and 0 or 1 from Report::Finish.
void PrintUsage() {
    std::fputs(
        "Usage: capcheck [options] [DRIVER]\n"
        "\n"
        "Checks a capture driver against the contract of the video-capture driver interface:\n"
        "open and close, channel capabilities, format, palette, rectangles, dialog query,\n"
        "error texts, API version, single frames and the whole stream life cycle.\n"
        "\n"
        "DRIVER is an installable-driver name (default \"msvideo\") or the path of a driver\n"
        "library (anything with a '/').\n"
        "\n"
        "Options (\"--name VALUE\" or \"--name=VALUE\", as vidcap takes them):\n",
        stdout);
    std::fputs(vidcap::FormatOptionHelp(kOptions).c_str(), stdout);
    std::fputs("\nExit status: 0 when no check failed, 1 when one did, 2 for a wrong command line.\n", stdout);
}

// Null gives an empty string, which the callers read as "no name" or "no file".
std::string Narrow(const char16_t* text) { return text ? platform::ToUtf8(text) : std::string(); }

// The driver's identity, as the report's first lines: its name and version from the
// library's version resource, and the library the multimedia layer loaded for it.
void NoteIdentity(capcheck::Context& c) {
    using namespace capcheck;
    // Null parms opens the configuration instance. The unique_ptr's destructor closes it when
    // NoteIdentity returns.
    auto config = Channel::OpenWith(c.target, nullptr, "identity");
    if (!config) {
        c.report.Note("driver: " + c.target.display + " (it does not open; the checks below say why)");
        return;
    }
    char16_t file[MAX_PATH] = {};
    // No module handle, or no file name for it, leaves haveFile false. Then no version is read and
    // the library line says "unknown".
    HMODULE module = GetDriverModuleHandle(config->handle());
    const bool haveFile = module && GetModuleFileNameW(module, file, MAX_PATH) > 0;
    std::string name, version;
    if (haveFile) {
        DWORD ignored = 0;
        // A size of 0 leaves the block empty, and the size > 0 test keeps GetFileVersionInfoW from
        // being called on it.
        const DWORD size = GetFileVersionInfoSizeW(file, &ignored);
        std::vector<uint8_t> block(size);
        if (size > 0 && GetFileVersionInfoW(file, 0, size, block.data())) {
            void* value = nullptr;
            UINT length = 0;
            if (VerQueryValueW(block.data(), u"\\", &value, &length) && length >= sizeof(VS_FIXEDFILEINFO)) {
                const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
                version = std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
                          std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
                          std::to_string(HIWORD(fixed->dwFileVersionLS)) + "." +
                          std::to_string(LOWORD(fixed->dwFileVersionLS));
            }
            // This path is used only when the resource has no Translation entry.
            std::u16string block16 = u"\\StringFileInfo\\040904B0\\FileDescription";
            // The first language and code-page pair replaces the default, printed as two 4-digit
            // hex words. For example, 0x0407 and 0x04E4 give "040704E4".
            if (VerQueryValueW(block.data(), u"\\VarFileInfo\\Translation", &value, &length) && length >= 4) {
                const auto* pair = static_cast<const WORD*>(value);
                char hex[16];
                std::snprintf(hex, sizeof hex, "%04X%04X", pair[0], pair[1]);
                block16 = u"\\StringFileInfo\\" + platform::FromUtf8(hex) + u"\\FileDescription";
            }
            if (VerQueryValueW(block.data(), block16.c_str(), &value, &length) && length > 0)
                name = Narrow(static_cast<const char16_t*>(value));
        }
    }
    // With no description, the line shows only the display name. Otherwise it shows "description
    // (display name)".
    c.report.Note("driver: " + (name.empty() ? c.target.display : name + " (" + c.target.display + ")") +
                  ", version " + (version.empty() ? "unknown (no version resource)" : version));
    c.report.Note("library: " + (haveFile ? Narrow(file) : std::string("unknown (the multimedia layer does not say)")));
}

}  // namespace

int main(int argc, char** argv) {
    using namespace capcheck;
    ReportOptions options;
    std::string driver = "msvideo";
    int timeout = 30;
    bool useHardware = true;
    try {
        // Operands and options start after argv[0]. A UsageError thrown anywhere in this block
        // ends the run with status 2.
        const vidcap::ParsedArgs args = vidcap::ParseOptions(std::vector<std::string>(argv + 1, argv + argc), kOptions);
        // Help is answered before any other option is validated.
        if (args.Has("help")) {
            PrintUsage();
            return 0;
        }
        options.verbose = args.Has("verbose");
        options.json = args.Has("json");
        useHardware = !args.Has("no-hardware-control");
        // With no --timeout, the limit stays at 30 seconds.
        if (auto seconds = args.GetUnsigned("timeout", 1, 86400)) timeout = static_cast<int>(*seconds);
        // The list is split on commas and empty items are dropped. For example, "a.x,,b.y@in"
        // lists "a.x" and "b.y@in".
        if (auto ids = args.Get("expected-failure")) {
            std::stringstream list(*ids);
            for (std::string id; std::getline(list, id, ',');)
                if (!id.empty()) options.expectedFailures.insert(id);
        }
        // The variable is set before any driver is opened or MachineDirectory is read, and it
        // overrides any value already in the environment.
        if (auto machine = args.Get("machine")) {
            if (machine->empty()) throw vidcap::UsageError("--machine needs a directory");
            setenv(platform::kMachineEnvironmentVariable, machine->c_str(), 1);
        }
        if (args.operands().size() > 1) throw vidcap::UsageError("one DRIVER at most ('" + args.operands()[1] + "')");
        if (!args.operands().empty()) driver = args.operands().front();
    } catch (const vidcap::UsageError& e) {
        std::fprintf(stderr, "capcheck: %s\nTry 'capcheck --help'.\n", e.what());
        return 2;
    }

    std::string display = driver;
    // Any '/' makes the operand a library path. It is made absolute here, so a relative path is
    // resolved against the current directory, and the absolute path is used both to open the
    // driver and to name it in the report.
    if (driver.find('/') != std::string::npos) {
        std::error_code ec;
        const auto path = std::filesystem::absolute(driver, ec);
        if (ec || !std::filesystem::exists(path)) {
            std::fprintf(stderr, "capcheck: %s: no such driver library\n", driver.c_str());
            return 2;
        }
        driver = display = path.string();
    }

    // Report is built first because Watchdog keeps a reference to it. Target carries pointers to
    // both objects into every Channel.
    Report report(options);
    Watchdog watchdog(report, std::chrono::seconds(timeout));
    Context c{Target{platform::FromUtf8(driver), display, &report, &watchdog}, report};

    report.Note("capcheck: driver " + display + " on the machine " + platform::MachineDirectory().string());
    NoteIdentity(c);
    // The default note stands when the hardware control is turned off. Otherwise
    // FindHardwareControl replaces it.
    std::string note = "skipped (--no-hardware-control)";
    if (useHardware) c.hardware = FindHardwareControl(c, &note);
    report.Note("hardware test control: " + note);

    // The checks run in this fixed order, and each one adds its entries to the same report.
    CheckOpenClose(c);
    CheckChannelBasics(c);
    CheckRouting(c);
    CheckFormat(c);
    CheckPalette(c);
    CheckRectangles(c);
    CheckFrame(c);
    CheckStream(c);
    CheckHardware(c);
    CheckMisuse(c);

    const int status = report.Finish();
    // A channel may have been abandoned with the driver's threads still in it: end
    // without closing it or unloading the driver.
    std::fflush(nullptr);
    // _exit skips the destructors of the watchdog, the report and the clients that live for the
    // whole process, and it does not flush stdio. That is why the flush above is needed.
    _exit(status);
}
