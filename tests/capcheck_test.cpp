// capcheck, run as a program: on our driver (every check passes, the faults being
// mended listed as expected failures), on a minimal driver that keeps the contract
// without our hardware, and on copies of it that each break one promise, where the
// check meant for that promise must fail with a clear line.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/machine_support.h"

#if !defined(CAPCHECK_EXE) || !defined(CAPDRV_DIR)
#error "CAPCHECK_EXE and CAPDRV_DIR are not defined"
#endif

namespace {

namespace fs = std::filesystem;

// status stays -1 when fork fails; otherwise it is the exit code, or 128 plus the signal number
// for a killed child, 137 after the SIGKILL below.
struct Outcome {
    int status = -1;
    std::string out, err;
};

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

Outcome RunCapcheck(const std::vector<std::string>& args) {
    // Named after this test process's id, so test processes running side by side do not share
    // output files; the directory is removed once both files have been read.
    const fs::path scratch = fs::temp_directory_path() / ("capcheck-" + std::to_string(getpid()));
    fs::create_directories(scratch);
    const fs::path outFile = scratch / "stdout.txt", errFile = scratch / "stderr.txt";
    std::vector<std::string> argv = {CAPCHECK_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t pid = fork();
    // In the child, stdout and stderr are pointed at the two files before execv. Exit 125 means a
    // file could not be opened and 126 that execv failed; both differ from the 0 and 1 the tests
    // expect from capcheck.
    if (pid == 0) {
        const int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0) _exit(125);
        dup2(out, 1);
        dup2(err, 2);
        std::vector<char*> cargs;
        // argv owns the strings and outlives execv, so the pointers taken from them stay valid;
        // the list ends with the null entry execv needs.
        for (auto& a : argv) cargs.push_back(a.data());
        cargs.push_back(nullptr);
        execv(cargs[0], cargs.data());
        _exit(126);
    }
    Outcome run;
    if (pid < 0) return run;
    // Only bounds a hang of the checker itself: its own watchdog ends a hanging driver.
    int status = 0;
    // Polls with WNOHANG every 20 ms for up to 240 s; past the deadline the child is killed and
    // then reaped, so status holds its signal.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = ReadFile(outFile);
    run.err = ReadFile(errFile);
    fs::remove_all(scratch);
    return run;
}

// The failure message: the exit status and both streams, each under its own heading.
std::string Show(const Outcome& r) { return "exit " + std::to_string(r.status) + "\n--- stdout\n" + r.out + "--- stderr\n" + r.err; }

// Keeps the lines that begin with start; rfind at position 0 is a prefix test, so "  FAIL" does
// not match "  XFAIL", whose third character differs.
std::vector<std::string> Lines(const std::string& text, const std::string& start) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(start, 0) == 0) lines.push_back(line);
    return lines;
}

// For example, "working" gives CAPDRV_DIR/capdrv_working.so.
std::string Library(const std::string& name) { return std::string(CAPDRV_DIR) + "/capdrv_" + name + ".so"; }

// The groups are total, succeeded, failed and warnings; the newlines on both sides make it match
// only a whole summary line.
const std::regex kSummary(R"(\nTotal: (\d+), Succeeded: (\d+), Failed: (\d+), Warnings: (\d+)\n)");

TEST(Capcheck, OurDriverPassesEveryCheckOnTheSimulatedHardware) {
    vctest::ProvisionTestMachine();
    const Outcome run = RunCapcheck({});
    ASSERT_EQ(run.status, 0) << Show(run);
    EXPECT_TRUE(Lines(run.out, "  XFAIL").empty()) << Show(run);
    EXPECT_NE(run.out.find("hardware test control: present"), std::string::npos) << Show(run);
    EXPECT_TRUE(Lines(run.out, "  FAIL").empty()) << Show(run);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(run.out, m, kSummary)) << Show(run);
    EXPECT_EQ(m[3], "0");
    // Every counted check succeeded or warned: with Total 40 and Warnings 2, Succeeded must be 38.
    EXPECT_EQ(std::stoi(m[1]), std::stoi(m[2]) + std::stoi(m[4]));
    // The stream life cycle and the hardware checks ran, not only the simple ones.
    for (const char* id : {"  PASS  stream.once:", "  PASS  stream.reset-returns-all:", "  PASS  hw.capture-at-once:",
                           "  PASS  hw.skipped-frames:", "  PASS  format.get-short:"})
        EXPECT_FALSE(Lines(run.out, id).empty()) << id << "\n" << Show(run);
}

