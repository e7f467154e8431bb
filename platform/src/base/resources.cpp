// Resources of a module: FindResourceW and friends, LoadStringW, and the version calls.
//
// Where the resources are. A module's build compiles its resource script with windres
// into the standard binary resource file (.res) and copies that file, byte for byte,
// into a section named ".rsrc" of the module's ELF file. The section is not allocated:
// the dynamic loader never maps it, so it costs a loaded module nothing. These calls
// read it from the module's file through the ELF section headers, for a loaded module
// (from the path it was loaded from) just as for a file named by path (the version
// calls, which never load the file). A module's resources are read once, kept in
// read-only memory while the module stays loaded, and dropped at its last unload.
//
// The .res form: a sequence of entries, each DWORD-aligned:
//   DWORD DataSize, DWORD HeaderSize, TYPE, NAME, (pad to DWORD), DWORD DataVersion,
//   WORD MemoryFlags, WORD LanguageId, DWORD Version, DWORD Characteristics,
//   then DataSize bytes of data at HeaderSize from the entry's start.
// TYPE and NAME are each either 0xFFFF followed by a WORD ordinal, or a null-terminated
// UTF-16 string. The file starts with an empty entry (type 0), which names nothing.
//
// Hostile input: every length and offset is checked against the section before it is
// used, and a section that fails any check serves no resource at all (ERROR_BAD_FORMAT):
// half a resource table is not served as if it were whole.
#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/modules.h"
#include "platform/machine.h"
#include "base/resources.h"
#include "win/winbase.h"
#include "win/winuser.h"
#include "win/winver.h"

namespace platform::resources {
namespace {

constexpr char kSectionName[] = ".rsrc";
constexpr uint64_t kMaxSection = uint64_t(64) << 20;       // far above any resource script's
constexpr uint64_t kMaxSectionHeaders = 1u << 16;
constexpr uint64_t kMaxSectionNames = uint64_t(16) << 20;
constexpr WORD kUserLanguage = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);

WORD ReadWord(const BYTE* p) {
    WORD w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

DWORD ReadDword(const BYTE* p) {
    DWORD d;
    std::memcpy(&d, p, sizeof d);
    return d;
}

char16_t FoldCase(char16_t c) { return c >= u'a' && c <= u'z' ? char16_t(c - u'a' + u'A') : c; }

bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (FoldCase(a[i]) != FoldCase(b[i])) return false;
    }
    return true;
}

// A resource type or name: an ordinal, or a string when text is not empty.
struct ResourceId {
    WORD ordinal = 0;
    std::u16string text;
};

// What a caller asks for: MAKEINTRESOURCEW, "#123", or a string.
ResourceId IdFromCaller(LPCWSTR id) {
    ResourceId r;
    if (IS_INTRESOURCE(id)) {
        r.ordinal = static_cast<WORD>(reinterpret_cast<ULONG_PTR>(id));
        return r;
    }
    std::u16string_view text(id);
    if (text.size() > 1 && text[0] == u'#') {
        uint32_t value = 0;
        bool digits = text.size() <= 6;
        for (size_t i = 1; digits && i < text.size(); ++i) {
            digits = text[i] >= u'0' && text[i] <= u'9';
            value = value * 10 + (text[i] - u'0');
        }
        if (digits && value <= 0xFFFF) {
            r.ordinal = static_cast<WORD>(value);
            return r;
        }
    }
    r.text.assign(text);
    return r;
}

bool Matches(const ResourceId& stored, const ResourceId& wanted) {
    if (stored.text.empty() != wanted.text.empty()) return false;
    if (stored.text.empty()) return stored.ordinal == wanted.ordinal;
    return EqualNoCase(stored.text, wanted.text);
}

