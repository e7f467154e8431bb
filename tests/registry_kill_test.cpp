// The registry under kill -9: writer processes are killed (SIGKILL) at random moments in
// the middle of their writes. Afterwards the hive opens and passes the store's own
// integrity check, every write that was answered with success is there with its exact
// bytes, and no value is half written; two processes writing the same keys at once lose
// nothing. Guards the registry's durability: one committed transaction per change.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "win/windows.h"

namespace {

constexpr uint32_t kMagic = 0x4B494C4Cu;
constexpr int kSharedNames = 16;     // value names every writer overwrites
constexpr int kWritersPerRound = 2;  // run at once, on the same keys

// A value that describes itself, so that a torn or mixed value shows: the header, then
// `length` bytes drawn from a generator seeded with (writer, seq), then their sum.
struct RecordHeader {
    uint32_t magic;
    uint32_t writer;
    uint32_t seq;
    uint32_t length;
};

uint32_t PayloadLength(uint32_t writer, uint32_t seq) {
    // Mostly small values, now and then a large one that keeps the store busy longer.
    const uint32_t mix = (writer * 2654435761u) ^ (seq * 40503u);
    return (seq % 29 == 7) ? 48 * 1024 + mix % 4096 : mix % 1500;
}

std::vector<BYTE> MakeRecord(uint32_t writer, uint32_t seq) {
    const RecordHeader header{kMagic, writer, seq, PayloadLength(writer, seq)};
    std::vector<BYTE> bytes(sizeof header + header.length + 4);
    std::memcpy(bytes.data(), &header, sizeof header);
    std::minstd_rand generator(writer * 100003u + seq + 1);
    uint32_t sum = 0;
    for (uint32_t i = 0; i < header.length; ++i) {
        bytes[sizeof header + i] = static_cast<BYTE>(generator());
        sum = sum * 31 + bytes[sizeof header + i];
    }
    std::memcpy(bytes.data() + sizeof header + header.length, &sum, 4);
    return bytes;
}

// The (writer, seq) a stored value claims to be, when it is whole and exactly that record.
bool ParseRecord(const std::vector<BYTE>& bytes, uint32_t* writer, uint32_t* seq) {
    RecordHeader header{};
    if (bytes.size() < sizeof header) return false;
    std::memcpy(&header, bytes.data(), sizeof header);
    if (header.magic != kMagic) return false;
    if (MakeRecord(header.writer, header.seq) != bytes) return false;
    *writer = header.writer;
    *seq = header.seq;
    return true;
}

std::u16string Wide(const std::string& text) { return platform::FromUtf8(text); }

std::u16string OwnKey(uint32_t writer) { return Wide("Kill\\W" + std::to_string(writer)); }
std::u16string SubKey(uint32_t writer, uint32_t seq) { return OwnKey(writer) + Wide("\\S" + std::to_string(seq)); }
// The key both writers of a round write into at once.
std::u16string SharedKey(uint32_t writer) { return Wide("Kill\\Shared" + std::to_string(writer / kWritersPerRound)); }

enum AckKind : uint32_t { kOwnValue = 0, kSubkey = 1, kSharedValue = 2, kSharedName = 3 };
struct Ack {
    uint32_t writer;
    uint32_t seq;
    uint32_t kind;
};

LSTATUS Put(const std::u16string& path, const std::u16string& name, const std::vector<BYTE>& bytes) {
    HKEY key = nullptr;
    LSTATUS rc = RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS) return rc;
    rc = RegSetValueExW(key, name.c_str(), 0, REG_BINARY, bytes.data(), static_cast<DWORD>(bytes.size()));
    RegCloseKey(key);
    return rc;
}

// The body of a writer process: writes until it is killed, and reports each write that
// the registry answered with success through the pipe (one atomic 12-byte write each).
[[noreturn]] void RunWriter(uint32_t writer, int ackFd) {
    auto ack = [&](uint32_t seq, uint32_t kind) {
        const Ack a{writer, seq, kind};
        if (write(ackFd, &a, sizeof a) != sizeof a) _exit(3);
    };
    for (uint32_t seq = 0; seq < 1000000; ++seq) {
        const std::vector<BYTE> record = MakeRecord(writer, seq);
        if (Put(OwnKey(writer), Wide("V" + std::to_string(seq)), record) != ERROR_SUCCESS) _exit(2);
        ack(seq, kOwnValue);
        if (seq % 8 == 0) {
            if (Put(SubKey(writer, seq), u"V", record) != ERROR_SUCCESS) _exit(2);
            ack(seq, kSubkey);
        }
        const std::u16string sharedName = Wide("W" + std::to_string(writer) + "-" + std::to_string(seq));
        if (Put(SharedKey(writer), sharedName, record) != ERROR_SUCCESS) _exit(2);
        ack(seq, kSharedName);
        if (Put(SharedKey(writer), Wide("S" + std::to_string(seq % kSharedNames)), record) != ERROR_SUCCESS) _exit(2);
        ack(seq, kSharedValue);
    }
    _exit(0);
}

