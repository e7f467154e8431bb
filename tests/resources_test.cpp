// Resources of a module: the driver library's own (from its resource script, carried in
// its ".rsrc" section), string tables, version information, and damaged resource
// sections, which must fail cleanly and never be read past their end.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "support/machine_support.h"
#include "win/windows.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<BYTE>;

// Converts a path to the UTF-16 text that the wide API calls take, through the platform's UTF-8
// conversion.
std::u16string Wide(const fs::path& path) { return platform::FromUtf8(path.string()); }

// Reads the whole file as raw bytes, in binary mode.
Bytes ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The temporary stream is closed at the end of this statement, so the bytes are on disk before the
// function returns and before any API call opens the file.
void WriteFile(const fs::path& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The section header of the library's ".rsrc" section, found through the ELF headers.
Elf64_Shdr* ResourceSectionHeader(Bytes& elf) {
    // The header is copied out with memcpy rather than cast in place, since the vector's data need
    // not be aligned for it; the file is taken to be 64-bit ELF.
    Elf64_Ehdr header;
    std::memcpy(&header, elf.data(), sizeof header);
    // Points into the vector itself, so the header returned can be written through, and any later
    // growth of the vector leaves it dangling.
    auto* sections = reinterpret_cast<Elf64_Shdr*>(elf.data() + header.e_shoff);
    // Section names are offsets into the section-name string table, whose index the ELF header
    // holds.
    const char* names = reinterpret_cast<const char*>(elf.data() + sections[header.e_shstrndx].sh_offset);
    for (int i = 0; i < header.e_shnum; ++i) {
        if (std::strcmp(names + sections[i].sh_name, ".rsrc") == 0) return &sections[i];
    }
    // There is no section of that name, so callers that may meet such a library must check for
    // null.
    return nullptr;
}

// The .res the build embedded in the driver library.
Bytes EmbeddedRes() {
    Bytes elf = ReadFile(vctest::DriverLibraryPath());
    const Elf64_Shdr* section = ResourceSectionHeader(elf);
    // A library without the section gives an empty result, which the truncation test then rejects
    // through its size check.
    if (!section) return {};
    // Exactly the bytes of the section, without the rest of the file.
    return Bytes(elf.begin() + static_cast<long>(section->sh_offset),
                 elf.begin() + static_cast<long>(section->sh_offset + section->sh_size));
}

// A copy of the driver library whose resource section holds the given bytes instead.
fs::path LibraryWithResources(const std::string& name, const Bytes& res) {
    // The new bytes are appended at the end of the file and the section header is repointed at
    // them; the old section bytes stay in the file, unreferenced.
    Bytes elf = ReadFile(vctest::DriverLibraryPath());
    // The appended copy starts at the old end of the file: for a file of 100000 bytes, sh_offset
    // becomes 100000.
    const uint64_t offset = elf.size();
    elf.insert(elf.end(), res.begin(), res.end());
    // Looked up only after the insert, because the insert may reallocate the vector and move the
    // headers the pointer would refer to.
    Elf64_Shdr* section = ResourceSectionHeader(elf);
    section->sh_offset = offset;
    section->sh_size = res.size();
    // Each name gives one file; calling again with the same name overwrites it.
    const fs::path path = platform::MachineDirectory() / (name + ".so");
    WriteFile(path, elf);
    return path;
}

// ---- building .res files by hand ----

void PutWord(Bytes& out, WORD w) { out.insert(out.end(), {BYTE(w & 0xFF), BYTE(w >> 8)}); }
// Little-endian, low word first: 0x04090000 becomes the bytes 00 00 09 04.
void PutDword(Bytes& out, DWORD d) {
    PutWord(out, WORD(d & 0xFFFF));
    PutWord(out, WORD(d >> 16));
}
// Pads the whole buffer, not the last item, to a multiple of four, so alignment is counted from
// the buffer's start.
void Align(Bytes& out) {
    while (out.size() % 4) out.push_back(0);
}

// A type or name: an ordinal, or a string when text is given.
struct Id {
    // Used only when text is empty; Id{0, {}} is the ordinal 0.
    WORD ordinal = 0;
    // Written as UTF-16 with a terminating zero word and no padding of its own.
    std::u16string text;
};

// Ordinal form is the word 0xFFFF, then the ordinal, so ordinal 5 becomes the dword 0x0005FFFF
// that the damaged-section cases write by hand.
void PutId(Bytes& out, const Id& id) {
    if (id.text.empty()) {
        PutWord(out, 0xFFFF);
        PutWord(out, id.ordinal);
        return;
    }
    for (char16_t c : id.text) PutWord(out, c);
    PutWord(out, 0);
}

// Writes one .res entry: DataSize, HeaderSize, the header (type, name, padding, then 16 fixed
// bytes), the data, and padding to a DWORD. For an ordinal type and name the header holds 8 + 16 =
// 24 bytes, so HeaderSize is 32.
void PutEntry(Bytes& out, const Id& type, const Id& name, WORD language, const Bytes& data) {
    Bytes header;
    PutId(header, type);
    PutId(header, name);
    // The header begins eight bytes into an entry that itself starts on a DWORD, so aligning
    // within the header also aligns within the file.
    Align(header);
    PutDword(header, 0);      // DataVersion
    PutWord(header, 0x1030);  // MemoryFlags
    PutWord(header, language);
    PutDword(header, 0);  // Version
    PutDword(header, 0);  // Characteristics
    PutDword(out, DWORD(data.size()));
    // HeaderSize counts the two size fields themselves, hence the 8.
    PutDword(out, DWORD(header.size() + 8));
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), data.begin(), data.end());
    // Pads the data so that the next entry starts on a DWORD boundary.
    Align(out);
}

// Every hand-built section begins with this empty entry of type 0 and name 0, 32 bytes long, as a
// .res file does.
Bytes ResStart() {
    Bytes out;
    PutEntry(out, Id{0, {}}, Id{0, {}}, 0, {});
    return out;
}

