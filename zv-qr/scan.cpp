/*
 * The text of a scanned code is sorted into one typed content, which can then be written as JSON.
 * classify_scan_text tries the known forms in a fixed order; a reader that finds its essential
 * part missing returns nullopt, and the text passes on to the later forms and at last to plain
 * text, so every input gets a result. Wi-Fi, MECARD and MATMSG texts share split_code_fields,
 * vCards are split by line and component, and mailto and SMS texts use parse_query. No state is
 * kept between calls.
 */
#include "zv-qr/scan.h"

#include <optional>

#include "zv-core/ascii.h"
#include "zv-core/case_map.h"
#include "zv-core/percent.h"
#include "zv-core/unicode.h"

namespace zv::qr {
namespace {

using core::trim_unicode;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Stands in for an escaped colon while a field is split, so that only an unescaped colon can end
// the key. split_code_fields turns it back before it returns.
constexpr char32_t kEscapedColon = 0xE000;
// Stands in for an escaped quote and, unlike the colon, is still present in what split_code_fields
// returns: unquote must first tell enclosing quotes from escaped ones. Whoever takes values from
// there has to call restore_quotes or unquote.
constexpr char32_t kEscapedQuote = 0xE001;

// Searches for the encoded bytes of `from`; in valid UTF-8 such a match cannot begin in the middle
// of another character.
std::string replace_scalar(std::string_view text, char32_t from, std::string_view to) {
    std::string needle;
    core::append_utf8(needle, from);
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (true) {
        const auto at = text.find(needle, pos);
        if (at == std::string_view::npos) break;
        out.append(text.substr(pos, at - pos));
        out.append(to);
        pos = at + needle.size();
    }
    out.append(text.substr(pos));
    return out;
}

std::string restore_quotes(std::string_view text) {
    return replace_scalar(text, kEscapedQuote, "\"");
}

// The first of several equal keys wins. Null means the key is absent, which differs from an empty
// value; the pointer is good only while `fields` lives unchanged.
const std::string* first_field(const Fields& fields, std::string_view key) {
    for (const auto& [k, v] : fields)
        if (k == key) return &v;
    return nullptr;
}

std::string field_or_empty(const Fields& fields, std::string_view key) {
    const std::string* v = first_field(fields, key);
    return v ? *v : std::string();
}

std::string_view trim_end_unicode(std::string_view text) {
    // Trimming both ends and keeping the original start gives the end-trimmed text.
    const std::string_view both = trim_unicode(text);
    // An empty view need not point into `text`, so it is answered before the pointer subtraction
    // below.
    if (both.empty()) return {};
    const std::size_t end = static_cast<std::size_t>(both.data() - text.data()) + both.size();
    return text.substr(0, end);
}

// An organisation alone is enough, since contact_display_name falls back to it; a title, address,
// note or link alone is not.
bool has_contact_identity(const Contact& c) {
    return !contact_display_name(c).empty() || !c.phones.empty() || !c.emails.empty();
}

std::string unquote(std::string_view value) {
    // The length test keeps a single quote from counting as both the opening and the closing one.
    // Escaped quotes are still placeholders here, so a value written as \"abc\" keeps its quotes
    // while "abc" loses them.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
    return restore_quotes(value);
}

// From `WIFI:T:WPA;S:Cafe\;1;P:"a\"b";;` come the network name `Cafe;1` and the password `a"b`.
// The order of the fields does not matter, as each is looked up by key.
std::optional<CodeContent> read_wifi(std::string_view t) {
    const Fields fields = split_code_fields(t.substr(5));
    const std::string* ssid = first_field(fields, "S");
    if (!ssid || ssid->empty()) return std::nullopt;
    WifiCode wifi;
    const std::string* auth = first_field(fields, "T");
    // A missing T is passed on as empty text, which counts as an open network.
    wifi.auth = parse_wifi_auth(auth ? std::string_view(*auth) : std::string_view());
    // A password given for an open network is dropped.
    if (wifi.auth != WifiAuth::Nopass) wifi.password = unquote(field_or_empty(fields, "P"));
    const std::string* hidden = first_field(fields, "H");
    wifi.hidden = hidden && core::ascii_iequals(*hidden, "true");
    wifi.ssid = unquote(*ssid);
    return wifi;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (const auto& p : parts) {
        // The test looks at the output so far, so an empty first part would get no separator; both
        // callers pass non-empty parts only.
        if (!out.empty()) out += sep;
        out += p;
    }
    return out;
}

// Works in three steps: folded lines are put together, the known properties fill the contact, and
// the card text is rebuilt from all the lines, so properties the contact has no place for still
// reach `vcf`.
std::optional<CodeContent> read_vcard(std::string_view t) {
    const std::string text = normalize_newlines(t);
    std::vector<std::string> lines;
    {
        std::size_t pos = 0;
        while (pos < text.size()) {
            const auto lf = text.find('\n', pos);
            const std::string_view line = std::string_view(text).substr(
                pos, lf == std::string::npos ? std::string::npos : lf - pos);
            // A line that starts with a space or tab continues the one before, less that one
            // character: "NOTE:ab" and " cd" become "NOTE:abcd". This has to precede the search
            // for colons, or a continuation could pass for a property.
            if (!lines.empty() && !line.empty() && (line.front() == ' ' || line.front() == '\t'))
                lines.back().append(line.substr(1));
            else
                lines.emplace_back(line);
            if (lf == std::string::npos) break;
            pos = lf + 1;
        }
    }
    // A repeated N, FN, ORG, TITLE, ADR or NOTE overwrites the earlier one, while TEL, EMAIL and
    // URL add up.
    Contact c;
    bool ended = false;
    for (const std::string& line : lines) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string_view value = trim_unicode(std::string_view(line).substr(colon + 1));
        std::string_view name = std::string_view(line).substr(0, colon);
        // Parameters go first, then the group prefix, so that a dot inside a parameter is not
        // taken for the end of a group: "item1.TEL;TYPE=CELL" becomes "item1.TEL", then "TEL".
        if (const auto semi = name.find(';'); semi != std::string_view::npos)
            name = name.substr(0, semi);
        if (const auto dot = name.rfind('.'); dot != std::string_view::npos)
            name = name.substr(dot + 1);
        std::string key(name);
        for (char& ch : key)
            if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
        if (key == "N") {
            // Split before unescaping, so that an escaped semicolon stays inside its component.
            // There is at least one part even for an empty value, which parts[0] relies on.
            const auto parts = split_vcard_components(value);
            c.last_name = unescape_vcard_text(parts[0]);
            c.first_name = parts.size() > 1 ? unescape_vcard_text(parts[1]) : std::string();
        } else if (key == "FN") {
            c.full_name = unescape_vcard_text(value);
        } else if (key == "ORG") {
            // Empty units leave no stray separators: "Works;;Sales" becomes "Works, Sales".
            std::vector<std::string> kept;
            for (const auto& part : split_vcard_components(value)) {
                std::string u = unescape_vcard_text(part);
                if (!u.empty()) kept.push_back(std::move(u));
            }
            c.org = join(kept, ", ");
        } else if (key == "TITLE") {
            c.title = unescape_vcard_text(value);
        } else if (key == "TEL") {
            if (!value.empty()) {
                std::string_view v = value;
                // Some cards give the number as a tel: URI; only the bare number is kept.
                if (core::ascii_istarts_with(v, "tel:")) v = v.substr(4);
                c.phones.push_back(unescape_vcard_text(v));
            }
        } else if (key == "EMAIL") {
            if (!value.empty()) c.emails.push_back(unescape_vcard_text(value));
        } else if (key == "URL") {
            if (!value.empty()) c.urls.push_back(unescape_vcard_text(value));
        } else if (key == "ADR") {
            std::vector<std::string> kept;
            for (const auto& part : split_vcard_components(value)) {
                const std::string u = unescape_vcard_text(part);
                const std::string_view trimmed = trim_unicode(u);
                if (!trimmed.empty()) kept.emplace_back(trimmed);
            }
            c.address = join(kept, ", ");
        } else if (key == "NOTE") {
            c.note = unescape_vcard_text(value);
        } else if (key == "END") {
            ended = true;
        }
    }
    // Without a name, organisation, phone or e-mail the card is refused, and the caller goes on to
    // the other forms.
    if (!has_contact_identity(c)) return std::nullopt;
    std::string vcf;
    for (const std::string& line : lines) {
        // Rebuilt with CR LF between lines, without blank lines, trailing white space or folds.
        const std::string_view kept = trim_end_unicode(line);
        if (kept.empty()) continue;
        if (!vcf.empty()) vcf += "\r\n";
        vcf += kept;
    }
    // A card cut off before its END line gets one, so the text can stand as a complete vCard.
    if (!ended) vcf += "\r\nEND:VCARD";
    vcf += "\r\n";
    return ContactCode{std::move(c), std::move(vcf)};
}

// For the forms where enclosing quotes have no meaning: they stay part of the value, and escaped
// quotes can be restored at once.
Fields split_restoring_quotes(std::string_view body) {
    Fields fields = split_code_fields(body);
    for (auto& [k, v] : fields) v = restore_quotes(v);
    return fields;
}

// Keeps the order and any duplicates, and leaves out blank values.
std::vector<std::string> all_trimmed(const Fields& fields, std::string_view key) {
    std::vector<std::string> out;
    for (const auto& [k, v] : fields) {
        if (k != key) continue;
        const std::string_view t = trim_unicode(v);
        if (!t.empty()) out.emplace_back(t);
    }
    return out;
}

std::optional<CodeContent> read_mecard(std::string_view t) {
    const Fields fields = split_restoring_quotes(t.substr(7));
    Contact c;
    if (const std::string* n = first_field(fields, "N")) {
        // "Last,First" is divided at the first comma; a name without one goes whole into
        // full_name, as nothing tells its parts apart.
        const auto comma = n->find(',');
        if (comma != std::string::npos) {
            c.last_name = std::string(trim_unicode(std::string_view(*n).substr(0, comma)));
            c.first_name = std::string(trim_unicode(std::string_view(*n).substr(comma + 1)));
        } else {
            c.full_name = std::string(trim_unicode(*n));
        }
    }
    c.org = std::string(trim_unicode(field_or_empty(fields, "ORG")));
    c.address = std::string(trim_unicode(field_or_empty(fields, "ADR")));
    c.note = std::string(trim_unicode(field_or_empty(fields, "NOTE")));
    c.phones = all_trimmed(fields, "TEL");
    c.emails = all_trimmed(fields, "EMAIL");
    c.urls = all_trimmed(fields, "URL");
    if (!has_contact_identity(c)) return std::nullopt;
    // Must come before the next line, which moves the contact away.
    std::string vcf = build_vcard(c);
    return ContactCode{std::move(c), std::move(vcf)};
}

// parse_query lower-cases the names, so `name` has to be given in lower case.
std::string first_query_value(const Fields& pairs, std::string_view name) {
    for (const auto& [k, v] : pairs)
        if (k == name) return v;
    return {};
}

std::optional<CodeContent> read_mailto(std::string_view t) {
    const std::string_view rest = t.substr(7);
    // The query is cut off before decoding, so an encoded "%3F" in the address does not start it.
    // The comma is looked for after decoding, so "%2C" separates recipients too, and only the
    // first recipient is kept.
    const auto q = rest.find('?');
    const std::string_view address = rest.substr(0, q);
    const std::string_view query =
        q == std::string_view::npos ? std::string_view() : rest.substr(q + 1);
    const std::string decoded = percent_decode(address);
    const std::string_view first = std::string_view(decoded).substr(0, decoded.find(','));
    EmailCode email;
    email.to = std::string(trim_unicode(first));
    if (!is_valid_email(email.to)) return std::nullopt;
    const Fields pairs = parse_query(query);
    email.subject = first_query_value(pairs, "subject");
    email.body = first_query_value(pairs, "body");
    return email;
}

std::optional<CodeContent> read_matmsg(std::string_view t) {
    const Fields fields = split_restoring_quotes(t.substr(7));
    EmailCode email;
    email.to = field_or_empty(fields, "TO");
    // Only the address is essential; a missing subject or body is left empty.
    if (!is_valid_email(email.to)) return std::nullopt;
    email.subject = field_or_empty(fields, "SUB");
    email.body = field_or_empty(fields, "BODY");
    return email;
}

std::optional<CodeContent> read_tel(std::string_view t) {
    // Decoding comes first because normalize_phone refuses "%": "%2B49%20123" becomes "+49 123"
    // and then "+49123".
    auto number = normalize_phone(percent_decode(t.substr(4)));
    if (!number) return std::nullopt;
    return PhoneCode{std::move(*number)};
}

// Expects the text after the prefix. In the query form, "123?body=Hi%20you", the body is decoded;
// in the colon form, "123:Hi you", it is taken as it stands; a bare number leaves it empty.
std::optional<CodeContent> read_sms(std::string_view rest) {
    std::string_view number;
    std::string body;
    if (const auto q = rest.find('?'); q != std::string_view::npos) {
        number = rest.substr(0, q);
        body = first_query_value(parse_query(rest.substr(q + 1)), "body");
    } else if (const auto colon = rest.find(':'); colon != std::string_view::npos) {
        number = rest.substr(0, colon);
        body = std::string(rest.substr(colon + 1));
    } else {
        number = rest;
    }
    auto normalised = normalize_phone(number);
    if (!normalised) return std::nullopt;
    return SmsCode{std::move(*normalised), std::move(body)};
}

bool is_digits(std::string_view s) {
    // An empty label, as between the dots of "a..b", is not a number.
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

bool is_hex_label(std::string_view s) {
    // Lower case is enough, because read_link lower-cases the host first. "0x" without digits also
    // counts.
    if (!s.starts_with("0x")) return false;
    for (char c : s.substr(2))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    return true;
}

// Gives at least one label and keeps empty ones. They are views into `host`, which must not change
// or move while they are in use.
std::vector<std::string_view> labels(std::string_view host) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while (true) {
        const auto dot = host.find('.', pos);
        out.push_back(host.substr(pos, dot == std::string_view::npos ? dot : dot - pos));
        if (dot == std::string_view::npos) break;
        pos = dot + 1;
    }
    return out;
}

std::optional<CodeContent> read_link(std::string_view t) {
    if (t.empty() || t.size() > kMaxLinkBytes) return std::nullopt;
    for (std::size_t pos = 0; pos < t.size();) {
        const char32_t c = core::next_scalar(t, pos);
        // A backslash is refused because browsers treat it as a slash, which would end the host at
        // another place than the search below.
        if (core::is_control(c) || core::is_unicode_space(c) || c == '\\') return std::nullopt;
    }
    // Used for the prefix tests only; the link itself keeps its letters, as paths can depend on
    // case.
    const std::string lowered = core::ascii_lowercase(t);
    UrlCode link;
    std::string_view after;
    if (lowered.starts_with("https://") || lowered.starts_with("http://")) {
        link.url = std::string(t);
        after = t.substr(t.find("://") + 3);
    } else if (lowered.starts_with("www.")) {
        // The added scheme is https, so this form gets no Insecure warning.
        link.url = "https://" + std::string(t);
        after = t;
    } else {
        return std::nullopt;
    }
    // The authority ends at the first slash, question mark or hash, so an "@" or ":" further on
    // cannot be mistaken for part of it.
    const std::string_view authority = after.substr(0, after.find_first_of("/?#"));
    if (authority.empty()) return std::nullopt;
    if (lowered.starts_with("http://")) link.warnings.push_back(UrlWarning::Insecure);
    std::string_view host_part = authority;
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        link.warnings.push_back(UrlWarning::UserInfo);
        host_part = authority.substr(at + 1);
    }
    std::string host;
    // An IPv6 address has colons of its own, so it ends at the bracket and not at the first colon:
    // "[::1]:80" gives "[::1]".
    if (host_part.starts_with("[")) {
        host = std::string(host_part.substr(0, host_part.find(']'))) + "]";
    } else {
        host = std::string(host_part.substr(0, host_part.find(':')));
    }
    host = core::to_lower_full(host);
    // One final dot only marks a full name. Left in place it would add an empty label, and
    // "127.0.0.1." would no longer count as numeric.
    if (!host.empty() && host.back() == '.') host.pop_back();
    if (host.empty()) return std::nullopt;

