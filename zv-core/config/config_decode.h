#pragma once
// The one decoder of the settings records (config_records.cpp), shared by the settings file's
// reader and the settings form's decoder. It pulls values from a `ValueSource`: the strict text
// reader of "config.json" (config_read.cpp) or a parsed JSON tree sent by the pages
// (config_form.cpp). The two sources differ only where the document's two roads differ: the text
// meets keys in text order, repeats included, and places its messages at a line and column; the
// tree has each key once, visits keys in ascending byte order and carries no position.
//
// Messages follow fixed templates: "invalid type: {}, expected {}", "invalid value: {}, expected
// {}", "invalid length {}, expected {}", "missing field `{}`", "duplicate field `{}`" and
// "unknown variant `{}`, expected {}".

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zv-core/config/config.h"
#include "zv-core/json_reader.h"

namespace zv::core::config_detail {

// The values as the strict reader gives them (zv-core/json_reader.h); the tree source fills the
// same scalars.
using JsonKind = core::JsonKind;
using Scalar = core::JsonScalar;

struct DecodeError {
    std::string message;
    bool has_position = false;
    std::uint32_t line = 0;
    std::uint32_t column = 0;

    // The message with " at line L column C" when the place is known.
    std::string text() const;
};

template <typename T>
using Decoded = std::expected<T, DecodeError>;
using DecodeStatus = std::expected<void, DecodeError>;

class ValueSource {
public:
    virtual ~ValueSource() = default;

    // The kind of the next value, without consuming it.
    virtual Decoded<JsonKind> peek() = 0;
    // Consumes a null, boolean, number or string.
    virtual Decoded<Scalar> read_scalar() = 0;
    // Enters the object or array that comes next.
    virtual DecodeStatus begin_object() = 0;
    virtual DecodeStatus begin_array() = 0;
    // The next member's key, its value coming next; none after the object's last member (the
    // object is then left).
    virtual Decoded<std::optional<std::string>> next_key() = 0;
    // Whether another element follows; false after the last one (the array is then left).
    virtual Decoded<bool> next_element() = 0;
    // Consumes one whole value of any kind.
    virtual DecodeStatus skip_value() = 0;
    // The number of members of the object that comes next, when the source knows it.
    virtual std::optional<std::size_t> object_size() = 0;

    // A decoding fault at the place where reading stopped.
    virtual DecodeError fault(std::string message) = 0;
    // A decoding fault about the value that comes next, which is not consumed.
    virtual DecodeError fault_at_value(std::string message) = 0;
    // The fault for a choice (enumeration) given as a value that is neither a string nor an
    // object: the text reader's "expected value", the tree's invalid type expecting "string or
    // map".
    virtual DecodeError choice_type_fault() = 0;
};

// The description of a value inside invalid-type and invalid-value messages.
std::string describe_scalar(const Scalar& s);
std::string describe_kind(JsonKind kind);  // "sequence", "map" for the containers
// A floating-point number as the messages show it: shortest round-trip digits, plain notation
// with ".0" for whole numbers when it has at most 16 integer digits and is not below 0.00001.
std::string format_float(double v);
// A string as the messages show it: in double quotes with escapes.
std::string debug_quote(std::string_view text);
// "`a` or `b`", or "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);
std::string unknown_variant_message(std::string_view word, std::span<const std::string_view> names);

// The whole document, from the value that comes next.
Decoded<Config> decode_config(ValueSource& src);
Decoded<FormatOptions> decode_format_options(ValueSource& src);
Decoded<watermark::Spec> decode_watermark_spec(ValueSource& src);
Decoded<Step> decode_step(ValueSource& src);
// One top-level member of the document, read over what `config` holds for it; false (nothing
// read) when the key names no member.
Decoded<bool> decode_config_member(ValueSource& src, std::string_view key, Config& config);
// Whether `key` is one of the members of the image format options.
bool is_format_options_key(std::string_view key);

class JsonWriter;
// The written form of the whole document, by the same field tables the decoder reads by.
void write_config(JsonWriter& w, const Config& config);

}  // namespace zv::core::config_detail
