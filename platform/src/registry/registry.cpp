// The registry: two hives per machine, HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER,
// each an SQLite database of its own in the machine's registry directory.
//
// Keys form a tree in the table `keys` (the hive's root is key 1); values live in
// `key_values`. Names keep the case they were created with and are found through
// their ASCII-folded form, so lookups ignore case.
//
// Every change is one committed transaction (BEGIN IMMEDIATE). The databases run
// in WAL mode with synchronous=NORMAL: a committed change survives a crash of the
// process at once and reaches the disk lazily, as the registry's own lazy flush
// does; RegFlushKey forces it out. Several processes may share a hive; a process
// keeps one connection per hive, guarded by the hive's mutex. Connections are
// closed before a fork and reopened on next use, so a child never inherits the
// parent's SQLite state.
//
// A process may keep its hives in memory instead (KeepRegistryInMemory, before its first
// registry call): each hive is then a private in-memory database of that process, which
// starts empty and is gone when the process ends. Fuzz targets use it, whose machines
// live for one process and whose commits would otherwise dominate an input's time.
//
// An HKEY names a slot of the handle table and the slot's generation; a handle is
// looked up in the table before use, so a stale or invented handle is answered
// with ERROR_INVALID_HANDLE rather than dereferenced.
#include <pthread.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/machine.h"
#include "platform/testhooks.h"
#include "win/winreg.h"

namespace {

using KeyId = sqlite3_int64;
constexpr KeyId kRootKey = 1;
constexpr int kBusyTimeoutMs = 5000;

std::atomic<bool> gInMemory{false};

enum class HiveKind { LocalMachine = 0, CurrentUser = 1 };

// Rights that change a key, its values or its subkeys.
constexpr REGSAM kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE | WRITE_DAC | WRITE_OWNER;

REGSAM MapGenericRights(REGSAM sam) {
    REGSAM rights =
        sam & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | KEY_WOW64_32KEY | KEY_WOW64_64KEY);
    if (sam & GENERIC_READ) rights |= KEY_READ;
    if (sam & GENERIC_WRITE) rights |= KEY_WRITE;
    if (sam & GENERIC_EXECUTE) rights |= KEY_EXECUTE;
    if (sam & GENERIC_ALL) rights |= KEY_ALL_ACCESS;
    return rights;
}

bool StandardUserOn(HiveKind hive) { return hive == HiveKind::LocalMachine && !platform::IsAdministrator(); }

// ---- names ----

struct Name {
    std::u16string_view given;  // as the caller wrote it: the caller's memory, valid for the call
    std::string folded;         // UTF-8, ASCII case folded: the lookup key
    std::string Stored() const { return platform::ToUtf8(given); }  // UTF-8, case as given
};

// Folds UTF-8 text in place. Folding the UTF-8 form gives the UTF-8 form of the folded
// name: only ASCII letters fold, and every other character's bytes lie above ASCII (so a
// backslash also separates the same names in both forms).
void FoldAscii(char* text, size_t length) {
    for (size_t i = 0; i < length; ++i)
        if (text[i] >= 'A' && text[i] <= 'Z') text[i] = static_cast<char>(text[i] - 'A' + 'a');
}

// Lookups need only the folded form; the stored one is made where a name is written.
Name MakeName(std::u16string_view name) {
    Name result{name, platform::ToUtf8(name)};
    FoldAscii(result.folded.data(), result.folded.size());
    return result;
}

Name ValueName(LPCWSTR name) { return MakeName(name ? std::u16string_view(name) : std::u16string_view()); }

// One name of a key path: views into the caller's path and into the path's folded form.
struct PathPart {
    std::u16string_view given;  // as the caller wrote it
    std::string_view folded;    // UTF-8, ASCII case folded: the lookup key
    std::string Stored() const { return platform::ToUtf8(given); }  // UTF-8, case as given
};

// A backslash-separated key path, split. A null or empty path names the key itself;
// one trailing backslash is tolerated. Empty names inside the path ("a\\b", "\a") are
// refused. The whole path is folded once, and its parts are views into it and into the
// caller's path: opening a key allocates nothing for a path of ordinary length.
class KeyPath {
public:
    KeyPath() = default;
    KeyPath(const KeyPath&) = delete;
    KeyPath& operator=(const KeyPath&) = delete;

    // ERROR_SUCCESS, or ERROR_INVALID_PARAMETER for an empty name inside the path. The
    // caller's path must outlive this object.
    LSTATUS Parse(LPCWSTR subKey) {
        count_ = 0;
        if (!subKey) return ERROR_SUCCESS;
        std::u16string_view path(subKey);
        if (!path.empty() && path.back() == u'\\') path.remove_suffix(1);
        if (path.empty()) return ERROR_SUCCESS;
        const bool ascii =
            path.size() <= sizeof inlineFold_ && std::all_of(path.begin(), path.end(), [](char16_t c) { return c < 0x80; });
        char* folded = inlineFold_;
        size_t length = path.size();
        if (ascii) {
            for (size_t i = 0; i < length; ++i) inlineFold_[i] = static_cast<char>(path[i]);
        } else {
            longFold_ = platform::ToUtf8(path);
            folded = longFold_.data();
            length = longFold_.size();
        }
        FoldAscii(folded, length);
        std::string_view utf8(folded, length);
        while (true) {
            const size_t separator = path.find(u'\\');
            const size_t foldedSeparator = utf8.find('\\');
            const std::u16string_view part = path.substr(0, separator);
            if (part.empty()) return ERROR_INVALID_PARAMETER;
            Append({part, utf8.substr(0, foldedSeparator)});
            if (separator == std::u16string_view::npos) return ERROR_SUCCESS;
            path.remove_prefix(separator + 1);
            utf8.remove_prefix(foldedSeparator + 1);
        }
    }

    std::span<const PathPart> Parts() const {
        return {count_ <= kInlineParts ? inlineParts_.data() : moreParts_.data(), count_};
    }
    size_t size() const { return count_; }
    const PathPart& operator[](size_t i) const { return Parts()[i]; }

private:
    static constexpr size_t kInlineParts = 16;