// Bytes copied into their own pages and made read-only, as a module's resources are:
// a caller that writes through LockResource's pointer faults instead of changing the
// resource for every later reader.
class ReadOnlyBytes {
public:
    ReadOnlyBytes() = default;
    explicit ReadOnlyBytes(const std::vector<BYTE>& bytes) {
        if (bytes.empty()) return;
        void* p = mmap(nullptr, bytes.size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return;
        std::memcpy(p, bytes.data(), bytes.size());
        mprotect(p, bytes.size(), PROT_READ);
        data_ = static_cast<const BYTE*>(p);
        size_ = bytes.size();
    }
    ~ReadOnlyBytes() {
        if (data_) munmap(const_cast<BYTE*>(data_), size_);
    }
    ReadOnlyBytes(const ReadOnlyBytes&) = delete;
    ReadOnlyBytes& operator=(const ReadOnlyBytes&) = delete;

    const BYTE* data() const { return data_; }
    size_t size() const { return size_; }

private:
    const BYTE* data_ = nullptr;
    size_t size_ = 0;
};

struct Entry {
    ResourceId type;
    ResourceId name;
    WORD language = 0;
    size_t offset = 0;  // of the data, from the start of the .res
    DWORD size = 0;
};

// One module's resources, parsed. Immutable once made, so it is shared without locks.
class ResourceImage {
public:
    // Parses a whole .res; ERROR_SUCCESS or ERROR_BAD_FORMAT.
    static DWORD Parse(const std::vector<BYTE>& res, std::shared_ptr<const ResourceImage>& out) {
        auto image = std::make_shared<ResourceImage>();
        const size_t size = res.size();
        size_t at = 0;
        while (at < size) {
            Entry entry;
            size_t next = 0;
            bool named = false;
            if (!ParseEntry(res, at, entry, next, named)) return ERROR_BAD_FORMAT;
            if (named) image->entries_.push_back(std::move(entry));
            at = next;
        }
        image->bytes_ = std::make_unique<ReadOnlyBytes>(res);
        if (size > 0 && !image->bytes_->data()) return ERROR_NOT_ENOUGH_MEMORY;
        out = std::move(image);
        return ERROR_SUCCESS;
    }

    // The entry, or null with *error set (the type, the name, then the language).
    const Entry* Find(const ResourceId& type, const ResourceId& name, WORD language, DWORD* error) const {
        bool typeSeen = false;
        std::vector<const Entry*> named;
        for (const Entry& e : entries_) {
            if (!Matches(e.type, type)) continue;
            typeSeen = true;
            if (Matches(e.name, name)) named.push_back(&e);
        }
        if (named.empty()) {
            *error = typeSeen ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND;
            return nullptr;
        }
        // LANG_NEUTRAL and the default languages (user, system) leave the choice to us.
        const bool neutral = PRIMARYLANGID(language) == LANG_NEUTRAL;
        const WORD order[] = {
            language,
            MAKELANGID(PRIMARYLANGID(language), SUBLANG_NEUTRAL),
            MAKELANGID(PRIMARYLANGID(language), SUBLANG_DEFAULT),
            LANG_NEUTRAL,
            LANG_USER_DEFAULT,
            kUserLanguage,
        };
        for (WORD candidate : order) {
            for (const Entry* e : named) {
                if (e->language == candidate) return e;
            }
        }
        if (neutral) return named.front();
        *error = ERROR_RESOURCE_LANG_NOT_FOUND;
        return nullptr;
    }

    bool Owns(const Entry* entry) const {
        if (entries_.empty()) return false;
        const auto p = reinterpret_cast<uintptr_t>(entry);
        const auto first = reinterpret_cast<uintptr_t>(entries_.data());
        const auto last = reinterpret_cast<uintptr_t>(entries_.data() + entries_.size());
        return p >= first && p < last && (p - first) % sizeof(Entry) == 0;
    }

    const BYTE* Data(const Entry& entry) const { return bytes_->data() + entry.offset; }

private:
    // Reads TYPE or NAME at *at, inside [.., headerEnd).
    static bool ParseId(const std::vector<BYTE>& res, size_t& at, size_t headerEnd, ResourceId& id) {
        if (headerEnd - at < 2) return false;
        if (ReadWord(&res[at]) == 0xFFFF) {
            if (headerEnd - at < 4) return false;
            id.ordinal = ReadWord(&res[at + 2]);
            at += 4;
            return true;
        }
        for (;;) {
            if (headerEnd - at < 2) return false;  // no terminator inside the header
            const char16_t c = ReadWord(&res[at]);
            at += 2;
            if (c == 0) break;
            id.text.push_back(c);
        }
        return !id.text.empty();
    }

