// Version resources read from the program's own file.
#include "conformance.h"

namespace conf {

// Reads the running program's own version block and checks its fixed part, its translation table
// and its string lookups against what the program's resources must hold. A zero size ends the run
// after the size check, because there is nothing to read.
void VersionChecks() {
    WCHAR path[MAX_PATH] = {};
    // The answer is the count of characters copied without the terminator, so it must equal the
    // length of the string built from the buffer.
    DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    Covers({"GetModuleFileNameW"});
    // The program's own file: its full path, ending in the program's name, the length answered.
    const WString full(path);
    // Either separator counts. With neither, name is the whole path and the check fails on the
    // slash.
    const size_t slash = full.find_last_of(W("/\\"));
    const WString name = slash == WString::npos ? full : full.substr(slash + 1);
    Check("version.module_file_name",
          length == full.size() && slash != WString::npos && name.rfind(W("win32_conformance"), 0) == 0,
          Narrow(path));

    // Starts nonzero, so the zero the check expects shows that the call wrote it.
    DWORD handle = 99;
    DWORD size = GetFileVersionInfoSizeW(path, &handle);
    Covers({"GetFileVersionInfoSizeW"});
    Check("version.size", size > 0 && handle == 0, "size " + std::to_string(size));
    if (size == 0) return;
    std::basic_string<BYTE> block(size, 0);
    Covers({"GetFileVersionInfoW"});
    Check("version.read", GetFileVersionInfoW(path, 0, size, block.data()) != FALSE);

    void* value = nullptr;
    UINT valueLength = 0;
    BOOL ok = VerQueryValueW(block.data(), W("\\"), &value, &valueLength);
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
    Covers({"VerQueryValueW"});
    Check("version.fixed_info", ok && fixed && valueLength == sizeof(VS_FIXEDFILEINFO) &&
                                    fixed->dwSignature == VS_FFI_SIGNATURE);
    if (ok && fixed) {
        Check("version.file_version", fixed->dwFileVersionMS == 0x00010002 && fixed->dwFileVersionLS == 0x00030004);
        Check("version.product_version",
              fixed->dwProductVersionMS == 0x00050006 && fixed->dwProductVersionLS == 0x00070008);
        Check("version.flags_and_type", (fixed->dwFileFlags & VS_FF_PRERELEASE) && fixed->dwFileType == VFT_APP &&
                                            fixed->dwFileOS == VOS_NT_WINDOWS32);
    }

    ok = VerQueryValueW(block.data(), W("\\VarFileInfo\\Translation"), &value, &valueLength);
    const auto* words = static_cast<const WORD*>(value);
    // One language and code page pair of WORDs is 4 bytes. 0x409 with 1200 (0x04B0) is the pair
    // the 040904B0 key below is named from.
    Check("version.translation", ok && valueLength == 4 && words[0] == 0x409 && words[1] == 1200);

    // Strings: the length counts characters with the terminator; a missing one is refused.
    ok = VerQueryValueW(block.data(), W("\\StringFileInfo\\040904B0\\FileDescription"), &value, &valueLength);
    // "Win32 conformance checks" has 24 characters, so 25 counts the terminator.
    Check("version.string", ok && Same(static_cast<const WCHAR*>(value), W("Win32 conformance checks")) &&
                                valueLength == 25,
          "length " + std::to_string(valueLength));
    // The same block as above, reached with lowercase hex and a lowercase value name.
    ok = VerQueryValueW(block.data(), W("\\StringFileInfo\\040904b0\\fileversion"), &value, &valueLength);
    Check("version.string_names_any_case", ok && Same(static_cast<const WCHAR*>(value), W("1.2.3.4")));
    value = nullptr;
    ok = VerQueryValueW(block.data(), W("\\StringFileInfo\\040904B0\\NoSuchValue"), &value, &valueLength);
    Check("version.string_missing", !ok);
    // Only language 0409 is present, so 0407 with the same code page is refused.
    ok = VerQueryValueW(block.data(), W("\\StringFileInfo\\040704B0\\FileDescription"), &value, &valueLength);
    Check("version.other_language_missing", !ok);

    // A file that is not there.
    const WString missing = ScratchFile("no-such-file.dll");
    // Cleared first, so the error checked comes from this call alone.
    SetLastError(0);
    size = GetFileVersionInfoSizeW(missing.c_str(), &handle);
    Fails("version.missing_file", size == 0, GetLastError(), ERROR_FILE_NOT_FOUND);
}

}  // namespace conf
