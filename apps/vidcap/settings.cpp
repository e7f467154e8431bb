/*
 * Keeps the capture settings, the stored format and the palette in the current user's registry.
 * RegistryKey owns one open key handle and closes it when it goes away. The SettingSpecs table
 * links each command-line name to its registry value name, range and words. Current values come
 * from the driver's board through a VIDEO_IN channel, and the registry only tells whether a value
 * was stored. ParseSetting checks a NAME=VALUE text against the table and the hardware before
 * StoreSetting writes it.
 */
#include "settings.h"

#include "cli.h"
#include "driver.h"
#include "platform/machine.h"

namespace vidcap {

RegistryKey::~RegistryKey() {
    // Only a handle that Open or Create has set is closed.
    if (key_) RegCloseKey(key_);
}

bool RegistryKey::Open(HKEY root, const char16_t* path) {
    // Opens the key read-only and returns false instead of throwing, so a missing key just means
    // nothing is stored.
    return RegOpenKeyExW(root, path, 0, KEY_READ, &key_) == ERROR_SUCCESS;
}

void RegistryKey::Create(HKEY root, const char16_t* path) {
    // Opens the key or makes it if absent, with read and write access; failure throws with the
    // Win32 status.
    const LSTATUS result = RegCreateKeyExW(root, path, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE,
                                           nullptr, &key_, nullptr);
    if (result != ERROR_SUCCESS)
        throw Failure("cannot open the registry key " + platform::ToUtf8(path) + " (error " +
                      std::to_string(result) + ")");
}

std::optional<DWORD> RegistryKey::Dword(const char16_t* name) const {
    // Returns nothing when no key is open, the value is absent, it is not REG_DWORD or it is not
    // four bytes long.
    if (!key_) return std::nullopt;
    DWORD type = 0, value = 0, size = sizeof value;
    if (RegQueryValueExW(key_, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
        type != REG_DWORD || size != sizeof value)
        return std::nullopt;
    return value;
}

std::optional<std::vector<uint8_t>> RegistryKey::Binary(const char16_t* name) const {
    if (!key_) return std::nullopt;
    DWORD type = 0, size = 0;
    // The first query only learns the type and size; the second reads the data, and resize keeps
    // the size actually returned.
    if (RegQueryValueExW(key_, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_BINARY)
        return std::nullopt;
    std::vector<uint8_t> data(size);
    if (RegQueryValueExW(key_, name, nullptr, &type, data.data(), &size) != ERROR_SUCCESS) return std::nullopt;
    data.resize(size);
    return data;
}

void RegistryKey::SetDword(const char16_t* name, DWORD value) {
    const LSTATUS result =
        RegSetValueExW(key_, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    if (result != ERROR_SUCCESS)
        throw Failure("cannot store " + platform::ToUtf8(name) + " in the registry (error " + std::to_string(result) +
                      ")");
}

void RegistryKey::SetBinary(const char16_t* name, const std::vector<uint8_t>& value) {
    const LSTATUS result =
        RegSetValueExW(key_, name, 0, REG_BINARY, value.data(), static_cast<DWORD>(value.size()));
    if (result != ERROR_SUCCESS)
        throw Failure("cannot store " + platform::ToUtf8(name) + " in the registry (error " + std::to_string(result) +
                      ")");
}

// The status is ignored, so deleting an absent value is not an error.
void RegistryKey::Delete(const char16_t* name) { RegDeleteValueW(key_, name); }

hw::HardwareDescription MachineHardware() { return hw::LoadHardwareDescription(hw::HardwareDescriptionFile()); }

const std::vector<SettingSpec>& SettingSpecs() {
    // Each entry gives the name, registry value name, min, max, words and help. For word settings
    // the value is the word's index: "svideo" is 2 and "secam" is 2. The table is built once on
    // first use.
    static const std::vector<SettingSpec> specs = {
        {"connector", u"Connector", 0, 3, {"tuner", "composite", "svideo", "mpeg"}, "video input"},
        {"standard", u"VideoStd", 0, 2, {"ntsc", "pal", "secam"}, "colour standard and frame rate"},
        {"brightness", u"Brightness", 0, pixfmt::kBrightnessMax, {}, "128 is neutral"},
        {"contrast", u"Contrast", 0, pixfmt::kColourMax, {}, "64 is neutral"},
        {"saturation", u"Saturation", 0, pixfmt::kColourMax, {}, "64 is neutral, 0 grey"},
        {"hue", u"Hue", pixfmt::kHueMin, pixfmt::kHueMax, {}, "0 is neutral"},
        {"hfilter", u"HFilter", 0, pixfmt::kHFilterMax, {}, "horizontal filter: 0 bypass, 1..7 more taps"},
        {"vfilter", u"VFilter", 0, pixfmt::kVFilterMax, {}, "vertical filter: 0 bypass, 1..3"},
    };
    return specs;
}

const SettingSpec* FindSetting(std::string_view name) {
    for (const auto& spec : SettingSpecs())
        if (spec.name == name) return &spec;
    return nullptr;
}

namespace {

bool IsFilter(const SettingSpec& spec) { return spec.name == "hfilter" || spec.name == "vfilter"; }

}  // namespace

std::string SettingRange(const SettingSpec& spec) {
    std::string text;
    // Numeric settings show "min..max"; word settings show their words joined with '|', such as
    // "ntsc|pal|secam".
    if (spec.words.empty()) {
        text += std::to_string(spec.min);
        text += "..";
        text += std::to_string(spec.max);
        return text;
    }
    for (auto word : spec.words) {
        if (!text.empty()) text += '|';
        text += word;
    }
    return text;
}

std::string SettingText(const SettingSpec& spec, int32_t value) {
    // A value inside the word list shows as its word (standard 1 gives "pal"); any other value, 7
    // for example, shows as a number.
    if (!spec.words.empty() && value >= 0 && static_cast<size_t>(value) < spec.words.size())
        return std::string(spec.words[static_cast<size_t>(value)]);
    return std::to_string(value);
}

int32_t SettingOf(const SettingsImage& image, const SettingSpec& spec) {
    const std::string_view n = spec.name;
    if (n == "connector") return static_cast<int32_t>(image.connector);
    if (n == "standard") return static_cast<int32_t>(image.standard);
    if (n == "brightness") return static_cast<int32_t>(image.brightness);
    if (n == "contrast") return static_cast<int32_t>(image.contrast);
    if (n == "saturation") return static_cast<int32_t>(image.saturation);
    if (n == "hue") return image.hue;
    if (n == "hfilter") return static_cast<int32_t>(image.hfilter);
    // Any name not matched above falls through to vfilter, so a new entry in SettingSpecs needs
    // its own line here.
    return static_cast<int32_t>(image.vfilter);
}

std::vector<SettingValue> CurrentSettings(const hw::HardwareDescription& hardware) {
    // The driver builds this process's board from the stored values and its own defaults.
    Channel in = Channel::Open(VIDEO_IN);
    const SettingsImage board = BoardSettings(in);
    in.Close();
    RegistryKey key;
    // The result is not checked: an unopened key makes every Dword lookup empty, so no setting is
    // marked as stored.
    key.Open(HKEY_CURRENT_USER, kUserSettingsKey);
    const bool filters = hardware.scaler != kScalerWithoutFilters;
    std::vector<SettingValue> values;
    for (const auto& spec : SettingSpecs()) {
        // The filter settings apply only when the scaler is not kScalerWithoutFilters; a setting
        // that does not apply is never reported as stored.
        const bool applies = !IsFilter(spec) || filters;
        values.push_back({&spec, SettingOf(board, spec), applies && key.Dword(spec.valueName).has_value(), applies});
    }
    return values;
}

std::pair<const SettingSpec*, int32_t> ParseSetting(std::string_view assignment,
                                                    const hw::HardwareDescription& hardware) {
    // The split is at the first '=': "hue=-5" gives name "hue" and text "-5".
    const auto eq = assignment.find('=');
    if (eq == std::string_view::npos)
        throw UsageError("'" + std::string(assignment) + "': expected NAME=VALUE, such as brightness=140");
    const std::string_view name = assignment.substr(0, eq);
    const std::string_view text = assignment.substr(eq + 1);
    const SettingSpec* spec = FindSetting(name);
    if (!spec) {
        std::string names;
        for (const auto& s : SettingSpecs()) names += (names.empty() ? "" : ", ") + std::string(s.name);
        throw UsageError("unknown setting '" + std::string(name) + "': the settings are " + names);
    }
    int32_t value = 0;
    bool ok = false;
    if (!spec->words.empty()) {
        for (size_t i = 0; i < spec->words.size(); ++i) {
            // Words must match exactly, including case: "PAL" is refused.
            if (spec->words[i] == text) {
                value = static_cast<int32_t>(i);
                ok = true;
            }
        }
        if (!ok) throw UsageError(std::string(assignment) + ": " + std::string(name) + " is one of " + SettingRange(*spec));
    } else {
        auto number = ParseSigned(text);
        if (!number || *number < spec->min || *number > spec->max)
            throw UsageError(std::string(assignment) + ": " + std::string(name) + " takes a whole number from " +
                             std::to_string(spec->min) + " to " + std::to_string(spec->max) + " (" +
                             std::string(spec->help) + ")");
        value = static_cast<int32_t>(*number);
    }
    // Index 0 is "tuner". Malformed input throws UsageError, while what the hardware cannot do
    // throws Failure.
    if (spec->name == "connector" && value == 0 && !hardware.tuner)
        throw Failure(std::string(assignment) + ": this capture unit has no TV tuner");
    if (IsFilter(*spec) && hardware.scaler == kScalerWithoutFilters)
        throw Failure(std::string(assignment) + ": this capture unit's scaler (" + std::to_string(hardware.scaler) +
                      ") has no " + std::string(name));
    return {spec, value};
}

void StoreSetting(const SettingSpec& spec, int32_t value) {
    RegistryKey key;
    key.Create(HKEY_CURRENT_USER, kUserSettingsKey);
    // The value is converted to DWORD, so a negative hue is stored as its 32-bit pattern: -1
    // becomes 0xFFFFFFFF.
    key.SetDword(spec.valueName, static_cast<DWORD>(value));
}

StoredFormat CurrentStoredFormat() {
    Channel in = Channel::Open(VIDEO_IN);
    const SettingsImage board = BoardSettings(in);
    in.Close();
    RegistryKey key;
    const bool stored = key.Open(HKEY_CURRENT_USER, kUserSettingsKey) &&
                        (key.Dword(u"Width") || key.Dword(u"Height") || key.Dword(u"Format"));
    return {board.width, board.height, board.code, stored};
}

void StoreFormat(uint32_t width, uint32_t height, uint32_t code) {
    RegistryKey key;
    key.Create(HKEY_CURRENT_USER, kUserSettingsKey);
    key.SetDword(u"Width", width);
    key.SetDword(u"Height", height);
    key.SetDword(u"Format", code);
}

std::vector<pixfmt::Rgb> StoredPalette() {
    RegistryKey key;
    std::vector<pixfmt::Rgb> colours;
    if (!key.Open(HKEY_CURRENT_USER, kVidcapKey)) return colours;
    auto data = key.Binary(u"Palette");
    // Gives an empty palette when the key or value is missing, the length is not a multiple of 3
    // or there are more than 256 colours: 768 bytes give 256 colours, while 769 give none.
    if (!data || data->size() % 3 != 0 || data->size() / 3 > 256) return colours;
    for (size_t i = 0; i + 2 < data->size(); i += 3) colours.push_back({(*data)[i], (*data)[i + 1], (*data)[i + 2]});
    return colours;
}

void StorePalette(const std::vector<pixfmt::Rgb>& colours) {
    // Stored as plain R, G, B bytes per colour, the layout StoredPalette reads back.
    std::vector<uint8_t> data;
    for (const auto& c : colours) {
        data.push_back(c.r);
        data.push_back(c.g);
        data.push_back(c.b);
    }
    RegistryKey key;
    key.Create(HKEY_CURRENT_USER, kVidcapKey);
    key.SetBinary(u"Palette", data);
}

void ForgetPalette() {
    RegistryKey key;
    // The read-only Open first keeps a missing key from being created just to delete from it; the
    // second key is needed because the first has only read access.
    if (key.Open(HKEY_CURRENT_USER, kVidcapKey)) {
        RegistryKey writable;
        writable.Create(HKEY_CURRENT_USER, kVidcapKey);
        writable.Delete(u"Palette");
    }
}

}  // namespace vidcap
