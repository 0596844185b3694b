// A small JSON writer: one document per command for scripts.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zolav::cli {

// One type for each kind of JSON value. kind_ decides which field Dump reads; the others keep
// their defaults. Set and Add do not check or change the kind, so call them only on a value from
// Object() or Array(), or what they add is not written.
class JsonValue {
public:
    static JsonValue String(const std::string& s);
    static JsonValue Number(std::int64_t n);
    static JsonValue Bool(bool b);
    static JsonValue Null();
    static JsonValue Object();
    static JsonValue Array();

    // Returns the same object, so calls can be chained.
    JsonValue& Set(const std::string& key, JsonValue value);  // objects
    JsonValue& Add(JsonValue value);                          // arrays
    std::string Dump() const;

private:
    enum class Kind { String, Number, Bool, Null, Object, Array } kind_ = Kind::Null;
    std::string text_;
    std::int64_t number_ = 0;
    bool flag_ = false;
    std::vector<std::pair<std::string, JsonValue>> members_;
    std::vector<JsonValue> items_;
};

std::string Hex(const std::uint8_t* data, std::size_t size);

}  // namespace zolav::cli
