#include "json.hpp"

#include <cmath>
#include <cstdio>

namespace zolav::vtoken {

namespace {

class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    Json document() {
        Json v = value();
        skip_space();
        if (pos_ != text_.size()) fail("trailing characters");
        return v;
    }

private:
    [[noreturn]] void fail(const char* what) const {
        throw JsonError(std::string("JSON: ") + what + " at offset " + std::to_string(pos_));
    }

    void skip_space() {
        while (pos_ < text_.size() &&
               (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r'))
            ++pos_;
    }

    char peek() {
        skip_space();
        if (pos_ >= text_.size()) fail("unexpected end");
        return text_[pos_];
    }

    void expect_word(std::string_view word) {
        if (text_.substr(pos_, word.size()) != word) fail("unknown word");
        pos_ += word.size();
    }

    Json value() {
        if (++depth_ > 64) fail("nesting too deep");
        Json result;
        switch (peek()) {
        case '{': result = object(); break;
        case '[': result = array(); break;
        case '"': result = Json(string()); break;
        case 't': expect_word("true"); result = Json(true); break;
        case 'f': expect_word("false"); result = Json(false); break;
        case 'n': expect_word("null"); break;
        default: result = number(); break;
        }
        --depth_;
        return result;
    }

    Json object() {
        JsonObject members;
        ++pos_;
        if (peek() == '}') {
            ++pos_;
            return Json(std::move(members));
        }
        for (;;) {
            if (peek() != '"') fail("member name expected");
            std::string key = string();
            if (peek() != ':') fail("':' expected");
            ++pos_;
            members[key] = value();
            char c = peek();
            ++pos_;
            if (c == '}') break;
            if (c != ',') fail("',' or '}' expected");
        }
        return Json(std::move(members));
    }

    Json array() {
        JsonArray items;
        ++pos_;
        if (peek() == ']') {
            ++pos_;
            return Json(std::move(items));
        }
        for (;;) {
            items.push_back(value());
            char c = peek();
            ++pos_;
            if (c == ']') break;
            if (c != ',') fail("',' or ']' expected");
        }
        return Json(std::move(items));
    }

    static void append_utf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    std::uint32_t hex4() {
        if (pos_ + 4 > text_.size()) fail("short \\u escape");
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            char c = text_[pos_++];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= static_cast<std::uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= static_cast<std::uint32_t>(c - 'A' + 10);
            else fail("bad \\u escape");
        }
        return v;
    }

    std::string string() {
        ++pos_;  // opening quote
        std::string out;
        for (;;) {
            if (pos_ >= text_.size()) fail("unterminated string");
            char c = text_[pos_++];
            if (c == '"') return out;
            if (static_cast<unsigned char>(c) < 0x20) fail("control character in string");
            if (c != '\\') {
                out += c;
                continue;
            }
            if (pos_ >= text_.size()) fail("unterminated escape");
            char e = text_[pos_++];
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                std::uint32_t cp = hex4();
                if (cp >= 0xD800 && cp < 0xDC00 && text_.substr(pos_, 2) == "\\u") {
                    pos_ += 2;
                    std::uint32_t low = hex4();
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                append_utf8(out, cp);
                break;
            }
            default: fail("unknown escape");
            }
        }
    }