// A string block with one counted string at the given index.
Bytes StringBlock(int index, std::u16string_view text) {
    // Sixteen counted strings: each a length word followed by that many characters, with no
    // terminator; empty slots are one zero word. Index 1 with "one" gives 0, 3, 'o', 'n', 'e' and
    // fourteen zero words, 38 bytes.
    Bytes out;
    for (int i = 0; i < 16; ++i) {
        if (i != index) {
            PutWord(out, 0);
            continue;
        }
        PutWord(out, WORD(text.size()));
        for (char16_t c : text) PutWord(out, c);
    }
    return out;
}

// ---- the driver library's own resources ----

class DriverResources : public ::testing::Test {
protected:
    // An assertion failing here ends the test before its body runs.
    void SetUp() override {
        module_ = LoadLibraryW(Wide(vctest::DriverLibraryPath()).c_str());
        ASSERT_NE(module_, nullptr);
    }
    void TearDown() override { FreeLibrary(module_); }

    HMODULE module_ = nullptr;
};

// Each resource must be found by ordinal, by its "#n" string form and under any of several
// requested languages, all giving the same handle, with data of nonzero size.
TEST_F(DriverResources, EveryResourceOfTheScriptIsFoundByTypeNameAndLanguage) {
    struct Case {
        LPCWSTR type;
        WORD name;
    };
    const Case cases[] = {
        {RT_DIALOG, 201}, {RT_DIALOG, 203}, {RT_DIALOG, 204}, {RT_DIALOG, 205},    {RT_DIALOG, 207},
        {RT_STRING, 1},   {RT_STRING, 2},   {RT_ICON, 1},     {RT_GROUP_ICON, 101}, {RT_VERSION, 1},
    };
    for (const Case& c : cases) {
        // The RT_ constants are ordinals in pointer form, so the trace shows the type as its
        // number.
        SCOPED_TRACE("type " + std::to_string(reinterpret_cast<ULONG_PTR>(c.type)) + " name " + std::to_string(c.name));
        HRSRC found = FindResourceW(module_, MAKEINTRESOURCEW(c.name), c.type);
        ASSERT_NE(found, nullptr);
        // The script's language is U.S. English; other requests fall back to it.
        for (WORD language : {WORD(0x0409), WORD(LANG_NEUTRAL), WORD(LANG_USER_DEFAULT), WORD(0x0809), WORD(0x0407)}) {
            EXPECT_EQ(FindResourceExW(module_, c.type, MAKEINTRESOURCEW(c.name), language), found) << language;
        }
        // "#201" names the same resource as the ordinal 201.
        const std::u16string byText = u"#" + platform::FromUtf8(std::to_string(c.name));
        EXPECT_EQ(FindResourceW(module_, byText.c_str(), c.type), found);
        EXPECT_GT(SizeofResource(module_, found), 0u);
        HGLOBAL data = LoadResource(module_, found);
        ASSERT_NE(data, nullptr);
        // Locking the loaded data gives back the same pointer that LoadResource returned.
        EXPECT_EQ(LockResource(data), data);
    }
}

// The group directory is a 6-byte header followed by one 14-byte entry per image: the count sits
// at offset 4, then the entry holds width, height and colour count at 6, 7 and 8, and the image's
// RT_ICON id at entry offset 12.
TEST_F(DriverResources, IconIsThirtyTwoPixelsSquareInSixteenColours) {
    HRSRC group = FindResourceW(module_, MAKEINTRESOURCEW(101), RT_GROUP_ICON);
    ASSERT_NE(group, nullptr);
    const auto* dir = static_cast<const BYTE*>(LockResource(LoadResource(module_, group)));
    ASSERT_EQ(SizeofResource(module_, group), 6u + 14u) << "one image";
    WORD count, iconId;
    std::memcpy(&count, dir + 4, 2);
    std::memcpy(&iconId, dir + 6 + 12, 2);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(dir[6], 32);
    EXPECT_EQ(dir[7], 32);
    EXPECT_EQ(dir[8], 16);

    HRSRC image = FindResourceW(module_, MAKEINTRESOURCEW(iconId), RT_ICON);
    ASSERT_NE(image, nullptr);
    BITMAPINFOHEADER header;
    // The smallest this image can be: the header, a 16-entry palette of 4 bytes each, 32 rows of
    // 4-bit colour at 16 bytes a row, and 32 rows of 1-bit mask padded to 4 bytes a row.
    ASSERT_GE(SizeofResource(module_, image), sizeof header + 16 * 4 + 32 * 16 + 32 * 4);
    std::memcpy(&header, LockResource(LoadResource(module_, image)), sizeof header);
    EXPECT_EQ(header.biWidth, 32);
    // An icon's bitmap header counts the colour bitmap and the mask stacked together, so 32 rows
    // become 64.
    EXPECT_EQ(header.biHeight, 64) << "colour bits and mask";
    EXPECT_EQ(header.biBitCount, 4);
}

