/*
 * Finds personal data in recognised lines and returns the boxes to hide. Each line's words are
 * normalised one by one and joined into one string, while the byte range of each word is kept. The
 * detectors then run over that string in table order: a pattern proposes a match, context checks
 * and a validator confirm it, and a match overlapping an earlier hit is dropped. Surviving byte
 * ranges are mapped back to word indices, and the original boxes of those words are merged and
 * padded. The detector table is the shared state, built once and then read-only.
 */
#include "zv-ocr/redact.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "zv-core/unicode.h"

namespace zv::ocr {
namespace {

using Cat = RedactionCategory;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Drops everything but ASCII digits, so checks built on it see "123-45" and "123 45" alike. They
// must test the count themselves.
std::vector<int> digits_of(std::string_view text) {
    std::vector<int> d;
    for (char c : text)
        if (is_digit(c)) d.push_back(c - '0');
    return d;
}

// Walks whole characters rather than bytes, so multi-byte spaces go too and the kept characters
// stay intact.
std::string without_white_space(std::string_view text) {
    std::string out;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t start = pos;
        const char32_t c = core::next_scalar(text, pos);
        if (!core::is_unicode_space(c)) out.append(text.substr(start, pos - start));
    }
    return out;
}

// Refuses empty text, any non-digit and overflow; nothing is skipped or cut short.
template <typename T>
std::optional<T> parse_unsigned(std::string_view text) {
    if (text.empty()) return std::nullopt;
    T v = 0;
    for (char c : text) {
        if (!is_digit(c)) return std::nullopt;
        const T digit = static_cast<T>(c - '0');
        // Tested before multiplying, since unsigned arithmetic would wrap silently. For 32 bits,
        // 429496729 followed by 5 still fits, but followed by 6 it is refused.
        if (v > (std::numeric_limits<T>::max() - digit) / 10) return std::nullopt;
        v = v * 10 + digit;
    }
    return v;
}

// A is 10 and Z is 35 in either case. Digits give -1 as well, so callers test for a digit first.
int letter_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    return -1;
}

bool is_glue(char c) { return c == '-' || c == '.' || c == '@' || c == '_'; }

// A half-open byte range in the joined text, not in the line's own text.
struct Hit {
    std::size_t start;
    Cat category;
    std::size_t end;
};

// `spans` has one entry per word, empty words included, so an index into it is also an index into
// the line's words.
struct Joined {
    std::string text;
    std::vector<std::pair<std::size_t, std::size_t>> spans;
};

Joined join_words(const std::vector<std::string>& words, bool glue) {
    Joined j;
    for (std::size_t i = 0; i < words.size(); ++i) {
        bool glued = false;
        if (glue && i > 0) {
            const std::string& prev = words[i - 1];
            const std::string& own = words[i];
            glued =
                (!prev.empty() && is_glue(prev.back())) || (!own.empty() && is_glue(own.front()));
        }
        if (!j.text.empty() && !glued) j.text += ' ';
        const std::size_t start = j.text.size();
        j.text += words[i];
        j.spans.emplace_back(start, j.text.size());
    }
    return j;
}

// Bounds are checked here, so callers may ask about positions at or past the end.
bool digit_at(std::string_view t, std::size_t i) { return i < t.size() && is_digit(t[i]); }
bool separator_at(std::string_view t, std::size_t i) {
    return i < t.size() && (t[i] == ' ' || t[i] == '-' || t[i] == '.');
}

// A national identity number must not be part of a longer run of digit groups.
bool national_id_stands_alone(std::string_view t, std::size_t start, std::size_t end) {
    // Looks up to two bytes to each side. In "1234 5678 9012 3456" the twelve-digit pattern
    // matches the first three groups, but a space and a digit follow, so the match is refused and
    // the card detectors can still take all sixteen digits.
    if (start > 0) {
        if (digit_at(t, start - 1)) return false;
        if (separator_at(t, start - 1) && start >= 2 && digit_at(t, start - 2)) return false;
    }
    if (digit_at(t, end)) return false;
    if (separator_at(t, end) && digit_at(t, end + 1)) return false;
    return true;
}

