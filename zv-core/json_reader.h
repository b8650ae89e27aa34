#pragma once
// The one strict JSON reader of the program's own files and of the documents it is sent. It reads
// the bytes as given, one token at a time: one value with JSON white space (space, tab, line feed,
// carriage return) around its tokens and nothing after it, no byte-order mark, strings of
// well-formed UTF-8 whose escapes name whole characters, numbers as the grammar writes them and
// inside the double range, objects and arrays nested at most `max_depth` levels (the document's
// own level counted). A fault stops the reading and says where: the line (from 1) and the column
// (bytes from the line's start) of the byte that could not be taken, or of the end.
//
// Pulled a token at a time (`JsonReader`), callers read their records as they meet them; as a
// whole (`read_json_document`), the text becomes a tree whose objects name each key once.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zv-core/json_depth.h"

namespace zv::core {

enum class JsonKind : std::uint8_t { Null, Bool, Number, String, Array, Object };

// One scalar as read; numbers keep how they were written: an integer without fraction or exponent
// inside the 64-bit range is Unsigned (non-negative) or Signed (negative), anything else Float.
struct JsonScalar {
    enum class Number : std::uint8_t { Unsigned, Signed, Float };

    JsonKind kind = JsonKind::Null;
    bool boolean = false;
    Number number = Number::Unsigned;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
    std::string text;          // a string's value
    std::string_view literal;  // a number as written, within the text read (empty elsewhere)
};

struct JsonFault {
    std::string message;
    std::uint32_t line = 1;
    std::uint32_t column = 0;

    // "<message> at line L column C".
    std::string text() const;
};

template <typename T>
using JsonRead = std::expected<T, JsonFault>;

class JsonReader {
public:
    explicit JsonReader(std::string_view text, std::size_t max_depth = kMaxJsonDepth)
        : m_text(text), m_max_depth(max_depth) {}

    // The kind of the next value, without consuming it.
    JsonRead<JsonKind> peek();
    // Consumes a null, boolean, number or string.
    JsonRead<JsonScalar> read_scalar();
    // Enters the object or array that comes next.
    JsonRead<void> begin_object();
    JsonRead<void> begin_array();
    // The next member's key, its value coming next; none after the object's last member (the
    // object is then left).
    JsonRead<std::optional<std::string>> next_key();
    // Whether another element follows; false after the last one (the array is then left).
    JsonRead<bool> next_element();
    // Consumes one whole value of any kind.
    JsonRead<void> skip_value();
    // After the document only white space may follow.
    JsonRead<void> finish();

    // A fault at the place where reading stopped.
    JsonFault fault_here(std::string message) const { return at(m_pos, std::move(message)); }
    // A fault at the byte the reader stands on (after `peek`, the next value's first byte).
    JsonFault fault_ahead(std::string message) const { return syntax(std::move(message)); }

private:
    struct Frame {
        bool object = false;
        bool first = true;
    };

    bool at_end() const { return m_pos >= m_text.size(); }
    void skip_space();
    // The place after the first `consumed` bytes.
    JsonFault at(std::size_t consumed, std::string message) const;
    JsonFault syntax(std::string message) const;
    JsonFault eof(std::string message) const { return at(m_text.size(), std::move(message)); }

    JsonRead<void> take_pending_colon();
    JsonRead<void> begin(char open, bool object);
    JsonRead<void> expect_word(std::string_view word);
    JsonRead<std::uint32_t> read_hex4();
    JsonRead<void> read_escape(std::string& out);
    JsonRead<void> copy_multibyte(std::string& out);
    JsonRead<void> read_string(std::string& out);
    JsonRead<void> read_digits();
    JsonRead<void> read_number(JsonScalar& s);

    std::string_view m_text;
    std::size_t m_max_depth;
    std::size_t m_pos = 0;
    std::vector<Frame> m_frames;
    bool m_colon_pending = false;
};

// The whole text as one document, read by `JsonReader`: a key given twice in one object is the
// fault "duplicate field `<key>`" (the tree would keep only the last). Integers keep their kind
// (unsigned, signed), anything else with a fraction or exponent, or beyond 64 bits, is a float.
JsonRead<nlohmann::json> read_json_document(std::string_view text,
                                            std::size_t max_depth = kMaxJsonDepth);

}  // namespace zv::core