std::vector<BYTE> Read(const std::u16string& path, const std::u16string& name, LSTATUS* status) {
    std::vector<BYTE> bytes;
    HKEY key = nullptr;
    *status = RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key);
    if (*status != ERROR_SUCCESS) return bytes;
    DWORD type = 0, size = 0;
    *status = RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size);
    if (*status == ERROR_SUCCESS) {
        bytes.resize(size);
        *status = RegQueryValueExW(key, name.c_str(), nullptr, &type, bytes.data(), &size);
        bytes.resize(size);
        if (*status == ERROR_SUCCESS && type != REG_BINARY) *status = ERROR_INVALID_DATA;
    }
    RegCloseKey(key);
    return bytes;
}

// Every value under the key, by name.
std::map<std::u16string, std::vector<BYTE>> AllValues(const std::u16string& path) {
    std::map<std::u16string, std::vector<BYTE>> values;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return values;
    for (DWORD index = 0;; ++index) {
        char16_t name[256];
        DWORD nameCount = 256, type = 0, size = 0;
        LSTATUS rc = RegEnumValueW(key, index, name, &nameCount, nullptr, &type, nullptr, &size);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        if (rc != ERROR_SUCCESS) {
            ADD_FAILURE() << "RegEnumValueW answered " << rc;
            break;
        }
        std::vector<BYTE> bytes(size);
        nameCount = 256;
        rc = RegEnumValueW(key, index, name, &nameCount, nullptr, &type, bytes.data(), &size);
        EXPECT_EQ(rc, ERROR_SUCCESS);
        EXPECT_EQ(type, DWORD(REG_BINARY));
        bytes.resize(size);
        values.emplace(std::u16string(name, nameCount), std::move(bytes));
    }
    RegCloseKey(key);
    return values;
}

std::string IntegrityCheck(const std::filesystem::path& file) {
    sqlite3* db = nullptr;
    std::string result;
    // Read-write: after a crash the first connection of a log-mode database recovers the log.
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 5000);
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW)
            result = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        sqlite3_finalize(statement);
    }
    if (result.empty()) result = std::string("cannot check: ") + sqlite3_errmsg(db);
    sqlite3_close(db);
    return result;
}

// Collects acknowledgements from the pipe until `deadline` (or, with no deadline, until
// every writer has closed its end).
void Drain(int fd, std::vector<Ack>& acks, std::vector<BYTE>& partial, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        const int wait = timeoutMs < 0 ? -1 : static_cast<int>(std::max<int64_t>(0, left.count()));
        if (poll(&p, 1, wait) <= 0) return;
        BYTE chunk[4096];
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) return;
        partial.insert(partial.end(), chunk, chunk + n);
        const size_t whole = partial.size() / sizeof(Ack);
        for (size_t i = 0; i < whole; ++i) {
            Ack a{};
            std::memcpy(&a, partial.data() + i * sizeof(Ack), sizeof a);
            acks.push_back(a);
        }
        partial.erase(partial.begin(), partial.begin() + whole * sizeof(Ack));
        if (timeoutMs >= 0 && std::chrono::steady_clock::now() >= end) return;
    }
}

int RoundsFromEnvironment() {
    const char* text = std::getenv("REGISTRY_KILL_ROUNDS");
    return text ? std::max(1, std::atoi(text)) : 16;
}

