// Mend: a registry hive whose header is sound but one page is damaged made every program
// spin for ever (the service enumeration stopped only on "no more items", and the damaged
// page answered another error for every index). Every enumeration now ends on any error,
// a damaged page is named with the fix as a damaged header is, and 'vidcap setup --force'
// sets the hive aside.
//
// The sweep damages each page of a hive in turn, on a copy of a fresh machine, and runs
// the commands on it: each gives a clear error (the hive named, with the fix) or works,
// within a bounded time. CTest sweeps the system hive with 'info' and 'setup --force';
// HIVE_SWEEP_FULL=1 (scripts/hive_sweep.sh) sweeps both hives with 'info', 'grab',
// 'capcheck', 'setup --force' and 'info' again, and prints the figures.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#ifndef VIDCAP_EXE
#error "VIDCAP_EXE (the vidcap program) is not defined"
#endif
#ifndef CAPCHECK_EXE
#error "CAPCHECK_EXE (the capcheck program) is not defined"
#endif

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kBound = std::chrono::seconds(60);  // a program that takes longer spins

struct RunResult {
    int status = -1;  // exit status, 128 + signal, or -1 when it had to be killed
    std::string err;
    double seconds = 0;
};

std::string ReadFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

RunResult RunFor(std::vector<std::string> argv, const fs::path& machine, const fs::path& scratch) {
    const fs::path errFile = scratch / "stderr.txt";
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open("/dev/null", O_WRONLY);
        const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int in = open("/dev/null", O_RDONLY);
        if (out < 0 || err < 0 || in < 0) _exit(125);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        setenv("VIDCAP_MACHINE", machine.c_str(), 1);
        std::vector<char*> cargs;
        for (auto& a : argv) cargs.push_back(a.data());
        cargs.push_back(nullptr);
        execv(cargs[0], cargs.data());
        _exit(126);
    }
    RunResult result;
    if (pid < 0) return result;
    int status = 0;
    bool killed = false;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() - start > kBound) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            killed = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    result.status = killed ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.err = ReadFile(errFile);
    return result;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

struct Command {
    const char* name;
    std::vector<std::string> argv;
    bool mustWork;  // setup --force and what follows it work whatever the damage
};

TEST(HiveDamage, EveryPageDamagedInTurnGivesAClearErrorOrWorksInBoundedTime) {
    const bool full = std::getenv("HIVE_SWEEP_FULL") != nullptr && std::string(std::getenv("HIVE_SWEEP_FULL")) == "1";
    const fs::path scratch = fs::temp_directory_path() / ("hive_damage_" + std::to_string(getpid()));
    fs::remove_all(scratch);
    fs::create_directories(scratch);
    const fs::path pristine = scratch / "pristine", machine = scratch / "machine";

    // A fresh machine with a user's setting; its hives are checkpointed as vidcap ends.
    ASSERT_EQ(RunFor({VIDCAP_EXE, "set", "brightness=140"}, pristine, scratch).status, 0) << ReadFile(scratch / "stderr.txt");

    std::vector<Command> commands = {{"info", {VIDCAP_EXE, "info"}, false}};
    if (full) {
        commands.push_back({"grab", {VIDCAP_EXE, "grab", "-o", (scratch / "frame.png").string()}, false});
        commands.push_back({"capcheck", {CAPCHECK_EXE}, false});
    }
    commands.push_back({"setup --force", {VIDCAP_EXE, "setup", "--force"}, true});
    if (full) commands.push_back({"info after setup", {VIDCAP_EXE, "info"}, true});

    std::vector<const char*> hives = {"HKLM.db"};
    if (full) hives.push_back("HKCU.db");

    size_t damaged = 0, runs = 0, refused = 0;
    double longest = 0;
    std::string longestWhat;
    std::mt19937 random(20261214);
    for (const char* hiveName : hives) {
        const fs::path hive = pristine / "registry" / hiveName;
        ASSERT_TRUE(fs::exists(hive));
        {
            // Everything in the hive file itself, as after a checkpoint.
            sqlite3* db = nullptr;
            ASSERT_EQ(sqlite3_open_v2(hive.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
            EXPECT_EQ(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), SQLITE_OK);
            sqlite3_close_v2(db);
        }
        ASSERT_FALSE(fs::exists(hive.string() + "-wal") && fs::file_size(hive.string() + "-wal") > 0)
            << hive << ": the hive is not checkpointed";
        const std::string header = ReadFile(hive).substr(0, 100);
        const uint32_t pageSize = (uint8_t(header[16]) << 8 | uint8_t(header[17])) == 1
                                      ? 65536u
                                      : uint32_t(uint8_t(header[16]) << 8 | uint8_t(header[17]));
        const uintmax_t pages = fs::file_size(hive) / pageSize;
        ASSERT_GE(pages, 2u);
        for (uintmax_t page = 0; page < pages; ++page) {
            fs::remove_all(machine);
            fs::copy(pristine, machine, fs::copy_options::recursive);
            // Overwrite most of the page, the first page's header left sound.
            const fs::path target = machine / "registry" / hiveName;
            std::string noise(pageSize - 200, '\0');
            for (char& c : noise) c = char(random());
            {
                std::fstream f(target, std::ios::binary | std::ios::in | std::ios::out);
                f.seekp(std::streamoff(page * pageSize + 100));
                f.write(noise.data(), std::streamsize(noise.size()));
            }
            ++damaged;
            for (const Command& command : commands) {
                const RunResult r = RunFor(command.argv, machine, scratch);
                ++runs;
                const std::string what = std::string(hiveName) + " page " + std::to_string(page) + ", " + command.name;
                if (r.seconds > longest) {
                    longest = r.seconds;
                    longestWhat = what;
                }
                ASSERT_NE(r.status, -1) << what << ": still running after " << kBound.count() << " s";
                ASSERT_LT(r.status, 128) << what << ": ended by signal " << r.status - 128 << "\n" << r.err;
                if (command.mustWork) {
                    EXPECT_EQ(r.status, 0) << what << "\n" << r.err;
                } else if (r.status != 0) {
                    ++refused;
                    // A clear error: the hive named as damaged, with the fix.
                    EXPECT_TRUE(Contains(r.err, target.string() + ": the registry hive is damaged")) << what << "\n" << r.err;
                    EXPECT_TRUE(Contains(r.err, "vidcap setup --force")) << what << "\n" << r.err;
                }
            }
        }
    }
    std::printf("hive damage sweep: %zu pages damaged, %zu commands run (%zu refused with the hive named), "
                "longest answer %.2f s (%s)\n",
                damaged, runs, refused, longest, longestWhat.c_str());
    fs::remove_all(scratch);
}

}  // namespace
