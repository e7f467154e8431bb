// Registry speed: reading and writing one REG_DWORD, on a held key and the way
// the driver's profile calls do it (open, one value, close).
#include <benchmark/benchmark.h>

#include "support/machine_support.h"
#include "win/windows.h"

namespace {

constexpr const char16_t* kKeyPath = u"Software\\Bench\\Registry";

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

}  // namespace

int main(int argc, char** argv) {
    const auto machine = vctest::CreateFreshMachine();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    vctest::RemoveMachine(machine);
    return 0;
}
