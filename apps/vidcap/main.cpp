// vidcap: captures video with the capture driver, through the multimedia layer.
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iostream>
#include <new>

#include "commands.h"
#include "formats.h"
#include "machine_setup.h"
#include "display/display_control.h"
#include "settings.h"
#include "platform/frontend.h"
#include "platform/machine.h"

namespace vidcap {
namespace {

// Printed by --version as "vidcap 1.0".
constexpr const char* kVersion = "1.0";

// The command being run, for the hint after a wrong command line.
std::string gCommandName;

// Accepted before and after the command; TakesValue relies on the value names here to skip the
// words that follow these options.
const std::vector<OptionSpec> kGlobalOptions = {
    kMachineOption,
    {"chip", 0, "N", "graphics chip id (273 and later: the newer family)"},
    {"decoder", 0, "N", "video decoder id"},
    {"scaler", 0, "N", "scaler id (273: no filters)"},
    {"tuner", 0, "yes|no", "a TV tuner is fitted"},
    {"fb-size", 0, "BYTES", "video memory (below 2097152: capture up to 160x120)"},
    {"display", 0, "WxHxDEPTH", "display mode at start-up, such as 1024x768x16"},
    kHelpOption,
};

// Shared by grab, stream and demo through With; they change only the capture they come with.
const std::vector<OptionSpec> kCaptureOptions = {
    {"size", 0, "WxH", "capture size for this capture only (default: the stored format)"},
    {"format", 0, "NAME", "pixel format for this capture only: rgb555 rgb565 rgb24 rgb32 uyvy yuy2 yuvp yuvu pal8"},
    {"palette", 0, "FILE", "palette file for pal8 (default: the one kept by 'vidcap palette')"},
    {"set", 0, "NAME=VALUE,...", "source and picture controls for this capture only, such as brightness=140"},
};

// Takes the first list by value and appends the second, so a command's own options come before the
// shared ones.
std::vector<OptionSpec> With(std::vector<OptionSpec> options, const std::vector<OptionSpec>& more) {
    options.insert(options.end(), more.begin(), more.end());
    return options;
}

// One entry of the command table: its help texts, its options and the function Run calls with the
// parsed arguments.
struct Command {
    std::string_view name;
    std::string_view usage;
    std::string_view summary;
    std::string_view details;
    std::vector<OptionSpec> options;
    int (*run)(const ParsedArgs&);
};

// Declared ahead because the table in Commands names them before they are defined.
int CommandSetup(const ParsedArgs& args);
int CommandRemove(const ParsedArgs& args);
int CommandHelp(const ParsedArgs& args);

// The settings and the values each takes, from the table 'vidcap set' checks them by.
std::string SetDetails() {
    std::string text = "Stores the settings the driver starts a capture with; without operands shows them.\n";
    for (const auto& spec : SettingSpecs()) {
        // Appended piece by piece: a temporary string here trips a false -Wrestrict at -O3.
        std::string line = "  ";
        line += spec.name;
        line += '=';
        line += SettingRange(spec);
        // Pads the name and range to column 42, with at least two spaces: "  brightness=0..255" is
        // 19 characters and gets 23 spaces, and a 41-character line still gets 2.
        line.resize(std::max<size_t>(line.size() + 2, 42), ' ');
        text += line;
        text += spec.help;
        text += '\n';
    }
    return text;
}

const std::vector<Command>& Commands() {
    // Static, so the string outlives the table: the set command's details is a string_view into
    // it.
    static const std::string setDetails = SetDetails();
    // Built once on first use; the order here is the order the main help lists the commands in.
    static const std::vector<Command> commands = {
        {"info", "vidcap info", "show the driver, its channels and the current format",
         "Opens the three channels of the capture driver and shows the driver's name and library,\n"
         "the video API version, each channel's capabilities and the current capture format.\n",
         {{"json", 0, "", "print it as JSON"}}, CommandInfo},
        {"formats", "vidcap formats [--json]", "list the formats, sizes and frame rates the unit takes",
         "Lists the pixel formats this capture unit takes on its graphics chip (each checked with the\n"
         "driver), the range of capture sizes, the range of frame rates and the video standards' rates.\n",
         {{"json", 0, "", "print it as JSON"}}, CommandFormats},
        {"grab", "vidcap grab -o FILE.png [--size WxH] [--format NAME] [--palette FILE]",
         "capture one frame into a PNG file",
         "Captures one frame on the capture channel and writes it as an RGB PNG, whatever the\n"
         "capture format (8-bit frames through the palette in force). -o - writes the PNG to\n"
         "standard output; messages go to standard error.\n",
         With({{"output", 'o', "FILE", "the PNG file to write (-: standard output)"}}, kCaptureOptions), CommandGrab},
        {"stream", "vidcap stream -o FILE.avi [-n FRAMES | --seconds S] [options]",
         "stream frames into an uncompressed AVI file",
         "Streams frames into an uncompressed AVI file (OpenDML, so it may pass 1 GiB), writing each\n"
         "frame as it arrives. On a terminal a progress line shows frames, frame rate, dropped frames\n"
         "and bytes written. Without -n or --seconds it runs until Ctrl-C; Ctrl-C always leaves a\n"
         "complete file. The file's frame rate is the rate asked for, exactly. A frame the hardware\n"
         "produced while no buffer was free keeps its place in the file as an empty frame (players\n"
         "show the previous one), so that the duration stays true; -n and --seconds count these too.\n"
         "The summary (on standard error) tells the frame rate reached and the frames dropped.\n"
         "-o - writes to standard output, where the file can be read while it is written; an output\n"
         "that cannot seek gets no index (no seeking in players) and its sizes are left open.\n"
         "The output is written on a thread of its own through a queue of frames (--queue), so a\n"
         "reader that pauses holds up nothing; only a frame that finds the queue full is dropped.\n"
         "A reader that closes the pipe ends the stream as Ctrl-C does: exit status 0, or 141 when\n"
         "-n or --seconds asked for more.\n"
         "--raw writes the bare frames one after another instead, each top-down with its rows\n"
         "packed (no padding); a dropped frame repeats the one before. They read as\n"
         "  ffmpeg -f rawvideo -pix_fmt PIXFMT -video_size WxH -framerate RATE -i FILE\n"
         "with PIXFMT for each format: rgb555 rgb555le, rgb565 rgb565le, rgb24 bgr24, rgb32 bgr0,\n"
         "uyvy uyvy422, yuy2 yuyv422, yuvp yvyu422, yuvu uyvy422 (its bytes reordered as uyvy),\n"
         "pal8 gray (the palette indices; the palette itself is not written).\n",
         With({{"output", 'o', "FILE", "the AVI file to write (-: standard output)"},
               {"frames", 'n', "FRAMES", "number of frames to capture"},
               {"seconds", 0, "S", "seconds of video to capture (S times the frame rate)"},
               {"buffers", 0, "N", "capture buffers (default 8: a quarter second at 30 fps for a busy machine to give each back)"},
               {"queue", 0, "FRAMES", "frames waiting to be written, at most (default: 2 seconds of frames, within 256 MiB)"},
               {"rate", 0, "FPS", "frames per second, such as 15 or 30000/1001 (default: the video standard's)"},
               {"raw", 0, "", "write bare frames, no AVI"},
               {"json", 0, "", "print the summary as JSON"}},
              kCaptureOptions),
         CommandStream},
        {"format", "vidcap format [--try] [WIDTHxHEIGHT FORMAT]", "set the capture size and format",
         "Sets the capture size and pixel format for the captures to come; without operands shows\n"
         "them. The hardware checks the format before it is stored; with --try it is only checked.\n"
         "'vidcap formats' lists what this unit takes. Formats:\n"
         "  pal8    8-bit palettised (see 'vidcap palette')\n"
         "  rgb555  16-bit RGB 5-5-5 (graphics chips before 273)\n"
         "  rgb565  16-bit RGB 5-6-5 (graphics chips 273 and later)\n"
         "  rgb24   24-bit RGB          rgb32  32-bit RGB\n"
         "  uyvy    YUV 4:2:2 UYVY      yuy2   YUV 4:2:2 YUY2\n"
         "  yuvp    YUV 4:2:2 yuvp      yuvu   YUV 4:2:2 yuvu\n",
         {{"try", 0, "", "check the format with the hardware without storing it"}}, CommandFormat},
        {"palette", "vidcap palette [FILE | --clear]", "set the palette for 8-bit (pal8) capture",
         "Checks a palette with the driver and keeps it for the pal8 captures to come; without a\n"
         "file shows the palette kept; --clear goes back to the driver's 64-step grey palette.\n"
         "A palette file is text, in one of these forms, with 1 to 256 colours:\n"
         "  plain     one colour per line: \"R G B\" (0..255 each); '#' starts a comment\n"
         "  JASC-PAL  \"JASC-PAL\", \"0100\", the number of colours, then \"R G B\" lines\n"
         "  GIMP      \"GIMP Palette\", optional Name:/Columns: lines, then \"R G B name\" lines\n",
         {{"clear", 0, "", "forget the palette kept"}}, CommandPalette},
        {"set", "vidcap set [NAME=VALUE ... | --json]", "set the video source and picture controls",
         setDetails,
         {{"json", 0, "", "without operands: show the settings as JSON"}}, CommandSet},
        {"save", "vidcap save FILE", "save the capture settings into a settings file",
         "Has the driver write its settings (format, source, picture controls: 64 bytes) into FILE,\n"
         "which is created empty first when it does not exist.\n",
         {}, CommandSave},
        {"load", "vidcap load FILE", "load the capture settings from a settings file",
         "Has the driver load a settings file written by 'vidcap save' and stores what it loaded as\n"
         "the settings of the captures to come.\n",
         {}, CommandLoad},
        {"demo", "vidcap demo [--output-dir DIR]", "capture 3 seconds of video and one frame",
         "Streams 3 seconds of video into DIR/capture.avi and grabs one frame into DIR/frame.png.\n",
         With({{"output-dir", 0, "DIR", "where to put capture.avi and frame.png (default: .)"}}, kCaptureOptions),
         CommandDemo},
        {"overlay", "vidcap overlay -o FILE.png [--at X,Y] [--size WxH] [--frames N] [--display WxHxDEPTH]",
         "show live video in an overlay window and save the screen as a PNG",
         "Opens the external out channel, creates an overlay window at X,Y (default 100,100) of the\n"
         "given size (default 320x240), turns the overlay on, sends the overlay update and, after N\n"
         "frames (default 5), saves the whole screen with the overlay shown as a PNG: the desktop as\n"
         "'vidcap desktop' shows it, window frames and desktop colour around the video. --display\n"
         "first switches the screen to another mode, as the display settings would.\n",
         {{"output", 'o', "FILE", "the PNG file to write"},
          {"at", 0, "X,Y", "the window's place on the screen (its frame's top-left corner)"},
          {"size", 0, "WxH", "the size of the video in the window (its client area)"},
          {"frames", 0, "N", "frames of video before the screen is saved"}},
         CommandOverlay},
        {"desktop", "vidcap desktop [--at X,Y] [--size WxH] [--fps N] [--display WxHxDEPTH]",
         "the simulated screen live in a window of this display, the video in a window you can move",
         "Shows the simulated screen in a window of the host's X display, refreshed N times a second\n"
         "(default 30), with the video window of the external out channel at X,Y (default 100,100)\n"
         "showing WxH of live video (default 320x240). Drag a window by its caption to move it: the\n"
         "overlay follows as it does in a capture application (window watch, DVM_UPDATE). Keys:\n"
         "  m      the next display mode (1024x768x16, 800x600x16, 640x480x32, 800x600x8)\n"
         "  n      a window over part of the video (again: away); its close box closes it\n"
         "  s f c  the driver's Video Source, Video Format, Video Controls dialog on the desktop\n"
         "  arrows move the video window     q, Esc, or the video window's close box: quit\n"
         "Without a display (DISPLAY unset or unreachable) it says so; 'xvfb-run -a vidcap desktop'\n"
         "runs it on a virtual one.\n",
         {{"at", 0, "X,Y", "the video window's place on the screen"},
          {"size", 0, "WxH", "the size of the video in the window"},
          {"fps", 0, "N", "refreshes a second (default 30)"}},
         CommandDesktop},
        {"dialog", "vidcap dialog source|format|controls|setup [--script ACTIONS] [--picture FILE.png]",
         "open one of the driver's dialogs",
         "Opens a dialog of the capture driver as capture applications open it: Video Source, Video\n"
         "Format and Video Controls through their channels (DVM_DIALOG), the device setup dialog as\n"
         "the Control Panel does (DRV_CONFIGURE). What the dialog does on OK, the driver keeps: the\n"
         "channel dialogs store their settings, the setup dialog installs the kernel driver again.\n"
         "Without --script or --picture the dialog opens in the terminal: Tab and Shift+Tab move\n"
         "between controls, the arrows within a group, a list or a scroll bar, Space presses, Enter is\n"
         "OK, Esc is Cancel, Alt+letter (or the letter alone outside an edit box) takes the underlined\n"
         "letter's control, F4 or Space opens a drop-down list, and the mouse clicks where the terminal\n"
         "reports clicks. A terminal too small for the dialog says so; enlarge it, or press Esc.\n"
         "Ctrl-C, or SIGINT or SIGTERM from outside, cancels the dialog: exit status 130, \"interrupted\".\n"
         "--script gives the user's actions instead, separated by ';':\n"
         "  click ID | type ID TEXT | focus ID | tab | shift+tab | pick ID INDEX | pick ID \"TEXT\"\n"
         "  scroll ID lineleft|lineright|pageleft|pageright|thumbposition POS | key enter|escape|space|...\n"
         "  alt LETTER | close        (ID 1 is OK, 2 is Cancel)\n"
         "Then the dialog's last state is printed, one control a line with its id. A script that ends\n"
         "while the dialog is still open, or an action the dialog cannot take, is an error.\n"
         "--picture writes a PNG of the dialog as it opens; then the script runs, or without one the\n"
         "dialog is cancelled (Escape), which also lists the controls' ids for a script.\n",
         {{"script", 0, "ACTIONS", "the user's actions, such as \"type 1312 200; click 1\""},
          {"picture", 0, "FILE.png", "write the picture of the dialog as it opens"}},
         CommandDialog},
        {"setup", "vidcap setup [--force] [--chip N] [--decoder N] [--scaler N] [--tuner yes|no] "
                  "[--fb-size BYTES] [--display WxHxDEPTH]",
         "provision the machine again",
         "Installs the capture driver on the machine and has it install its kernel driver service\n"
         "(the driver's setup, answered with OK), and describes the simulated hardware; options not\n"
         "given keep the machine's current hardware. vidcap does this by itself on a machine that has\n"
         "not been provisioned. A damaged registry hive or hardware description is never replaced\n"
         "silently: --force sets it aside as FILE.damaged and starts it anew (the settings it held\n"
         "are lost).\n",
         {{"force", 0, "", "set damaged stores aside and start them anew"}}, CommandSetup},
        {"remove", "vidcap remove", "remove the capture driver and its kernel driver service",
         "Has the capture driver remove itself: it stops the kernel driver and deletes its service\n"
         "with the hardware settings; then the driver's registration goes. 'vidcap setup' installs\n"
         "it again.\n",
         {}, CommandRemove},
        {"help", "vidcap help [COMMAND]", "show help", "", {}, CommandHelp},
    };
    return commands;
}

const Command* FindCommand(std::string_view name) {
    // A linear search by exact name; an unknown name gives nullptr, which each caller turns into a
    // usage error.
    for (const auto& command : Commands())
        if (command.name == name) return &command;
    return nullptr;
}

void PrintMainHelp() {
    std::cout << "Usage: vidcap [--machine DIR] COMMAND [options]\n\n"
                 "Captures video from the capture unit through its driver.\n\nCommands:\n";
    for (const auto& command : Commands()) {
        std::string name(command.name);
        // Pads each name to 9 columns; the longest names, such as formats and desktop, have 7
        // letters and keep two spaces before their summary.
        name.resize(9, ' ');
        std::cout << "  " << name << command.summary << "\n";
    }
    std::cout << "\nGlobal options (the hardware options describe the machine when it is provisioned):\n"
              << FormatOptionHelp(kGlobalOptions)
              << "\nRun 'vidcap COMMAND --help' for a command's options. Exit status: 0 success, 1 failure,\n"
                 "2 wrong command line, 130 interrupted before the capture was complete, 141 the reader of the\n"
                 "output closed it before the capture was complete.\n";
}

void PrintCommandHelp(const Command& command) {
    std::string summary(command.summary);
    // Capitalises the first letter of the summary, so "show help" prints as "Show help.".
    if (!summary.empty()) summary[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(summary[0])));
    std::cout << "Usage: " << command.usage << "\n\n" << summary << ".\n";
    if (!command.details.empty()) std::cout << "\n" << command.details;
    if (!command.options.empty()) std::cout << "\nOptions:\n" << FormatOptionHelp(command.options);
    std::cout << "\nGlobal options: --machine DIR, and the hardware options of 'vidcap --help'.\n";
}

int CommandHelp(const ParsedArgs& args) {
    // Without an operand this is the main help; further operands after the first are not looked
    // at.
    if (args.operands().empty()) {
        PrintMainHelp();
        return kExitSuccess;
    }
    const Command* command = FindCommand(args.operands()[0]);
    if (!command) throw UsageError("unknown command '" + args.operands()[0] + "'");
    PrintCommandHelp(*command);
    return kExitSuccess;
}

// The hardware description with the options applied, checked: a value out of range is a
// UsageError when an option gave it, else a Failure naming the file's line.
hw::HardwareDescription CheckedHardware(const ParsedArgs& args, bool force) {
    // The default description is the starting point when force discards the file.
    hw::HardwareDescription base;
    if (force) {
        // Whatever the file holds that is unusable is replaced, as asked.
        std::string error;
        base = hw::LoadHardwareDescription(hw::HardwareDescriptionFile(), &error);
        // With force, a malformed or out-of-range file starts again from the defaults, and the
        // options given are laid over those.
        if (!error.empty() || CheckHardware(base)) base = hw::HardwareDescription{};
    } else {
        std::string error;
        base = hw::LoadHardwareDescription(hw::HardwareDescriptionFile(), &error);
        // Without force, a malformed file is an error that LoadCheckedHardware reports with the
        // file's line.
        if (!error.empty()) LoadCheckedHardware();  // throws, naming the line and the fix
    }
    const hw::HardwareDescription hardware = ApplyHardwareOptions(base, args);
    if (auto problem = CheckHardware(hardware)) {
        const std::string& key = problem->key;
        // Maps the key of hardware.conf to the option that sets it; both display_width and
        // display_depth map to display, and device_name has no option.
        const char* option = key == "chip"                ? "chip"
                             : key == "frame_buffer_size" ? "fb-size"
                             : key == "decoder"           ? "decoder"
                             : key == "scaler"            ? "scaler"
                             : key.starts_with("display") ? "display"
                                                          : nullptr;
        // Blamed on the option only when the user gave it: --chip 0 gives "--chip 0: chip 0 is out
        // of range: 1 to 65535"; otherwise the value came from the file.
        if (option && args.Has(option))
            throw UsageError("--" + std::string(option) + " " + *args.Get(option) + ": " + problem->message);
        LoadCheckedHardware();  // the file's value: throws, naming the line and the fix
    }
    return hardware;
}

int CommandSetup(const ParsedArgs& args) {
    if (!args.operands().empty()) throw UsageError("setup takes no operand '" + args.operands().front() + "'");
    // No operands are taken; the hardware comes from the file and the options, checked as on every
    // run.
    const hw::HardwareDescription hardware = CheckedHardware(args, args.Has("force"));
    // A mode asked for is one the display sets, never one it would fall back from.
    if (args.Has("display") && !platform::DisplayModeFits(hardware.displayWidth, hardware.displayHeight,
                                                          hardware.displayDepth, hardware.frameBufferSize))
        throw UsageError("--display " + *args.Get("display") + ": the display mode does not fit in " +
                         std::to_string(hardware.frameBufferSize) + " bytes of video memory");
    // Provisions whether or not the machine already is, which is how setup installs the driver
    // again after remove.
    ProvisionMachine(hardware);
    std::cout << "Provisioned the machine in " << platform::MachineDirectory().string() << "\n  "
              << DescribeHardware(hardware) << "\n";
    return kExitSuccess;
}

int CommandRemove(const ParsedArgs& args) {
    // Removal throws Failure on any problem, so the message below prints only on success.
    if (!args.operands().empty()) throw UsageError("remove takes no operand '" + args.operands().front() + "'");
    RemoveDriver();
    std::cout << "Removed the capture driver and the kernel driver service zelcap from the machine in "
              << platform::MachineDirectory().string() << "\n";
    return kExitSuccess;
}

bool TakesValue(std::string_view word) {
    // Options without a value name are flags and never consume the next word.
    for (const auto& option : kGlobalOptions) {
        if (option.valueName.empty()) continue;
        // Only the separate "--name VALUE" spelling consumes the next word; "--machine=DIR" is one
        // word and needs no skipping.
        if (word == "--" + std::string(option.longName)) return true;
    }
    return false;
}

int Run(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // The command is the first word that is neither an option nor a global option's value.
    std::optional<size_t> commandAt;
    // In "vidcap --machine m grab -o x.png", --machine skips m and grab is found as the command;
    // the words after it are not scanned.
    for (size_t i = 0; i < args.size(); ++i) {
        // Words after "--" are never taken as the command.
        if (args[i] == "--") break;
        if (TakesValue(args[i])) {
            ++i;
            continue;
        }
        // Before the command only global options come: a mistyped one is named as such,
        // not its value taken for the command.
        if (args[i].size() > 1 && args[i][0] == '-' && args[i] != "--help" && args[i] != "-h" &&
            args[i] != "--version") {
            // The name is cut at '=', so "--chip=5" is checked as "--chip".
            const std::string name = args[i].substr(0, args[i].find('='));
            bool known = false;
            for (const auto& option : kGlobalOptions)
                known = known || name == "--" + std::string(option.longName) ||
                        (option.shortName && name == std::string("-") + option.shortName);
            // An unknown option before the command is a usage error even if a command follows.
            if (!known) throw UsageError("unknown option " + name + "");
            continue;
        }
        // A lone "-" fails the length test above and is skipped here too, so it never becomes the
        // command.
        if (!args[i].empty() && args[i][0] != '-') {
            commandAt = i;
            break;
        }
    }
    // With no command, --help, -h and --version are honoured wherever they stand.
    if (!commandAt) {
        for (const auto& word : args) {
            if (word == "--help" || word == "-h") {
                PrintMainHelp();
                return kExitSuccess;
            }
            if (word == "--version") {
                std::cout << "vidcap " << kVersion << "\n";
                return kExitSuccess;
            }
        }
        // Parsing is only for its error: an unknown option is named before "no command given".
        ParseOptions(args, kGlobalOptions);  // names an unknown option first
        throw UsageError("no command given");
    }
    const Command* command = FindCommand(args[*commandAt]);
    if (!command) throw UsageError("unknown command '" + args[*commandAt] + "'");
    // help leaves the name unset, so the hint after an error points to 'vidcap --help'.
    if (command->name != "help") gCommandName = command->name;
    // The command word is removed, and the rest is parsed against the command's options followed
    // by the global ones.
    args.erase(args.begin() + static_cast<std::ptrdiff_t>(*commandAt));
    const ParsedArgs parsed = ParseOptions(args, With(command->options, kGlobalOptions));
    if (parsed.Has("help")) {
        PrintCommandHelp(*command);
        return kExitSuccess;
    }
    // Help returns before the machine is touched, so it works on a damaged or missing machine.
    if (command->name == "help") return CommandHelp(parsed);

    // The machine is fixed at the platform's first use.
    if (auto machine = parsed.Get("machine")) {
        if (machine->empty()) throw UsageError("--machine needs a directory");
        // The last argument of 1 overwrites a value inherited from the environment.
        setenv(platform::kMachineEnvironmentVariable, machine->c_str(), 1);
    }
    // Message boxes of the driver become part of vidcap's own error messages.
    platform::SetMessageBoxEcho(false);

    // A damaged store is named before the platform opens it, and replaced only on request.
    const bool force = command->name == "setup" && parsed.Has("force");
    // Without force the first damaged store ends the run; with force each one is set aside and
    // reported on standard error.
    for (const auto& store : DamagedStores()) {
        if (!force)
            throw Failure(store.file.string() + ": " + store.what +
                          "; vidcap does not replace it, since it holds the machine's settings: remove " +
                          platform::MachineDirectory().string() + " or run 'vidcap setup --force'");
        const std::filesystem::path aside = SetAside(store.file);
        std::cerr << "Set " << store.file.string() << " aside as " << aside.string() << ": " << store.what << "\n";
    }
    // Checked on every run, so that a wrong option is named whatever the machine's state.
    const hw::HardwareDescription hardware = CheckedHardware(parsed, force);
    // setup and remove do their own work on the machine and are never provisioned automatically.
    if (command->name != "setup" && command->name != "remove") {
        if (!MachineProvisioned()) {
            std::error_code ec;
            // The description file and the registry directory both exist on a machine provisioned
            // before, so a missing driver there is refused rather than reinstalled.
            if (std::filesystem::exists(hw::HardwareDescriptionFile(), ec) &&
                std::filesystem::exists(platform::RegistryDirectory(), ec))
                throw Failure("the machine in " + platform::MachineDirectory().string() +
                              " has no capture driver installed (removed with 'vidcap remove', or its registry "
                              "emptied or replaced); run 'vidcap setup' to install it again");
            // Otherwise this is a new machine, provisioned with the hardware just checked.
            ProvisionMachine(hardware);
            std::cerr << "Provisioned a new machine in " << platform::MachineDirectory().string() << " ("
                      << DescribeHardware(hardware) << ")\n";
        } else if (HasHardwareOptions(parsed) && !((command->name == "overlay" || command->name == "desktop") && OverlayDisplayOptionOnly(parsed))) {
            throw UsageError("the machine in " + platform::MachineDirectory().string() +
                             " is provisioned already; change its hardware with 'vidcap setup' and the options");
        }
    }
    // Reached only with the machine provisioned, or with setup or remove, which handle the machine
    // themselves.
    return command->run(parsed);
}

}  // namespace
}  // namespace vidcap

