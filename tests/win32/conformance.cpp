// The check framework and what differs between the two builds of the program.
#include "conformance.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace conf {
namespace {

int g_passed = 0, g_failed = 0, g_known = 0, g_choices = 0;
std::filesystem::path g_scratch;
std::vector<std::string> g_covering;                // named by Covers, for the next check
std::map<std::string, std::string> g_coveredBy;     // function -> the first check that exercised it

// Every Win32 function the capture driver calls, as its build lists them: the main build's
// test win32_driver_imports keeps this list equal to the driver's import list.
const char* const kDriverImports[] = {
#include "driver_imports.inc"
};

// The coverage report: each function the driver calls, with the check that exercised it.
// Answers the number of functions no check exercised.
int CoverageReport() {
    int unchecked = 0;
    std::printf("== coverage of the driver's %zu Win32 functions\n", std::size(kDriverImports));
    for (const char* function : kDriverImports) {
        auto it = g_coveredBy.find(function);
        if (it != g_coveredBy.end()) {
            std::printf("COVERED   %s by %s\n", function, it->second.c_str());
        } else if (const char* reason = UnderWine() ? NotUnderWine(function) : nullptr) {
            std::printf("NOT-WINE  %s: %s (checked on our platform)\n", function, reason);
        } else {
            ++unchecked;
            std::printf("UNCHECKED %s: no check exercises it\n", function);
        }
    }
    return unchecked;
}

}  // namespace

void Covers(std::initializer_list<const char*> functions) {
    for (const char* function : functions) g_covering.emplace_back(function);
}

void Check(const char* id, bool ok, const std::string& seen) {
    for (const std::string& function : g_covering) g_coveredBy.emplace(function, id);
    g_covering.clear();
    const char* known = UnderWine() ? KnownDifference(id) : nullptr;
    const char* choice = UnderWine() ? OurChoice(id) : nullptr;
    if (!ok && choice) {
        ++g_choices;
        std::printf("CHOICE %s: %s [%s]\n", id, choice, seen.c_str());
    } else if (ok) {
        ++g_passed;
        if (known)
            std::printf("PASS  %s (listed as a known difference of Wine, yet it agrees: take it off the list)\n", id);
        else
            std::printf("PASS  %s\n", id);
    } else if (known) {
        ++g_known;
        std::printf("KNOWN %s: %s [%s]\n", id, known, seen.c_str());
    } else {
        ++g_failed;
        std::printf("FAIL  %s: %s\n", id, seen.empty() ? "false" : seen.c_str());
    }
    std::fflush(stdout);
}

bool Setup(const char* id, bool ok, const std::string& seen) {
    if (!ok) {
        ++g_failed;
        std::printf("FAIL  %s (set-up): %s\n", id, seen.empty() ? "false" : seen.c_str());
        std::fflush(stdout);
    }
    return ok;
}

void Fails(const char* id, bool failed, DWORD error, DWORD wantError) {
    std::string seen;
    if (!failed)
        seen = "the call succeeded";
    else if (error != wantError)
        seen = "error " + std::to_string(static_cast<unsigned long>(error)) + ", expected " +
               std::to_string(static_cast<unsigned long>(wantError));
    Check(id, seen.empty(), seen);
}

std::string Narrow(const WCHAR* s) {
    if (!s) return "(null)";
    std::string out;
    for (; *s; ++s) out += (*s < 128) ? static_cast<char>(*s) : '?';
    return out;
}

bool Same(const WCHAR* a, const WCHAR* b) {
    if (!a || !b) return a == b;
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}

bool UnderWine() {
#ifdef _WIN32
    static const bool wine = [] {
        HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
    }();
    return wine;
#else
    return false;
#endif
}

WString ScratchFile(const char* name) {
    if (g_scratch.empty()) {
        std::error_code ec;
        g_scratch = std::filesystem::temp_directory_path(ec) /
#ifdef _WIN32
                    ("vc-conformance-" + std::to_string(GetCurrentProcessId()));
#else
                    ("vc-conformance-" + std::to_string(getpid()));
#endif
        std::filesystem::create_directories(g_scratch, ec);
    }
    const std::string path = (g_scratch / name).string();
    return WString(path.begin(), path.end());
}

void RemoveScratch() {
    std::error_code ec;
    if (!g_scratch.empty()) std::filesystem::remove_all(g_scratch, ec);
}

HINSTANCE ProgramInstance() {
#ifdef _WIN32
    return GetModuleHandleW(nullptr);
#else
    return nullptr;  // the platform's name for the program's own module
#endif
}

}  // namespace conf

int main(int argc, char** argv) {
    struct Area {
        const char* name;
        void (*run)();
    };
    const Area areas[] = {
        {"registry", conf::RegistryChecks}, {"sync", conf::SyncChecks},       {"files", conf::FileChecks},
        {"palette", conf::PaletteChecks},   {"dialog", conf::DialogChecks},   {"version", conf::VersionChecks},
        {"service", conf::ServiceChecks},   {"kernel", conf::KernelChecks},   {"calls", conf::DriverCallChecks},
    };
    const char* only = argc > 1 ? argv[1] : nullptr;  // one area, by name
    if (only && std::none_of(std::begin(areas), std::end(areas),
                             [&](const Area& area) { return std::strcmp(only, area.name) == 0; })) {
        std::fprintf(stderr, "usage: %s [AREA]   areas:", argv[0]);
        for (const Area& area : areas) std::fprintf(stderr, " %s", area.name);
        std::fprintf(stderr, "\n");
        return 2;
    }
#ifndef _WIN32
    // A fresh machine of its own, whatever VIDCAP_MACHINE names: the checks create and
    // delete keys and a service. Removed afterwards.
    char pattern[] = "/tmp/vc-conformance-machine-XXXXXX";
    if (!mkdtemp(pattern)) {
        std::perror("mkdtemp");
        return 2;
    }
    const std::filesystem::path machine = pattern;
    setenv("VIDCAP_MACHINE", pattern, 1);
#endif
    for (const Area& area : areas) {
        if (only && std::strcmp(only, area.name) != 0) continue;
        std::printf("== %s\n", area.name);
        area.run();
    }
    conf::RemoveScratch();
    // The whole program run: every function the driver calls must have been exercised.
    const int unchecked = only ? 0 : conf::CoverageReport();
#ifndef _WIN32
    std::error_code ec;
    std::filesystem::remove_all(machine, ec);
#endif
    std::printf("Total: %d, Passed: %d, Failed: %d, Known differences of Wine: %d, Our platform's choices: %d, "
                "Driver functions unchecked: %d\n",
                conf::g_passed + conf::g_failed + conf::g_known + conf::g_choices, conf::g_passed, conf::g_failed,
                conf::g_known, conf::g_choices, unchecked);
    return conf::g_failed || unchecked ? 1 : 0;
}
