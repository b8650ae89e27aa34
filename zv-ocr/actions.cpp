/*
 * Runs one pattern after another over the whole text: links, e-mail addresses, phone numbers,
 * dates, amounts, then error codes. Each match is checked and normalised, then offered to a shared
 * list that refuses anything overlapping an earlier find. The order of the passes is therefore the
 * order of priority, and moving one changes the results. A last sort puts the finds in text order.
 * Positions are byte offsets into the text passed in.
 */
#include "zv-ocr/actions.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "zv-core/ascii.h"
#include "zv-core/case_map.h"
#include "zv-core/unicode.h"
#include "zv-ocr/patterns.h"

namespace zv::ocr {
namespace {

// An action with the half-open byte range [start, end) it claims. The range can be wider than the
// shown text, which some passes trim.
struct Find {
    TextAction action;
    std::size_t start = 0;
    std::size_t end = 0;
};

bool overlaps_any(const std::vector<Find>& accepted, std::size_t start, std::size_t end) {
    // Ranges that merely touch do not overlap: 3..7 and 7..9 can both stay, while 3..7 and 6..9
    // cannot.
    return std::any_of(accepted.begin(), accepted.end(),
                       [&](const Find& f) { return start < f.end && f.start < end; });
}

// A group of ASCII digits as its value; anything else (digits of other scripts too) as 0.
std::uint32_t ascii_number(std::string_view digits) {
    // Nine digits are at most 999999999, which fits 32 bits; ten could overflow. The 0 given for a
    // bad group is refused by is_real_date as a year, a month or a day.
    if (digits.empty() || digits.size() > 9) return 0;
    std::uint32_t v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return 0;
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return v;
}

bool is_real_date(std::uint32_t year, std::uint32_t month, std::uint32_t day) {
    if (year < 1900 || year > 2099 || month < 1 || month > 12 || day < 1) return false;
    static constexpr std::uint32_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // 2000 is a leap year and 1900 is not, so 2024-02-29 passes and 2023-02-29 does not.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // The month must have passed the range check above before it is used as an index here.
    const std::uint32_t days = month == 2 && leap ? 29 : kDays[month - 1];
    return day <= days;
}

std::string iso_date(std::uint32_t y, std::uint32_t m, std::uint32_t d) {
    char buf[40];  // room for any three numbers, so nothing is cut
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u", y, m, d);
    return buf;
}

std::string_view group(std::string_view text, const Pattern::Span& span) {
    // A group that took no part in the match gives an empty view, which ascii_number turns into 0.
    return span.set ? text.substr(span.start, span.end - span.start) : std::string_view();
}

// Every match of `pattern`, each search resuming where the previous match ended.
template <typename Handle>
void each_match(const Pattern& pattern, std::string_view text, Handle&& handle) {
    std::size_t pos = 0;
    while (pos <= text.size()) {
        auto m = pattern.find(text, pos);
        if (!m) break;
        handle(*m);
        if (m->end > m->start) {
            pos = m->end;
        } else {
            // An empty match would be found again at the same place without end, so the search
            // steps over one whole scalar. Stepping a single byte could land inside a UTF-8
            // sequence.
            if (m->end >= text.size()) break;
            std::size_t next = m->end;
            core::next_scalar(text, next);
            pos = next;
        }
    }
}

}  // namespace

std::vector<TextAction> find_actions(std::string_view text) {
    std::vector<Find> accepted;
    if (text.empty()) return {};
    const ActionPatterns& p = build_action_regexes();
    auto accept = [&](Find f) {
        // First come, first kept: a later find that overlaps is dropped whole, not shortened.
        if (!overlaps_any(accepted, f.start, f.end)) accepted.push_back(std::move(f));
    };
    auto whole = [&](const Pattern::Match& m) { return text.substr(m.start, m.end - m.start); };

    each_match(p.url_re, text, [&](const Pattern::Match& m) {
        const std::string_view link = whole(m);
        std::string value = core::ascii_istarts_with(link, "www.") ? "https://" + std::string(link)
                                                                   : std::string(link);
        accept({{std::string(link), std::move(value), ActionKind::Url}, m.start, m.end});
    });
    each_match(p.email_re, text, [&](const Pattern::Match& m) {
        const std::string_view address = whole(m);
        accept({{std::string(address), core::to_lower_full(address), ActionKind::Email},
                m.start,
                m.end});
    });
    each_match(p.phone_re, text, [&](const Pattern::Match& m) {
        // The tail of a longer number or of a version string is no phone number.
        if (m.start > 0 && (std::isdigit(static_cast<unsigned char>(text[m.start - 1])) ||
                            text[m.start - 1] == '.'))
            return;
        const std::string_view shown = core::trim_unicode(whole(m));
        std::string value;
        // Spaces, brackets and dashes fall away here, so "12 34-56 78" becomes "12345678".
        for (char c : shown)
            if ((c >= '0' && c <= '9') || c == '+') value += c;
        // Leading plus signs do not count as digits: "+12345678" has 9 characters, less 1, which
        // gives 8, the fewest accepted. A value that is empty or all plus signs counts as 0 and is
        // refused.
        const std::size_t plus = value.find_first_not_of('+');
        const std::size_t digits = plus == std::string::npos ? 0 : value.size() - plus;
        if (digits < 8 || digits > 15) return;
        accept({{std::string(shown), std::move(value), ActionKind::Phone}, m.start, m.end});
    });
    // The group numbers say where each pattern holds its year, month and day, so one check serves
    // both orders. A date that does not exist is left out and claims no range, which leaves its
    // text open to the later passes.
    auto date = [&](const Pattern::Match& m, int year_group, int month_group, int day_group,
                    bool trim) {
        const std::uint32_t y = ascii_number(group(text, m.groups[year_group]));
        const std::uint32_t mo = ascii_number(group(text, m.groups[month_group]));
        const std::uint32_t d = ascii_number(group(text, m.groups[day_group]));
        if (!is_real_date(y, mo, d)) return;
        const std::string_view shown = trim ? core::trim_unicode(whole(m)) : whole(m);
        accept({{std::string(shown), iso_date(y, mo, d), ActionKind::Date}, m.start, m.end});
    };
    each_match(p.date_ymd_re, text, [&](const Pattern::Match& m) { date(m, 0, 1, 2, true); });
    // Month first: groups 3, 5 and 2024 become "2024-03-05".
    each_match(p.date_mdy_re, text, [&](const Pattern::Match& m) { date(m, 2, 0, 1, false); });
    each_match(p.money_re, text, [&](const Pattern::Match& m) {
        const std::string shown(core::trim_unicode(whole(m)));
        accept({{shown, shown, ActionKind::Price}, m.start, m.end});
    });
    each_match(p.error_code_re, text, [&](const Pattern::Match& m) {
        // Both the shown text and the claimed range are those of the first group, not of the whole
        // match. Other text the pattern needed around the code is neither shown nor checked for
        // overlap.
        const Pattern::Span& code = m.groups[0];
        if (!code.set) return;
        const std::string_view shown = group(text, code);
        accept({{std::string(shown), core::to_upper_full(shown), ActionKind::Code},
                code.start,
                code.end});
    });

    // The finds were added kind by kind, so they are not yet in text order.
    std::stable_sort(accepted.begin(), accepted.end(),
                     [](const Find& a, const Find& b) { return a.start < b.start; });
    std::vector<TextAction> out;
    out.reserve(accepted.size());
    for (Find& f : accepted) out.push_back(std::move(f.action));
    return out;
}

}  // namespace zv::ocr