    static bool ParseEntry(const std::vector<BYTE>& res, size_t at, Entry& entry, size_t& next, bool& named) {
        const size_t size = res.size();
        if (at % 4 != 0 || size - at < 8) return false;
        const DWORD dataSize = ReadDword(&res[at]);
        const DWORD headerSize = ReadDword(&res[at + 4]);
        if (headerSize < 8 || headerSize % 4 != 0 || headerSize > size - at) return false;
        const size_t headerEnd = at + headerSize;
        if (dataSize > size - headerEnd) return false;
        size_t p = at + 8;
        if (!ParseId(res, p, headerEnd, entry.type) || !ParseId(res, p, headerEnd, entry.name)) return false;
        p = (p + 3) & ~size_t(3);
        if (p > headerEnd || headerEnd - p < 16) return false;  // DataVersion .. Characteristics
        entry.language = ReadWord(&res[p + 6]);
        entry.offset = headerEnd;
        entry.size = dataSize;
        // The leading empty entry, and any of type 0, name nothing.
        named = !(entry.type.text.empty() && entry.type.ordinal == 0);
        const size_t end = headerEnd + dataSize;
        next = end % 4 == 0 ? end : std::min(size, (end + 3) & ~size_t(3));
        return true;
    }

    std::vector<Entry> entries_;
    std::unique_ptr<ReadOnlyBytes> bytes_;
};

// ---- the ".rsrc" section of an ELF file ----

class File {
public:
    explicit File(const std::string& path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~File() {
        if (fd_ >= 0) close(fd_);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    int fd() const { return fd_; }
    // Reads exactly [offset, offset + length) of a file of the given size.
    bool Read(uint64_t offset, void* out, uint64_t length, uint64_t fileSize) const {
        if (offset > fileSize || length > fileSize - offset) return false;
        auto* bytes = static_cast<BYTE*>(out);
        while (length > 0) {
            const ssize_t n = pread(fd_, bytes, length, static_cast<off_t>(offset));
            if (n <= 0) {
                if (n < 0 && errno == EINTR) continue;
                return false;
            }
            bytes += n;
            offset += static_cast<uint64_t>(n);
            length -= static_cast<uint64_t>(n);
        }
        return true;
    }

private:
    int fd_;
};

DWORD ErrorFromErrno(int error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR: return ERROR_FILE_NOT_FOUND;
        case EACCES:
        case EPERM: return ERROR_ACCESS_DENIED;
        default: return ERROR_BAD_FORMAT;
    }
}

// The bytes of the file's resource section: ERROR_SUCCESS, or ERROR_FILE_NOT_FOUND,
// ERROR_ACCESS_DENIED, ERROR_BAD_FORMAT (not an ELF file of this machine's kind, or its
// section headers are damaged), ERROR_RESOURCE_DATA_NOT_FOUND (no resource section).
DWORD ReadResourceSection(const std::string& path, std::vector<BYTE>& out) {
    File file(path);
    if (file.fd() < 0) return ErrorFromErrno(errno);
    struct stat st {};
    if (fstat(file.fd(), &st) != 0) return ErrorFromErrno(errno);
    if (!S_ISREG(st.st_mode)) return S_ISDIR(st.st_mode) ? ERROR_ACCESS_DENIED : ERROR_BAD_FORMAT;
    const auto fileSize = static_cast<uint64_t>(st.st_size);

    Elf64_Ehdr header{};
    if (!file.Read(0, &header, sizeof header, fileSize)) return ERROR_BAD_FORMAT;
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_ident[EI_DATA] != ELFDATA2LSB) {
        return ERROR_BAD_FORMAT;
    }
    if (header.e_shoff == 0) return ERROR_RESOURCE_DATA_NOT_FOUND;  // no section headers at all
    if (header.e_shentsize != sizeof(Elf64_Shdr)) return ERROR_BAD_FORMAT;

    // Very many sections keep their count and the names' index in section 0.
    Elf64_Shdr first{};
    if (!file.Read(header.e_shoff, &first, sizeof first, fileSize)) return ERROR_BAD_FORMAT;
    const uint64_t count = header.e_shnum != 0 ? header.e_shnum : first.sh_size;
    const uint64_t namesIndex = header.e_shstrndx != SHN_XINDEX ? header.e_shstrndx : first.sh_link;
    if (count == 0 || count > kMaxSectionHeaders || namesIndex >= count) return ERROR_BAD_FORMAT;
    std::vector<Elf64_Shdr> sections(count);
    if (!file.Read(header.e_shoff, sections.data(), count * sizeof(Elf64_Shdr), fileSize)) return ERROR_BAD_FORMAT;