    void Append(const PathPart& part) {
        if (count_ < kInlineParts) {
            inlineParts_[count_++] = part;
            return;
        }
        if (count_ == kInlineParts) moreParts_.assign(inlineParts_.begin(), inlineParts_.end());
        moreParts_.push_back(part);
        ++count_;
    }

    char inlineFold_[256];
    std::string longFold_;
    std::array<PathPart, kInlineParts> inlineParts_;
    std::vector<PathPart> moreParts_;
    size_t count_ = 0;
};

// 100-ns intervals since 1601-01-01, the registry's time stamps.
sqlite3_int64 FileTimeNow() {
    constexpr sqlite3_int64 kUnixEpochAsFileTime = 116444736000000000LL;
    const auto sinceUnixEpoch = std::chrono::system_clock::now().time_since_epoch();
    return kUnixEpochAsFileTime + std::chrono::duration_cast<std::chrono::nanoseconds>(sinceUnixEpoch).count() / 100;
}

// A damaged hive file answers ERROR_REGISTRY_CORRUPT, a full disk ERROR_DISK_FULL, any
// other failure of the store ERROR_REGISTRY_IO_FAILED.
LSTATUS IoFailure(int sqliteResult) {
    switch (sqliteResult & 0xFF) {
    case SQLITE_FULL: return ERROR_DISK_FULL;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: return ERROR_REGISTRY_CORRUPT;
    default: return ERROR_REGISTRY_IO_FAILED;
    }
}

// ---- hives ----

constexpr const char* kSchema =
    "BEGIN IMMEDIATE;"
    "CREATE TABLE IF NOT EXISTS keys("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,"  // never reused: a handle to a deleted key stays deleted
    "  parent INTEGER,"
    "  name TEXT NOT NULL,"
    "  name_fold TEXT NOT NULL,"
    "  last_write INTEGER NOT NULL DEFAULT 0,"
    "  UNIQUE(parent, name_fold));"
    "CREATE TABLE IF NOT EXISTS key_values("
    "  id INTEGER PRIMARY KEY,"
    "  key INTEGER NOT NULL,"
    "  name TEXT NOT NULL,"
    "  name_fold TEXT NOT NULL,"
    "  type INTEGER NOT NULL,"
    "  data BLOB NOT NULL,"
    "  UNIQUE(key, name_fold));"
    "INSERT OR IGNORE INTO keys(id, parent, name, name_fold, last_write) VALUES(1, NULL, '', '', 0);"
    "COMMIT;";

// The rows of one key that an enumeration walks through, taken whole at its first
// index and kept while nothing in the hive has changed, so that listing n entries
// costs one query instead of n.
struct EnumRow {
    std::string name;  // UTF-8
    DWORD type = 0;    // values
    std::vector<BYTE> data;
    sqlite3_int64 lastWrite = 0;  // subkeys
};

struct EnumCache {
    bool valid = false;
    sqlite3_int64 key = 0;
    sqlite3_int64 dataVersion = 0;  // PRAGMA data_version: commits of other connections
    uint64_t writes = 0;            // commits of this process's connection
    LSTATUS missing = ERROR_SUCCESS;  // with no rows: whether the key still exists
    std::vector<EnumRow> rows;
};

// Orders what an in-memory hive remembers (subkeys, values) by key and folded name, and
// finds an entry by a name the caller holds, without a copy of it.
struct NameOrder {
    using is_transparent = void;
    using Key = std::pair<KeyId, std::string>;
    using Probe = std::pair<KeyId, std::string_view>;
    static Probe View(const Key& key) { return {key.first, key.second}; }
    static Probe View(const Probe& probe) { return probe; }
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
        return View(a) < View(b);
    }
};

// Opens a hive's database. The first open sets SQLite up for hives of a few pages: no
// connection takes a block of page-cache memory ahead of its pages (SQLite's default
// is some eighty kilobytes each, every page of which a new process must fault in).
int OpenDatabase(const char* file, int flags, sqlite3** db) {
    static std::once_flag configured;
    std::call_once(configured, [] { sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0); });
    return sqlite3_open_v2(file, db, flags, nullptr);
}

// One hive's connection in this process. Every member is used with mutex held.
class Hive {
public:
    explicit Hive(const char* fileName) : fileName_(fileName) {}
    Hive(const Hive&) = delete;
    Hive& operator=(const Hive&) = delete;

    std::mutex mutex;
    uint64_t writes = 0;  // commits through this connection
    EnumCache valueRows, keyRows;
    // An in-memory hive's subkeys already looked up, by parent and folded name: no other
    // connection can change them, and a deletion or a rolled-back write empties it.
    std::map<std::pair<KeyId, std::string>, KeyId, NameOrder> children;
    // The same for values read, by key and folded name, and for values found missing
    // under a key that exists: a value set or deleted is updated here, a deleted key or a
    // rolled-back write empties it.
    struct KnownValue {
        bool present = false;
        DWORD type = 0;
        std::vector<BYTE> data;
    };
    std::map<std::pair<KeyId, std::string>, KnownValue, NameOrder> values;
    void ForgetLookups() {
        children.clear();
        values.clear();
    }
    void Remember(KeyId key, const std::string& folded, KnownValue known) {
        auto it = values.find(NameOrder::Probe{key, folded});
        if (it == values.end())
            values.emplace(std::pair{key, folded}, std::move(known));
        else
            it->second = std::move(known);
    }

