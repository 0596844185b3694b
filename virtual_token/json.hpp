// A small JSON value for profiles, saved state and the control socket. The token keeps
// its dependencies to the C++ library and OpenSSL, so it carries its own reader and writer.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zolav::vtoken {

class Json;
using JsonArray = std::vector<Json>;
using JsonObject = std::map<std::string, Json>;

struct JsonError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Json {
public:
    Json() = default;
    Json(std::nullptr_t) {}
    Json(bool b) : value_(b) {}
    Json(int v) : value_(static_cast<double>(v)) {}
    Json(unsigned v) : value_(static_cast<double>(v)) {}
    Json(long v) : value_(static_cast<double>(v)) {}
    Json(unsigned long v) : value_(static_cast<double>(v)) {}
    Json(long long v) : value_(static_cast<double>(v)) {}
    Json(unsigned long long v) : value_(static_cast<double>(v)) {}
    Json(double v) : value_(v) {}
    Json(const char* s) : value_(std::string(s)) {}
    Json(std::string s) : value_(std::move(s)) {}
    Json(std::string_view s) : value_(std::string(s)) {}
    Json(JsonArray a) : value_(std::make_shared<JsonArray>(std::move(a))) {}
    Json(JsonObject o) : value_(std::make_shared<JsonObject>(std::move(o))) {}

    static Json parse(std::string_view text);
    std::string dump() const;

    bool is_null() const { return value_.index() == 0; }
    bool is_bool() const { return value_.index() == 1; }
    bool is_number() const { return value_.index() == 2; }
    bool is_string() const { return value_.index() == 3; }
    bool is_array() const { return value_.index() == 4; }
    bool is_object() const { return value_.index() == 5; }

    bool as_bool() const;
    double as_number() const;
    std::int64_t as_int() const;
    const std::string& as_string() const;
    const JsonArray& as_array() const;
    JsonArray& as_array();
    const JsonObject& as_object() const;
    JsonObject& as_object();

    // Object member access; a missing member reads as null.
    const Json& operator[](const std::string& key) const;
    Json& operator[](const std::string& key);
    bool has(const std::string& key) const;

    // Typed reads of an object member with a default for a missing or null member.
    std::int64_t get_int(const std::string& key, std::int64_t fallback) const;
    std::string get_string(const std::string& key, const std::string& fallback) const;
    bool get_bool(const std::string& key, bool fallback) const;

private:
    void dump_to(std::string& out) const;
    std::variant<std::monostate, bool, double, std::string, std::shared_ptr<JsonArray>,
                 std::shared_ptr<JsonObject>>
        value_;
};

}  // namespace zolav::vtoken