// The dialog manager reads the templates control by control; here only the header of
// each: style, control count, position, size, caption and font.
TEST_F(DriverResources, DialogTemplatesHaveTheirHeaders) {
    // The window style bits for a popup, visible, captioned window with a system menu, and the
    // dialog style bit that says a font follows the caption.
    constexpr DWORD kPopup = 0x80000000, kVisible = 0x10000000, kCaption = 0x00C00000, kSysMenu = 0x00080000,
                    kSetFont = 0x40;
    struct Case {
        WORD id;
        bool visible;
        WORD controls;
        short x, y, cx, cy;
        std::u16string caption;
    };
    const Case cases[] = {
        {201, false, 14, 10, 26, 248, 128, u"Corvane Video Capture Device Setup"},
        {203, true, 14, 26, 38, 144, 110, u"Video Format"},
        {204, true, 13, 56, 18, 128, 139, u"Video Source"},
        {205, true, 30, 96, 44, 180, 139, u"Video Controls"},
        {207, true, 9, 26, 38, 144, 92, u"Video Format"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        HRSRC found = FindResourceW(module_, MAKEINTRESOURCEW(c.id), RT_DIALOG);
        ASSERT_NE(found, nullptr);
        const DWORD size = SizeofResource(module_, found);
        const auto* t = static_cast<const BYTE*>(LockResource(LoadResource(module_, found)));
        // 18 bytes: style, extended style, control count and the four coordinates.
        ASSERT_GE(size, 18u);
        DWORD style, extended;
        WORD count;
        short box[4];
        std::memcpy(&style, t, 4);
        std::memcpy(&extended, t + 4, 4);
        std::memcpy(&count, t + 8, 2);
        std::memcpy(box, t + 10, 8);
        // The extended template starts with version 1 and the word 0xFFFF, which would make the
        // two halves of this first dword OR to 0xFFFF.
        EXPECT_NE(WORD(style >> 16) | WORD(style), 0xFFFF) << "the classic template form";
        EXPECT_EQ(style, kPopup | kCaption | kSysMenu | kSetFont | (c.visible ? kVisible : 0));
        EXPECT_EQ(extended, 0u);
        EXPECT_EQ(count, c.controls);
        EXPECT_EQ(std::vector<short>(box, box + 4), (std::vector<short>{c.x, c.y, c.cx, c.cy}));
        // No menu, the default class, the caption, then the point size and the face name.
        auto words = [&](size_t offset, size_t n) {
            std::u16string s(n, u'\0');
            std::memcpy(s.data(), t + offset, n * 2);
            return s;
        };
        // The caption follows the 18 fixed bytes and one zero word each for menu and class, so it
        // starts at byte 22.
        const size_t captionAt = 18 + 2 + 2;
        // For "Video Format", 12 characters, the caption with its terminator is 26 bytes at 22,
        // the point size word sits at 48 and the 14-character face name (28 bytes) at 50.
        ASSERT_GE(size, captionAt + (c.caption.size() + 1) * 2 + 2 + 28);
        EXPECT_EQ(words(18, 2), std::u16string(2, u'\0'));
        EXPECT_EQ(words(captionAt, c.caption.size() + 1), c.caption + u'\0');
        const size_t fontAt = captionAt + (c.caption.size() + 1) * 2;
        // The point size is 8.
        EXPECT_EQ(words(fontAt, 1), std::u16string(1, char16_t(8)));
        EXPECT_EQ(words(fontAt + 2, 14), std::u16string(u"MS Sans Serif") + u'\0');
    }
}

// Each case names a module and a resource that must not be found, with the error that tells apart
// a missing type, a missing name and a module with no resources at all.
TEST_F(DriverResources, MissingResourcesFailWithTheDocumentedError) {
    struct Case {
        const char* what;
        HMODULE module;
        LPCWSTR type;
        LPCWSTR name;
        DWORD error;
    };
    // The address of a local lies in no module, which gives both a module handle and a resource
    // handle that belong to nothing.
    int local = 0;
    const Case cases[] = {
        {"dialog not in the script", module_, RT_DIALOG, MAKEINTRESOURCEW(202), ERROR_RESOURCE_NAME_NOT_FOUND},
        {"string block past the table", module_, RT_STRING, MAKEINTRESOURCEW(3), ERROR_RESOURCE_NAME_NOT_FOUND},
        {"type not in the script", module_, RT_MENU, MAKEINTRESOURCEW(1), ERROR_RESOURCE_TYPE_NOT_FOUND},
        {"named type not in the script", module_, u"PICTURE", MAKEINTRESOURCEW(1), ERROR_RESOURCE_TYPE_NOT_FOUND},
        {"named dialog", module_, RT_DIALOG, u"SETUP", ERROR_RESOURCE_NAME_NOT_FOUND},
        {"the test program has none", nullptr, RT_DIALOG, MAKEINTRESOURCEW(201), ERROR_RESOURCE_DATA_NOT_FOUND},
        {"the platform library has none", PlatformModuleFromAddress(reinterpret_cast<const void*>(&GetLastError)),
         RT_STRING, MAKEINTRESOURCEW(1), ERROR_RESOURCE_DATA_NOT_FOUND},
        {"no module there", reinterpret_cast<HMODULE>(&local), RT_DIALOG, MAKEINTRESOURCEW(201),
         ERROR_RESOURCE_DATA_NOT_FOUND},
    };
    for (const Case& c : cases) {
        // Cleared first so that the error checked is the one this call set.
        SetLastError(0);
        EXPECT_EQ(FindResourceW(c.module, c.name, c.type), nullptr) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
    // A handle that another module gave, or none at all, is no resource of this one.
    HRSRC dialog = FindResourceW(module_, MAKEINTRESOURCEW(201), RT_DIALOG);
    ASSERT_NE(dialog, nullptr);
    HRSRC bogus = reinterpret_cast<HRSRC>(&local);
    // Neither a pointer into the stack nor null is a resource handle of module_.
    for (HRSRC handle : {bogus, HRSRC(nullptr)}) {
        SetLastError(0);
        EXPECT_EQ(LoadResource(module_, handle), nullptr);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
        EXPECT_EQ(SizeofResource(module_, handle), 0u);
    }
    // The handle is valid only together with module_; a null module means the program itself,
    // which has no resources.
    EXPECT_EQ(LoadResource(nullptr, dialog), nullptr);
}

// String id n lives in block n / 16 + 1 at slot n % 16, so ids 0 to 15 are block 1 and 16 to 31
// block 2. Ids 13, 14, 15, 17 and 31 are empty slots, 32 falls in a block that does not exist, and
// 0x10010, whose low word is 16, must not be taken for id 16.
TEST_F(DriverResources, ErrorTextsFromTheStringTable) {
    struct Case {
        UINT id;
        std::u16string text;  // empty: the id has no text
    };
    const std::vector<Case> cases = {
        {1, u"A configuration or hardware problem has occurred.\nUse the Drivers option in the Control Panel\nto "
            u"re-configure the driver."},
        {2, u"The port and/or interrupt settings do not match those on the card. Check your hardware settings, and "
            u"then try again."},
        {3, u"This is an error test"},
        {4, u"No Corvane capture device found.\nCheck your display adapter then try again."},
        {5, u"This capture driver only works with Corvane display drivers.\nCheck your display settings then try "
            u"again."},
        {6, u"Please set Windows graphic to VIDEO mode (32K or 16M colors)."},
        {7, u"Please set Windows graphic to VIDEO mode (32K colors)."},
        {8, u"Video Input is not supported at this display resolution."},
        {9, u"Cannot support video port due to either memory shortage or not enough video bandwidth.\nAdd more memory "
            u"or close another video application then try again."},
        {10, u"Unknown or NO decoder found."},
        {11, u"Unknown or NO scaler found."},
        {12, u"Fail to allocate DOS memory for PCI Bus_mastering capture."},
        {16, u"Corvane Video Capture"},
        {0, u""},  {13, u""}, {14, u""}, {15, u""}, {17, u""}, {31, u""}, {32, u""}, {0xFFFF, u""}, {0x10010, u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        char16_t buffer[256];
        // Filled with '#' so that any character written beyond the text and its terminator shows.
        std::fill(std::begin(buffer), std::end(buffer), u'#');
        EXPECT_EQ(LoadStringW(module_, c.id, buffer, 256), int(c.text.size()));
        EXPECT_EQ(std::u16string(buffer), c.text);
        // Only the text and one terminator are written; for an empty text that is buffer[0] alone.
        EXPECT_EQ(buffer[c.text.size() + 1], u'#');
    }
}

TEST_F(DriverResources, LoadStringBufferSizes) {
    // Too small: cut to fit and always terminated.
    char16_t buffer[16];
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    // A buffer of 8 takes 7 characters and the terminator, and nothing past them.
    EXPECT_EQ(LoadStringW(module_, 16, buffer, 8), 7);
    EXPECT_EQ(std::u16string(buffer), u"Corvane");
    EXPECT_EQ(buffer[8], u'#');
    // A buffer of 1 holds just the terminator.
    EXPECT_EQ(LoadStringW(module_, 16, buffer, 1), 0);
    EXPECT_EQ(buffer[0], u'\0');

    // Zero length: a read-only pointer to the text itself, which is not terminated.
    LPCWSTR text = nullptr;
    // With a size of 0, the buffer argument receives a pointer to the 21 characters in the
    // resource, and the return is their count.
    EXPECT_EQ(LoadStringW(module_, 16, reinterpret_cast<LPWSTR>(&text), 0), 21);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::u16string(text, 21), u"Corvane Video Capture");
    text = nullptr;
    // Id 13 is an empty slot: 0 is returned and the pointer stays null.
    EXPECT_EQ(LoadStringW(module_, 13, reinterpret_cast<LPWSTR>(&text), 0), 0);
    EXPECT_EQ(text, nullptr) << "nothing written for an id without text";

    SetLastError(0);
    // A negative size is refused with ERROR_INVALID_PARAMETER, and a null buffer gives 0.
    EXPECT_EQ(LoadStringW(module_, 16, buffer, -1), 0);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(LoadStringW(module_, 16, nullptr, 16), 0);
    // A module without resources has no strings.
    buffer[0] = u'#';
    // A null module is the program itself, which has no strings; the buffer is still terminated.
    EXPECT_EQ(LoadStringW(nullptr, 16, buffer, 16), 0);
    EXPECT_EQ(buffer[0], u'\0');
}

// ---- version information, read from the file ----

class VersionInfo : public ::testing::Test {};

// Reads version information the way the setup dialog does: the file name from the loaded module,
// then the size, a moveable global block, the copy, and queries into it.
TEST_F(VersionInfo, BuiltLibraryReadsAsTheSetupDialogShowsIt) {
    // The file name as a loaded module reports it, as the setup dialog gets it.
    HMODULE module = LoadLibraryW(Wide(vctest::DriverLibraryPath()).c_str());
    ASSERT_NE(module, nullptr);
    WCHAR fileName[MAX_PATH];
    const DWORD length = GetModuleFileNameW(module, fileName, MAX_PATH);
    ASSERT_GT(length, 0u);
    EXPECT_EQ(std::u16string(fileName, length), Wide(vctest::DriverLibraryPath()));
    FreeLibrary(module);

    // Set to a nonzero value so that the call is seen to clear it.
    DWORD handle = 123;
    const DWORD size = GetFileVersionInfoSizeW(fileName, &handle);
    ASSERT_GT(size, 0u);
    EXPECT_EQ(handle, 0u);
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, size);
    ASSERT_NE(block, nullptr);
    void* data = GlobalLock(block);
    ASSERT_NE(data, nullptr);
    ASSERT_TRUE(GetFileVersionInfoW(fileName, 0, size, data));

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT fixedLength = 0;
    // The query "\\" answers with the fixed-size part of the version information.
    ASSERT_TRUE(VerQueryValueW(data, u"\\", reinterpret_cast<LPVOID*>(&fixed), &fixedLength));
    ASSERT_EQ(fixedLength, sizeof(VS_FIXEDFILEINFO));
    EXPECT_EQ(fixed->dwSignature, VS_FFI_SIGNATURE);
    // "Version:  3.0.0.0"
    EXPECT_EQ(std::vector<int>({HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS),
                                HIWORD(fixed->dwFileVersionLS), LOWORD(fixed->dwFileVersionLS)}),
              (std::vector<int>{3, 0, 0, 0}));
    EXPECT_EQ(std::vector<int>({HIWORD(fixed->dwProductVersionMS), LOWORD(fixed->dwProductVersionMS),
                                HIWORD(fixed->dwProductVersionLS), LOWORD(fixed->dwProductVersionLS)}),
              (std::vector<int>{1, 0, 4, 5}));
    EXPECT_EQ(fixed->dwFileFlagsMask, 0x3Fu);
    EXPECT_EQ(fixed->dwFileFlags, 0u);
    EXPECT_EQ(fixed->dwFileOS, VOS_DOS_WINDOWS16);
    EXPECT_EQ(fixed->dwFileType, VFT_DRV);
    EXPECT_EQ(fixed->dwFileSubtype, VFT2_DRV_INSTALLABLE);
    EXPECT_EQ(fixed->dwFileDateMS | fixed->dwFileDateLS, 0u);

    struct Value {
        std::u16string name;
        std::u16string text;
    };
    const Value values[] = {
        {u"FileDescription", u"Corvane Video Capture Driver"},
        {u"FileVersion", u"Version 1.045"},
        {u"InternalName", u"Corvane.drv"},
        {u"OriginalFilename", u"Corvane.drv"},
        {u"ProductName", u"Corvane Video Capture Driver"},
        {u"ProductVersion", u"Version 1.045"},
        {u"CompanyName", u"The vidcap project"},
        {u"legalcopyright", u"Copyright (C) 2026 The vidcap project. Free to use, change and share."},
    };
    for (const Value& v : values) {
        SCOPED_TRACE(platform::ToUtf8(v.name));
        LPWSTR text = nullptr;
        UINT textLength = 0;
        // The key 040904E4 is the language and code page pair that the Translation value below
        // lists.
        const std::u16string path = u"\\StringFileInfo\\040904E4\\" + v.name;
        ASSERT_TRUE(VerQueryValueW(data, path.c_str(), reinterpret_cast<LPVOID*>(&text), &textLength));
        // The length returned counts characters, the terminator included: "Version 1.045" gives
        // 14.
        EXPECT_EQ(textLength, v.text.size() + 1) << "characters with the terminator";
        EXPECT_EQ(std::u16string(text), v.text);
    }

    WORD* translation = nullptr;
    UINT translationLength = 0;
    ASSERT_TRUE(VerQueryValueW(data, u"\\VarFileInfo\\Translation", reinterpret_cast<LPVOID*>(&translation),
                               &translationLength));
    // Four bytes: one language word and one code page word.
    ASSERT_EQ(translationLength, 4u);
    EXPECT_EQ(translation[0], 0x0409);
    EXPECT_EQ(translation[1], 0x04E4);

    // Names that are not there.
    for (LPCWSTR missing : {u"\\StringFileInfo\\040904e4\\Comments", u"\\StringFileInfo\\040704b0\\FileDescription",
                            u"\\VarFileInfo\\Translations", u"\\FileDescription", u"\\StringFileInfo\\040904e4\\"
                                                                                  u"FileDescription\\More"}) {
        // The names are a value the block lacks, a language the file lacks, a misspelt key, a
        // string value asked for at the root, and a path that goes on below a value.
        SCOPED_TRACE(platform::ToUtf8(missing));
        // Preset to non-null and nonzero so that a failing query is seen to clear both.
        LPVOID found = &translationLength;
        UINT foundLength = 99;
        EXPECT_FALSE(VerQueryValueW(data, missing, &found, &foundLength));
        EXPECT_EQ(foundLength, 0u);
        EXPECT_EQ(found, nullptr);
    }
    // GlobalUnlock returns FALSE with the last error ERROR_SUCCESS when the lock count drops to
    // zero, and GlobalFree returns null when it frees the block.
    EXPECT_FALSE(GlobalUnlock(block)) << "the last lock";
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(GlobalFree(block), nullptr);
}

