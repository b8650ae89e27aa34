#pragma once
// Reading what a phone sends: the HTTP/1.x request head, header lookups, the percent-decoded
// header texts, the cleaning of names, and the image type of an upload's first bytes. Every
// function here is pure and takes any bytes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zv::phone {

// Header fields a request head may carry; one more makes it malformed.
inline constexpr std::size_t kMaxHeaderFields = 48;

struct Header {
    std::string name;   // the bytes as received, case kept
    std::string value;  // UTF-8, each ill-formed sequence replaced by U+FFFD
    bool operator==(const Header&) const = default;
};
using Headers = std::vector<Header>;

struct RequestHead {
    std::string method;
    std::string target;      // valid UTF-8
    std::string version;     // "HTTP/1.0" or "HTTP/1.1"
    Headers headers;         // in the order received
    std::size_t length = 0;  // bytes up to and including the empty line that ends the head
};

enum class HeadState : std::uint8_t { Complete, Incomplete, Malformed };

struct HeadParse {
    HeadState state = HeadState::Incomplete;
    RequestHead head;  // filled when complete
};

// Parses the start of `buffer` as a request head. Empty lines before the request line are
// skipped; lines end in CR LF or in LF alone. The request line is a method token, one space, a
// target of visible UTF-8 characters, one space and the version; each field is a name token, a
// colon and a value of visible characters, spaces and tabs, without folded continuation lines.
// A head that cannot become valid however it goes on is malformed at once.
HeadParse parse_request_head(std::string_view buffer);

// The value of the first header whose name equals `lower_name` ignoring ASCII case.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view lower_name);

// The bytes read as UTF-8, each ill-formed sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// Percent-decodes: "%" and two hexadecimal digits give that byte, everything else (a lone "%",
// "+") passes through; the result is read as UTF-8 with U+FFFD for ill-formed sequences.
std::string decode_header_text(std::string_view value);

// Drops control characters (below U+0020, U+007F to U+009F), the bidirectional formatting
// characters (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069) and " * / : < > ? \ |,
// trims Unicode white space at both ends and keeps at most the first `n` characters.
std::string truncate_chars(std::string_view text, std::size_t n);

// An unsigned 64-bit decimal number with an optional leading "+", after trimming white space at
// both ends; none for an empty text, a sign "-", any other character or a value beyond 64 bits.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text);

enum class ImageType : std::uint8_t { Png, Jpeg, Unsupported };
// PNG: the 8-byte signature; JPEG: FF D8 FF; nothing further is looked at.
ImageType sniff_image_type(std::span<const std::uint8_t> bytes);

}  // namespace zv::phone