TEST(Capcheck, AMinimalDriverOnOtherHardwarePassesWithTheHardwareChecksSkipped) {
    vctest::ProvisionOptions options;
    // With no kernel driver and no registered driver, the library path is passed on the command
    // line, and capcheck reports the hardware test control as not present.
    options.installKernelDriver = false;
    options.registerDriver = false;
    vctest::ProvisionTestMachine(options);
    const Outcome run = RunCapcheck({"--json", "--verbose", Library("working")});
    ASSERT_EQ(run.status, 0) << Show(run);
    EXPECT_NE(run.out.find("\"failed\": 0,"), std::string::npos) << Show(run);
    EXPECT_NE(run.out.find("\"id\": \"hw.manual-clock\", \"result\": \"skip\""), std::string::npos) << Show(run);
    EXPECT_NE(run.out.find("\"id\": \"stream.once\", \"result\": \"pass\""), std::string::npos) << Show(run);
    EXPECT_NE(run.out.find("hardware test control: not present"), std::string::npos) << Show(run);
    // --verbose: each message and its answer (beside the JSON, on stderr).
    EXPECT_NE(run.err.find("in: DVM_STREAM_INIT("), std::string::npos) << Show(run);
    EXPECT_NE(run.err.find(") -> DV_ERR_OK (0)"), std::string::npos) << Show(run);
}

// Names one faulty library, the extra options placed before its path, the prefix of the FAIL line
// it must cause, and the text that line must contain.
struct Broken {
    const char* library;
    std::vector<std::string> options;
    const char* line;  // the start of the FAIL line that must appear
    const char* reason;
    // The failing check's id when no other check may fail: the promise this copy
    // breaks is held by that check alone.
    const char* only = nullptr;
};

// Makes googletest print a parameter by its library name.
void PrintTo(const Broken& b, std::ostream* os) { *os << b.library; }

class BrokenDriver : public ::testing::TestWithParam<Broken> {};

TEST_P(BrokenDriver, IsCaughtByTheCheckMeantForIt) {
    vctest::ProvisionOptions options;
    options.installKernelDriver = false;
    options.registerDriver = false;
    vctest::ProvisionTestMachine(options);
    const Broken& b = GetParam();
    std::vector<std::string> args = b.options;
    args.push_back(Library(b.library));
    const Outcome run = RunCapcheck(args);
    // Exit status 1 for a run with failed checks, against 0 in the passing tests above.
    EXPECT_EQ(run.status, 1) << Show(run);
    const auto lines = Lines(run.out, b.line);
    // The prefix must match exactly one line, so the fault is reported once rather than by several
    // lines of the same check.
    ASSERT_EQ(lines.size(), 1u) << Show(run);
    EXPECT_NE(lines[0].find(b.reason), std::string::npos) << lines[0];
    std::smatch m;
    ASSERT_TRUE(std::regex_search(run.out, m, kSummary)) << Show(run);
    EXPECT_NE(m[3], "0");
    if (b.only) {
        // When only is set, every FAIL line must start with that id; "api.version@" as a prefix
        // lets the version check fail under any suffix after the @.
        for (const std::string& line : Lines(run.out, "  FAIL  "))
            EXPECT_EQ(line.rfind(std::string("  FAIL  ") + b.only, 0), 0u) << line << "\n" << Show(run);
    }
}

// The name generator uses the library name as the test name, so each must be unique and made only
// of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Capcheck, BrokenDriver,
    ::testing::Values(
        Broken{"return_twice", {}, "  FAIL  stream.once: every buffer comes back exactly once", "came back twice"},
        Broken{"lose_on_reset", {}, "  FAIL  stream.reset-returns-all: DVM_STREAM_RESET answers 0 and returns every buffer",
               "did not come back after the reset"},
        Broken{"second_init", {}, "  FAIL  stream.second-init: a second DVM_STREAM_INIT while a stream exists is refused",
               "answered DV_ERR_OK (0)"},
        Broken{"short_header", {}, "  FAIL  format.get-short: DVM_FORMAT GET into a 39-byte buffer",
               "bytes past the buffer"},
        // The watchdog: a driver that never answers ends the run with a FAIL line and the summary.
        Broken{"hangs_on_reset", {"--timeout=2"}, "  FAIL  driver.hang: the driver answers",
               "no answer to DVM_STREAM_RESET on in within 2 s: the driver hangs"},
        Broken{"writes_returned", {}, "  FAIL  stream.returned-untouched:", "bytes changed after it came back",
               "stream.returned-untouched"},
        Broken{"keeps_stream_on_close", {}, "  FAIL  stream.close-ends:", "MM_DRVM_CLOSE came 0 times",
               "stream.close-ends"},
        Broken{"runs_after_reset", {}, "  FAIL  stream.reset-stops:",
               "a buffer added after the reset came back before start", "stream.reset-stops"},
        Broken{"old_version", {}, "  FAIL  api.version@in:", "the driver speaks version 3", "api.version@"},
        Broken{"opens_twice", {}, "  FAIL  open.twice:", "the second open succeeded", "open.twice"}),
    [](const ::testing::TestParamInfo<Broken>& info) { return std::string(info.param.library); });

}  // namespace
