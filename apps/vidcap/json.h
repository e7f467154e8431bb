// The little JSON that --json prints: one object per command, written field by field.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace vidcap {

inline std::string JsonString(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
                    out += escaped;
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

class JsonObject {
public:
    JsonObject& Add(std::string_view key, std::string_view text) { return Put(key, JsonString(text)); }
    JsonObject& Add(std::string_view key, const char* text) { return Put(key, JsonString(text)); }
    JsonObject& Add(std::string_view key, const std::string& text) { return Put(key, JsonString(text)); }
    JsonObject& Add(std::string_view key, bool value) { return Put(key, value ? "true" : "false"); }
    JsonObject& Add(std::string_view key, int64_t value) { return Put(key, std::to_string(value)); }
    JsonObject& Add(std::string_view key, uint64_t value) { return Put(key, std::to_string(value)); }
    JsonObject& Add(std::string_view key, int32_t value) { return Put(key, std::to_string(value)); }
    JsonObject& Add(std::string_view key, uint32_t value) { return Put(key, std::to_string(value)); }
    JsonObject& Add(std::string_view key, double value) {
        char text[40];
        std::snprintf(text, sizeof text, "%.6g", value);
        return Put(key, text);
    }
    JsonObject& Add(std::string_view key, const JsonObject& object) { return Put(key, object.str()); }
    JsonObject& Add(std::string_view key, const std::vector<JsonObject>& items) {
        std::string list = "[";
        for (size_t i = 0; i < items.size(); ++i) list += (i ? ", " : "") + items[i].str();
        return Put(key, list + "]");
    }
    JsonObject& Add(std::string_view key, const std::vector<std::string>& items) {
        std::string list = "[";
        for (size_t i = 0; i < items.size(); ++i) list += (i ? ", " : "") + JsonString(items[i]);
        return Put(key, list + "]");
    }
    std::string str() const { return "{" + body_ + "}"; }

private:
    JsonObject& Put(std::string_view key, std::string_view json) {
        if (!body_.empty()) body_ += ", ";
        body_ += JsonString(key) + ": " + std::string(json);
        return *this;
    }
    std::string body_;
};

}  // namespace vidcap