// Hits are collected detector by detector, so the order of the table decides who owns a stretch of
// text that several patterns match. The result is sorted by position and free of overlaps.
std::vector<Hit> detect(const std::string& text) {
    std::vector<Hit> hits;
    for (const PiiDetector& detector : build_redaction_detectors()) {
        std::size_t pos = 0;
        while (pos <= text.size()) {
            auto m = detector.pattern.find(text, pos);
            if (!m) break;
            // `pos` moves before any check below, so each `continue` resumes after the match. An
            // empty match steps over one whole character, or past the end of the text, because
            // otherwise the loop would find it again forever.
            if (m->end > m->start) {
                pos = m->end;
            } else if (m->end < text.size()) {
                std::size_t next = m->end;
                core::next_scalar(text, next);
                pos = next;
            } else {
                pos = text.size() + 1;
            }
            if (detector.category == Cat::NationalId &&
                !national_id_stands_alone(text, m->start, m->end))
                continue;
            // The phone pattern has no leading word boundary, since it may begin with "+" or "(".
            // It can therefore start inside a longer number: in "9010-1234-5678" it matches from
            // the first 0, and the 9 before it rules that out.
            if (detector.category == Cat::Phone && m->start > 0 &&
                (is_digit(text[m->start - 1]) || text[m->start - 1] == '.')) {
                // A match that starts inside it may still be found.
                std::size_t next = m->start;
                core::next_scalar(text, next);
                pos = next;
                continue;
            }
            const std::string_view matched(text.data() + m->start, m->end - m->start);
            // A refused match is skipped whole; this detector does not search inside it again.
            if (!detector.validator(matched)) continue;
            // Ranges are half-open, so two hits that merely touch do not overlap.
            const bool overlaps = std::any_of(hits.begin(), hits.end(), [&](const Hit& h) {
                return m->start < h.end && h.start < m->end;
            });
            if (overlaps) continue;
            hits.push_back({m->start, detector.category, m->end});
        }
    }
    std::stable_sort(hits.begin(), hits.end(),
                     [](const Hit& a, const Hit& b) { return a.start < b.start; });
    return hits;
}

void scan_line(const OcrLine& line, std::vector<Redaction>& out) {
    std::vector<std::string> words;
    words.reserve(line.words.size());
    // Normalising may change byte lengths, so it is done per word: the indices still match
    // `line.words`, where the boxes come from.
    for (const OcrWord& w : line.words) words.push_back(normalize_pii_text(w.text));
    std::vector<bool> covered(words.size(), false);
    // The first pass separates all words by spaces. The second closes gaps at punctuation, so an
    // address read as two words, "user@" and "example.com", is found and both are hidden.
    // `covered` carries over from one pass to the next.
    for (const bool glue : {false, true}) {
        const Joined joined = join_words(words, glue);
        for (const Hit& hit : detect(joined.text)) {
            // Other categories count in the spaced pass alone. Their glued hits are dropped here,
            // after they have already kept overlapping phone or e-mail hits out inside `detect`.
            if (glue && hit.category != Cat::Email && hit.category != Cat::Phone) continue;
            std::vector<std::size_t> picked;
            for (std::size_t i = 0; i < joined.spans.size(); ++i) {
                const auto [s, e] = joined.spans[i];
                // One shared byte is enough to pick a word, and a picked word is hidden whole.
                if (s < hit.end && hit.start < e) picked.push_back(i);
            }
            if (picked.empty()) continue;
            // A find whose words are all hidden already adds nothing. One that shares only some
            // of its words with an earlier find is still covered whole: leaving its other words
            // visible would show most of the number or address.
            if (std::all_of(picked.begin(), picked.end(),
                            [&](std::size_t i) { return covered[i]; }))
                continue;
            // Inverted extremes, so the first valid box replaces them.
            float left = std::numeric_limits<float>::max(), top = left;
            float right = -std::numeric_limits<float>::max(), bottom = right;
            for (std::size_t i : picked) {
                covered[i] = true;
                const OcrWord& w = line.words[i];
                // fmin/fmax pass over NaN, so one broken box does not spoil the others.
                left = std::fmin(left, w.x);
                top = std::fmin(top, w.y);
                right = std::fmax(right, w.x + w.w);
                bottom = std::fmax(bottom, w.y + w.h);
            }
            // Words spanning x 10 to 50 give x0 = 7 and a width of 53 - 7 = 46, the pad counted on
            // both sides.
            const float x0 = left - kRedactionPad, y0 = top - kRedactionPad;
            out.push_back(Redaction{x0, y0, (right + kRedactionPad) - x0,
                                    (bottom + kRedactionPad) - y0, hit.category});
        }
    }
}

}  // namespace

