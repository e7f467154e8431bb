// The little JSON that --json prints: one object per command, written field by field.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace vidcap {

// The length of the well-formed UTF-8 sequence at the start of text, or 0 when it is not
// one (a stray continuation byte, a truncated, overlong or surrogate sequence, past U+10FFFF).
inline size_t Utf8SequenceLength(std::string_view text) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
    for (size_t i = 2; i < length; ++i)
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    return length;
}

// A JSON string. Text that is not UTF-8 (a file name is any bytes) keeps the document
// valid: each byte outside a well-formed sequence becomes U+FFFD, the replacement character.
inline std::string JsonString(std::string_view text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        const char c = text[i];
        const size_t length = Utf8SequenceLength(text.substr(i));
        if (length == 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        if (length > 1) {
            out.append(text.substr(i, length));
            i += length;
            continue;
        }
        ++i;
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
