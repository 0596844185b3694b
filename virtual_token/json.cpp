#include "json.hpp"

#include <cmath>
#include <stdexcept>

namespace zolav::vtoken {
namespace {

[[noreturn]] void wrong(const char* expected) { throw std::invalid_argument(std::string("JSON: ") + expected + " expected"); }

}  // namespace

Json parse_json(std::string_view text) { return Json::parse(text); }

std::string dump_json(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

const Json& member(const Json& object, const std::string& key) {
    static const Json null;
    if (!object.is_object()) return null;
    const auto it = object.find(key);
    return it == object.end() ? null : *it;
}

bool has(const Json& object, const std::string& key) { return !member(object, key).is_null(); }

bool as_bool(const Json& value) {
    if (!value.is_boolean()) wrong("boolean");
    return value.get<bool>();
}

std::int64_t as_int(const Json& value) {
    if (value.is_number_unsigned()) {
        if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) throw std::out_of_range("JSON: integer out of range");
        return value.get<std::int64_t>();
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) {
        const double v = value.get<double>();
        if (v != std::floor(v)) wrong("integer");
        if (v < -9223372036854775808.0 || v >= 9223372036854775808.0) throw std::out_of_range("JSON: integer out of range");
        return static_cast<std::int64_t>(v);
    }
    wrong("number");
}

const std::string& as_string(const Json& value) {
    if (!value.is_string()) wrong("string");
    return value.get_ref<const std::string&>();
}

const Json& as_array(const Json& value) {
    if (!value.is_array()) wrong("array");
    return value;
}

std::int64_t get_int(const Json& object, const std::string& key, std::int64_t fallback) {
    const Json& v = member(object, key);
    return v.is_null() ? fallback : as_int(v);
}

std::string get_string(const Json& object, const std::string& key, const std::string& fallback) {
    const Json& v = member(object, key);
    return v.is_null() ? fallback : as_string(v);
}

bool get_bool(const Json& object, const std::string& key, bool fallback) {
    const Json& v = member(object, key);
    return v.is_null() ? fallback : as_bool(v);
}

}  // namespace zolav::vtoken
