#pragma once
// Scanned code content: a decoded QR or barcode text read as the typed content phone camera apps
// act on (a link with warnings about suspicious features, a Wi-Fi network, a contact with its
// card, an e-mail to write, a phone number, a text message) or else plain text. Classification
// never fails, never logs and never opens, stores or sends anything.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zv-qr/payload.h"

namespace zv::qr {

enum class UrlWarning : std::uint8_t { Insecure, UserInfo, IpHost, Idn, Long };

struct UrlCode {
    std::string url;
    std::string host;
    std::vector<UrlWarning> warnings;
    bool operator==(const UrlCode&) const = default;
};
struct WifiCode {
    std::string ssid;
    std::string password;
    bool hidden = false;
    WifiAuth auth = WifiAuth::Wpa;
    bool operator==(const WifiCode&) const = default;
};
struct ContactCode {
    Contact contact;
    std::string vcf;
    bool operator==(const ContactCode&) const = default;
};
struct EmailCode {
    std::string to;
    std::string subject;
    std::string body;
    bool operator==(const EmailCode&) const = default;
};
struct PhoneCode {
    std::string number;
    bool operator==(const PhoneCode&) const = default;
};
struct SmsCode {
    std::string number;
    std::string body;
    bool operator==(const SmsCode&) const = default;
};
struct TextCode {
    std::string text;
    bool operator==(const TextCode&) const = default;
};

using CodeContent =
    std::variant<UrlCode, WifiCode, ContactCode, EmailCode, PhoneCode, SmsCode, TextCode>;

struct ScannedCode {
    std::string format;  // "QR", or the barcode symbology's name
    std::string raw;     // the decoded text exactly as given
    CodeContent content;
    bool operator==(const ScannedCode&) const = default;
};

// Links longer than this many bytes carry the "long" warning.
inline constexpr std::size_t kLongUrlBytes = 200;
// The longest text read as a link.
inline constexpr std::size_t kMaxLinkBytes = 4096;

ScannedCode classify_scan(std::string_view format, std::string_view text);
CodeContent classify_scan_text(std::string_view text);

// The (key, value) fields of a "WIFI:", "MECARD:" or "MATMSG:" body: fields end at unescaped
// ";", keys are trimmed and upper-cased, fields without ":" are dropped. An escaped double quote
// is left as U+E001 for the caller to restore after unquoting.
std::vector<std::pair<std::string, std::string>> split_code_fields(std::string_view text);
std::string unescape_vcard_text(std::string_view text);
std::vector<std::string> split_vcard_components(std::string_view text);
// "%XX" escapes decoded, the result read as UTF-8 with U+FFFD for ill-formed sequences.
std::string percent_decode(std::string_view text);
// "&"-separated name=value pairs: names ASCII-lowered, values with "+" as space, then decoded.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view text);

std::string_view url_warning_name(UrlWarning warning);

// The JSON forms the pages read: "format", "raw", "content" {"type": ..., fields...}.
nlohmann::ordered_json code_content_json(const CodeContent& content);
nlohmann::ordered_json scanned_code_json(const ScannedCode& code);

}  // namespace zv::qr