    const Elf64_Shdr& namesSection = sections[namesIndex];
    if (namesSection.sh_type == SHT_NOBITS || namesSection.sh_size > kMaxSectionNames) return ERROR_BAD_FORMAT;
    std::vector<char> names(namesSection.sh_size);
    if (!file.Read(namesSection.sh_offset, names.data(), names.size(), fileSize)) return ERROR_BAD_FORMAT;

    for (const Elf64_Shdr& section : sections) {
        if (section.sh_name >= names.size() || names.size() - section.sh_name < sizeof kSectionName) continue;
        if (std::memcmp(&names[section.sh_name], kSectionName, sizeof kSectionName) != 0) continue;
        if (section.sh_type == SHT_NOBITS || section.sh_size > kMaxSection) return ERROR_BAD_FORMAT;
        out.resize(section.sh_size);
        return file.Read(section.sh_offset, out.data(), out.size(), fileSize) ? ERROR_SUCCESS : ERROR_BAD_FORMAT;
    }
    return ERROR_RESOURCE_DATA_NOT_FOUND;
}

DWORD LoadFileResources(const std::string& path, std::shared_ptr<const ResourceImage>& out) {
    std::vector<BYTE> res;
    const DWORD error = ReadResourceSection(path, res);
    if (error != ERROR_SUCCESS) return error;
    return ResourceImage::Parse(res, out);
}

// ---- the resources of loaded modules ----

struct Cached {
    std::string path;
    std::shared_ptr<const ResourceImage> image;  // null when error is set
    DWORD error = ERROR_SUCCESS;
};

struct Cache {
    std::mutex mutex;
    std::map<uintptr_t, Cached> byModule;
};

Cache& TheCache() {
    static Cache* cache = new Cache;  // lives for the process: modules may be freed during exit
    return *cache;
}

// The module's resources, or null with *error set. A null module is the program.
std::shared_ptr<const ResourceImage> ModuleResources(HMODULE module, DWORD* error) {
    if (!module) module = modules::ProgramModule();
    const std::string path = modules::FileName(module);
    if (path.empty()) {
        *error = ERROR_RESOURCE_DATA_NOT_FOUND;  // no module starts there
        return nullptr;
    }
    Cache& cache = TheCache();
    std::lock_guard lock(cache.mutex);
    Cached& cached = cache.byModule[reinterpret_cast<uintptr_t>(module)];
    if (cached.path != path) {  // new, or another library now lies at that base
        cached.path = path;
        cached.image.reset();
        cached.error = LoadFileResources(path, cached.image);
    }
    if (!cached.image) *error = cached.error;
    return cached.image;
}

const Entry* FindIn(const ResourceImage& image, LPCWSTR type, LPCWSTR name, WORD language, DWORD* error) {
    if (!type || !name) {
        *error = ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    return image.Find(IdFromCaller(type), IdFromCaller(name), language, error);
}

// ---- version blocks ----
//
// A block: WORD wLength (of the whole block), WORD wValueLength (characters for text,
// bytes for binary), WORD wType (1 text, 0 binary), the null-terminated key, padding to
// a DWORD, the value, padding to a DWORD, then the child blocks. Alignment counts from
// the start of the root block.
struct VersionBlock {
    const BYTE* end = nullptr;
    std::u16string key;
    const BYTE* value = nullptr;
    WORD valueLength = 0;
    const BYTE* children = nullptr;
};

const BYTE* AlignFrom(const BYTE* root, const BYTE* p, const BYTE* limit) {
    const size_t offset = static_cast<size_t>(p - root);
    const size_t aligned = (offset + 3) & ~size_t(3);
    return aligned > static_cast<size_t>(limit - root) ? limit : root + aligned;
}

bool ReadVersionBlock(const BYTE* root, const BYTE* p, const BYTE* limit, VersionBlock& block) {
    if (limit - p < 6) return false;
    const WORD length = ReadWord(p);
    const WORD valueLength = ReadWord(p + 2);
    const WORD type = ReadWord(p + 4);
    if (length < 6 || length > limit - p) return false;
    block.end = p + length;
    const BYTE* q = p + 6;
    for (;;) {
        if (block.end - q < 2) return false;  // the key has no terminator inside the block
        const char16_t c = ReadWord(q);
        q += 2;
        if (c == 0) break;
        block.key.push_back(c);
    }
    block.value = AlignFrom(root, q, block.end);
    const size_t valueBytes = type == 1 ? size_t(valueLength) * 2 : valueLength;
    if (valueBytes > static_cast<size_t>(block.end - block.value)) return false;
    // A text value must end with its terminator, since callers read it as a string.
    if (type == 1 && valueLength > 0 && ReadWord(block.value + valueBytes - 2) != 0) return false;
    block.valueLength = valueLength;
    block.children = AlignFrom(root, block.value + valueBytes, block.end);
    return true;
}

bool FindChild(const BYTE* root, const VersionBlock& parent, std::u16string_view key, VersionBlock& found) {
    const BYTE* p = parent.children;
    while (parent.end - p >= 6) {
        VersionBlock child;
        if (!ReadVersionBlock(root, p, parent.end, child)) return false;
        if (EqualNoCase(child.key, key)) {
            found = std::move(child);
            return true;
        }
        p = AlignFrom(root, child.end, parent.end);
    }
    return false;
}

// The version resource of a file, as it is stored.
DWORD FileVersionResource(LPCWSTR fileName, std::shared_ptr<const ResourceImage>& image, const Entry** entry) {
    if (!fileName) return ERROR_INVALID_PARAMETER;
    const DWORD error = LoadFileResources(platform::ToUtf8(fileName), image);
    if (error != ERROR_SUCCESS) return error;
    DWORD findError = ERROR_SUCCESS;
    *entry = FindIn(*image, RT_VERSION, MAKEINTRESOURCEW(VS_VERSION_INFO), LANG_NEUTRAL, &findError);
    return *entry ? ERROR_SUCCESS : findError;
}

}  // namespace

void ForgetModule(HMODULE module) {
    Cache& cache = TheCache();
    std::lock_guard lock(cache.mutex);
    cache.byModule.erase(reinterpret_cast<uintptr_t>(module));
}

}  // namespace platform::resources