TEST_F(VersionInfo, ShortBufferIsTruncatedAndQueriesStayInsideIt) {
    // Mend: a truncated copy's root length is cut to the copy, so that queries never
    // read past the caller's buffer; a buffer too small for the header is refused.
    const std::u16string file = Wide(vctest::DriverLibraryPath());
    // A null handle pointer is accepted.
    const DWORD size = GetFileVersionInfoSizeW(file.c_str(), nullptr);
    ASSERT_GT(size, 100u);
    // Just the header and the fixed part: the strings lie beyond the copy.
    const DWORD shortSize = 6 + 32 + 52 + 2;
    // Filled with 0xEE so that any write past the 92 bytes shows.
    Bytes data(size, 0xEE);
    ASSERT_TRUE(GetFileVersionInfoW(file.c_str(), 0, shortSize, data.data()));
    EXPECT_EQ(data[shortSize], 0xEE) << "nothing written past the length given";
    LPVOID value = nullptr;
    UINT length = 0;
    EXPECT_TRUE(VerQueryValueW(data.data(), u"\\", &value, &length));
    EXPECT_EQ(length, sizeof(VS_FIXEDFILEINFO));
    // The string blocks lie beyond the 92 bytes copied, so they cannot be reached.
    EXPECT_FALSE(VerQueryValueW(data.data(), u"\\StringFileInfo\\040904e4\\FileDescription", &value, &length));

    SetLastError(0);
    // 4 bytes cannot even hold the 6-byte block header.
    EXPECT_FALSE(GetFileVersionInfoW(file.c_str(), 0, 4, data.data()));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
}

