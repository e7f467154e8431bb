// capcheck: checks an installable capture driver against the capture interface's
// contract, channel by channel and through the whole stream life cycle.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "checks.h"
#include "platform/machine.h"

namespace capcheck {
const ZELCAP_TEST_CONTROL* FindHardwareControl(Context& c, std::string* note);
}

namespace {

const char kUsage[] =
    "usage: capcheck [options] [DRIVER]\n"
    "\n"
    "Checks a capture driver against the contract of the video-capture driver interface:\n"
    "open and close, channel capabilities, format, palette, rectangles, dialog query,\n"
    "error texts, API version, single frames and the whole stream life cycle.\n"
    "\n"
    "DRIVER is an installable-driver name (default \"msvideo\") or the path of a driver\n"
    "library (anything with a '/'). The machine is the one VIDCAP_MACHINE names.\n"
    "\n"
    "options:\n"
    "  --verbose                 print every message sent and its answer\n"
    "  --json                    print the results as JSON (for machines)\n"
    "  --timeout=SECONDS         how long one driver call may take before it counts as a\n"
    "                            hang (default 30)\n"
    "  --no-hardware-control     skip the checks that need the simulated hardware's test\n"
    "                            control even when it is present\n"
    "  --expected-failure=ID,... checks (ids as printed, with or without @channel) that are\n"
    "                            known to fail until a fix lands: reported as XFAIL and\n"
    "                            counted as warnings, not failures\n"
    "  --help                    this text\n"
    "\n"
    "Exit status: 0 when no check failed, 1 when one did, 2 for a usage error or a\n"
    "machine whose registry is damaged.\n";

bool StartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

int main(int argc, char** argv) {
    using namespace capcheck;
    ReportOptions options;
    std::string driver = "msvideo";
    int timeout = 30;
    bool useHardware = true;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--verbose" || arg == "-v") {
            options.verbose = true;
        } else if (arg == "--json") {
            options.json = true;
        } else if (arg == "--no-hardware-control") {
            useHardware = false;
        } else if (StartsWith(arg, "--timeout=")) {
            timeout = std::atoi(arg.c_str() + 10);
            if (timeout <= 0) {
                std::fprintf(stderr, "capcheck: --timeout wants a number of seconds above 0\n");
                return 2;
            }
        } else if (StartsWith(arg, "--expected-failure=")) {
            std::stringstream ids(arg.substr(19));
            for (std::string id; std::getline(ids, id, ',');)
                if (!id.empty()) options.expectedFailures.insert(id);
        } else if (StartsWith(arg, "-")) {
            std::fprintf(stderr, "capcheck: unknown option %s\n%s", arg.c_str(), kUsage);
            return 2;
        } else {
            driver = arg;
        }
    }

    std::string display = driver;
    if (driver.find('/') != std::string::npos) {
        std::error_code ec;
        const auto path = std::filesystem::absolute(driver, ec);
        if (ec || !std::filesystem::exists(path)) {
            std::fprintf(stderr, "capcheck: %s: no such driver library\n", driver.c_str());
            return 2;
        }
        driver = display = path.string();
    }

    // A damaged registry hive is named with its fix before anything opens it.
    for (const char* hive : {"HKLM.db", "HKCU.db"}) {
        const std::filesystem::path file = platform::RegistryDirectory() / hive;
        const std::string damage = platform::RegistryHiveDamage(file);
        if (damage.empty()) continue;
        std::fprintf(stderr,
                     "capcheck: %s: the registry hive is damaged: %s; the machine cannot be used until it is set "
                     "aside: run 'vidcap setup --force'\n",
                     file.string().c_str(), damage.c_str());
        return 2;
    }

    Report report(options);
    Watchdog watchdog(report, std::chrono::seconds(timeout));
    Context c{Target{platform::FromUtf8(driver), display, &report, &watchdog}, report};

    report.Note("capcheck: driver " + display + " on the machine " + platform::MachineDirectory().string());
    std::string note = "skipped (--no-hardware-control)";
    if (useHardware) c.hardware = FindHardwareControl(c, &note);
    report.Note("hardware test control: " + note);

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
    _exit(status);
}