using namespace platform::resources;

HRSRC FindResourceExW(HMODULE hModule, LPCWSTR lpType, LPCWSTR lpName, WORD wLanguage) {
    DWORD error = ERROR_SUCCESS;
    auto image = ModuleResources(hModule, &error);
    const Entry* entry = image ? FindIn(*image, lpType, lpName, wLanguage, &error) : nullptr;
    if (!entry) {
        SetLastError(error);
        return nullptr;
    }
    return reinterpret_cast<HRSRC>(const_cast<Entry*>(entry));
}

HRSRC FindResourceW(HMODULE hModule, LPCWSTR lpName, LPCWSTR lpType) {
    return FindResourceExW(hModule, lpType, lpName, LANG_NEUTRAL);
}

namespace {

// The entry behind a handle FindResource gave for this module, or null.
const Entry* EntryOf(HMODULE module, HRSRC resource, std::shared_ptr<const ResourceImage>& image) {
    DWORD error = ERROR_SUCCESS;
    image = ModuleResources(module, &error);
    const auto* entry = reinterpret_cast<const Entry*>(resource);
    if (!image) {
        SetLastError(error);
        return nullptr;
    }
    if (!resource || !image->Owns(entry)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return entry;
}

}  // namespace

HGLOBAL LoadResource(HMODULE hModule, HRSRC hResInfo) {
    std::shared_ptr<const ResourceImage> image;
    const Entry* entry = EntryOf(hModule, hResInfo, image);
    if (!entry) return nullptr;
    return const_cast<BYTE*>(image->Data(*entry));
}

LPVOID LockResource(HGLOBAL hResData) { return hResData; }

DWORD SizeofResource(HMODULE hModule, HRSRC hResInfo) {
    std::shared_ptr<const ResourceImage> image;
    const Entry* entry = EntryOf(hModule, hResInfo, image);
    return entry ? entry->size : 0;
}

int LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax) {
    if (!lpBuffer || cchBufferMax < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    auto notFound = [&](DWORD error) {
        if (cchBufferMax > 0) lpBuffer[0] = 0;
        SetLastError(error);
        return 0;
    };
    if (uID > 0xFFFF) return notFound(ERROR_RESOURCE_NAME_NOT_FOUND);
    DWORD error = ERROR_SUCCESS;
    auto image = ModuleResources(hInstance, &error);
    if (!image) return notFound(error);
    const Entry* block =
        FindIn(*image, RT_STRING, MAKEINTRESOURCEW((uID >> 4) + 1), LANG_NEUTRAL, &error);
    if (!block) return notFound(error);

    // Sixteen counted strings; the block's own size bounds every step.
    const BYTE* data = image->Data(*block);
    size_t at = 0;
    size_t length = 0;
    for (UINT i = 0; i <= (uID & 15); ++i) {
        if (block->size - at < 2) return notFound(ERROR_BAD_FORMAT);
        length = ReadWord(data + at);
        at += 2;
        if (length * 2 > block->size - at) return notFound(ERROR_BAD_FORMAT);
        if (i < (uID & 15)) at += length * 2;
    }
    if (length == 0) return notFound(ERROR_RESOURCE_NAME_NOT_FOUND);
    const auto* text = reinterpret_cast<LPCWSTR>(data + at);  // aligned: blocks start on a DWORD
    if (cchBufferMax == 0) {
        *reinterpret_cast<LPCWSTR*>(lpBuffer) = text;
        return static_cast<int>(length);
    }
    const size_t copied = std::min(length, static_cast<size_t>(cchBufferMax) - 1);
    std::memcpy(lpBuffer, text, copied * sizeof(WCHAR));
    lpBuffer[copied] = 0;
    return static_cast<int>(copied);
}

DWORD GetFileVersionInfoSizeW(LPCWSTR lptstrFilename, LPDWORD lpdwHandle) {
    if (lpdwHandle) *lpdwHandle = 0;
    std::shared_ptr<const ResourceImage> image;
    const Entry* entry = nullptr;
    const DWORD error = FileVersionResource(lptstrFilename, image, &entry);
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return 0;
    }
    if (entry->size == 0) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return 0;
    }
    return entry->size;
}