    const auto parts = labels(host);
    // Every label has to be decimal or hex. Browsers also take "2130706433" and "0x7f.1" for IPv4
    // addresses, so the number of labels is not looked at.
    bool numeric = true;
    for (auto label : parts) numeric = numeric && (is_digits(label) || is_hex_label(label));
    if (host.front() == '[' || numeric) link.warnings.push_back(UrlWarning::IpHost);
    bool idn = false;
    // Read as unsigned char, since a signed char could never reach 0x80 and raw non-ASCII letters
    // would go unnoticed. The punycode form is tested on each label, as it may stand in any of
    // them.
    for (unsigned char c : host) idn = idn || c >= 0x80;
    for (auto label : parts) idn = idn || label.starts_with("xn--");
    if (idn) link.warnings.push_back(UrlWarning::Idn);
    if (link.url.size() > kLongUrlBytes) link.warnings.push_back(UrlWarning::Long);
    // `parts` points into `host`, so the move waits until the label tests are done.
    link.host = std::move(host);
    return link;
}

}  // namespace

ScannedCode classify_scan(std::string_view format, std::string_view text) {
    return ScannedCode{std::string(format), std::string(text), classify_scan_text(text)};
}

// A prefix alone does not settle the kind: "WIFI:" without a network name is refused by read_wifi,
// matches no other form and ends as plain text.
CodeContent classify_scan_text(std::string_view raw) {
    const std::string_view t = trim_unicode(raw);
    std::optional<CodeContent> found;
    if (core::ascii_istarts_with(t, "WIFI:")) found = read_wifi(t);
    if (!found && core::ascii_istarts_with(t, "BEGIN:VCARD")) found = read_vcard(t);
    if (!found && core::ascii_istarts_with(t, "MECARD:")) found = read_mecard(t);
    if (!found && core::ascii_istarts_with(t, "mailto:")) found = read_mailto(t);
    if (!found && core::ascii_istarts_with(t, "MATMSG:")) found = read_matmsg(t);
    if (!found && core::ascii_istarts_with(t, "tel:")) found = read_tel(t);
    if (!found) {
        if (core::ascii_istarts_with(t, "SMSTO:"))
            found = read_sms(t.substr(6));
        else if (core::ascii_istarts_with(t, "SMS:"))
            found = read_sms(t.substr(4));
    }
    if (!found) found = read_link(t);
    if (!found && is_valid_email(t)) found = EmailCode{std::string(t), {}, {}};
    // Takes the raw text and not the trimmed one, so plain text keeps its outer white space. From
    // here on `found` holds a value, which the return relies on.
    if (!found) found = TextCode{std::string(raw)};
    return std::move(*found);
}

