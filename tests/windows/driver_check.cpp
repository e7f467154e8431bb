// Loads the capture driver library (zelvcap.dll beside this program, or the path given)
// through the system's multimedia layer as an installable driver, as a capture
// application does, on a machine without the capture hardware, and checks what the
// driver serves there: load and enable (the configuration open succeeds), the video API
// version, its error texts, the configure query, a capture open refused with
// DV_ERR_NOTDETECTED, and a clean close and unload. One line per check; the exit code
// is the number of failed checks.
#include <windows.h>
#include <mmsystem.h>
#include <vfw.h>

#include <cstdio>
#include <cstring>
#include <cwchar>

#include "windows/capdrv.h"

namespace {

int gFailures = 0;

void Check(bool passed, const char* name, const char* detail = "") {
    std::printf("%s %s%s%s\n", passed ? "PASS" : "FAIL", name, *detail ? ": " : "", detail);
    if (!passed) gFailures++;
}

// Texts of the driver's string table, as the driver's resource script has them.
struct ErrorText {
    DWORD dwError;
    const wchar_t* pszText;  // null: the number has no text
};
const ErrorText kErrorTexts[] = {
    {DV_ERR_NONSPECIFIC,
     L"A configuration or hardware problem has occurred.\nUse the Drivers option in the Control Panel\nto "
     L"re-configure the driver."},
    {4, L"No Corvane capture device found.\nCheck your display adapter then try again."},
    {DV_ERR_NOTDETECTED, L"Please set Windows graphic to VIDEO mode (32K colors)."},
    {16, L"Corvane Video Capture"},
    {13, nullptr},
    {DV_ERR_LASTERROR, nullptr},
};

// Shows a text on one line, its line feeds as \n.
void PrintText(DWORD dwError, const wchar_t* pszText) {
    std::printf("     text %lu: \"", (unsigned long)dwError);
    for (const wchar_t* p = pszText; *p; p++) {
        if (*p == L'\n')
            std::printf("\\n");
        else
            std::printf("%c", *p < 128 ? (char)*p : '?');
    }
    std::printf("\"\n");
}

// The library's DriverProc, called as the multimedia layer calls it for an open channel.
// No channel opens without the kernel driver, and the error text is a channel message.
void CheckErrorTexts(HMODULE hModule) {
    auto pfnDriverProc = (DRIVERPROC)(void*)GetProcAddress(hModule, "DriverProc");
    Check(pfnDriverProc != nullptr, "the library exports DriverProc");
    if (pfnDriverProc == nullptr) return;
    const DWORD_PTR dwChannelIn = VIDEO_IN;

    char detail[160];
    for (const ErrorText& entry : kErrorTexts) {
        wchar_t szText[256];
        std::wmemset(szText, L'#', 256);
        VIDEO_GETERRORTEXT_PARMS parms = {entry.dwError, szText, 256};
        const LRESULT result = pfnDriverProc(dwChannelIn, nullptr, DVM_GETERRORTEXT, (LPARAM)&parms, 0);
        if (entry.pszText != nullptr) {
            const bool same = result == DV_ERR_OK && std::wcscmp(szText, entry.pszText) == 0;
            std::snprintf(detail, sizeof detail, "answer %ld, %u characters", (long)result, (unsigned)std::wcslen(szText));
            PrintText(entry.dwError, szText);
            char name[64];
            std::snprintf(name, sizeof name, "DVM_GETERRORTEXT %lu gives its text", (unsigned long)entry.dwError);
            Check(same, name, same ? "" : detail);
        } else {
            std::snprintf(detail, sizeof detail, "answer %ld", (long)result);
            char name[64];
            std::snprintf(name, sizeof name, "DVM_GETERRORTEXT %lu (no text) answers DV_ERR_PARAM1", (unsigned long)entry.dwError);
            Check(result == DV_ERR_PARAM1, name, detail);
        }
    }

    // A short buffer gets the text cut and terminated; nothing is written past it.
    wchar_t szShort[8];
    std::wmemset(szShort, L'#', 8);
    VIDEO_GETERRORTEXT_PARMS parms = {16, szShort, 6};
    const LRESULT result = pfnDriverProc(dwChannelIn, nullptr, DVM_GETERRORTEXT, (LPARAM)&parms, 0);
    Check(result == DV_ERR_OK && std::wcscmp(szShort, L"Corva") == 0 && szShort[6] == L'#' && szShort[7] == L'#',
          "DVM_GETERRORTEXT into 6 characters gives 5 and the terminator");
    parms.dwLength = 0;
    Check(pfnDriverProc(dwChannelIn, nullptr, DVM_GETERRORTEXT, (LPARAM)&parms, 0) == DV_ERR_SIZEFIELD,
          "DVM_GETERRORTEXT into 0 characters answers DV_ERR_SIZEFIELD");
}

// The resources the setup and channel dialogs use, read through the system's own
// resource and version calls from the library that windres and the linker made.
void CheckResources(HMODULE hModule, const wchar_t* pszDriver) {
    const int kDialogs[] = {201, 203, 204, 205, 207};
    bool all = FindResourceW(hModule, MAKEINTRESOURCEW(101), RT_GROUP_ICON) != nullptr;
    for (int id : kDialogs) all = all && FindResourceW(hModule, MAKEINTRESOURCEW(id), RT_DIALOG) != nullptr;
    Check(all, "the dialog templates 201, 203, 204, 205, 207 and the icon 101 are in the library");

    DWORD dwHandle = 0;
    const DWORD cbInfo = GetFileVersionInfoSizeW(pszDriver, &dwHandle);
    static BYTE info[4096];
    VS_FIXEDFILEINFO* pFixed = nullptr;
    UINT cbFixed = 0;
    wchar_t* pszDescription = nullptr;
    UINT cchDescription = 0;
    const bool read = cbInfo != 0 && cbInfo <= sizeof info && GetFileVersionInfoW(pszDriver, 0, cbInfo, info) &&
                      VerQueryValueW(info, L"\\", (void**)&pFixed, &cbFixed) && cbFixed >= sizeof *pFixed &&
                      VerQueryValueW(info, L"\\StringFileInfo\\040904e4\\FileDescription", (void**)&pszDescription,
                                     &cchDescription);
    if (read) {
        std::printf("     version %u.%u.%u.%u, \"%ls\"\n", HIWORD(pFixed->dwFileVersionMS), LOWORD(pFixed->dwFileVersionMS),
                    HIWORD(pFixed->dwFileVersionLS), LOWORD(pFixed->dwFileVersionLS), pszDescription);
    }
    Check(read && pFixed->dwSignature == 0xFEEF04BD && pFixed->dwFileVersionMS == 0x00030000 &&
              std::wcscmp(pszDescription, L"Corvane Video Capture Driver") == 0,
          "the version resource reads through the version calls");
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    // Every line out at once, also when the driver takes the process down.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    wchar_t szDriver[MAX_PATH];
    if (argc > 1) {
        std::wcsncpy(szDriver, argv[1], MAX_PATH - 1);
        szDriver[MAX_PATH - 1] = 0;
    } else {
        // zelvcap.dll beside this program.
        const DWORD n = GetModuleFileNameW(nullptr, szDriver, MAX_PATH);
        wchar_t* pSlash = std::wcsrchr(szDriver, L'\\');
        if (n == 0 || n >= MAX_PATH || pSlash == nullptr || pSlash + 12 >= szDriver + MAX_PATH) {
            std::printf("FAIL cannot tell where this program lies\n");
            return 1;
        }
        std::wcscpy(pSlash + 1, L"zelvcap.dll");
    }
    std::printf("driver: %ls\n", szDriver);
    // The driver refuses video on a screen 1280 pixels wide before it looks for the hardware.
    std::printf("screen: %d x %d\n", GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN));

