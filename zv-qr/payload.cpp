/*
 * Turns typed-in content of six kinds into the text a QR code carries, or into an error code that
 * says which check refused it. build_payload dispatches on the variant through Builder to one
 * checker per kind; each checks its fields first and then assembles the string, escaping or
 * encoding by the rules of its target format. The size limit comes last, on the finished bytes,
 * because escaping makes text longer. The functions keep no state, so they can be called in any
 * order.
 */
#include "zv-qr/payload.h"

#include "zv-core/ascii.h"
#include "zv-core/case_map.h"
#include "zv-core/unicode.h"

namespace zv::qr {
namespace {

using core::trim_unicode;

// The link is expected without a scheme: "example.com/a?b" gives "example.com". A port stays in
// the result, as ':' does not end it.
std::string_view host_part(std::string_view link) {
    const auto end = link.find_first_of("/?#");
    return end == std::string_view::npos ? link : link.substr(0, end);
}

PayloadResult url_payload(std::string_view raw) {
    const std::string_view link = trim_unicode(raw);
    if (link.empty() || link.size() > kMaxUrlBytes) return std::unexpected(kErrUrl);
    // The loop has no step of its own: next_scalar moves pos on. Going by scalars rather than
    // bytes also finds spaces outside ASCII.
    for (std::size_t pos = 0; pos < link.size();) {
        const char32_t c = core::next_scalar(link, pos);
        if (core::is_unicode_space(c) || core::is_control(c)) return std::unexpected(kErrUrl);
    }
    const std::string lowered = core::ascii_lowercase(link);
    const std::string_view copy = lowered;
    if (copy.starts_with("https://") || copy.starts_with("http://")) {
        const auto scheme_end = copy.find("://") + 3;
        if (scheme_end >= copy.size()) return std::unexpected(kErrUrl);
        return std::string(link);
    }
    if (copy.find("://") != std::string_view::npos) return std::unexpected(kErrUrl);
    if (copy.starts_with("javascript:") || copy.starts_with("data:"))
        return std::unexpected(kErrUrl);
    // A link without a scheme must have a dot inside its host: "localhost" and ".com" fail. The
    // search for the dot has to stay first, as it also catches an empty host, on which front() and
    // back() would be undefined.
    const std::string_view host = host_part(link);
    if (host.find('.') == std::string_view::npos || host.front() == '.' || host.back() == '.')
        return std::unexpected(kErrUrl);
    return "https://" + std::string(link);
}

// Builds for example "WIFI:T:WPA;S:Cafe;P:12345678;;", where the last ';' closes the whole record.
// Name and password are not trimmed, since spaces can belong to them.
PayloadResult wifi_payload(const Wifi& wifi) {
    if (wifi.ssid.empty()) return std::unexpected(kErrSsid);
    std::string_view word;
    switch (wifi.auth) {
        case WifiAuth::Nopass:
            word = "nopass";
            break;
        case WifiAuth::Wep:
            word = "WEP";
            if (wifi.password.empty()) return std::unexpected(kErrPassword);
            break;
        case WifiAuth::Wpa: {
            word = "WPA";
            if (wifi.password.empty()) return std::unexpected(kErrPassword);
            // The length is counted in scalars, not bytes: eight two-byte letters count as 8, not
            // 16.
            const std::size_t chars = core::scalar_count(wifi.password);
            if (chars < 8 || chars > 63) return std::unexpected(kErrWpaLength);
            break;
        }
    }
    std::string out = "WIFI:T:";
    out += word;
    out += ";S:";
    out += escape_wifi_field(wifi.ssid);
    out += ';';
    // For an open network a password that is still filled in is left out without an error.
    if (wifi.auth != WifiAuth::Nopass) {
        out += "P:";
        out += escape_wifi_field(wifi.password);
        out += ';';
    }
    if (wifi.hidden) out += "H:true;";
    out += ';';
    return out;
}

bool any_non_blank(const std::vector<std::string>& entries) {
    for (const auto& e : entries)
        if (!core::is_blank(e)) return true;
    return false;
}

// A name, an organisation (through contact_display_name), a phone or an email is enough. A title,
// link, address or note alone is not.
PayloadResult contact_payload(const Contact& contact) {
    if (contact_display_name(contact).empty() && !any_non_blank(contact.phones) &&
        !any_non_blank(contact.emails))
        return std::unexpected(kErrContact);
    return build_vcard(contact);
}

PayloadResult email_payload(const EmailContent& email) {
    const std::string_view to = trim_unicode(email.to);
    if (!is_valid_email(to)) return std::unexpected(kErrEmail);
    std::vector<std::string> params;
    if (!core::is_blank(email.subject))
        params.push_back("subject=" + percent_encode(trim_unicode(email.subject)));
    // Unlike the subject, the body keeps its leading and trailing blanks.
    if (!core::is_blank(email.body))
        params.push_back("body=" + percent_encode(normalize_newlines(email.body)));
    std::string out = "mailto:" + std::string(to);
    for (std::size_t i = 0; i < params.size(); ++i) {
        out += i == 0 ? '?' : '&';
        out += params[i];
    }
    return out;
}

PayloadResult phone_payload(const PhoneContent& phone) {
    auto number = normalize_phone(phone.number);
    if (!number) return std::unexpected(kErrPhone);
    return "tel:" + *number;
}

// Visitor for QrContent, with one overload per kind; a new kind in the variant needs its own here.
struct Builder {
    PayloadResult operator()(const TextContent& c) const {
        if (core::is_blank(c.text)) return std::unexpected(kErrEmpty);
        return normalize_newlines(c.text);
    }
    PayloadResult operator()(const UrlContent& c) const { return url_payload(c.url); }
    PayloadResult operator()(const Wifi& c) const { return wifi_payload(c); }
    PayloadResult operator()(const Contact& c) const { return contact_payload(c); }
    PayloadResult operator()(const EmailContent& c) const { return email_payload(c); }
    PayloadResult operator()(const PhoneContent& c) const { return phone_payload(c); }
};

}  // namespace

PayloadResult build_payload(const QrContent& content) {
    PayloadResult payload = std::visit(Builder{}, content);
    if (payload && payload->size() > kMaxPayloadBytes) return std::unexpected(kErrTooLong);
    return payload;
}

std::string contact_display_name(const Contact& contact) {
    const std::string_view full = trim_unicode(contact.full_name);
    if (!full.empty()) return std::string(full);
    // The space is added even when one part is empty, and the trim below removes it: a last name
    // alone gives " Doe", then "Doe". With both empty only the space remains, and the organisation
    // is used.
    const std::string joined = std::string(trim_unicode(contact.first_name)) + " " +
                               std::string(trim_unicode(contact.last_name));
    const std::string_view name = trim_unicode(joined);
    if (!name.empty()) return std::string(name);
    return std::string(trim_unicode(contact.org));
}

// email_payload puts the address into the mailto link unencoded, so characters with a meaning
// there, such as '?', '&' and '%', must be refused here. The split is at the first '@', and a
// second one fails the domain check.
bool is_valid_email(std::string_view address) {
    const auto at = address.find('@');
    if (at == std::string_view::npos || at == 0) return false;
    const std::string_view local = address.substr(0, at);
    const std::string_view domain = address.substr(at + 1);
    if (domain.empty() || domain.find('@') != std::string_view::npos ||
        domain.find('.') == std::string_view::npos || domain.front() == '.')
        return false;
    if (address.size() > kMaxEmailBytes || address.back() == '.') return false;
    for (std::size_t pos = 0; pos < address.size();) {
        const char32_t c = core::next_scalar(address, pos);
        if (core::is_unicode_space(c) || core::is_control(c)) return false;
        // The range test must come before the cast, which would keep only the low byte: U+0126
        // would turn into 0x26, '&'.
        if (c < 0x80 &&
            std::string_view("\"&,<>?").find(static_cast<char>(c)) != std::string_view::npos)
            return false;
    }
    if (local.find_first_of("%()/:;[\\]") != std::string_view::npos) return false;
    for (std::size_t pos = 0; pos < domain.size();) {
        const char32_t c = core::next_scalar(domain, pos);
        if (c != '-' && c != '.' && !core::is_alphanumeric(c)) return false;
    }
    return true;
}

// Keeps the digits and drops the usual separators, so "+49 (30) 12-34" becomes "+49301234". Any
// other character refuses the number, as do fewer than 3 or more than 20 digits.
std::optional<std::string> normalize_phone(std::string_view number) {
    const std::string_view trimmed = trim_unicode(number);
    if (trimmed.empty()) return std::nullopt;
    std::string digits;
    for (char c : trimmed) {
        if (c >= '0' && c <= '9')
            digits += c;
        else if (std::string_view(" ()+-.").find(c) == std::string_view::npos)
            return std::nullopt;
    }
    if (digits.size() < 3 || digits.size() > 20) return std::nullopt;
    if (trimmed.front() == '+') return "+" + digits;
    return digits;
}

// Only a '\r' directly before '\n' is dropped; a lone one stays.
std::string normalize_newlines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out += text[i];
    }
    return out;
}