// Splits "KEY:value;" sequences: `S:a\;b;T:WPA;;` gives S with "a;b" and T with "WPA". Keys are
// trimmed and upper-cased, values keep their white space, and duplicates stay in order.
std::vector<std::pair<std::string, std::string>> split_code_fields(std::string_view text) {
    Fields fields;
    std::string current;
    auto end_field = [&] {
        // Only the first unescaped colon divides, so a link as value keeps its own colons. A piece
        // without a colon, such as the empty one after a final ";;", is dropped.
        const auto colon = current.find(':');
        if (colon != std::string::npos) {
            std::string key(trim_unicode(std::string_view(current).substr(0, colon)));
            for (char& c : key)
                if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
            fields.emplace_back(replace_scalar(key, kEscapedColon, ":"),
                                replace_scalar(current.substr(colon + 1), kEscapedColon, ":"));
        }
        current.clear();
    };
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t start = pos;
        const char32_t c = core::next_scalar(text, pos);
        if (c == ';') {
            end_field();
        } else if (c == '\\') {
            if (pos >= text.size()) break;  // a backslash at the very end is dropped
            const std::size_t esc_start = pos;
            const char32_t e = core::next_scalar(text, pos);
            // The colon and the quote still have a meaning for later steps and become
            // placeholders; any other escaped character, ";" and backslash included, can go in as
            // itself because this loop has already passed it.
            if (e == ':')
                core::append_utf8(current, kEscapedColon);
            else if (e == '"')
                core::append_utf8(current, kEscapedQuote);
            else
                current.append(text.substr(esc_start, pos - esc_start));
        } else {
            current.append(text.substr(start, pos - start));
        }
    }
    // The last field need not be closed by a semicolon.
    end_field();
    return fields;
}