    LSTATUS EnsureOpen() {
        if (db_) return ERROR_SUCCESS;
        if (gInMemory.load()) return OpenInMemory();
        std::error_code error;
        const std::filesystem::path directory = platform::RegistryDirectory();
        std::filesystem::create_directories(directory, error);
        if (error) return ERROR_REGISTRY_IO_FAILED;
        const std::string file = (directory / fileName_).string();
        sqlite3* db = nullptr;
        int rc = OpenDatabase(file.c_str(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, &db);
        if (rc != SQLITE_OK) {
            sqlite3_close_v2(db);
            return ERROR_REGISTRY_IO_FAILED;
        }
        sqlite3_busy_handler(db, &WaitWhileBusy, nullptr);
        rc = Configure(db);
        if (rc != SQLITE_OK) {
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            sqlite3_close_v2(db);
            return IoFailure(rc);
        }
        db_ = db;
        return ERROR_SUCCESS;
    }

    // Takes a sound connection to the hive's file, which the damage check opened, as the
    // hive's own, when it has none yet: the process then opens the file once. False (the
    // caller keeps the connection) when it has one, keeps the hive in memory, or the
    // file is another hive's.
    bool Adopt(sqlite3* db, const std::filesystem::path& file) {
        if (db_ || gInMemory.load() || file != platform::RegistryDirectory() / fileName_) return false;
        sqlite3_busy_handler(db, &WaitWhileBusy, nullptr);
        if (Configure(db) != SQLITE_OK) {
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            return false;
        }
        db_ = db;
        return true;
    }

    // Prepared statements stay cached for the connection's life, keyed by their text.
    sqlite3_stmt* Prepare(const char* sql) {
        auto found = statements_.find(sql);
        if (found != statements_.end()) return found->second;
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) != SQLITE_OK) {
            sqlite3_finalize(statement);
            return nullptr;
        }
        statements_.emplace(sql, statement);
        return statement;
    }

    sqlite3* Db() const { return db_; }
    bool inMemory() const { return inMemory_; }

    void Close() {
        valueRows = {};
        keyRows = {};
        for (auto& [sql, statement] : statements_) sqlite3_finalize(statement);
        statements_.clear();
        if (db_) sqlite3_close_v2(db_);
        db_ = nullptr;
    }

private:
    // The process's own database: no other connection ever shares it, so no lock waits,
    // no log and no flush. It is opened once and never closed (closing would lose it).
    LSTATUS OpenInMemory() {
        sqlite3* db = nullptr;
        int rc = OpenDatabase(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, &db);
        if (rc == SQLITE_OK) rc = sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) {
            sqlite3_close_v2(db);
            return IoFailure(rc);
        }
        db_ = db;
        inMemory_ = true;
        return ERROR_SUCCESS;
    }

    // Waits for another connection's lock for up to kBusyTimeoutMs. Registry
    // transactions are short, so the waits start at a few microseconds rather
    // than SQLite's default millisecond steps.
    static int WaitWhileBusy(void*, int attempts) {
        constexpr long kLongestWaitUs = 1000;
        constexpr int kRampAttempts = 6;  // 20 us doubling up to the longest wait
        const long waitedUs = attempts < kRampAttempts
                                  ? (20L << attempts) - 20
                                  : (20L << kRampAttempts) - 20 + (attempts - kRampAttempts) * kLongestWaitUs;
        if (waitedUs >= kBusyTimeoutMs * 1000L) return 0;
        const long waitUs = attempts < kRampAttempts ? std::min(20L << attempts, kLongestWaitUs) : kLongestWaitUs;
        std::this_thread::sleep_for(std::chrono::microseconds(waitUs));
        return 1;
    }

    static int Configure(sqlite3* db) {
        // Switching to WAL needs the database to itself for a moment; another
        // process opening the hive at the same time makes it busy, so retry.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
        int rc;
        while ((rc = sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr)) == SQLITE_BUSY &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (rc != SQLITE_OK) return rc;
        rc = sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) return rc;
        // Processes end without closing their connections, so the log is folded into
        // the database only by checkpoints, and the first connection of every process
        // reads the whole log to rebuild its index: keep it short (64 pages rather than
        // SQLite's 1000), so that a process start reads a few hundred KB, not megabytes.
        rc = sqlite3_exec(db, "PRAGMA wal_autocheckpoint=64", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) return rc;
        return sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr);
    }

    const char* fileName_;
    sqlite3* db_ = nullptr;
    bool inMemory_ = false;
    std::unordered_map<const char*, sqlite3_stmt*> statements_;
};

// ---- handles ----

struct KeyHandle {
    HiveKind hive;
    KeyId key;
    REGSAM access;  // granted at open
};

class Registry {
public:
    static Registry& Instance() {
        // Never destroyed: other threads may still use the registry while the process exits.
        static Registry* registry = new Registry();
        return *registry;
    }

    Hive& HiveOf(HiveKind kind) { return kind == HiveKind::LocalMachine ? localMachine_ : currentUser_; }

    // A checked connection to one of the hives' files becomes that hive's own.
    bool Adopt(sqlite3* db, const std::filesystem::path& file) {
        for (Hive* hive : {&localMachine_, &currentUser_}) {
            std::lock_guard lock(hive->mutex);
            if (hive->Adopt(db, file)) return true;
        }
        return false;
    }

    HKEY Add(const KeyHandle& handle) {
        std::lock_guard lock(handlesMutex_);
        uint32_t index;
        if (!freeSlots_.empty()) {
            index = freeSlots_.back();
            freeSlots_.pop_back();
        } else {
            if (slots_.size() == kMostSlots) return nullptr;
            index = static_cast<uint32_t>(slots_.size());
            slots_.emplace_back();
        }
        Slot& slot = slots_[index];
        slot.handle = handle;
        slot.open = true;
        return reinterpret_cast<HKEY>(static_cast<uintptr_t>(slot.generation) << 32 | uintptr_t{index} << 4);
    }

    bool Find(HKEY key, KeyHandle& handle) {
        std::lock_guard lock(handlesMutex_);
        Slot* slot = SlotOf(key);
        if (!slot) return false;
        handle = slot->handle;
        return true;
    }

    bool Remove(HKEY key) {
        std::lock_guard lock(handlesMutex_);
        Slot* slot = SlotOf(key);
        if (!slot) return false;
        slot->open = false;
        // The slot's next handle differs from every earlier one (until the count wraps,
        // which skips the values a predefined key could take).
        slot->generation = slot->generation == kLastGeneration ? 1 : slot->generation + 1;
        freeSlots_.push_back(static_cast<uint32_t>(slot - slots_.data()));
        return true;
    }

private:
    Registry() { pthread_atfork(&BeforeFork, &AfterForkInParent, &AfterForkInChild); }

