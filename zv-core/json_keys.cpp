/*
 * Runs the text through nlohmann's event parser without building a tree. The handler keeps one set
 * of keys for each object still open; a repeated key or a syntax fault stores its message in
 * `fault` and ends the parse by returning false. `json_key_fault` turns that outcome into an
 * optional message.
 */
#include "zv-core/json_keys.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <set>
#include <vector>

namespace zv::core {

namespace {

using Json = nlohmann::json;

class KeyChecker final : public nlohmann::json_sax<Json> {
public:
    std::string fault;

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override {
        m_keys.emplace_back();
        return true;
    }
    bool key(string_t& key) override {
        // Only the innermost open object's set is asked: {"a":{"a":1}} passes, while {"a":1,"a":2}
        // stops at the second "a".
        if (!m_keys.back().insert(key).second) {
            fault = fmt::format("duplicate field `{}`", key);
            return false;
        }
        return true;
    }
    bool end_object() override {
        m_keys.pop_back();
        return true;
    }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& e) override {
        fault = e.what();
        return false;
    }

private:
    std::vector<std::set<std::string>> m_keys;  // one per open object
};

}  // namespace

std::optional<std::string> json_key_fault(std::string_view text) {
    KeyChecker checker;
    if (Json::sax_parse(text, &checker)) return std::nullopt;
    // A failed parse must not return an empty optional, which callers read as sound, so a missing
    // message gets a general one.
    return checker.fault.empty() ? std::string("not JSON") : checker.fault;
}

}  // namespace zv::core