int main(int argc, char** argv) {
    using namespace vidcap;
    // A write past the file size limit answers an error instead of ending the process.
    signal(SIGXFSZ, SIG_IGN);
    // With SIGPIPE ignored, a write to a closed pipe returns an error instead of ending the
    // process; the help text gives 141 as the exit status for that case.
    signal(SIGPIPE, SIG_IGN);
    // Installed before Run, so that an interrupt is handled from the very first command.
    InstallInterruptHandler();
    try {
        return Run(argc, argv);
    } catch (const UsageError& e) {
        // Usage errors end with a hint at the command's own help when a command was recognised.
        std::cerr << "vidcap: " << e.what() << "\nTry 'vidcap " << (gCommandName.empty() ? "" : gCommandName + " ")
                  << "--help'.\n";
        return kExitUsage;
    } catch (const Failure& e) {
        std::cerr << "vidcap: " << e.what() << "\n";
        // A Failure carries its own exit status, such as 130 for an interrupt.
        return e.status();
    } catch (const std::bad_alloc&) {
        // Caught before std::exception, from which it derives; the other order would never reach
        // this message.
        std::cerr << "vidcap: out of memory\n";
        return kExitFailure;
    } catch (const std::exception& e) {
        // Any other standard exception still prints its text and exits with the failure status.
        std::cerr << "vidcap: " << e.what() << "\n";
        return kExitFailure;
    }
}