    // A fork takes every registry lock, so the child inherits no half-done
    // operation, and closes the connections: SQLite state must not cross a fork.
    // Parent and child reopen their connections on next use.
    static void BeforeFork() {
        Registry& registry = Instance();
        registry.localMachine_.mutex.lock();
        registry.currentUser_.mutex.lock();
        // A hive in memory has no file to reopen from: the child gets the parent's
        // copy, which it must not use for more than an exec.
        if (!registry.localMachine_.inMemory()) registry.localMachine_.Close();
        if (!registry.currentUser_.inMemory()) registry.currentUser_.Close();
        registry.handlesMutex_.lock();
    }
    static void AfterForkInParent() {
        Registry& registry = Instance();
        registry.handlesMutex_.unlock();
        registry.currentUser_.mutex.unlock();
        registry.localMachine_.mutex.unlock();
    }
    static void AfterForkInChild() { AfterForkInParent(); }

    Hive localMachine_{"HKLM.db"};
    Hive currentUser_{"HKCU.db"};
    // Open handles. An HKEY holds a slot's index and the slot's generation when the
    // handle was made: a closed handle names an older generation than its slot's, so it
    // stays invalid when the slot is used again. The upper half of the value lies in
    // 1..kLastGeneration, so no handle equals a predefined key or null.
    struct Slot {
        KeyHandle handle{};
        uint32_t generation = 1;
        bool open = false;
    };
    static constexpr uint32_t kLastGeneration = 0x7FFFFFFF;
    static constexpr size_t kMostSlots = size_t{1} << 28;  // the index's bits
    static_assert(sizeof(uintptr_t) == 8, "a handle holds a generation and an index");

    Slot* SlotOf(HKEY key) {
        const auto value = reinterpret_cast<uintptr_t>(key);
        if (value & 0xF) return nullptr;
        const uint64_t index = (value & 0xFFFFFFFF) >> 4;
        if (index >= slots_.size()) return nullptr;
        Slot& slot = slots_[index];
        if (!slot.open || slot.generation != value >> 32) return nullptr;
        return &slot;
    }

    std::mutex handlesMutex_;
    std::vector<Slot> slots_;
    std::vector<uint32_t> freeSlots_;
};

bool IsPredefinedKey(HKEY key) {
    return key == HKEY_CLASSES_ROOT || key == HKEY_CURRENT_USER || key == HKEY_LOCAL_MACHINE || key == HKEY_USERS;
}

