// The strict pull reader of "config.json": the program's one strict JSON reader
// (zv-core/json_reader.h) hands values to the settings decoder as it asks for them, so a fault is
// reported where reading stopped, with its line (from 1) and column (bytes from the line's start),
// and nothing after it is read. Objects and arrays nest at most 128 levels deep.

#include <type_traits>

#include "zv-core/config/config.h"
#include "zv-core/config/config_decode.h"
#include "zv-core/json_reader.h"

namespace zv::core {

using namespace config_detail;

namespace {

DecodeError decode_error(JsonFault fault) {
    return DecodeError{std::move(fault.message), true, fault.line, fault.column};
}

template <typename T>
Decoded<T> decoded(JsonRead<T> read) {
    if (!read) return std::unexpected(decode_error(std::move(read).error()));
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(read).value();
    }
}

class TextSource final : public ValueSource {
public:
    explicit TextSource(std::string_view text) : m_reader(text) {}

    Decoded<JsonKind> peek() override { return decoded(m_reader.peek()); }
    Decoded<Scalar> read_scalar() override { return decoded(m_reader.read_scalar()); }
    DecodeStatus begin_object() override { return decoded(m_reader.begin_object()); }
    DecodeStatus begin_array() override { return decoded(m_reader.begin_array()); }
    Decoded<std::optional<std::string>> next_key() override { return decoded(m_reader.next_key()); }
    Decoded<bool> next_element() override { return decoded(m_reader.next_element()); }
    DecodeStatus skip_value() override { return decoded(m_reader.skip_value()); }

    std::optional<std::size_t> object_size() override { return std::nullopt; }

    DecodeError fault(std::string message) override {
        return decode_error(m_reader.fault_here(std::move(message)));
    }
    DecodeError fault_at_value(std::string message) override {
        return decode_error(m_reader.fault_ahead(std::move(message)));
    }
    DecodeError choice_type_fault() override { return fault_at_value("expected value"); }

    DecodeStatus finish() { return decoded(m_reader.finish()); }

private:
    JsonReader m_reader;
};

ConfigParseError to_parse_error(const DecodeError& e) {
    return ConfigParseError{e.text(), e.line, e.column};
}

}  // namespace

std::expected<Config, ConfigParseError> parse_config(std::string_view bytes) {
    TextSource src(bytes);
    auto config = decode_config(src);
    if (!config) return std::unexpected(to_parse_error(config.error()));
    if (auto end = src.finish(); !end) return std::unexpected(to_parse_error(end.error()));
    return std::move(config).value();
}

}  // namespace zv::core
