/*
 * Checks how find_actions turns plain text into an ordered list of links, addresses, phone
 * numbers, dates, prices and error codes, each with the text as found and a normalised value. A
 * table of inputs with their exact expected lists carries most of the rules, among them which kind
 * wins where two overlap. Further tests take the patterns from build_action_regexes and look at
 * single matches and groups, at the JSON form, and at several threads searching together. The last
 * test builds Pattern objects of its own to show that a search which hits its limit, or a pattern
 * that does not compile, gives no match instead of an error.
 */
#include "zv-ocr/actions.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "zv-ocr/patterns.h"

namespace zv::ocr {
namespace {

using K = ActionKind;

// The name becomes part of the test's name, so it must be unique in the table and hold letters,
// digits and underscores alone.
struct ActionCase {
    const char* name;
    std::string text;
    // Each entry gives the text as found, the normalised value and the kind, in the order in which
    // they stand in the text. An empty list means that nothing may be found.
    std::vector<TextAction> actions;
};

// Some rows rest on counting. "+123 0456 1234 5678" has 3 + 4 + 4 + 4 = 15 digits and is a phone
// number, while "+1 2٣4 5678" keeps seven ASCII digits and is dropped. "$5000" yields "$500",
// because three digits are taken after the sign when no separator follows. "3000원" is a price but
// "3000 USD" is not, as that unit needs a thousands separator. Dates must exist in the calendar:
// 2000-02-29 passes, 2/30/2024 does not.
const ActionCase kActionCases[] = {
    {"empty", "", {}},
    {"no_finds", "nothing to see here", {}},
    {"www_link_before_full_stop",
     "See www.example.com/a.",
     {{"www.example.com/a", "https://www.example.com/a", K::Url}}},
    {"link_in_parentheses",
     "(https://example.com/x)",
     {{"https://example.com/x", "https://example.com/x", K::Url}}},
    {"link_with_path_and_query",
     "go https://a.io/p/q?x=1&y=2#f now",
     {{"https://a.io/p/q?x=1&y=2#f", "https://a.io/p/q?x=1&y=2#f", K::Url}}},
    {"upper_scheme_kept", "HTTPS://A.IO", {{"HTTPS://A.IO", "HTTPS://A.IO", K::Url}}},
    {"upper_www_gets_https", "WWW.A.IO", {{"WWW.A.IO", "https://WWW.A.IO", K::Url}}},
    {"email_inside_link_is_link",
     "https://user@example.com/x",
     {{"https://user@example.com/x", "https://user@example.com/x", K::Url}}},
    {"email_lowered_value",
     "Mail John.Doe@Example.COM.",
     {{"John.Doe@Example.COM", "john.doe@example.com", K::Email}}},
    {"phone_korean_mobile", "call 010-1234-5678", {{"010-1234-5678", "01012345678", K::Phone}}},
    {"phone_international", "+82 10 1234 5678", {{"+82 10 1234 5678", "+821012345678", K::Phone}}},
    // Digits of other scripts match the pattern but leave the value, here seven digits short.
    {"phone_seven_ascii_digits", "+1 2٣4 5678", {}},
    {"phone_fifteen_digits",
     "+123 0456 1234 5678",
     {{"+123 0456 1234 5678", "+123045612345678", K::Phone}}},
    {"phone_after_digit_run", "12345678901234 5678", {}},
    {"phone_after_full_stop", "3.14159 2653", {}},
    {"phone_beats_error_code", "Error 1234-5678", {{"1234-5678", "12345678", K::Phone}}},
    {"error_code", "Error: E1234", {{"E1234", "E1234", K::Code}}},
    {"error_code_upper_value", "code: abc-123", {{"abc-123", "ABC-123", K::Code}}},
    {"error_code_too_short", "error 12", {}},
    {"error_code_korean", "오류 코드 12345", {{"12345", "12345", K::Code}}},
    {"err_dash", "ERR-404", {{"404", "404", K::Code}}},
    {"date_dots", "on 2024.1.5", {{"2024.1.5", "2024-01-05", K::Date}}},
    {"date_korean", "2024년 12월 25일", {{"2024년 12월 25일", "2024-12-25", K::Date}}},
    {"date_before_1900", "1899-01-01", {}},
    {"date_after_2099", "2100-01-01", {}},
    {"date_leap_2000", "2000-02-29", {{"2000-02-29", "2000-02-29", K::Date}}},
    {"date_not_leap_1900", "1900-02-29", {}},
    {"date_impossible_month", "2024-13-01", {}},
    {"date_mdy", "3/5/2024", {{"3/5/2024", "2024-03-05", K::Date}}},
    {"date_mdy_end_of_year", "12/31/2024", {{"12/31/2024", "2024-12-31", K::Date}}},
    {"date_mdy_impossible", "2/30/2024", {}},
    {"date_fullwidth_digits", "2024-０１-０５", {}},
    {"price_dollar", "$1,200.50", {{"$1,200.50", "$1,200.50", K::Price}}},
    {"price_won_sign_space", "₩ 5,000", {{"₩ 5,000", "₩ 5,000", K::Price}}},
    {"price_won_unit", "10,000원", {{"10,000원", "10,000원", K::Price}}},
    {"price_krw", "12,000 KRW", {{"12,000 KRW", "12,000 KRW", K::Price}}},
    {"price_plain_won", "3000원", {{"3000원", "3000원", K::Price}}},
    {"price_usd_needs_separator", "3000 USD", {}},
    {"price_units_case_sensitive", "12,000 krw", {}},
    {"price_sign_takes_three_digits", "$5000", {{"$500", "$500", K::Price}}},
    {"two_identical_links",
     "a.io: www.a.io and www.a.io",
     {{"www.a.io", "https://www.a.io", K::Url}, {"www.a.io", "https://www.a.io", K::Url}}},
    {"ordered_by_position",
     "010-1234-5678 then https://a.io",
     {{"010-1234-5678", "01012345678", K::Phone}, {"https://a.io", "https://a.io", K::Url}}},
    {"mixed_line",
     "Pay $12.50 by 2024-03-05, ref error #A-1234 or mail ops@a.io",
     {{"$12.50", "$12.50", K::Price},
      {"2024-03-05", "2024-03-05", K::Date},
      {"A-1234", "A-1234", K::Code},
      {"ops@a.io", "ops@a.io", K::Email}}},
};

class ActionTable : public ::testing::TestWithParam<ActionCase> {};

TEST_P(ActionTable, FindsActionsInOrder) {
    const ActionCase& c = GetParam();
    // The whole lists are compared, so an extra find, a missing one or a wrong order fails the
    // case just as a wrong value does.
    EXPECT_EQ(find_actions(c.text), c.actions);
}

INSTANTIATE_TEST_SUITE_P(Actions, ActionTable, ::testing::ValuesIn(kActionCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The exact text also fixes the order of the keys: kind, text, value. Barcode is tested here
// because no row of the table above produces that kind.
TEST(Actions, JsonForm) {
    EXPECT_EQ(core::text_action_json({"A@B.io", "a@b.io", K::Email}).dump(),
              R"({"kind":"email","text":"A@B.io","value":"a@b.io"})");
    EXPECT_EQ(core::text_action_json({"x", "y", K::Barcode}).dump(),
              R"({"kind":"barcode","text":"x","value":"y"})");
}

TEST(Actions, PatternTextsAreExactCopies) {
    // An edit that changes the length of a pattern text has to change its number here, in the same
    // position.
    const std::size_t lengths[] = {90, 61, 165, 71, 40, 132, 110};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(kActionPatternTexts[i].size(), lengths[i]) << i;
    // Compilation is checked on its own because a pattern that fails to compile does not report it
    // when searched. It would look like a text without finds.
    const ActionPatterns& p = build_action_regexes();
    for (const Pattern* pattern : {&p.url_re, &p.email_re, &p.phone_re, &p.date_ymd_re,
                                   &p.date_mdy_re, &p.money_re, &p.error_code_re})
        EXPECT_TRUE(pattern->compiled()) << pattern->name();
}

TEST(Actions, PatternMatchesAndGroups) {
    const ActionPatterns& p = build_action_regexes();
    auto whole = [](const Pattern& re, std::string_view s) {
        auto m = re.find(s, 0);
        return m ? std::string(s.substr(m->start, m->end - m->start)) : std::string("<none>");
    };
    // At most two decimals belong to a price, so the match stops before the final 1.
    EXPECT_EQ(whole(p.money_re, "€ 1,234,567.891"), "€ 1,234,567.89");
    EXPECT_EQ(whole(p.money_re, "12,345 달러"), "12,345 달러");
    EXPECT_EQ(whole(p.money_re, "5000 USD"), "<none>");
    EXPECT_EQ(whole(p.phone_re, "(02) 123-4567"), "(02) 123-4567");
    EXPECT_EQ(whole(p.date_ymd_re, "2024년 3월 5일"), "2024년 3월 5일");
    EXPECT_EQ(whole(p.error_code_re, "Error code: E_1234x"), "Error code: E_1234x");
    const std::string s = "Error code: E_1234x";
    // groups[0] is the first capture group, not the whole match. It starts at offset 12, after
    // "Error code: ", which leaves the bare code.
    EXPECT_EQ(s.substr(p.error_code_re.find(s, 0)->groups[0].start), "E_1234x");
    // Unicode-aware classes: an Arabic-Indic digit is a digit, a Hangul letter a word character.
    EXPECT_EQ(whole(p.date_mdy_re, "\u0663/5/2024"), "\u0663/5/2024");
    // The Hangul letter before the "a" counts as a word character, so the address has no word
    // boundary to begin at.
    EXPECT_EQ(whole(p.email_re, "가a@b.io"), "<none>");
}

TEST(Actions, ConcurrentFirstCallsShareOneTable) {
    // The vector gets its full size before the threads start, so the references they hold stay
    // valid. Each thread writes its own element, which needs no lock, and the results are read
    // after the joins.
    std::vector<std::vector<TextAction>> results(8);
    std::vector<std::thread> threads;
    for (auto& r : results)
        threads.emplace_back([&r] { r = find_actions("mail a@b.io or call 010-1234-5678"); });
    for (auto& t : threads) t.join();
    for (const auto& r : results) EXPECT_EQ(r, results[0]);
    EXPECT_EQ(results[0].size(), 2u);
}

}  // namespace
}  // namespace zv::ocr

namespace zv::ocr {
namespace {

TEST(Patterns, ALimitHitCountsAsNoMatchAndTheThreadSearchesOnAfterwards) {
    // Nested repetition against a subject that almost matches backtracks exponentially.
    const Pattern runaway("runaway", "^(?:a|aa)+(?:a|aa)+(?:a|aa)+$", Pattern::Classes::Unicode);
    // Without this check a pattern that failed to compile would also give the empty result below,
    // and the test would say nothing about the limit.
    ASSERT_TRUE(runaway.compiled());
    // The final "b" defeats the "$", so the matcher goes back through the many ways of dividing
    // 5000 letters into pieces of one and two. The search has to be stopped by a limit and then
    // reports no match.
    const std::string subject = std::string(5000, 'a') + "b";
    EXPECT_FALSE(runaway.find(subject, 0).has_value());
    // The same pattern on the same thread must still match afterwards, for example with "aaaa"
    // divided into a, a and aa. A limit that was hit may not leave anything behind.
    EXPECT_TRUE(runaway.find("aaaa", 0).has_value());
    // A pattern that does not compile never matches.
    const Pattern broken("broken", "(", Pattern::Classes::Unicode);
    // An unclosed group does not make the constructor throw. The object exists, says that it is
    // not compiled, and finds nothing even in a subject that contains the bracket.
    EXPECT_FALSE(broken.compiled());
    EXPECT_FALSE(broken.find("(", 0).has_value());
    // Ill-formed UTF-8 in a subject is searched around, never refused as a whole.
    EXPECT_EQ(find_actions("\xFF\xFE mail a@b.io \xC3"),
              (std::vector<TextAction>{{"a@b.io", "a@b.io", ActionKind::Email}}));
}

}  // namespace
}  // namespace zv::ocr
