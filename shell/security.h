#pragma once
// What every request to the shell must show before anything runs: our own Host, no foreign
// origin, the session's secret (compared in constant time) and a body within the limit. Kept apart
// from the server so that each rule is tested on its own.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zv-core/error.h"

namespace zv::shell {

inline constexpr std::size_t kSecretBytes = 32;  // written as 64 lower-case hexadecimal digits
inline constexpr std::string_view kSecretHeader = "x-zv-secret";
inline constexpr std::string_view kLabelHeader = "x-zv-label";
inline constexpr std::string_view kSessionCookie = "zv-session";
// Request bodies above this are refused before they are read: room for the PNG of a very large
// capture, nothing near what would exhaust memory.
inline constexpr std::uint64_t kMaxRequestBodyBytes = 256ull * 1024 * 1024;

// A fresh secret from the system's random source.
core::Result<std::string> make_session_secret();

// Equality whose time depends only on the lengths, never on where the texts differ.
bool constant_time_equal(std::string_view a, std::string_view b);

// The value of the cookie `name` in a Cookie header ("a=1; b=2"), or none.
std::optional<std::string_view> cookie_value(std::string_view cookie_header, std::string_view name);

// The parts of a request the rules look at; absent headers are none.
struct RequestFacts {
    std::string_view method = "GET";
    std::optional<std::string_view> host;
    std::optional<std::string_view> origin;
    std::optional<std::string_view> fetch_site;  // Sec-Fetch-Site
    std::optional<std::string_view> secret_header;
    std::optional<std::string_view> cookie_header;
    std::optional<std::string_view> content_length;
    std::optional<std::string_view> transfer_encoding;
};

struct RequestRules {
    std::string host;    // "127.0.0.1:<port>"
    std::string origin;  // "http://127.0.0.1:<port>"
    std::string secret;
    std::uint64_t max_body_bytes = kMaxRequestBodyBytes;
    bool needs_secret = true;
};

enum class Refusal {
    None,
    WrongHost,      // 421: a name or port that is not ours (DNS rebinding, another server)
    ForeignOrigin,  // 403: a request made by a page of another origin
    NoSecret,       // 401: the secret is missing or wrong
    NoLength,       // 411: a body sent without a length (chunked, or until the connection ends),
                    // whose size no limit could bound before reading it
    TooLarge,       // 413: the declared body is above the limit, or its length cannot be read
};

// The first rule the request breaks, in the order above, or Refusal::None.
Refusal check_request(const RequestFacts& facts, const RequestRules& rules);

int refusal_status(Refusal refusal);
std::string_view refusal_text(Refusal refusal);

}  // namespace zv::shell