// A version block: header, key, value and children, each padded to a DWORD.
Bytes VersionBlock(std::u16string_view key, WORD type, const Bytes& value, WORD valueLength,
                   const std::vector<Bytes>& children = {}) {
    // The 6 bytes of wLength, wValueLength and wType are written last, once the total size is
    // known. The value length is taken as given rather than computed, so a block can be made to
    // lie about it. Type 1 marks text, whose value length counts characters; 0 marks binary data.
    Bytes out(6, 0);
    for (char16_t c : key) PutWord(out, c);
    PutWord(out, 0);
    Align(out);
    out.insert(out.end(), value.begin(), value.end());
    // Each child starts on a DWORD; the block's own end is not padded.
    for (const Bytes& child : children) {
        Align(out);
        out.insert(out.end(), child.begin(), child.end());
    }
    // Total bytes of the block, children included, cut to a WORD.
    const WORD length = WORD(out.size());
    std::memcpy(&out[0], &length, 2);
    std::memcpy(&out[2], &valueLength, 2);
    std::memcpy(&out[4], &type, 2);
    return out;
}

// UTF-16 text with no terminator.
Bytes Text(std::u16string_view text) {
    Bytes out;
    for (char16_t c : text) PutWord(out, c);
    return out;
}

// Text with a terminating zero word.
Bytes Terminated(std::u16string_view text) {
    Bytes out = Text(text);
    PutWord(out, 0);
    return out;
}

