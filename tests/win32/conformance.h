// The conformance program: checks of the Win32 behaviour the capture driver relies
// on, written once against the Win32 interface. It builds against our platform on
// Linux and, with mingw-w64, as a Windows program that runs under Wine; the two runs
// must agree, except for the known differences of Wine listed in known.cpp.
//
// Each check prints one line: PASS, FAIL (with what was seen), KNOWN (a listed
// difference of Wine, with its reason) or CHOICE (our platform's listed choice of an
// older documented behaviour, which Wine does not make). The summary follows, and the exit status is 1
// when a check failed.
#pragma once
#ifdef _WIN32
#include <windows.h>
#include <mmsystem.h>
#include <winioctl.h>
#define W(s) L##s
#else
#include "win/windows.h"
#define W(s) u##s
#endif

#include <initializer_list>
#include <string>

namespace conf {

// One check: `ok` is the outcome, `seen` what was seen when it failed.
void Check(const char* id, bool ok, const std::string& seen = {});

// The Win32 functions the next check exercises, for the coverage report: every
// function the driver calls (driver_imports.inc) must be covered by a check that ran.
void Covers(std::initializer_list<const char*> functions);
// The reason a function the driver calls cannot run under Wine, or null. Such a
// function is checked on our platform alone.
const char* NotUnderWine(const char* function);

// A set-up step, which is no check: its success counts for nothing; its failure is
// reported as a failure (what depends on it cannot be checked). Answers `ok`.
bool Setup(const char* id, bool ok, const std::string& seen = {});

// Equality with both values printed on failure.
template <typename A, typename B>
void Equal(const char* id, A got, B want) {
    const bool ok = static_cast<long long>(got) == static_cast<long long>(want);
    Check(id, ok, ok ? std::string() : "got " + std::to_string(static_cast<long long>(got)) + ", expected " +
                                          std::to_string(static_cast<long long>(want)));
}

// A Win32 call's result and its last error, checked together. Take the error after
// the call, in a statement of its own: the order of a call's arguments is unspecified.
void Fails(const char* id, bool failed, DWORD error, DWORD wantError);

// Text helpers for checks of strings.
using WString = std::basic_string<WCHAR>;
std::string Narrow(const WCHAR* s);
bool Same(const WCHAR* a, const WCHAR* b);

// True when the program runs under Wine rather than on our platform or the original.
bool UnderWine();
// The reason a check is a known difference of Wine, or null.
const char* KnownDifference(const char* id);
// The reason a check is our platform's own choice of an older documented behaviour,
// which Wine need not share, or null.
const char* OurChoice(const char* id);

// A file path in a scratch directory of this run, and the removal of that directory.
WString ScratchFile(const char* name);
void RemoveScratch();

// The program's module, for its resources and dialogs.
HINSTANCE ProgramInstance();

// The areas.
void RegistryChecks();
void SyncChecks();
void FileChecks();
void PaletteChecks();
void DialogChecks();
void VersionChecks();
void ServiceChecks();
void KernelChecks();
void DriverCallChecks();

}  // namespace conf
