/*
 * Builds JSON values as a tree and writes it out as compact text. The static makers set a value's
 * kind, Set and Add fill objects and arrays, and Dump walks the tree recursively, with Quote
 * escaping keys and strings.
 */
#include "json.h"

#include <cstdio>

namespace zolav::cli {
namespace {

std::string Quote(const std::string& s) {
    std::string out = "\"";
    // Unsigned, so that UTF-8 bytes from 0x80 up are not negative; they pass unchanged instead of
    // landing in the control-character branch.
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                out += escaped;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

}  // namespace

JsonValue JsonValue::String(const std::string& s) {
    JsonValue v;
    v.kind_ = Kind::String;
    v.text_ = s;
    return v;
}
JsonValue JsonValue::Number(std::int64_t n) {
    JsonValue v;
    v.kind_ = Kind::Number;
    v.number_ = n;
    return v;
}
JsonValue JsonValue::Bool(bool b) {
    JsonValue v;
    v.kind_ = Kind::Bool;
    v.flag_ = b;
    return v;
}
JsonValue JsonValue::Null() { return JsonValue{}; }
JsonValue JsonValue::Object() {
    JsonValue v;
    v.kind_ = Kind::Object;
    return v;
}
JsonValue JsonValue::Array() {
    JsonValue v;
    v.kind_ = Kind::Array;
    return v;
}

JsonValue& JsonValue::Set(const std::string& key, JsonValue value) {
    // A key that is already there keeps its place and gets the new value, so no key appears twice.
    // Other keys stay in the order they were added.
    for (auto& [k, v] : members_)
        if (k == key) {
            v = std::move(value);
            return *this;
        }
    members_.emplace_back(key, std::move(value));
    return *this;
}

JsonValue& JsonValue::Add(JsonValue value) {
    items_.push_back(std::move(value));
    return *this;
}

std::string JsonValue::Dump() const {
    switch (kind_) {
    case Kind::String: return Quote(text_);
    case Kind::Number: return std::to_string(number_);
    case Kind::Bool: return flag_ ? "true" : "false";
    case Kind::Null: return "null";
    case Kind::Object: {
        std::string out = "{";
        for (std::size_t i = 0; i < members_.size(); ++i)
            out += (i ? "," : "") + Quote(members_[i].first) + ":" + members_[i].second.Dump();
        return out + "}";
    }
    case Kind::Array: {
        std::string out = "[";
        for (std::size_t i = 0; i < items_.size(); ++i) out += (i ? "," : "") + items_[i].Dump();
        return out + "]";
    }
    }
    return "null";
}

std::string Hex(const std::uint8_t* data, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < size; ++i) {
        // Two digits per byte, high half first: 0x0a gives "0a".
        s += digits[data[i] >> 4];
        s += digits[data[i] & 15];
    }
    return s;
}

}  // namespace zolav::cli