    Json number() {
        std::size_t start = pos_;
        if (pos_ < text_.size() && (text_[pos_] == '-' || text_[pos_] == '+')) ++pos_;
        while (pos_ < text_.size()) {
            char c = text_[pos_];
            if ((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '-' || c == '+')
                ++pos_;
            else
                break;
        }
        if (start == pos_) fail("value expected");
        std::string digits(text_.substr(start, pos_ - start));
        char* end = nullptr;
        double v = std::strtod(digits.c_str(), &end);
        if (end != digits.c_str() + digits.size()) fail("bad number");
        return Json(v);
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    int depth_ = 0;
};

void dump_string(std::string& out, const std::string& s) {
    out += '"';
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
}

const Json& null_json() {
    static const Json null;
    return null;
}

}  // namespace

Json Json::parse(std::string_view text) { return Reader(text).document(); }

std::string Json::dump() const {
    std::string out;
    dump_to(out);
    return out;
}

void Json::dump_to(std::string& out) const {
    switch (value_.index()) {
    case 0: out += "null"; break;
    case 1: out += std::get<bool>(value_) ? "true" : "false"; break;
    case 2: {
        double v = std::get<double>(value_);
        char buf[32];
        if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15)
            std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v));
        else
            std::snprintf(buf, sizeof buf, "%.17g", v);
        out += buf;
        break;
    }
    case 3: dump_string(out, std::get<std::string>(value_)); break;
    case 4: {
        out += '[';
        bool first = true;
        for (const Json& item : *std::get<4>(value_)) {
            if (!first) out += ',';
            first = false;
            item.dump_to(out);
        }
        out += ']';
        break;
    }
    case 5: {
        out += '{';
        bool first = true;
        for (const auto& [key, item] : *std::get<5>(value_)) {
            if (!first) out += ',';
            first = false;
            dump_string(out, key);
            out += ':';
            item.dump_to(out);
        }
        out += '}';
        break;
    }
    }
}

bool Json::as_bool() const {
    if (!is_bool()) throw JsonError("JSON: boolean expected");
    return std::get<bool>(value_);
}

double Json::as_number() const {
    if (!is_number()) throw JsonError("JSON: number expected");
    return std::get<double>(value_);
}

std::int64_t Json::as_int() const {
    double v = as_number();
    if (v != std::floor(v)) throw JsonError("JSON: integer expected");
    // Beyond the 64-bit range the conversion is undefined: a control client's
    // number there is no integer this token can take.
    if (v < -9223372036854775808.0 || v >= 9223372036854775808.0) throw JsonError("JSON: integer out of range");
    return static_cast<std::int64_t>(v);
}

const std::string& Json::as_string() const {
    if (!is_string()) throw JsonError("JSON: string expected");
    return std::get<std::string>(value_);
}

const JsonArray& Json::as_array() const {
    if (!is_array()) throw JsonError("JSON: array expected");
    return *std::get<4>(value_);
}

JsonArray& Json::as_array() {
    if (!is_array()) throw JsonError("JSON: array expected");
    auto& p = std::get<4>(value_);
    if (p.use_count() > 1) p = std::make_shared<JsonArray>(*p);  // values, not references
    return *p;
}

const JsonObject& Json::as_object() const {
    if (!is_object()) throw JsonError("JSON: object expected");
    return *std::get<5>(value_);
}

JsonObject& Json::as_object() {
    if (is_null()) value_ = std::make_shared<JsonObject>();
    if (!is_object()) throw JsonError("JSON: object expected");
    auto& p = std::get<5>(value_);
    if (p.use_count() > 1) p = std::make_shared<JsonObject>(*p);
    return *p;
}

const Json& Json::operator[](const std::string& key) const {
    if (!is_object()) return null_json();
    const auto& members = *std::get<5>(value_);
    auto it = members.find(key);
    return it == members.end() ? null_json() : it->second;
}

Json& Json::operator[](const std::string& key) { return as_object()[key]; }

bool Json::has(const std::string& key) const { return is_object() && !(*this)[key].is_null(); }

std::int64_t Json::get_int(const std::string& key, std::int64_t fallback) const {
    const Json& v = (*this)[key];
    return v.is_null() ? fallback : v.as_int();
}

std::string Json::get_string(const std::string& key, const std::string& fallback) const {
    const Json& v = (*this)[key];
    return v.is_null() ? fallback : v.as_string();
}

bool Json::get_bool(const std::string& key, bool fallback) const {
    const Json& v = (*this)[key];
    return v.is_null() ? fallback : v.as_bool();
}

}  // namespace zolav::vtoken
