// JSON for profiles, saved state and the control socket (nlohmann/json), with the
// reads that the token's inputs need: a member that is missing or null takes its
// default, and a value of the wrong type is an error, never a silent conversion.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace zolav::vtoken {

using Json = nlohmann::json;

Json parse_json(std::string_view text);
// Compact; bytes that are no UTF-8 are replaced rather than refused.
std::string dump_json(const Json& value);

// An object's member; null for a missing member or when the value is no object.
const Json& member(const Json& object, const std::string& key);
bool has(const Json& object, const std::string& key);  // present and not null

bool as_bool(const Json& value);
std::int64_t as_int(const Json& value);  // a whole number
const std::string& as_string(const Json& value);
const Json& as_array(const Json& value);

std::int64_t get_int(const Json& object, const std::string& key, std::int64_t fallback);
std::string get_string(const Json& object, const std::string& key, const std::string& fallback);
bool get_bool(const Json& object, const std::string& key, bool fallback);

}  // namespace zolav::vtoken
