#pragma once
// QR payloads: the generator's typed content (a text, a link, a Wi-Fi network, a contact, an
// e-mail, a phone number) checked and turned into the text a code carries, in the forms phone
// camera apps act on. Every refusal is a "qr.err." message key; nothing here logs or keeps state.
// The small text operations are shared with the reading of scanned codes (scan.h).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zv::qr {

// Refusals of the payload builder and the encoder.
inline constexpr std::string_view kErrEmpty = "qr.err.empty";
inline constexpr std::string_view kErrUrl = "qr.err.url";
inline constexpr std::string_view kErrSsid = "qr.err.ssid";
inline constexpr std::string_view kErrPassword = "qr.err.password";
inline constexpr std::string_view kErrWpaLength = "qr.err.wpaLength";
inline constexpr std::string_view kErrContact = "qr.err.contact";
inline constexpr std::string_view kErrEmail = "qr.err.email";
inline constexpr std::string_view kErrPhone = "qr.err.phone";
inline constexpr std::string_view kErrTooLong = "qr.err.tooLong";

// The longest payload, and the longest link, in UTF-8 bytes.
inline constexpr std::size_t kMaxPayloadBytes = 4096;
inline constexpr std::size_t kMaxUrlBytes = 2048;
// The longest e-mail address in bytes.
inline constexpr std::size_t kMaxEmailBytes = 254;

enum class WifiAuth : std::uint8_t { Wpa, Wep, Nopass };

struct Wifi {
    std::string ssid;
    WifiAuth auth = WifiAuth::Wpa;
    std::string password;
    bool hidden = false;
    bool operator==(const Wifi&) const = default;
};

struct Contact {
    std::string first_name;
    std::string last_name;
    std::string full_name;
    std::string org;
    std::string title;
    std::vector<std::string> phones;
    std::vector<std::string> emails;
    std::vector<std::string> urls;
    std::string address;
    std::string note;
    bool operator==(const Contact&) const = default;
};

struct TextContent {
    std::string text;
    bool operator==(const TextContent&) const = default;
};
struct UrlContent {
    std::string url;
    bool operator==(const UrlContent&) const = default;
};
struct EmailContent {
    std::string to;
    std::string subject;
    std::string body;
    bool operator==(const EmailContent&) const = default;
};
struct PhoneContent {
    std::string number;
    bool operator==(const PhoneContent&) const = default;
};

// The kinds in their declaration order: "text", "url", "wifi", "contact", "email", "phone".
using QrContent = std::variant<TextContent, UrlContent, Wifi, Contact, EmailContent, PhoneContent>;

// The payload, or the message key of the first rule it breaks.
using PayloadResult = std::expected<std::string, std::string_view>;

PayloadResult build_payload(const QrContent& content);

// The trimmed full name; else the trimmed first and last names joined by one space; else the
// trimmed organisation (possibly empty).
std::string contact_display_name(const Contact& contact);

// A plain address check (no trimming: white space anywhere makes the address invalid).
bool is_valid_email(std::string_view address);

// "+" and the ASCII digits when the trimmed text begins with "+", else the digits; nothing for
// characters other than digits, spaces, "(", ")", "+", "-", "." or for fewer than 3 or more than
// 20 digits.
std::optional<std::string> normalize_phone(std::string_view number);

// Every CR LF pair becomes LF; lone CRs and LFs stay.
std::string normalize_newlines(std::string_view text);

// Every byte outside A-Z, a-z, 0-9, "-", ".", "_", "~" as "%" and two upper-case hex digits.
std::string percent_encode(std::string_view text);

// A backslash before each of `"` `,` `:` `;` and backslash.
std::string escape_wifi_field(std::string_view text);

// LF as backslash-n, CR dropped, `,` `;` and backslash escaped by a backslash.
std::string escape_vcard_text(std::string_view text);

// Appends "NAME:value\r\n" with the value trimmed and escaped, or nothing for a blank value.
void push_vcard_property(std::string& card, std::string_view name, std::string_view value);

// The contact as a vCard 3.0 text with CR LF line ends, never folded.
std::string build_vcard(const Contact& contact);

// "WEP" gives wep; empty, "NONE", "OPEN", "NOPASS" give nopass; anything else wpa (trimmed,
// ASCII case ignored).
WifiAuth parse_wifi_auth(std::string_view text);

std::string_view wifi_auth_name(WifiAuth auth);

}  // namespace zv::qr