    // The configuration instance: an open without an open record. It succeeds only once
    // the library loaded and answered DRV_LOAD and DRV_ENABLE.
    HDRVR hConfig = OpenDriver(szDriver, nullptr, 0);
    Check(hConfig != nullptr, "OpenDriver without an open record (DRV_LOAD, DRV_ENABLE, DRV_OPEN) succeeds");
    if (hConfig == nullptr) {
        std::printf("Total failures: %d\n", gFailures);
        return gFailures;
    }

    HMODULE hModule = GetDriverModuleHandle(hConfig);
    wchar_t szModule[MAX_PATH] = L"";
    if (hModule != nullptr) GetModuleFileNameW(hModule, szModule, MAX_PATH);
    const wchar_t* pszBase = std::wcsrchr(szModule, L'\\');
    Check(hModule != nullptr && pszBase != nullptr && _wcsicmp(pszBase + 1, L"zelvcap.dll") == 0,
          "GetDriverModuleHandle gives the library");

    DWORD dwVersion = 0;
    LRESULT result = SendDriverMessage(hConfig, DVM_GETVIDEOAPIVER, (LPARAM)&dwVersion, 0);
    char detail[96];
    std::snprintf(detail, sizeof detail, "answer %ld, version %lu", (long)result, (unsigned long)dwVersion);
    Check(result == DV_ERR_OK && dwVersion == VIDEOAPIVERSION, "DVM_GETVIDEOAPIVER answers 4", detail);
    Check(SendDriverMessage(hConfig, DVM_GETVIDEOAPIVER, 0, 0) == DV_ERR_PARAM1,
          "DVM_GETVIDEOAPIVER without a place for the answer: DV_ERR_PARAM1");