TEST(RegistryUnderKill, KilledWritersLoseNoAcknowledgedWriteAndLeaveNoTornValue) {
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    const int rounds = RoundsFromEnvironment();
    int kills = 0;
    uint64_t acknowledged = 0;

    // Round 0 starts on a machine whose hive does not exist yet: its writers may die while
    // the store is being created.
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        std::vector<pid_t> writers;
        std::vector<uint32_t> ids;
        for (int w = 0; w < kWritersPerRound; ++w) {
            const uint32_t id = static_cast<uint32_t>(round * kWritersPerRound + w);
            const pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                close(fds[0]);
                RunWriter(id, fds[1]);
            }
            writers.push_back(pid);
            ids.push_back(id);
        }
        close(fds[1]);

        // Each writer dies at a moment of its own: from before its first write to well into
        // its work (a few hundred writes).
        std::vector<Ack> acks;
        std::vector<BYTE> partial;
        std::vector<int> lives;
        for (size_t w = 0; w < writers.size(); ++w)
            lives.push_back(std::uniform_int_distribution<int>(0, 60)(random));
        std::vector<size_t> order = {0, 1};
        if (lives[1] < lives[0]) std::swap(order[0], order[1]);
        int elapsed = 0;
        for (size_t w : order) {
            Drain(fds[0], acks, partial, lives[w] - elapsed);
            elapsed = lives[w];
            ASSERT_EQ(kill(writers[w], SIGKILL), 0);
        }
        for (size_t w = 0; w < writers.size(); ++w) {
            int status = 0;
            ASSERT_EQ(waitpid(writers[w], &status, 0), writers[w]);
            // A writer that stopped by itself failed a write: the registry refused it.
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
                << "writer " << ids[w] << " ended with status " << status;
            ++kills;
        }
        Drain(fds[0], acks, partial, -1);
        close(fds[0]);
        acknowledged += acks.size();

        // The store opens and is whole.
        for (const char* hive : {"HKCU.db"}) {
            const auto file = platform::RegistryDirectory() / hive;
            if (std::filesystem::exists(file)) {
                EXPECT_EQ(IntegrityCheck(file), "ok") << hive;
            }
        }

        // Every acknowledged write is there, exactly.
        std::map<uint32_t, uint32_t> lastOwn;                   // writer -> highest acknowledged seq
        std::map<std::pair<uint32_t, int>, uint32_t> lastShared;  // (writer, name) -> seq
        for (const Ack& a : acks) {
            LSTATUS rc = ERROR_SUCCESS;
            std::vector<BYTE> bytes;
            switch (a.kind) {
            case kOwnValue:
                bytes = Read(OwnKey(a.writer), Wide("V" + std::to_string(a.seq)), &rc);
                lastOwn[a.writer] = std::max(lastOwn[a.writer], a.seq);
                break;
            case kSubkey:
                bytes = Read(SubKey(a.writer, a.seq), u"V", &rc);
                break;
            case kSharedName:
                bytes = Read(SharedKey(a.writer), Wide("W" + std::to_string(a.writer) + "-" + std::to_string(a.seq)), &rc);
                break;
            case kSharedValue:
                lastShared[{a.writer, int(a.seq % kSharedNames)}] = a.seq;
                continue;
            default:
                FAIL() << "bad acknowledgement kind " << a.kind;
            }
            ASSERT_EQ(rc, ERROR_SUCCESS) << "writer " << a.writer << " seq " << a.seq << " kind " << a.kind;
            ASSERT_EQ(bytes, MakeRecord(a.writer, a.seq))
                << "writer " << a.writer << " seq " << a.seq << " kind " << a.kind;
        }

        // Nothing else exists but whole records: a write that was cut off is either all
        // there or not there. At most one write per writer can be there unacknowledged.
        for (uint32_t id : ids) {
            for (const auto& [name, bytes] : AllValues(OwnKey(id))) {
                uint32_t writer = 0, seq = 0;
                ASSERT_TRUE(ParseRecord(bytes, &writer, &seq)) << "torn value " << platform::ToUtf8(name);
                EXPECT_EQ(writer, id);
                EXPECT_EQ(Wide("V" + std::to_string(seq)), name);
                const auto it = lastOwn.find(id);
                EXPECT_LE(seq, it == lastOwn.end() ? 0u : it->second + 1) << "a write nobody made";
            }
        }
        // The names both writers overwrote hold a whole record, never one older than the
        // last that the writer of that record had been answered for.
        const auto shared = AllValues(SharedKey(ids[0]));
        for (const auto& [name, bytes] : shared) {
            uint32_t writer = 0, seq = 0;
            ASSERT_TRUE(ParseRecord(bytes, &writer, &seq)) << "torn value " << platform::ToUtf8(name);
            if (name[0] != u'S') continue;
            const int slot = std::stoi(platform::ToUtf8(name.substr(1)));
            EXPECT_EQ(int(seq % kSharedNames), slot);
            const auto it = lastShared.find({writer, slot});
            if (it != lastShared.end()) {
                EXPECT_GE(seq, it->second) << "an acknowledged overwrite was lost";
            }
        }
        for (const auto& [key, seq] : lastShared) {
            const auto it = shared.find(Wide("S" + std::to_string(key.second)));
            EXPECT_NE(it, shared.end()) << "an acknowledged shared value is missing";
        }
    }
    std::printf("registry under kill: %d writers killed, %llu acknowledged writes checked\n", kills,
                static_cast<unsigned long long>(acknowledged));
    EXPECT_EQ(kills, rounds * kWritersPerRound);
}

}  // namespace
