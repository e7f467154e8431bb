// The user's capture settings as the driver keeps them: REG_DWORD values under the
// per-user key, read when a capture board is built (at the first channel open of a
// process), so that what is stored here applies from the next capture on.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "display/hwdesc.h"
#include "pixfmt/pixfmt.h"
#include "win/windows.h"

namespace vidcap {

inline constexpr const char16_t* kUserSettingsKey = u"Software\\Microsoft\\Multimedia\\Video Capture\\zelcap";
// vidcap's own per-user values (the palette for 8-bit capture).
inline constexpr const char16_t* kVidcapKey = u"Software\\vidcap";
// The scaler that has no filters.
inline constexpr uint32_t kScalerWithoutFilters = 273;
// Frame buffers below this size limit capture to 160x120.
inline constexpr uint32_t kLargeFrameBuffer = 2097152;

// A registry key, closed by the destructor.
class RegistryKey {
public:
    RegistryKey() = default;
    ~RegistryKey();
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;
    // Opens for reading; false when the key does not exist.
    bool Open(HKEY root, const char16_t* path);
    // Opens for writing, creating the key; throws Failure.
    void Create(HKEY root, const char16_t* path);
    std::optional<DWORD> Dword(const char16_t* name) const;
    std::optional<std::vector<uint8_t>> Binary(const char16_t* name) const;
    void SetDword(const char16_t* name, DWORD value);
    void SetBinary(const char16_t* name, const std::vector<uint8_t>& value);
    void Delete(const char16_t* name);

private:
    HKEY key_ = nullptr;
};

// The machine's hardware as its description file tells it.
hw::HardwareDescription MachineHardware();

// One user setting of the source and picture controls.
struct SettingSpec {
    std::string_view name;          // as typed: "brightness"
    const char16_t* valueName;      // in the registry: u"Brightness"
    int32_t min, max;
    std::vector<std::string_view> words;  // names of the values 0, 1, ... (connector, standard)
    std::string_view help;
};
const std::vector<SettingSpec>& SettingSpecs();
const SettingSpec* FindSetting(std::string_view name);

// The value the driver starts a board with: the stored value or its default.
struct SettingValue {
    const SettingSpec* spec;
    int32_t value;
    bool stored;     // false: the default
    bool applies;    // false: the hardware ignores it (filters of scaler 273)
};
std::vector<SettingValue> CurrentSettings(const hw::HardwareDescription& hardware);
// "composite", "140", "-10".
std::string SettingText(const SettingSpec& spec, int32_t value);
// Parses "name=value"; throws UsageError/Failure with the valid names and range.
std::pair<const SettingSpec*, int32_t> ParseSetting(std::string_view assignment,
                                                    const hw::HardwareDescription& hardware);
void StoreSetting(const SettingSpec& spec, int32_t value);

// The stored capture format ("Width", "Height", "Format") and the defaults the driver uses.
struct StoredFormat {
    uint32_t width, height, code;
    bool stored;
};
StoredFormat CurrentStoredFormat(const hw::HardwareDescription& hardware);
void StoreFormat(uint32_t width, uint32_t height, uint32_t code);

// The palette kept for 8-bit capture; empty when none is kept.
std::vector<pixfmt::Rgb> StoredPalette();
void StorePalette(const std::vector<pixfmt::Rgb>& colours);
void ForgetPalette();

}  // namespace vidcap
