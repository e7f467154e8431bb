// Fuzz target: the resources of a module file — its ELF section headers, the ".rsrc"
// section in the binary resource form, and the version resource's blocks — read through
// the version calls, which read a file by path as the module loader's resource calls read
// a loaded module's file. The input is the section's bytes (and, now and then, damage to
// the ELF headers around it). After each input nothing was read outside the file or the
// caller's buffer (the address sanitizer watches), and every value the version calls
// answer lies inside the caller's copy of the resource.
#include <elf.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "win/windows.h"
#include "finding.h"

namespace {

std::filesystem::path gDir;

// A 64-bit ELF file with no code: the null section, the section names and ".rsrc".
std::vector<uint8_t> ModuleFile(const std::vector<uint8_t>& rsrc) {
    static const char kNames[] = "\0.shstrtab\0.rsrc";  // offsets 1 and 11
    std::vector<uint8_t> file(sizeof(Elf64_Ehdr));
    const size_t namesAt = file.size();
    file.insert(file.end(), kNames, kNames + sizeof kNames);
    const size_t rsrcAt = file.size();
    file.insert(file.end(), rsrc.begin(), rsrc.end());
    while (file.size() % 8) file.push_back(0);
    const size_t sectionsAt = file.size();

    Elf64_Ehdr header{};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = ELFCLASS64;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_type = ET_DYN;
    header.e_machine = EM_X86_64;
    header.e_version = EV_CURRENT;
    header.e_ehsize = sizeof(Elf64_Ehdr);
    header.e_shoff = sectionsAt;
    header.e_shentsize = sizeof(Elf64_Shdr);
    header.e_shnum = 3;
    header.e_shstrndx = 1;
    std::memcpy(file.data(), &header, sizeof header);

    Elf64_Shdr sections[3]{};
    sections[1].sh_name = 1;
    sections[1].sh_type = SHT_STRTAB;
    sections[1].sh_offset = namesAt;
    sections[1].sh_size = sizeof kNames;
    sections[2].sh_name = 11;
    sections[2].sh_type = SHT_PROGBITS;
    sections[2].sh_offset = rsrcAt;
    sections[2].sh_size = rsrc.size();
    const auto* bytes = reinterpret_cast<const uint8_t*>(sections);
    file.insert(file.end(), bytes, bytes + sizeof sections);
    return file;
}

void CheckInside(const BYTE* block, size_t size, const void* value, size_t bytes, const char16_t* path) {
    const auto* p = static_cast<const BYTE*>(value);
    if (p < block || p > block + size || bytes > size_t(block + size - p)) {
        std::string name;
        for (const char16_t* c = path; *c; ++c) name.push_back(static_cast<char>(*c));
        Finding("the value of \"" + name + "\" lies outside the caller's copy");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm/resources_fuzz.XXXXXX"
                                                                  : "/tmp/resources_fuzz.XXXXXX";
    if (!mkdtemp(base.data())) Finding("no temporary directory");
    gDir = base;
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(gDir, ec);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    // Now and then damage to the ELF file's own headers: a byte of the file header or the
    // section headers set to a value.
    std::vector<std::pair<uint32_t, uint8_t>> damage(in.ConsumeIntegralInRange(0, 3) == 0
                                                         ? in.ConsumeIntegralInRange<size_t>(1, 4)
                                                         : 0);
    for (auto& d : damage) d = {in.ConsumeIntegral<uint32_t>(), in.ConsumeIntegral<uint8_t>()};
    const uint32_t callerLength = in.ConsumeIntegral<uint32_t>();
    const std::u16string fuzzedPath = [&] {
        static const char16_t kLetters[] = u"\\\\\\" u"VSFITrnsliot0123456789abcdef";
        std::u16string p;
        for (size_t n = in.ConsumeIntegralInRange<size_t>(0, 24); n > 0; --n)
            p.push_back(kLetters[in.ConsumeIntegralInRange<size_t>(0, std::size(kLetters) - 2)]);
        return p;
    }();
    std::vector<uint8_t> file = ModuleFile(in.ConsumeRemainingBytes<uint8_t>());
    const size_t headers = file.size() - 3 * sizeof(Elf64_Shdr);
    for (const auto& [at, value] : damage) {
        // Half the time in the file header, else in the section headers.
        const size_t place = at & 1 ? (at >> 1) % sizeof(Elf64_Ehdr) : headers + (at >> 1) % (3 * sizeof(Elf64_Shdr));
        file[place] = value;
    }
    const std::filesystem::path path = gDir / "module.so";
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    }
    const std::u16string name = platform::FromUtf8(path.string());

    DWORD handle = 1;
    const DWORD needed = GetFileVersionInfoSizeW(name.c_str(), &handle);
    if (handle != 0) Finding("the version size call left the handle set");
    if (needed == 0) return 0;
    // The caller's copy, of the announced size or of any other.
    const DWORD length = callerLength % 4 == 0 ? needed : callerLength % (needed + 64);
    std::vector<BYTE> block(length);
    if (!GetFileVersionInfoW(name.c_str(), 0, length, length ? block.data() : nullptr)) return 0;
    if (length < 6) Finding("a copy of fewer than 6 bytes was taken");
    WORD rootLength;
    std::memcpy(&rootLength, block.data(), 2);
    if (rootLength > length) Finding("the copy's root block reaches past the caller's buffer");

    const char16_t* const paths[] = {u"\\", u"\\VarFileInfo\\Translation", u"\\StringFileInfo\\040904B0\\FileVersion",
                                     u"\\StringFileInfo\\040904E4\\ProductName", fuzzedPath.c_str()};
    for (const char16_t* sub : paths) {
        LPVOID value = nullptr;
        UINT units = 0;
        if (!VerQueryValueW(block.data(), sub, &value, &units)) continue;
        // A text value counts characters, a binary one bytes: at least the bytes must fit.
        CheckInside(block.data(), length, value, units, sub);
    }
    return 0;
}
