/*
 * Makes the session secret and decides whether a request may go on. check_request takes the facts
 * of one request and the rules of this session and returns the first rule broken; refusal_status
 * and refusal_text turn that into the HTTP answer. The secret may come in its own header or in the
 * session cookie, which cookie_value picks out of the Cookie header, and either is compared
 * through constant_time_equal. Nothing here keeps state between calls.
 */
#include "shell/security.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <charconv>

namespace zv::shell {

core::Result<std::string> make_session_secret() {
    std::array<unsigned char, kSecretBytes> bytes{};
    std::size_t got = 0;
    // getrandom may be interrupted or return fewer bytes than asked for, so the loop goes on from
    // `got` until all are filled; any other error fails the call rather than giving a weaker
    // secret.
    while (got < bytes.size()) {
        const ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return core::fail(core::CoreError::from_errno(errno));
        }
        got += static_cast<std::size_t>(n);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        // The high four bits come first: the byte 0xA3 becomes "a3".
        text.push_back(kHex[b >> 4]);
        text.push_back(kHex[b & 0xF]);
    }
    return text;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // The differences are gathered over the whole length instead of stopping at the first one;
    // volatile keeps the compiler from cutting the loop short.
    volatile unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return diff == 0;
}

namespace {

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

std::optional<std::string_view> cookie_value(std::string_view cookie_header,
                                             std::string_view name) {
    // Each turn takes one piece up to the next semicolon. In "a=1; zv-session=ab" the second piece
    // is trimmed and matches zv-session, giving "ab". Pieces without '=' are skipped, the first
    // match wins, and a value may itself contain '='. The result is a view into cookie_header and
    // lives no longer than that text.
    while (!cookie_header.empty()) {
        const auto semi = cookie_header.find(';');
        std::string_view pair = trim_ows(cookie_header.substr(0, semi));
        cookie_header =
            semi == std::string_view::npos ? std::string_view{} : cookie_header.substr(semi + 1);
        const auto eq = pair.find('=');
        if (eq == std::string_view::npos) continue;
        if (trim_ows(pair.substr(0, eq)) == name) return trim_ows(pair.substr(eq + 1));
    }
    return std::nullopt;
}

Refusal check_request(const RequestFacts& facts, const RequestRules& rules) {
    // Host must be present and equal to ours, while a missing Origin passes, as browsers leave it
    // out of many plain requests.
    if (!facts.host || *facts.host != rules.host) return Refusal::WrongHost;
    if (facts.origin && *facts.origin != rules.origin) return Refusal::ForeignOrigin;
    // Our own pages fetch as "same-origin" and are opened as "none"; another port of this
    // machine counts as "same-site" and is as foreign as any web site. The open route (the entry
    // document, which holds nothing) is the exception: a window's launch file is a file:// page
    // that moves on to it, which the browser reports as "cross-site".
    if (rules.needs_secret && facts.fetch_site && *facts.fetch_site != "same-origin" &&
        *facts.fetch_site != "none") {
        return Refusal::ForeignOrigin;
    }
    if (rules.needs_secret) {
        bool ok = false;
        // A secret header, when present, decides alone: a wrong one is not made good by a right
        // cookie. The /session route relies on this.
        if (facts.secret_header) {
            ok = constant_time_equal(*facts.secret_header, rules.secret);
        } else if (facts.cookie_header) {
            const auto cookie = cookie_value(*facts.cookie_header, kSessionCookie);
            ok = cookie && constant_time_equal(*cookie, rules.secret);
        }
        if (!ok) return Refusal::NoSecret;
    }
    const bool may_have_body = facts.method != "GET" && facts.method != "HEAD";
    if (facts.transfer_encoding || (may_have_body && !facts.content_length)) {
        return Refusal::NoLength;
    }
    if (facts.content_length) {
        std::uint64_t length = 0;
        const auto text = *facts.content_length;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
        // The number must fill the whole text: "12abc" stops after "12" and is refused, as are an
        // empty text and a value too big for 64 bits. A length equal to the limit passes.
        if (ec != std::errc{} || end != text.data() + text.size() ||
            length > rules.max_body_bytes) {
            return Refusal::TooLarge;
        }
    }
    return Refusal::None;
}

int refusal_status(Refusal refusal) {
    switch (refusal) {
        case Refusal::None:
            return 200;
        case Refusal::WrongHost:
            return 421;
        case Refusal::ForeignOrigin:
            return 403;
        case Refusal::NoSecret:
            return 401;
        case Refusal::NoLength:
            return 411;
        case Refusal::TooLarge:
            return 413;
    }
    // Reached only by a value outside the enumerators.
    return 400;
}

std::string_view refusal_text(Refusal refusal) {
    switch (refusal) {
        case Refusal::None:
            return "";
        case Refusal::WrongHost:
            return "refused: wrong host";
        case Refusal::ForeignOrigin:
            return "refused: foreign origin";
        case Refusal::NoSecret:
            return "refused: no session";
        case Refusal::NoLength:
            return "refused: body without length";
        case Refusal::TooLarge:
            return "refused: body too large";
    }
    return "refused";
}

}  // namespace zv::shell