std::string percent_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // The bytes must be unsigned: with a signed char, c >> 4 would be negative from 0x80 up and
    // index outside kHex. "ä" (C3 A4) becomes "%C3%A4".
    for (unsigned char c : text) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// Puts a backslash before the characters that structure the record, so "a;b" becomes "a\;b" and
// does not end the field early. Going byte by byte suits UTF-8, whose multi-byte sequences contain
// no ASCII bytes.
std::string escape_wifi_field(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '"' || c == ',' || c == ':' || c == ';' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// No raw line break gets through, so a value cannot end its property line and start another.
// "\r\n" becomes a single escaped "\n", as the '\r' is dropped.
std::string escape_vcard_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '\n':
                out += "\\n";
                break;
            case '\r':
                break;
            case ',':
            case ';':
            case '\\':
                out += '\\';
                out += c;
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Blank values add no line, so callers can pass empty fields and list entries as they are. The
// name is written unescaped, which lets it carry parameters such as "TEL;TYPE=CELL".
void push_vcard_property(std::string& card, std::string_view name, std::string_view value) {
    const std::string_view trimmed = trim_unicode(value);
    if (trimmed.empty()) return;
    card += name;
    card += ':';
    card += escape_vcard_text(trimmed);
    card += "\r\n";
}

std::string build_vcard(const Contact& contact) {
    std::string card = "BEGIN:VCARD\r\nVERSION:3.0\r\n";
    // N and FN are written even when empty, as vCard 3.0 requires both. The semicolons between the
    // five parts of N are added after escaping, or they would be escaped too.
    card += "N:" + escape_vcard_text(trim_unicode(contact.last_name)) + ";" +
            escape_vcard_text(trim_unicode(contact.first_name)) + ";;;\r\n";
    card += "FN:" + escape_vcard_text(contact_display_name(contact)) + "\r\n";
    push_vcard_property(card, "ORG", contact.org);
    push_vcard_property(card, "TITLE", contact.title);
    for (const auto& phone : contact.phones) push_vcard_property(card, "TEL;TYPE=CELL", phone);
    for (const auto& email : contact.emails) push_vcard_property(card, "EMAIL", email);
    for (const auto& url : contact.urls) push_vcard_property(card, "URL", url);
    const std::string_view address = trim_unicode(contact.address);
    // ADR has seven parts and the whole address goes into the third, the street: two semicolons
    // before it, four after. push_vcard_property would escape these separators.
    if (!address.empty()) card += "ADR:;;" + escape_vcard_text(address) + ";;;;\r\n";
    const std::string_view note = trim_unicode(contact.note);
    if (!note.empty()) card += "NOTE:" + escape_vcard_text(note) + "\r\n";
    card += "END:VCARD\r\n";
    return card;
}

// Any word not listed counts as WPA, so "WPA2" does too, while empty text means an open network.
// The names from wifi_auth_name read back as the same value.
WifiAuth parse_wifi_auth(std::string_view text) {
    const std::string word = core::ascii_lowercase(trim_unicode(text));
    if (word == "wep") return WifiAuth::Wep;
    if (word.empty() || word == "none" || word == "open" || word == "nopass")
        return WifiAuth::Nopass;
    return WifiAuth::Wpa;
}

std::string_view wifi_auth_name(WifiAuth auth) {
    switch (auth) {
        case WifiAuth::Wpa:
            return "wpa";
        case WifiAuth::Wep:
            return "wep";
        case WifiAuth::Nopass:
            return "nopass";
    }
    // Reached only by a value outside the enumerators; it falls back to WPA, as parse_wifi_auth
    // does.
    return "wpa";
}

}  // namespace zv::qr