BOOL GetFileVersionInfoW(LPCWSTR lptstrFilename, DWORD dwHandle, DWORD dwLen, LPVOID lpData) {
    if (!lpData) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::shared_ptr<const ResourceImage> image;
    const Entry* entry = nullptr;
    const DWORD error = FileVersionResource(lptstrFilename, image, &entry);
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }
    if (dwLen < 6 || entry->size < 6) {
        SetLastError(entry->size < 6 ? ERROR_RESOURCE_DATA_NOT_FOUND : ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    const DWORD copied = std::min<DWORD>(dwLen, entry->size);
    auto* out = static_cast<BYTE*>(lpData);
    std::memcpy(out, image->Data(*entry), copied);
    // The root's length must not reach past what the caller holds.
    if (ReadWord(out) > copied) {
        const WORD length = static_cast<WORD>(std::min<DWORD>(copied, 0xFFFF));
        std::memcpy(out, &length, sizeof length);
    }
    return TRUE;
}

BOOL VerQueryValueW(LPCVOID pBlock, LPCWSTR lpSubBlock, LPVOID* lplpBuffer, PUINT puLen) {
    if (puLen) *puLen = 0;
    if (!pBlock || !lpSubBlock || !lplpBuffer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *lplpBuffer = nullptr;
    const auto* root = static_cast<const BYTE*>(pBlock);
    VersionBlock block;
    if (!ReadVersionBlock(root, root, root + ReadWord(root), block) || !EqualNoCase(block.key, u"VS_VERSION_INFO")) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    std::u16string_view path(lpSubBlock);
    while (!path.empty()) {
        const size_t start = path.find_first_not_of(u'\\');
        if (start == std::u16string_view::npos) break;
        path.remove_prefix(start);
        const size_t stop = std::min(path.find(u'\\'), path.size());
        VersionBlock child;
        if (!FindChild(root, block, path.substr(0, stop), child)) {
            SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
            return FALSE;
        }
        block = std::move(child);
        path.remove_prefix(stop);
    }
    *lplpBuffer = const_cast<BYTE*>(block.value);
    if (puLen) *puLen = block.valueLength;
    return TRUE;
}