// Redactions come out line by line; within a line, those of the spaced pass precede those of the
// glued pass.
std::vector<Redaction> find_redactions(std::span<const OcrLine> lines) {
    std::vector<Redaction> out;
    for (const OcrLine& line : lines) scan_line(line, out);
    return out;
}

std::string_view redaction_category_name(RedactionCategory category) {
    switch (category) {
        case Cat::NationalId:
            return "nationalId";
        case Cat::PaymentCard:
            return "paymentCard";
        case Cat::Email:
            return "email";
        case Cat::Phone:
            return "phone";
        case Cat::BankAccount:
            return "bankAccount";
        case Cat::IpAddress:
            return "ipAddress";
    }
    // Reached just for a value outside the enumeration.
    return "nationalId";
}

std::string normalize_pii_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t c = core::next_scalar(text, pos);
        // The full-width block lies at a fixed distance from ASCII: U+FF11 minus 0xFEE0 is 0x31,
        // the digit 1. The patterns and validators know ASCII alone, so this has to happen before
        // matching.
        if (c >= 0xFF01 && c <= 0xFF5E)
            c -= 0xFEE0;
        else if ((c >= 0x2010 && c <= 0x2015) || c == 0x2212 || c == 0xFE58 || c == 0xFE63)
            c = '-';
        else if (c == 0x3000)
            c = ' ';
        core::append_utf8(out, c);
    }
    return out;
}

// Entry i belongs to row i of the table in `build_redaction_detectors`; adding, removing or moving
// one means changing both. The patterns test shape and simple ranges such as months 01 to 12, and
// leave checksums to the validators.
const std::string_view kDetectorPatternTexts[19] = {
    R"(\b\d{2}(?:0[1-9]|1[0-2])(?:0[1-9]|[12]\d|3[01])(?:\s?-\s?)?[1-8]\d{6}\b)",
    R"(\b[1-9]\d{5}(?:19|20)\d{2}(?:0[1-9]|1[0-2])(?:0[1-9]|[12]\d|3[01])\d{3}[\dXx]\b)",
    R"(\b[A-Z][12]\d{8}\b)",
    R"(\b[12] ?\d{2} ?(?:0[1-9]|1[0-2]) ?(?:\d{2}|2[AB]) ?\d{3} ?\d{3} ?\d{2}\b)",
    R"(\b\d{3}\.\d{3}\.\d{3}-\d{2}\b)",
    R"(\b\d{3}-\d{3}-\d{3}[ -]\d{2}\b)",
    R"(\b(?:\d{8}|[XYZ]-?\d{7})-?[A-Z]\b)",
    R"(\b[CFGHJKLMNPRTVWXYZ][CFGHJKLMNPRTVWXYZ\d]{8}\d\b)",
    R"(\b(?:1[1-9]|[2-9]\d)\d{4}[0-7]\d(?:0[1-9]|1[0-2])\d{6}\b)",
    R"(\b0(?:0[1-9]|[1-8]\d|9[0-6])[0-3]\d{8}\b)",
    R"(\b\d{4}[ -]?\d{4}[ -]?\d{4}\b)",
    R"(\b\d{3}-\d{2}-\d{4}\b)",
    R"(\b[A-Z]{2}\d{2}(?: ?[A-Z\d]{4}){2,7}(?: ?[A-Z\d]{1,3})?\b)",
    R"(\b(?:\d{4}[ -]?){3}\d{3,4}\b)",
    R"(\b3[47]\d{2}[ -]?\d{6}[ -]?\d{5}\b)",
    R"((?i)[A-Z0-9._%+-]+@[A-Z0-9-]+(?:\.[A-Z0-9-]+)*\.[A-Z]{2,})",
    R"((?:(?:\+\d{1,3}[ .-]?\d{1,4}|\(?0\d{1,3}\)?)[ .-]?\d{3,4}[ .-]?\d{4}|1[5-9]\d{2}-\d{4})\b)",
    R"(\b\d{2,6}-\d{2,6}-\d{2,8}(?:-\d{1,4})?\b)",
    R"(\b(?:25[0-5]|2[0-4]\d|1?\d?\d)(?:\.(?:25[0-5]|2[0-4]\d|1?\d?\d)){3}\b)",
};