TEST_F(VersionInfo, DamagedBlocksAnswerNothing) {
    // Mend: blocks that lie about their lengths, and text values without a terminator
    // (which a caller would read past), are not served.
    auto root = [](const Bytes& child) {
        // The root holds a 52-byte fixed part, then StringFileInfo, the 040904e4 table and the
        // given child as that table's only value.
        return VersionBlock(u"VS_VERSION_INFO", 0, Bytes(52, 0), 52,
                            {VersionBlock(u"StringFileInfo", 1, {}, 0, {VersionBlock(u"040904e4", 1, {}, 0, {child})})});
    };
    const std::u16string_view name = u"\\StringFileInfo\\040904e4\\Name";
    LPVOID value = nullptr;
    UINT length = 0;
    // "ok" with its terminator is 3 characters, matching the declared value length.
    Bytes sound = root(VersionBlock(u"Name", 1, Terminated(u"ok"), 3));
    ASSERT_TRUE(VerQueryValueW(sound.data(), name.data(), &value, &length));
    EXPECT_EQ(std::u16string(static_cast<LPCWSTR>(value)), u"ok");
    EXPECT_EQ(length, 3u);

    // The first copy holds "okay" with no terminator; the second declares a value length of 300
    // characters where the block holds 3.
    Bytes unterminated = root(VersionBlock(u"Name", 1, Text(u"okay"), 4));
    Bytes valueTooLong = root(VersionBlock(u"Name", 1, Terminated(u"ok"), 300));
    Bytes childTooLong = sound;
    // The Name block is the last bytes of the root, so its start is found by counting its size
    // back from the end. Its own length is 22: a 6-byte header, "Name" with terminator (10 bytes)
    // and the 6-byte value.
    const size_t childAt = sound.size() - VersionBlock(u"Name", 1, Terminated(u"ok"), 3).size();
    // Little-endian, so this sets the low byte of the Name block's wLength: 22 becomes 240, while
    // its parent, the 040904e4 block, is only 46 bytes long.
    childTooLong[childAt] = 0xF0;  // longer than its parent
    Bytes notVersionInfo = sound;
    // Byte 6 is the first character of the root key, so the key is no longer "VS_VERSION_INFO".
    notVersionInfo[6] = u'W';
    for (const Bytes* damaged : {&unterminated, &valueTooLong, &childTooLong, &notVersionInfo}) {
        // Reset on every round, since each failing query must set both back to null and 0.
        value = &length;
        length = 7;
        EXPECT_FALSE(VerQueryValueW(damaged->data(), name.data(), &value, &length));
        EXPECT_EQ(value, nullptr);
        EXPECT_EQ(length, 0u);
    }
}

// Four kinds of file without version information, each with its own error from both the size query
// and the copy.
TEST_F(VersionInfo, FilesWithoutVersionInformation) {
    const fs::path dir = platform::MachineDirectory();
    const fs::path text = dir / "notes.txt";
    // 200 bytes of text that cannot be parsed as a module.
    WriteFile(text, Bytes(200, 'x'));
    // Resources, but only a string table.
    Bytes stringsOnly = ResStart();
    // Type 6 is the string table type; name 1 is the block of ids 0 to 15.
    PutEntry(stringsOnly, Id{6, {}}, Id{1, {}}, 0x0409, StringBlock(1, u"one"));
    struct Case {
        const char* what;
        fs::path file;
        DWORD error;
    };
    // The running program's own file serves as a module without a resource section.
    const Case cases[] = {
        {"no such file", dir / "missing.so", ERROR_FILE_NOT_FOUND},
        {"not a module file", text, ERROR_BAD_FORMAT},
        {"a module without resources", fs::read_symlink("/proc/self/exe"), ERROR_RESOURCE_DATA_NOT_FOUND},
        {"resources without version", LibraryWithResources("strings-only", stringsOnly),
         ERROR_RESOURCE_TYPE_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::u16string file = Wide(c.file);
        // The handle must come back as 0 on failure too.
        DWORD handle = 5;
        SetLastError(0);
        EXPECT_EQ(GetFileVersionInfoSizeW(file.c_str(), &handle), 0u);
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(handle, 0u);
        Bytes data(64, 0);
        SetLastError(0);
        EXPECT_FALSE(GetFileVersionInfoW(file.c_str(), 0, DWORD(data.size()), data.data()));
        EXPECT_EQ(GetLastError(), c.error);
    }
}

// ---- resource sections made by hand: languages, string names, damage ----

class CraftedResources : public ::testing::Test {
protected:
    // Frees every library that Load opened.
    void TearDown() override {
        for (HMODULE m : loaded_) FreeLibrary(m);
    }
    // Builds a library copy under the given name with the given section and loads it; only a
    // successful load is recorded for TearDown.
    HMODULE Load(const std::string& name, const Bytes& res) {
        HMODULE m = LoadLibraryW(Wide(LibraryWithResources(name, res)).c_str());
        if (m) loaded_.push_back(m);
        return m;
    }
    std::vector<HMODULE> loaded_;
};

// Type 10 is RT_RCDATA, which the lookups below ask for. Name 1 exists in 0x0407 and 0x040C only,
// name 2 in 0x0807 and neutral, and each entry's two-byte payload tells which language was chosen.
TEST_F(CraftedResources, LanguagesFallBackFromTheOneAskedFor) {
    Bytes res = ResStart();
    const Bytes german{'d', 'e'}, french{'f', 'r'}, swiss{'c', 'h'}, neutral{'n', 'n'};
    PutEntry(res, Id{10, {}}, Id{1, {}}, 0x0407, german);
    PutEntry(res, Id{10, {}}, Id{1, {}}, 0x040C, french);
    PutEntry(res, Id{10, {}}, Id{2, {}}, 0x0807, swiss);
    PutEntry(res, Id{10, {}}, Id{2, {}}, 0x0000, neutral);
    HMODULE m = Load("languages", res);
    ASSERT_NE(m, nullptr);
    struct Case {
        WORD name;
        WORD language;
        Bytes expected;  // empty: ERROR_RESOURCE_LANG_NOT_FOUND
    };
    const Case cases[] = {
        {1, 0x040C, french},   // exact
        {1, 0x0807, german},   // same primary language, default sublanguage
        {1, 0x0409, {}},       // neither the language nor a neutral or English one
        {1, 0x0000, german},   // neutral: the first there is
        {2, 0x0807, swiss},    // exact
        {2, 0x0407, neutral},  // no German: the neutral one
        {2, 0x0000, neutral},  // neutral first
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.name) + " language " + std::to_string(c.language));
        SetLastError(0);
        HRSRC found = FindResourceExW(m, RT_RCDATA, MAKEINTRESOURCEW(c.name), c.language);
        // An empty expectation means no language matched at all, which has its own error, distinct
        // from a missing name.
        if (c.expected.empty()) {
            EXPECT_EQ(found, nullptr);
            EXPECT_EQ(GetLastError(), DWORD(ERROR_RESOURCE_LANG_NOT_FOUND));
            continue;
        }
        ASSERT_NE(found, nullptr);
        ASSERT_EQ(SizeofResource(m, found), c.expected.size());
        const auto* data = static_cast<const BYTE*>(LockResource(LoadResource(m, found)));
        EXPECT_EQ(Bytes(data, data + c.expected.size()), c.expected);
    }
}