// Going byte by byte is enough, as a backslash never occurs inside a multi-byte UTF-8 character.
// An escaped n or N is a line feed, any other escaped character stands for itself, and a lone
// backslash at the end is dropped.
std::string unescape_vcard_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (i + 1 >= text.size()) break;
        const char next = text[++i];
        out += (next == 'n' || next == 'N') ? '\n' : next;
    }
    return out;
}

std::vector<std::string> split_vcard_components(std::string_view text) {
    std::vector<std::string> parts(1);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\') {
            if (i + 1 >= text.size()) break;
            // The escape is kept with its character, because callers unescape each part
            // afterwards: `a\;b;c` gives `a\;b` and `c`.
            parts.back() += c;
            parts.back() += text[++i];
        } else if (c == ';') {
            parts.emplace_back();
        } else {
            parts.back() += c;
        }
    }
    return parts;
}

std::string percent_decode(std::string_view text) {
    const std::string bytes = core::percent_decode_bytes(text);
    if (core::is_valid_utf8(bytes)) return bytes;
    // Escapes can spell bytes that are not UTF-8, such as "%FF"; the text is then rebuilt scalar
    // by scalar.
    std::string out;
    for (std::size_t pos = 0; pos < bytes.size();)
        core::append_utf8(out, core::next_scalar(bytes, pos));
    return out;
}