// The key a handle stands for and the rights it carries. The predefined
// HKEY_LOCAL_MACHINE carries full rights for an administrator and read rights
// for a standard user; HKEY_CURRENT_USER belongs to its user. Other predefined
// roots are not kept on this machine.
LSTATUS ResolveHandle(HKEY key, KeyHandle& handle) {
    if (key == HKEY_LOCAL_MACHINE) {
        handle = {HiveKind::LocalMachine, kRootKey, platform::IsAdministrator() ? KEY_ALL_ACCESS : KEY_READ};
        return ERROR_SUCCESS;
    }
    if (key == HKEY_CURRENT_USER) {
        handle = {HiveKind::CurrentUser, kRootKey, KEY_ALL_ACCESS};
        return ERROR_SUCCESS;
    }
    if (!key || IsPredefinedKey(key)) return ERROR_INVALID_HANDLE;
    return Registry::Instance().Find(key, handle) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

// ---- database access, with the hive's mutex held ----

// A cached statement, reset and unbound when the scope ends.
class Statement {
public:
    Statement(Hive& hive, const char* sql) : statement_(hive.Prepare(sql)) {}
    ~Statement() {
        if (statement_) {
            sqlite3_reset(statement_);
            sqlite3_clear_bindings(statement_);
        }
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& Bind(int index, sqlite3_int64 value) {
        if (statement_) sqlite3_bind_int64(statement_, index, value);
        return *this;
    }
    // The text is not copied: it must outlive the statement's last step, and the scope's
    // end unbinds it.
    Statement& Bind(int index, const std::string& text) {
        if (statement_) sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
        return *this;
    }
    Statement& Bind(int, std::string&&) = delete;  // a temporary would be gone before the step
    // The same for text the caller holds elsewhere.
    Statement& BindView(int index, std::string_view text) {
        if (statement_) sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
        return *this;
    }
    // The bytes must stay alive until the statement has run.
    Statement& BindBlob(int index, const BYTE* data, DWORD size) {
        if (!statement_) return *this;
        if (size == 0)
            sqlite3_bind_zeroblob(statement_, index, 0);  // an empty value is an empty blob, not NULL
        else
            sqlite3_bind_blob64(statement_, index, data, size, SQLITE_STATIC);
        return *this;
    }

    // SQLITE_ROW, SQLITE_DONE or an error.
    int Step() { return statement_ ? sqlite3_step(statement_) : SQLITE_ERROR; }

    sqlite3_int64 Int(int column) const { return sqlite3_column_int64(statement_, column); }
    std::string_view Text(int column) const {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
        return text ? std::string_view(text, static_cast<size_t>(sqlite3_column_bytes(statement_, column)))
                    : std::string_view();
    }
    std::span<const BYTE> Blob(int column) const {
        const auto* data = static_cast<const BYTE*>(sqlite3_column_blob(statement_, column));
        const int size = sqlite3_column_bytes(statement_, column);
        return data ? std::span<const BYTE>(data, static_cast<size_t>(size)) : std::span<const BYTE>();
    }

private:
    sqlite3_stmt* statement_;
};

// A transaction that rolls back unless committed. Writers take the write lock
// at once (BEGIN IMMEDIATE) so two writers never deadlock on an upgrade.
class Transaction {
public:
    Transaction(Hive& hive, bool write) : hive_(hive), write_(write) {
        // An in-memory hive has one connection, used under the hive's lock: a reader
        // sees a consistent hive without a transaction of its own.
        if (!write && hive.inMemory()) {
            status_ = ERROR_SUCCESS;
            return;
        }
        const int rc = Statement(hive, write ? "BEGIN IMMEDIATE" : "BEGIN").Step();
        active_ = rc == SQLITE_DONE;
        status_ = active_ ? ERROR_SUCCESS : IoFailure(rc);
    }
    ~Transaction() {
        if (!active_) return;
        Statement(hive_, "ROLLBACK").Step();
        if (write_) hive_.ForgetLookups();
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    LSTATUS Status() const { return status_; }

    LSTATUS Commit() {
        if (!active_ && !write_ && status_ == ERROR_SUCCESS) return ERROR_SUCCESS;  // an in-memory reader's
        const int rc = Statement(hive_, "COMMIT").Step();
        if (rc == SQLITE_DONE || sqlite3_get_autocommit(hive_.Db())) active_ = false;
        ++hive_.writes;  // a failed commit may have written as well
        if (rc != SQLITE_DONE) hive_.ForgetLookups();  // ... so what was looked up may be stale
        return rc == SQLITE_DONE ? ERROR_SUCCESS : IoFailure(rc);
    }

private:
    Hive& hive_;
    bool write_;
    bool active_ = false;
    LSTATUS status_;
};

// Holds a hive's lock and its open connection.
class HiveSession {
public:
    explicit HiveSession(HiveKind kind)
        : hive_(Registry::Instance().HiveOf(kind)), lock_(hive_.mutex), status_(hive_.EnsureOpen()) {}
    LSTATUS Status() const { return status_; }
    Hive& hive() { return hive_; }

private:
    Hive& hive_;
    std::lock_guard<std::mutex> lock_;
    LSTATUS status_;
};

// ERROR_SUCCESS if the key exists, ERROR_KEY_DELETED if not, or an I/O failure.
LSTATUS CheckKeyExists(Hive& hive, KeyId key) {
    if (key == kRootKey) return ERROR_SUCCESS;
    Statement query(hive, "SELECT 1 FROM keys WHERE id = ?");
    const int rc = query.Bind(1, key).Step();
    if (rc == SQLITE_ROW) return ERROR_SUCCESS;
    return rc == SQLITE_DONE ? ERROR_KEY_DELETED : IoFailure(rc);
}

// The child of parent with the given folded name: ERROR_SUCCESS and its id, or
// ERROR_FILE_NOT_FOUND.
LSTATUS FindChild(Hive& hive, KeyId parent, std::string_view folded, KeyId& child) {
    if (hive.inMemory()) {
        const auto known = hive.children.find(NameOrder::Probe{parent, folded});
        if (known != hive.children.end()) {
            child = known->second;
            return ERROR_SUCCESS;
        }
    }
    Statement query(hive, "SELECT id FROM keys WHERE parent = ? AND name_fold = ?");
    const int rc = query.Bind(1, parent).BindView(2, folded).Step();
    if (rc == SQLITE_ROW) {
        child = query.Int(0);
        if (hive.inMemory()) hive.children.emplace(std::pair{parent, std::string(folded)}, child);
        return ERROR_SUCCESS;
    }
    return rc == SQLITE_DONE ? ERROR_FILE_NOT_FOUND : IoFailure(rc);
}

// Follows parts from base as far as they exist. On success `key` is the deepest
// key found and `found` the number of parts it took; the base key must exist.
LSTATUS Walk(Hive& hive, KeyId base, std::span<const PathPart> parts, KeyId& key, size_t& found) {
    key = base;
    found = 0;
    while (found < parts.size()) {
        KeyId child = 0;
        const LSTATUS rc = FindChild(hive, key, parts[found].folded, child);
        if (rc == ERROR_FILE_NOT_FOUND) break;
        if (rc != ERROR_SUCCESS) return rc;
        key = child;
        ++found;
    }
    // A key with a child cannot be deleted, so only a walk that found nothing
    // needs to learn whether the base is still there.
    return found == 0 ? CheckKeyExists(hive, base) : ERROR_SUCCESS;
}

LSTATUS TouchKey(Hive& hive, KeyId key) {
    Statement update(hive, "UPDATE keys SET last_write = ? WHERE id = ?");
    const int rc = update.Bind(1, FileTimeNow()).Bind(2, key).Step();
    return rc == SQLITE_DONE ? ERROR_SUCCESS : IoFailure(rc);
}

bool IsStringType(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// Hands a stored value to the caller. A buffer too small for the whole value
// receives nothing at all: the call answers ERROR_MORE_DATA with the size needed,
// so no caller ever sees a truncated value. String data stored without its
// terminator gets one appended when the buffer has room for it; the size
// reported stays the stored size.
LSTATUS CopyValueData(DWORD type, std::span<const BYTE> stored, LPBYTE data, LPDWORD cbData) {
    const auto size = static_cast<DWORD>(stored.size());
    if (!data) {
        if (cbData) *cbData = size;
        return ERROR_SUCCESS;
    }
    const DWORD capacity = *cbData;
    *cbData = size;
    if (capacity < size) return ERROR_MORE_DATA;
    if (size) std::memcpy(data, stored.data(), size);
    const bool terminated = size >= sizeof(WCHAR) && stored[size - 1] == 0 && stored[size - 2] == 0;
    if (IsStringType(type) && !terminated && capacity - size >= sizeof(WCHAR)) {
        data[size] = 0;
        data[size + 1] = 0;
    }
    return ERROR_SUCCESS;
}

// Copies a name into a caller's buffer of *count characters (terminator
// included). On ERROR_MORE_DATA nothing is written and *count is left as it was.
LSTATUS CopyName(std::string_view utf8, LPWSTR buffer, LPDWORD count) {
    const std::u16string name = platform::FromUtf8(utf8);
    if (name.size() + 1 > *count) return ERROR_MORE_DATA;
    std::memcpy(buffer, name.data(), name.size() * sizeof(WCHAR));
    buffer[name.size()] = 0;
    *count = static_cast<DWORD>(name.size());
    return ERROR_SUCCESS;
}

LSTATUS OpenOrCreate(HKEY hKey, LPCWSTR lpSubKey, REGSAM samDesired, bool create, PHKEY phkResult,
                     LPDWORD lpdwDisposition) {
    if (!phkResult) return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    KeyHandle base;
    LSTATUS rc = ResolveHandle(hKey, base);
    if (rc != ERROR_SUCCESS) return rc;
    KeyPath parts;
    rc = parts.Parse(lpSubKey);
    if (rc != ERROR_SUCCESS) return rc;
    const REGSAM access = MapGenericRights(samDesired);
    const bool wantsWrite = (access & kWriteRights) != 0;
    if (create && wantsWrite && StandardUserOn(base.hive)) return ERROR_ACCESS_DENIED;

    HiveSession session(base.hive);
    if (session.Status() != ERROR_SUCCESS) return session.Status();
    Hive& hive = session.hive();
    KeyId key = 0;
    DWORD disposition = REG_OPENED_EXISTING_KEY;
    // Most calls find their key: look under a read transaction first and take
    // the write lock only when something has to be created.
    for (const bool write : {false, true}) {
        Transaction transaction(hive, write);
        if (transaction.Status() != ERROR_SUCCESS) return transaction.Status();
        size_t found = 0;
        rc = Walk(hive, base.key, parts.Parts(), key, found);
        if (rc != ERROR_SUCCESS) return rc;
        if (found == parts.size()) break;
        if (!create) return ERROR_FILE_NOT_FOUND;
        if (!write) continue;
        // Creating a subkey needs KEY_CREATE_SUB_KEY on the handle it is created under.
        if (!(base.access & KEY_CREATE_SUB_KEY) || StandardUserOn(base.hive)) return ERROR_ACCESS_DENIED;
        const sqlite3_int64 now = FileTimeNow();
        for (; found < parts.size(); ++found) {
            const std::string stored = parts[found].Stored();
            Statement insert(hive, "INSERT INTO keys(parent, name, name_fold, last_write) VALUES(?, ?, ?, ?)");
            const int step = insert.Bind(1, key).Bind(2, stored).BindView(3, parts[found].folded).Bind(4, now).Step();
            if (step != SQLITE_DONE) return IoFailure(step);
            key = sqlite3_last_insert_rowid(hive.Db());
        }
        rc = transaction.Commit();
        if (rc != ERROR_SUCCESS) return rc;
        disposition = REG_CREATED_NEW_KEY;
    }
    if (!create && wantsWrite && StandardUserOn(base.hive)) return ERROR_ACCESS_DENIED;
    *phkResult = Registry::Instance().Add({base.hive, key, access});
    if (!*phkResult) return ERROR_NOT_ENOUGH_MEMORY;
    if (lpdwDisposition) *lpdwDisposition = disposition;
    return ERROR_SUCCESS;
}

// Resolves a handle for a value or enumeration call that needs `right`.
LSTATUS HandleWithRight(HKEY hKey, REGSAM right, KeyHandle& handle) {
    const LSTATUS rc = ResolveHandle(hKey, handle);
    if (rc != ERROR_SUCCESS) return rc;
    return (handle.access & right) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

}  // namespace

LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult) {
    return OpenOrCreate(hKey, lpSubKey, samDesired, false, phkResult, nullptr);
}

// Classes, volatile keys and security descriptors are not kept: every key is
// non-volatile and guarded by the hive's rules alone.
LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass, DWORD dwOptions, REGSAM samDesired,
                        const LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult, LPDWORD lpdwDisposition) {
    return OpenOrCreate(hKey, lpSubKey, samDesired, true, phkResult, lpdwDisposition);
}

// Always a new handle, also for a null or empty subkey, so closing the result
// never closes the caller's own handle.
LSTATUS RegCreateKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult) {
    return RegCreateKeyExW(hKey, lpSubKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, phkResult,
                           nullptr);
}

LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData) {
    KeyHandle handle;
    LSTATUS rc = HandleWithRight(hKey, KEY_QUERY_VALUE, handle);
    if (rc != ERROR_SUCCESS) return rc;
    if (lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
    const Name name = ValueName(lpValueName);

    HiveSession session(handle.hive);
    if (session.Status() != ERROR_SUCCESS) return session.Status();
    Hive& hive = session.hive();
    if (hive.inMemory()) {
        const auto known = hive.values.find(NameOrder::Probe{handle.key, name.folded});
        if (known != hive.values.end()) {
            if (!known->second.present) return ERROR_FILE_NOT_FOUND;
            if (lpType) *lpType = known->second.type;
            return CopyValueData(known->second.type, known->second.data, lpData, lpcbData);
        }
    }
    // Values go with their key in one transaction, so a value found means its
    // key exists; only a miss needs to tell a missing value from a deleted key.
    Statement query(hive, "SELECT type, data FROM key_values WHERE key = ? AND name_fold = ?");
    const int step = query.Bind(1, handle.key).Bind(2, name.folded).Step();
    if (step == SQLITE_DONE) {
        rc = CheckKeyExists(hive, handle.key);
        if (rc == ERROR_SUCCESS && hive.inMemory()) hive.Remember(handle.key, name.folded, {});
        return rc == ERROR_SUCCESS ? ERROR_FILE_NOT_FOUND : rc;
    }
    if (step != SQLITE_ROW) return IoFailure(step);
    const auto type = static_cast<DWORD>(query.Int(0));
    if (lpType) *lpType = type;
    const std::span<const BYTE> data = query.Blob(1);
    if (hive.inMemory()) hive.Remember(handle.key, name.folded, {true, type, {data.begin(), data.end()}});
    return CopyValueData(type, data, lpData, lpcbData);
}

LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData, DWORD cbData) {
    KeyHandle handle;
    LSTATUS rc = HandleWithRight(hKey, KEY_SET_VALUE, handle);
    if (rc != ERROR_SUCCESS) return rc;
    if (!lpData && cbData) return ERROR_INVALID_PARAMETER;
    const Name name = ValueName(lpValueName);

    HiveSession session(handle.hive);
    if (session.Status() != ERROR_SUCCESS) return session.Status();
    Hive& hive = session.hive();
    Transaction transaction(hive, true);
    if (transaction.Status() != ERROR_SUCCESS) return transaction.Status();
    rc = CheckKeyExists(hive, handle.key);
    if (rc != ERROR_SUCCESS) return rc;
    // A value set again keeps the case of the name it was created with.
    const std::string stored = name.Stored();
    Statement upsert(hive,
                     "INSERT INTO key_values(key, name, name_fold, type, data) VALUES(?, ?, ?, ?, ?) "
                     "ON CONFLICT(key, name_fold) DO UPDATE SET type = excluded.type, data = excluded.data");
    const int step = upsert.Bind(1, handle.key)
                         .Bind(2, stored)
                         .Bind(3, name.folded)
                         .Bind(4, dwType)
                         .BindBlob(5, lpData, cbData)
                         .Step();
    if (step != SQLITE_DONE) return IoFailure(step);
    rc = TouchKey(hive, handle.key);
    if (rc != ERROR_SUCCESS) return rc;
    rc = transaction.Commit();
    if (rc == ERROR_SUCCESS && hive.inMemory())
        hive.Remember(handle.key, name.folded, {true, dwType, {lpData, lpData + cbData}});
    return rc;
}