// String types and names match without regard to case, but only as whole names, and never against
// ordinals.
TEST_F(CraftedResources, StringTypesAndNamesMatchWithoutRegardToCase) {
    Bytes res = ResStart();
    PutEntry(res, Id{0, u"PICTURE"}, Id{0, u"CAMERA"}, 0x0409, {1, 2, 3});
    PutEntry(res, Id{5, {}}, Id{0, u"SETUP"}, 0x0409, {4});
    HMODULE m = Load("named", res);
    ASSERT_NE(m, nullptr);
    EXPECT_NE(FindResourceW(m, u"camera", u"Picture"), nullptr);
    EXPECT_NE(FindResourceW(m, u"Setup", RT_DIALOG), nullptr);
    EXPECT_EQ(FindResourceW(m, u"CAMERAS", u"PICTURE"), nullptr);
    // The type PICTURE is found, so the error is about the name.
    EXPECT_EQ(GetLastError(), DWORD(ERROR_RESOURCE_NAME_NOT_FOUND));
    EXPECT_EQ(FindResourceW(m, MAKEINTRESOURCEW(1), u"PICTURE"), nullptr) << "a string name is no ordinal";
}

// Hostile resource sections: every check the parser makes, and every truncation of the
// real one. A damaged section serves nothing, and is never read past its end.
TEST_F(CraftedResources, DamagedSectionsFailCleanly) {
    // Writes the given dwords verbatim after the opening entry: first DataSize, then HeaderSize,
    // then the type ordinal 5 and name ordinal 1 in the 0xFFFF form PutId writes (0x0005FFFF,
    // 0x0001FFFF), then whatever follows.
    auto raw = [](std::initializer_list<DWORD> dwords) {
        Bytes out = ResStart();
        for (DWORD d : dwords) PutDword(out, d);
        return out;
    };
    Bytes unterminatedName = ResStart();
    PutDword(unterminatedName, 0);
    // HeaderSize 16 leaves 8 header bytes after the size fields: four 'A' characters and no
    // terminator.
    PutDword(unterminatedName, 8 + 8);
    for (int i = 0; i < 4; ++i) PutWord(unterminatedName, u'A');  // the header ends inside the name
    Bytes trailing = ResStart();
    // Four bytes after the last entry, too few for the two size fields of another.
    PutDword(trailing, 0xDEADBEEF);
    struct Case {
        const char* what;
        Bytes res;
    };
    // In "data past the end", 0x04090000 is the MemoryFlags word 0 followed by the language word
    // 0x0409, which completes a 32-byte header whose claimed data runs far past the section;
    // "header too short" gives 16 bytes, room for type and name but not the 16 fixed bytes.
    const Case cases[] = {
        {"header size 0", raw({0, 0, 0x0005FFFFu, 0x0001FFFFu})},
        {"header size below the fixed part", raw({0, 4, 0x0005FFFFu, 0x0001FFFFu})},
        {"header size not a multiple of four", raw({0, 33, 0x0005FFFFu, 0x0001FFFFu, 0, 0, 0, 0, 0})},
        {"header past the end", raw({0, 0x1000, 0x0005FFFFu, 0x0001FFFFu, 0, 0, 0, 0})},
        {"data past the end", raw({0x7FFFFFF0u, 32, 0x0005FFFFu, 0x0001FFFFu, 0, 0x04090000u, 0, 0})},
        {"header too short for type, name and the fixed part", raw({0, 16, 0x0005FFFFu, 0x0001FFFFu})},
        {"name without terminator", unterminatedName},
        {"trailing bytes", trailing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::u16string file = Wide(LibraryWithResources("damaged", c.res));
        SetLastError(0);
        // Every damaged case must give ERROR_BAD_FORMAT rather than a not-found error.
        EXPECT_EQ(GetFileVersionInfoSizeW(file.c_str(), nullptr), 0u);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_BAD_FORMAT));
    }

    // One damaged library loaded: nothing of it is served, the library itself works.
    HMODULE m = Load("damaged-loaded", cases[4].res);
    ASSERT_NE(m, nullptr);
    SetLastError(0);
    EXPECT_EQ(FindResourceW(m, MAKEINTRESOURCEW(201), RT_DIALOG), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_BAD_FORMAT));
    char16_t buffer[8] = u"#######";
    EXPECT_EQ(LoadStringW(m, 16, buffer, 8), 0);
    EXPECT_EQ(buffer[0], u'\0');
    // The library's exports are still found, so only its resources are refused.
    EXPECT_NE(GetProcAddress(m, "DriverProc"), nullptr);
}