const std::vector<PiiDetector>& build_redaction_detectors() {
    static const std::vector<PiiDetector> detectors = [] {
        struct Row {
            const char* name;
            Cat category;
            PiiValidator validator;
        };
        // Order matters because the first accepted match keeps its text: a sixteen-digit number
        // that passes the "id nik" check is reported as a national id and never reaches the card
        // detectors.
        const Row rows[19] = {
            {"kr resident number", Cat::NationalId, accept_any},
            {"cn resident id", Cat::NationalId, check_cn_resident_id},
            {"tw national id", Cat::NationalId, check_tw_national_id},
            {"fr nir", Cat::NationalId, check_fr_nir},
            {"br cpf", Cat::NationalId, check_br_cpf},
            {"ru snils", Cat::NationalId, check_ru_snils},
            {"es dni", Cat::NationalId, check_es_dni},
            {"de id card", Cat::NationalId, check_de_id_card},
            {"id nik", Cat::NationalId, check_id_nik},
            {"vn citizen id", Cat::NationalId, accept_any},
            {"jp my number", Cat::NationalId, check_jp_my_number},
            {"us ssn", Cat::NationalId, check_us_ssn},
            {"iban", Cat::BankAccount, check_iban},
            {"card", Cat::PaymentCard, check_luhn},
            {"card 4-6-5", Cat::PaymentCard, check_luhn},
            {"e-mail", Cat::Email, accept_any},
            {"phone", Cat::Phone, check_phone_digits},
            {"bank account", Cat::BankAccount, check_account_digits},
            {"ipv4", Cat::IpAddress, accept_any},
        };
        std::vector<PiiDetector> table;
        table.reserve(19);
        for (std::size_t i = 0; i < 19; ++i)
            table.push_back(PiiDetector{compile_ascii_regex(rows[i].name, kDetectorPatternTexts[i]),
                                        rows[i].category, rows[i].validator});
        return table;
    }();
    return detectors;
}

// For detectors whose pattern alone decides.
bool accept_any(std::string_view) { return true; }

bool check_cn_resident_id(std::string_view text) {
    static constexpr int kWeights[17] = {7, 9, 10, 5, 8, 4, 2, 1, 6, 3, 7, 9, 10, 5, 8, 4, 2};
    if (text.size() < 18) return false;
    int sum = 0;
    for (int i = 0; i < 17; ++i) {
        if (!is_digit(text[i])) return false;
        sum += (text[i] - '0') * kWeights[i];
    }
    // The remainder picks the expected character: 0 expects "1", 2 expects "X". A lower-case x is
    // accepted as well.
    const char expected = "10X98765432"[sum % 11];
    const char got = text[17] == 'x' ? 'X' : text[17];
    return got == expected;
}