// Pairs are split before decoding, so "%26" and "%3D" stay inside a value. Names are lower-cased
// but not decoded, pieces without "=" are dropped, and repeated names are all kept.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view text) {
    Fields pairs;
    std::size_t pos = 0;
    while (true) {
        const auto amp = text.find('&', pos);
        const std::string_view piece =
            text.substr(pos, amp == std::string_view::npos ? amp : amp - pos);
        if (const auto eq = piece.find('='); eq != std::string_view::npos) {
            std::string value(piece.substr(eq + 1));
            // Has to happen before percent-decoding, or an encoded plus would turn into a space
            // too: "a+b%2Bc" gives "a b+c".
            for (char& c : value)
                if (c == '+') c = ' ';
            pairs.emplace_back(core::ascii_lowercase(piece.substr(0, eq)), percent_decode(value));
        }
        if (amp == std::string_view::npos) break;
        pos = amp + 1;
    }
    return pairs;
}

std::string_view url_warning_name(UrlWarning warning) {
    // Indexed by the enumerator's value, so a change to the order of UrlWarning must be made here
    // as well.
    static constexpr std::string_view kNames[] = {"insecure", "userInfo", "ipHost", "idn", "long"};
    return kNames[static_cast<int>(warning)];
}

namespace {

// std::visit needs an overload for each alternative of CodeContent, so a new kind does not compile
// until it is given one here. "type" tells the receiver which other keys to expect, and
// ordered_json keeps the keys in the order written.
struct ContentJson {
    using J = nlohmann::ordered_json;
    J operator()(const UrlCode& c) const {
        J warnings = J::array();
        for (auto w : c.warnings) warnings.push_back(url_warning_name(w));
        return J{{"type", "url"}, {"url", c.url}, {"host", c.host}, {"warnings", warnings}};
    }
    J operator()(const WifiCode& c) const {
        return J{{"type", "wifi"},
                 {"ssid", c.ssid},
                 {"auth", wifi_auth_name(c.auth)},
                 {"password", c.password},
                 {"hidden", c.hidden}};
    }
    J operator()(const ContactCode& c) const {
        const Contact& p = c.contact;
        J contact{{"firstName", p.first_name}, {"lastName", p.last_name},
                  {"fullName", p.full_name},   {"org", p.org},
                  {"title", p.title},          {"phones", p.phones},
                  {"emails", p.emails},        {"urls", p.urls},
                  {"address", p.address},      {"note", p.note}};
        return J{{"type", "contact"}, {"contact", contact}, {"vcf", c.vcf}};
    }
    J operator()(const EmailCode& c) const {
        return J{{"type", "email"}, {"to", c.to}, {"subject", c.subject}, {"body", c.body}};
    }
    J operator()(const PhoneCode& c) const { return J{{"type", "phone"}, {"number", c.number}}; }
    J operator()(const SmsCode& c) const {
        return J{{"type", "sms"}, {"number", c.number}, {"body", c.body}};
    }
    J operator()(const TextCode& c) const { return J{{"type", "text"}, {"text", c.text}}; }
};

}  // namespace

nlohmann::ordered_json code_content_json(const CodeContent& content) {
    return std::visit(ContentJson{}, content);
}

nlohmann::ordered_json scanned_code_json(const ScannedCode& code) {
    return nlohmann::ordered_json{
        {"format", code.format}, {"raw", code.raw}, {"content", code_content_json(code.content)}};
}

}  // namespace zv::qr