// Cuts the driver's real section at every length below its full size. A cut at the end of an
// entry, or in the padding after it, gives a sound section without the version; any other cut
// gives a damaged one.
TEST_F(CraftedResources, EveryTruncationOfTheRealSectionFails) {
    const Bytes res = EmbeddedRes();
    ASSERT_GT(res.size(), 1000u);
    // Where whole entries end, padding or not: a cut there leaves a shorter but sound file.
    std::set<size_t> entryEnds;
    // Stops once fewer than the 8 bytes of two size fields remain.
    for (size_t at = 0; at + 8 <= res.size();) {
        DWORD dataSize, headerSize;
        std::memcpy(&dataSize, &res[at], 4);
        std::memcpy(&headerSize, &res[at + 4], 4);
        const size_t end = at + headerSize + dataSize;
        // Padding to a DWORD: an entry ending at 70 makes 70, 71 and 72 all cuts that leave whole
        // entries.
        at = (end + 3) & ~size_t(3);
        for (size_t cut = end; cut <= at; ++cut) entryEnds.insert(cut);
    }
    // One copy, whose section header is pointed at ever longer prefixes.
    const fs::path path = LibraryWithResources("truncated", res);
    Bytes elf = ReadFile(path);
    // The file offset of the sh_size field, so that each round patches its 8 bytes in place
    // instead of rewriting the file.
    const size_t sizeField =
        static_cast<size_t>(reinterpret_cast<BYTE*>(&ResourceSectionHeader(elf)->sh_size) - elf.data());
    const std::u16string file = Wide(path);
    int sound = 0;
    for (uint64_t length = 0; length < res.size(); ++length) {
        {
            // The stream is closed at the end of this block, so the new size is on disk before the
            // API opens the file.
            std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(static_cast<std::streamoff>(sizeField));
            f.write(reinterpret_cast<const char*>(&length), sizeof length);
        }
        SetLastError(0);
        ASSERT_EQ(GetFileVersionInfoSizeW(file.c_str(), nullptr), 0u) << length;
        // Length 0 is an empty section, which holds no entries and so no version either.
        const bool whole = length == 0 || entryEnds.count(length);
        // The version resource comes last: a sound prefix holds none.
        ASSERT_EQ(GetLastError(), DWORD(whole ? ERROR_RESOURCE_TYPE_NOT_FOUND : ERROR_BAD_FORMAT)) << length;
        // Counts the sound prefixes, to show that the walk found the entries.
        sound += whole;
    }
    EXPECT_GE(sound, 10) << "every entry's end was tried";
}

TEST_F(CraftedResources, SectionOutsideTheFileFails) {
    // A section holding only the opening entry, then moved to start 16 bytes past the end of the
    // file.
    const fs::path path = LibraryWithResources("outside", ResStart());
    Bytes elf = ReadFile(path);
    ResourceSectionHeader(elf)->sh_offset = elf.size() + 16;
    WriteFile(path, elf);
    SetLastError(0);
    EXPECT_EQ(GetFileVersionInfoSizeW(Wide(path).c_str(), nullptr), 0u);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_BAD_FORMAT));
}

// A string table whose blocks are cut or overlong must give no string for the damaged slots, while
// the sound slots before the damage still answer.
TEST_F(CraftedResources, DamagedStringBlocksAnswerNoString) {
    Bytes res = ResStart();
    Bytes block = StringBlock(0, u"fine");
    // The block is 20 words, 40 bytes: "fine" takes 5 words and the 15 empty slots one each.
    // Cutting 20 bytes keeps the count and text of slot 0 and the counts of slots 1 to 5, but
    // drops slots 6 to 15.
    block.resize(block.size() - 20);  // the counts of the last strings are cut off
    PutEntry(res, Id{6, {}}, Id{1, {}}, 0x0409, block);
    Bytes overlong;
    // Block 2 holds ids 16 to 31; its first string claims 500 characters, but only one follows.
    PutWord(overlong, 500);  // a string longer than its block
    PutWord(overlong, u'x');
    PutEntry(res, Id{6, {}}, Id{2, {}}, 0x0409, overlong);
    HMODULE m = Load("strings", res);
    ASSERT_NE(m, nullptr);
    char16_t buffer[16];
    EXPECT_EQ(LoadStringW(m, 0, buffer, 16), 4);
    EXPECT_EQ(std::u16string(buffer), u"fine");
    // Id 15 is slot 15 of block 1, whose count was cut off.
    EXPECT_EQ(LoadStringW(m, 15, buffer, 16), 0);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_BAD_FORMAT));
    EXPECT_EQ(LoadStringW(m, 16, buffer, 16), 0);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_BAD_FORMAT));
    LPCWSTR text = nullptr;
    // Even in pointer mode, no pointer into the overlong string is given out.
    EXPECT_EQ(LoadStringW(m, 16, reinterpret_cast<LPWSTR>(&text), 0), 0);
    EXPECT_EQ(text, nullptr);
}

}  // namespace