// The letter stands for a two-digit code whose tens count once and units nine times. A123456789: A
// is 10, giving 1; the digits add 129; 130 is divisible by 10, so it passes.
bool check_tw_national_id(std::string_view text) {
    static constexpr int kCodes[26] = {10, 11, 12, 13, 14, 15, 16, 17, 34, 18, 19, 20, 21,
                                       22, 35, 23, 24, 25, 26, 27, 28, 29, 32, 30, 31, 33};
    static constexpr int kWeights[9] = {8, 7, 6, 5, 4, 3, 2, 1, 1};
    if (text.empty() || text[0] < 'A' || text[0] > 'Z') return false;
    const int code = kCodes[text[0] - 'A'];
    int sum = code / 10 + 9 * (code % 10);
    int n = 0;
    for (char c : text.substr(1)) {
        if (!is_digit(c)) continue;
        if (n == 9) break;
        sum += (c - '0') * kWeights[n++];
    }
    return sum % 10 == 0;
}

// The key must equal 97 minus the remainder of the first 13 characters, so a remainder of 50 needs
// key 47. Text without a key fails, because an empty number does not parse.
bool check_fr_nir(std::string_view text) {
    std::string s = without_white_space(text);
    if (s.size() < 13) return false;
    std::string head = s.substr(0, 13);
    // The department codes 2A and 2B count as 19 and 18, which makes the head purely numeric. The
    // replacement holds no letter, so searching again from the same index ends.
    for (std::size_t i = 0; (i = head.find("2A", i)) != std::string::npos;)
        head.replace(i, 2, "19");
    for (std::size_t i = 0; (i = head.find("2B", i)) != std::string::npos;)
        head.replace(i, 2, "18");
    const auto n = parse_unsigned<std::uint64_t>(head);
    const auto k = parse_unsigned<std::uint64_t>(std::string_view(s).substr(13));
    if (!n || !k) return false;
    return 97 - (*n % 97) == *k;
}

bool check_br_cpf(std::string_view text) {
    const std::vector<int> d = digits_of(text);
    if (d.size() != 11) return false;
    // Eleven equal digits satisfy both checksums, so they have to be refused separately.
    if (std::all_of(d.begin(), d.end(), [&](int v) { return v == d[0]; })) return false;
    // Weights fall from `top` to 2. For 111.444.777-35 the first sum is 162, and 1620 % 11 = 3;
    // the second includes that 3, sums to 204, and 2040 % 11 = 5.
    auto check = [&](int count, int top) {
        int sum = 0;
        for (int i = 0; i < count; ++i) sum += (top - i) * d[i];
        const int r = sum * 10 % 11;
        return r == 10 ? 0 : r;
    };
    return check(9, 10) == d[9] && check(10, 11) == d[10];
}

// Weights run from 9 down to 1. 112-233-445 95 sums to 95, which is below 100 and is the check
// itself. Larger sums are reduced by 101, and a remainder of 100 counts as 0: 201 gives 0.
bool check_ru_snils(std::string_view text) {
    const std::vector<int> d = digits_of(text);
    if (d.size() != 11) return false;
    int sum = 0;
    for (int i = 0; i < 9; ++i) sum += (9 - i) * d[i];
    int check;
    if (sum < 100)
        check = sum;
    else if (sum == 100 || sum == 101)
        check = 0;
    else
        check = sum % 101 == 100 ? 0 : sum % 101;
    return check == 10 * d[9] + d[10];
}

// A leading X, Y or Z counts as 0, 1 or 2, then the remainder by 23 picks the letter. 12345678
// leaves 14, which is Z; X1234567 becomes 01234567, leaves 19 and needs L.
bool check_es_dni(std::string_view text) {
    std::string s;
    for (char c : text)
        if (c != '-') s += c;
    if (s.size() < 2) return false;
    const char control = s.back();
    std::string number = s.substr(0, s.size() - 1);
    for (auto [letter, digit] : {std::pair{'X', '0'}, std::pair{'Y', '1'}, std::pair{'Z', '2'}})
        if (const auto at = number.find(letter); at != std::string::npos) number[at] = digit;
    const auto n = parse_unsigned<std::uint32_t>(number);
    if (!n) return false;
    return "TRWAGMYFPDXBNJZSQVHLCKE"[*n % 23] == control;
}