    // The configuration instance may configure the kernel driver's service where the
    // service manager grants full access (an administrator, as the prefix's user is).
    result = SendDriverMessage(hConfig, DRV_QUERYCONFIGURE, 0, 0);
    std::snprintf(detail, sizeof detail, "answer %ld", (long)result);
    Check(result == 1, "DRV_QUERYCONFIGURE answers 1 (the service manager grants full access)", detail);

    if (hModule != nullptr) {
        CheckErrorTexts(hModule);
        CheckResources(hModule, szDriver);
    }

    // Removal with no kernel driver service installed: nothing to stop or delete.
    result = SendDriverMessage(hConfig, DRV_REMOVE, 0, 0);
    std::snprintf(detail, sizeof detail, "answer %ld", (long)result);
    Check(result == 1, "DRV_REMOVE without the kernel driver's service answers 1", detail);

    // A capture open of the in channel: there is no kernel capture driver here.
    VIDEO_OPEN_PARMS open = {};
    open.dwSize = sizeof open;
    open.fccType = mmioFOURCC('v', 'c', 'a', 'p');
    open.dwVersion = VIDEOAPIVERSION;
    open.dwFlags = VIDEO_IN;
    open.dwError = 0xDEADBEEF;
    HDRVR hIn = OpenDriver(szDriver, nullptr, (LPARAM)&open);
    std::snprintf(detail, sizeof detail, "handle %p, error %lu", (void*)hIn, (unsigned long)open.dwError);
    Check(hIn == nullptr && open.dwError == DV_ERR_NOTDETECTED,
          "capture open of the in channel fails with DV_ERR_NOTDETECTED", detail);
    if (hIn != nullptr) CloseDriver(hIn, 0, 0);

    // The configuration instance is untouched by the failed open.
    dwVersion = 0;
    Check(SendDriverMessage(hConfig, DVM_GETVIDEOAPIVER, (LPARAM)&dwVersion, 0) == DV_ERR_OK && dwVersion == 4,
          "the configuration instance still answers after the failed capture open");

    Check(CloseDriver(hConfig, 0, 0) != 0, "CloseDriver of the configuration instance succeeds");
    Check(GetModuleHandleW(L"zelvcap.dll") == nullptr, "the library is unloaded after the last close (DRV_FREE)");

    // The library loads again after it was freed.
    hConfig = OpenDriver(szDriver, nullptr, 0);
    Check(hConfig != nullptr && CloseDriver(hConfig, 0, 0) != 0, "a second load, open and close succeed");

    std::printf("Total failures: %d\n", gFailures);
    return gFailures;
}