// Deletes a key that has no subkeys, with its values. A null subkey is refused;
// an empty one deletes the key hKey stands for. Keys with subkeys and the hive
// roots are refused with ERROR_ACCESS_DENIED, as is any deletion under
// HKEY_LOCAL_MACHINE by a standard user.
LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) {
    KeyHandle base;
    LSTATUS rc = ResolveHandle(hKey, base);
    if (rc != ERROR_SUCCESS) return rc;
    if (!lpSubKey) return ERROR_INVALID_PARAMETER;
    KeyPath parts;
    rc = parts.Parse(lpSubKey);
    if (rc != ERROR_SUCCESS) return rc;

    HiveSession session(base.hive);
    if (session.Status() != ERROR_SUCCESS) return session.Status();
    Hive& hive = session.hive();
    Transaction transaction(hive, true);
    if (transaction.Status() != ERROR_SUCCESS) return transaction.Status();
    KeyId key = 0;
    size_t found = 0;
    rc = Walk(hive, base.key, parts.Parts(), key, found);
    if (rc != ERROR_SUCCESS) return rc;
    if (found < parts.size()) return ERROR_FILE_NOT_FOUND;
    if (key == kRootKey || StandardUserOn(base.hive)) return ERROR_ACCESS_DENIED;
    {
        Statement children(hive, "SELECT 1 FROM keys WHERE parent = ? LIMIT 1");
        const int step = children.Bind(1, key).Step();
        if (step == SQLITE_ROW) return ERROR_ACCESS_DENIED;
        if (step != SQLITE_DONE) return IoFailure(step);
    }
    hive.ForgetLookups();
    for (const char* sql : {"DELETE FROM key_values WHERE key = ?", "DELETE FROM keys WHERE id = ?"}) {
        Statement remove(hive, sql);
        const int step = remove.Bind(1, key).Step();
        if (step != SQLITE_DONE) return IoFailure(step);
    }
    return transaction.Commit();
}

LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
    KeyHandle handle;
    LSTATUS rc = HandleWithRight(hKey, KEY_SET_VALUE, handle);
    if (rc != ERROR_SUCCESS) return rc;
    const Name name = ValueName(lpValueName);

    HiveSession session(handle.hive);
    if (session.Status() != ERROR_SUCCESS) return session.Status();
    Hive& hive = session.hive();
    Transaction transaction(hive, true);
    if (transaction.Status() != ERROR_SUCCESS) return transaction.Status();
    rc = CheckKeyExists(hive, handle.key);
    if (rc != ERROR_SUCCESS) return rc;
    {
        Statement remove(hive, "DELETE FROM key_values WHERE key = ? AND name_fold = ?");
        const int step = remove.Bind(1, handle.key).Bind(2, name.folded).Step();
        if (step != SQLITE_DONE) return IoFailure(step);
    }
    if (sqlite3_changes(hive.Db()) == 0) return ERROR_FILE_NOT_FOUND;
    rc = TouchKey(hive, handle.key);
    if (rc != ERROR_SUCCESS) return rc;
    rc = transaction.Commit();
    if (rc == ERROR_SUCCESS && hive.inMemory()) hive.Remember(handle.key, name.folded, {});
    return rc;
}

namespace {

LSTATUS DataVersion(Hive& hive, sqlite3_int64& version) {
    Statement pragma(hive, "PRAGMA data_version");
    const int rc = pragma.Step();
    if (rc != SQLITE_ROW) return IoFailure(rc);
    version = pragma.Int(0);
    return ERROR_SUCCESS;
}

// The rows of a key's values (in the order they were created) or subkeys (in the
// order of their case-folded names), from the cache while no commit has come since.
LSTATUS EnumRows(Hive& hive, KeyId key, bool values, const EnumCache*& rows) {
    EnumCache& cache = values ? hive.valueRows : hive.keyRows;
    sqlite3_int64 version = 0;
    LSTATUS rc = DataVersion(hive, version);
    if (rc != ERROR_SUCCESS) return rc;
    if (cache.valid && cache.key == key && cache.dataVersion == version && cache.writes == hive.writes) {
        rows = &cache;
        return ERROR_SUCCESS;
    }
    cache.valid = false;
    cache.rows.clear();
    Transaction transaction(hive, false);
    if (transaction.Status() != ERROR_SUCCESS) return transaction.Status();
    rc = DataVersion(hive, version);
    if (rc != ERROR_SUCCESS) return rc;
    Statement query(hive, values ? "SELECT name, type, data FROM key_values WHERE key = ? ORDER BY id"
                                 : "SELECT name, last_write FROM keys WHERE parent = ? ORDER BY name_fold");
    query.Bind(1, key);
    int step;
    while ((step = query.Step()) == SQLITE_ROW) {
        EnumRow row;
        row.name = query.Text(0);
        if (values) {
            row.type = static_cast<DWORD>(query.Int(1));
            const auto data = query.Blob(2);
            row.data.assign(data.begin(), data.end());
        } else {
            row.lastWrite = query.Int(1);
        }
        cache.rows.push_back(std::move(row));
    }
    if (step != SQLITE_DONE) {
        cache.rows.clear();
        return IoFailure(step);
    }
    cache.missing = cache.rows.empty() ? CheckKeyExists(hive, key) : ERROR_SUCCESS;
    if (cache.missing != ERROR_SUCCESS && cache.missing != ERROR_KEY_DELETED) return cache.missing;
    cache.valid = true;
    cache.key = key;
    cache.dataVersion = version;
    cache.writes = hive.writes;
    rows = &cache;
    return ERROR_SUCCESS;
}

}  // namespace

