// Registry speed: reading and writing one REG_DWORD, on a held key and the way
// the driver's profile calls do it (open, one value, close); and listing every value
// and every subkey of a key of n entries with RegEnumValueW / RegEnumKeyExW.
#include <benchmark/benchmark.h>

#include <string>

#include "support/machine_support.h"
#include "win/windows.h"

namespace {

// The key every DWORD benchmark shares under HKEY_CURRENT_USER; the enumeration keys are made
// beneath it.
constexpr const char16_t* kKeyPath = u"Software\\Bench\\Registry";

// Creates the key or opens it when it exists; nullptr on failure, which each caller turns into a
// skipped benchmark.
HKEY CreateBenchKey() {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kKeyPath, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
        return nullptr;
    return key;
}

void BM_SetDwordOnHeldKey(benchmark::State& state) {
    HKEY key = CreateBenchKey();
    if (!key) return state.SkipWithError("cannot create the key");
    DWORD value = 0;
    for (auto _ : state) {
        // A new value on each write, so no write stores what the key already holds.
        ++value;
        if (RegSetValueExW(key, u"Value", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value) !=
            ERROR_SUCCESS)
            return state.SkipWithError("RegSetValueExW failed");
    }
    RegCloseKey(key);
}
BENCHMARK(BM_SetDwordOnHeldKey);

void BM_QueryDwordOnHeldKey(benchmark::State& state) {
    HKEY key = CreateBenchKey();
    DWORD value = 7;
    if (!key || RegSetValueExW(key, u"Value", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value) !=
                    ERROR_SUCCESS)
        return state.SkipWithError("cannot set up the value");
    for (auto _ : state) {
        // size is reset each round because the query overwrites it with the number of bytes it
        // wrote.
        DWORD type = 0, size = sizeof value;
        if (RegQueryValueExW(key, u"Value", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS)
            return state.SkipWithError("RegQueryValueExW failed");
        benchmark::DoNotOptimize(value);
    }
    RegCloseKey(key);
}
BENCHMARK(BM_QueryDwordOnHeldKey);

// As a per-user profile write: create or open the key for writing, set, close.
void BM_WriteDwordOpenSetClose(benchmark::State& state) {
    DWORD value = 0;
    for (auto _ : state) {
        HKEY key = nullptr;
        ++value;
        // KEY_WRITE is enough for the set. The first round creates the key and later rounds open
        // it, so each round pays for the open as well as the write.
        if (RegCreateKeyExW(HKEY_CURRENT_USER, kKeyPath, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key,
                            nullptr) != ERROR_SUCCESS ||
            RegSetValueExW(key, u"Value", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value) !=
                ERROR_SUCCESS)
            return state.SkipWithError("write failed");
        RegCloseKey(key);
    }
}
BENCHMARK(BM_WriteDwordOpenSetClose);

// As a profile read: open for query, query, close.
void BM_ReadDwordOpenQueryClose(benchmark::State& state) {
    HKEY setup = CreateBenchKey();
    DWORD value = 7;
    if (!setup || RegSetValueExW(setup, u"Value", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value) !=
                      ERROR_SUCCESS)
        return state.SkipWithError("cannot set up the value");
    // Closed before the loop so that each round measures a full open, query and close.
    RegCloseKey(setup);
    for (auto _ : state) {
        HKEY key = nullptr;
        DWORD type = 0, size = sizeof value;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, kKeyPath, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS ||
            RegQueryValueExW(key, u"Value", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS)
            return state.SkipWithError("read failed");
        RegCloseKey(key);
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_ReadDwordOpenQueryClose);

// Widens each char as it stands, which gives the right text only for ASCII, as the digits and
// "Entry" here are.
std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// A key with n values and n subkeys, made once per size.
HKEY FilledKey(int64_t n) {
    // For n = 100 the path is Software\Bench\Registry\Enum100, one key per size.
    const std::u16string path = std::u16string(kKeyPath) + u"\\Enum" + Wide(std::to_string(n));
    HKEY key = nullptr;
    DWORD disposition = 0;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                        &key, &disposition) != ERROR_SUCCESS)
        return nullptr;
    // A key that already existed is handed back unfilled, so repeated runs of one size fill it
    // only once.
    if (disposition == REG_OPENED_EXISTING_KEY) return key;
    // Entry i gets the value i and a subkey of the same name, so n = 3 gives Entry0, Entry1 and
    // Entry2, twice over.
    for (int64_t i = 0; i < n; ++i) {
        const std::u16string wide = Wide("Entry" + std::to_string(i));
        const DWORD value = DWORD(i);
        HKEY sub = nullptr;
        if (RegSetValueExW(key, wide.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value) !=
                ERROR_SUCCESS ||
            RegCreateKeyExW(key, wide.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ, nullptr, &sub,
                            nullptr) != ERROR_SUCCESS) {
            RegCloseKey(key);
            return nullptr;
        }
        RegCloseKey(sub);
    }
    return key;
}

// Index 0 to the end: answers the number of entries seen.
int64_t EnumValues(HKEY key) {
    for (DWORD index = 0;; ++index) {
        WCHAR name[64];
        // The name buffer holds 64 characters and the data one DWORD. Both lengths are reset for
        // each index because the call overwrites them.
        DWORD nameLength = 64, type = 0, data = 0, size = sizeof data;
        const LSTATUS status =
            RegEnumValueW(key, index, name, &nameLength, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size);
        // At ERROR_NO_MORE_ITEMS the index equals the number of entries seen; any other status
        // gives -1, which never equals n and so reports a wrong count.
        if (status != ERROR_SUCCESS) return status == ERROR_NO_MORE_ITEMS ? int64_t(index) : -1;
    }
}

int64_t EnumKeys(HKEY key) {
    for (DWORD index = 0;; ++index) {
        WCHAR name[64];
        DWORD nameLength = 64;
        const LSTATUS status = RegEnumKeyExW(key, index, name, &nameLength, nullptr, nullptr, nullptr, nullptr);
        if (status != ERROR_SUCCESS) return status == ERROR_NO_MORE_ITEMS ? int64_t(index) : -1;
    }
}

void BM_EnumAll(benchmark::State& state, bool values) {
    const int64_t n = state.range(0);
    HKEY key = FilledKey(n);
    if (!key) return state.SkipWithError("cannot fill the key");
    for (auto _ : state) {
        if ((values ? EnumValues(key) : EnumKeys(key)) != n) return state.SkipWithError("wrong count");
    }
    RegCloseKey(key);
    // The rate sums n times 1e-6 per iteration over the elapsed seconds, and kInvert turns it into
    // microseconds per entry. For example, 1000 entries listed in 2 ms per iteration gives 2e-3 /
    // (1000 * 1e-6) = 2.
    state.counters["us_per_entry"] = benchmark::Counter(double(n) * 1e-6, benchmark::Counter::kIsIterationInvariantRate |
                                                                             benchmark::Counter::kInvert);
}
// The captured flag picks values (true) or subkeys (false), each listed at 10, 100 and 1000
// entries.
BENCHMARK_CAPTURE(BM_EnumAll, Values, true)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EnumAll, Keys, false)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    const auto machine = vctest::CreateFreshMachine();
    benchmark::Initialize(&argc, argv);
    // Arguments the benchmark library does not recognise end the run with 1 before any benchmark
    // runs.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    vctest::RemoveMachine(machine);
    return 0;
}