// Letters count 10 to 35 and the weights 7, 3, 1 repeat. C000000015: C gives 12 * 7 = 84, the 1 in
// ninth place adds 1, and 85 ends in the check digit 5.
bool check_de_id_card(std::string_view text) {
    static constexpr int kWeights[3] = {7, 3, 1};
    if (text.size() < 10) return false;
    int sum = 0;
    for (int i = 0; i < 9; ++i) {
        const char c = text[i];
        const int v = is_digit(c) ? c - '0' : std::max(letter_value(c), 0);
        sum += v * kWeights[i % 3];
    }
    return is_digit(text[9]) && text[9] - '0' == sum % 10;
}

bool check_id_nik(std::string_view text) {
    if (text.size() < 8 || !is_digit(text[6]) || !is_digit(text[7])) return false;
    const int d = (text[6] - '0') * 10 + (text[7] - '0');
    // A day of the month, or that day plus 40: 17 and 57 pass, 35 does not. The pattern is looser
    // and lets 00 to 79 through.
    return (d >= 1 && d <= 31) || (d >= 41 && d <= 71);
}

bool check_jp_my_number(std::string_view text) {
    static constexpr int kWeights[11] = {6, 5, 4, 3, 2, 7, 6, 5, 4, 3, 2};
    const std::vector<int> d = digits_of(text);
    if (d.size() != 12) return false;
    int sum = 0;
    for (int i = 0; i < 11; ++i) sum += kWeights[i] * d[i];
    const int r = sum % 11;
    // Remainders 0 and 1 both need a check digit of 0. 1234 5678 9018 sums to 212, which leaves 3,
    // so the last digit must be 8.
    return d[11] == (r <= 1 ? 0 : 11 - r);
}

bool check_us_ssn(std::string_view text) {
    if (text.size() < 11) return false;
    // Cut by position, relying on the pattern for the dashes after the third and fifth digits.
    const std::string_view area = text.substr(0, 3), group = text.substr(4, 2),
                           serial = text.substr(7);
    if (area == "000" || area == "666" || area[0] == '9') return false;
    if (group == "00" || serial == "0000") return false;
    return true;
}

bool check_iban(std::string_view text) {
    const std::string s = without_white_space(text);
    // The pattern admits 12 to 35 characters without spaces, so the length is narrowed here.
    if (s.size() < 15 || s.size() > 34) return false;
    // Country code and check digits move to the end before the remainder is taken.
    const std::string rotated = s.substr(4) + s.substr(0, 4);
    int r = 0;
    for (char c : rotated) {
        if (is_digit(c)) {
            r = (10 * r + (c - '0')) % 97;
        } else if (const int v = letter_value(c); v >= 0) {
            // A letter counts as two decimal digits, hence the factor 100: with r = 5, G (16)
            // gives 516 % 97 = 31. Reducing at each step keeps the value small however long the
            // number is.
            r = (100 * r + v) % 97;
        } else {
            return false;
        }
    }
    return r == 1;
}

bool check_luhn(std::string_view text) {
    const std::vector<int> d = digits_of(text);
    if (d.size() != 15 && d.size() != 16) return false;
    int total = 0;
    for (std::size_t i = 0; i < d.size(); ++i) {
        // Counted from the right, so the same digits are doubled for 15 and 16 digits. A doubled 8
        // is 16 and counts as 7.
        int v = d[d.size() - 1 - i];
        if (i % 2 == 1) {
            v *= 2;
            if (v > 9) v -= 9;
        }
        total += v;
    }
    return total % 10 == 0;
}

// Separators do not count: 1588-1234 has 8 digits, the fewest accepted.
bool check_phone_digits(std::string_view text) {
    const std::size_t n = digits_of(text).size();
    return n >= 8 && n <= 15;
}

// The lower bound keeps dates out: 2024-01-15 fits the account pattern but has just 8 digits,
// while 110-123-456789 has 12 and passes.
bool check_account_digits(std::string_view text) {
    const std::size_t n = digits_of(text).size();
    return n >= 10 && n <= 16;
}

}  // namespace zv::ocr