// Subkeys are enumerated in the order of their case-folded names. Keys have no
// class: a class buffer receives an empty string.
LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved, LPWSTR lpClass,
                      LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) {
    KeyHandle handle;
    LSTATUS rc = HandleWithRight(hKey, KEY_ENUMERATE_SUB_KEYS, handle);
    if (rc != ERROR_SUCCESS) return rc;
    if (!lpName || !lpcchName || lpReserved || (lpClass && !lpcchClass)) return ERROR_INVALID_PARAMETER;

    HiveSession session(handle.hive);
    if (session.Status() != ERROR_SUCCESS) return session.Status();
    const EnumCache* rows = nullptr;
    rc = EnumRows(session.hive(), handle.key, false, rows);
    if (rc != ERROR_SUCCESS) return rc;
    if (dwIndex >= rows->rows.size()) return rows->missing == ERROR_SUCCESS ? ERROR_NO_MORE_ITEMS : rows->missing;
    const EnumRow& row = rows->rows[dwIndex];
    if (lpClass && *lpcchClass < 1) return ERROR_MORE_DATA;
    rc = CopyName(row.name, lpName, lpcchName);
    if (rc != ERROR_SUCCESS) return rc;
    if (lpClass) lpClass[0] = 0;
    if (lpcchClass) *lpcchClass = 0;
    if (lpftLastWriteTime) {
        const auto written = static_cast<uint64_t>(row.lastWrite);
        lpftLastWriteTime->dwLowDateTime = static_cast<DWORD>(written);
        lpftLastWriteTime->dwHighDateTime = static_cast<DWORD>(written >> 32);
    }
    return ERROR_SUCCESS;
}

// Values are enumerated in the order they were created. A name buffer too small
// answers ERROR_MORE_DATA with nothing written; a data buffer too small answers
// ERROR_MORE_DATA with the name, the type and the size needed, and no data.
LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                      LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    KeyHandle handle;
    LSTATUS rc = HandleWithRight(hKey, KEY_QUERY_VALUE, handle);
    if (rc != ERROR_SUCCESS) return rc;
    if (!lpValueName || !lpcchValueName || lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;

    HiveSession session(handle.hive);
    if (session.Status() != ERROR_SUCCESS) return session.Status();
    const EnumCache* rows = nullptr;
    rc = EnumRows(session.hive(), handle.key, true, rows);
    if (rc != ERROR_SUCCESS) return rc;
    if (dwIndex >= rows->rows.size()) return rows->missing == ERROR_SUCCESS ? ERROR_NO_MORE_ITEMS : rows->missing;
    const EnumRow& row = rows->rows[dwIndex];
    rc = CopyName(row.name, lpValueName, lpcchValueName);
    if (rc != ERROR_SUCCESS) return rc;
    if (lpType) *lpType = row.type;
    return CopyValueData(row.type, row.data, lpData, lpcbData);
}

// Forces the hive's committed changes to disk.
LSTATUS RegFlushKey(HKEY hKey) {
    KeyHandle handle;
    LSTATUS rc = ResolveHandle(hKey, handle);
    if (rc != ERROR_SUCCESS) return rc;
    HiveSession session(handle.hive);
    if (session.Status() != ERROR_SUCCESS) return session.Status();
    rc = CheckKeyExists(session.hive(), handle.key);
    if (rc != ERROR_SUCCESS) return rc;
    // A full checkpoint syncs the log and copies it into the database. Readers in
    // other processes that hold it up beyond the busy timeout leave the rest to
    // the next flush; the changes stay committed all the same.
    const int step = sqlite3_wal_checkpoint_v2(session.hive().Db(), nullptr, SQLITE_CHECKPOINT_FULL, nullptr, nullptr);
    return step == SQLITE_OK || step == SQLITE_BUSY ? ERROR_SUCCESS : IoFailure(step);
}

LSTATUS RegCloseKey(HKEY hKey) {
    if (IsPredefinedKey(hKey)) return ERROR_SUCCESS;
    if (!hKey) return ERROR_INVALID_HANDLE;
    return Registry::Instance().Remove(hKey) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

namespace platform {

std::string RegistryHiveDamage(const std::filesystem::path& file) {
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) return {};
    sqlite3* db = nullptr;
    int rc = OpenDatabase(file.string().c_str(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, &db);
    std::string problem;
    if (rc == SQLITE_OK) {
        sqlite3_busy_timeout(db, 5000);
        sqlite3_stmt* statement = nullptr;
        rc = sqlite3_prepare_v2(db, "PRAGMA quick_check(1)", -1, &statement, nullptr);
        if (rc == SQLITE_OK) rc = sqlite3_step(statement);
        if (rc == SQLITE_ROW) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
            if (text == nullptr || std::string_view(text) != "ok") problem = text ? text : "the check found a fault";
        } else {
            problem = sqlite3_errmsg(db);
        }
        sqlite3_finalize(statement);
    } else {
        problem = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    }
    // A sound hive of this process's registry keeps the connection (a command checks its
    // hives before it uses them); any other file's is closed, as is a damaged one's,
    // which is left as it was found.
    if (!problem.empty() || !Registry::Instance().Adopt(db, file)) sqlite3_close_v2(db);
    if (problem.empty()) return problem;
    // One line: the check's "*** in database main ***" heading goes, its lines are joined.
    const std::string heading = "*** in database main ***";
    if (problem.rfind(heading, 0) == 0) problem.erase(0, heading.size());
    for (char& c : problem)
        if (c == '\n') c = ' ';
    while (!problem.empty() && problem.front() == ' ') problem.erase(0, 1);
    while (!problem.empty() && problem.back() == ' ') problem.pop_back();
    return problem.empty() ? std::string("the check found a fault") : problem;
}

void KeepRegistryInMemory() { gInMemory.store(true); }

}  // namespace platform
