/*
 * Tests the search for personal data in recognised lines, from its parts up to the whole.
 * Validators are called directly on single texts, then the detector table is checked for its order
 * and for what its patterns match, and last find_redactions runs over lines made by line_of. Its
 * results are boxes around whole words, which covering computes for the same layout, so the two
 * helpers must change together. The order of the table matters twice: tests address detectors by
 * index, and an earlier detector wins over a later one.
 */
#include "zv-ocr/redact.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "zv-ocr/actions.h"

namespace zv::ocr {
namespace {

using C = RedactionCategory;

// Runs each validator on texts that differ from a good one in a single respect where possible, so
// that a failure points at one rule. The validators take the text with its separators, as a
// pattern would hand it over.
TEST(Validators, PublishedExamples) {
    struct Case {
        const char* name;
        PiiValidator validator;
        const char* text;
        bool ok;
    };
    // Some refusals rest on a rule beside the checksum. The CPF 111.111.111-11 has correct check
    // digits (54 * 10 mod 11 = 1, then 65 * 10 mod 11 = 1) and is refused for its equal digits. In
    // the NIK 320123 450589 0001 the day is written with 40 added, so 45 stands for day 5, while
    // 32 and 72 fit no day. For SNILS, 112-233-445 weighted 9 down to 1 sums to 95, its last two
    // digits. The length limits show at their edges: 8 digits pass as a phone and 7 or 16 do not;
    // 10 pass as an account and 9 or 17 do not.
    const Case cases[] = {
        {"cn_example", check_cn_resident_id, "11010519491231002X", true},
        {"cn_lower_x", check_cn_resident_id, "11010519491231002x", true},
        {"cn_wrong_check", check_cn_resident_id, "110105194912310021", false},
        {"cn_short", check_cn_resident_id, "1101051949", false},
        {"tw_example", check_tw_national_id, "A123456789", true},
        {"tw_wrong", check_tw_national_id, "A123456788", false},
        {"tw_lower_letter", check_tw_national_id, "a123456789", false},
        {"fr_example", check_fr_nir, "2 55 08 14 168 025 38", true},
        {"fr_wrong_key", check_fr_nir, "2550814168025 39", false},
        {"fr_corsica_2a", check_fr_nir,
         "1 80 01 2A 123 456 "
         "00",
         false},
        {"br_example", check_br_cpf, "529.982.247-25", true},
        {"br_wrong", check_br_cpf, "529.982.247-26", false},
        {"br_all_equal", check_br_cpf, "111.111.111-11", false},
        {"ru_example", check_ru_snils, "112-233-445 95", true},
        {"ru_wrong", check_ru_snils, "112-233-445 96", false},
        {"es_dni", check_es_dni, "12345678Z", true},
        {"es_dni_dash", check_es_dni, "12345678-Z", true},
        {"es_dni_wrong", check_es_dni, "12345678A", false},
        {"es_nie", check_es_dni, "X1234567L", true},
        {"es_nie_dash", check_es_dni, "X-1234567-L", true},
        {"de_example", check_de_id_card, "T220001293", true},
        {"de_wrong", check_de_id_card, "T220001294", false},
        {"id_nik_day", check_id_nik, "3201231505890001", true},
        {"id_nik_woman", check_id_nik, "3201234505890001", true},
        {"id_nik_day_32", check_id_nik, "3201233205890001", false},
        {"id_nik_day_72", check_id_nik, "3201237205890001", false},
        {"jp_example", check_jp_my_number, "123456789018", true},
        {"jp_spaced", check_jp_my_number, "1234 5678 9018", true},
        {"jp_wrong", check_jp_my_number, "123456789019", false},
        {"us_ok", check_us_ssn, "123-45-6789", true},
        {"us_area_000", check_us_ssn, "000-45-6789", false},
        {"us_area_666", check_us_ssn, "666-45-6789", false},
        {"us_area_9xx", check_us_ssn, "912-45-6789", false},
        {"us_group_00", check_us_ssn, "123-00-6789", false},
        {"us_serial_0000", check_us_ssn, "123-45-0000", false},
        {"iban_gb", check_iban, "GB82 WEST 1234 5698 7654 32", true},
        {"iban_de", check_iban, "DE89370400440532013000", true},
        {"iban_wrong", check_iban, "GB82 WEST 1234 5698 7654 33", false},
        {"iban_too_short", check_iban, "GB82 WEST 1234", false},
        {"luhn_visa", check_luhn, "4111 1111 1111 1111", true},
        {"luhn_amex", check_luhn, "3782-822463-10005", true},
        {"luhn_wrong", check_luhn, "4111111111111112", false},
        {"luhn_14_digits", check_luhn, "41111111111111", false},
        {"phone_8", check_phone_digits, "1234-5678", true},
        {"phone_7", check_phone_digits, "123-4567", false},
        {"phone_16", check_phone_digits, "+1234567890123456", false},
        {"account_10", check_account_digits, "123-456-7890", true},
        {"account_9", check_account_digits, "123-456-789", false},
        {"account_17", check_account_digits, "123456-123456-12345", false},
        {"any", accept_any, "", true},
    };
    for (const Case& c : cases) EXPECT_EQ(c.validator(c.text), c.ok) << c.name;
}

TEST(Validators, NeverReadPastShortTexts) {
    const PiiValidator all[] = {check_cn_resident_id, check_tw_national_id, check_fr_nir,
                                check_br_cpf,         check_ru_snils,       check_es_dni,
                                check_de_id_card,     check_id_nik,         check_jp_my_number,
                                check_us_ssn,         check_iban,           check_luhn,
                                check_phone_digits,   check_account_digits};
    // Covers an empty text, texts that stop where a validator may expect more, one with separators
    // alone and one far longer than the formats.
    const std::string texts[] = {"", "X", "-", "2A", "  ", "000", std::string(40, '9')};
    for (PiiValidator v : all)
        for (const auto& t : texts) (void)v(t);  // must neither crash nor read out of bounds
    SUCCEED();
}

TEST(Detectors, PatternTextsAreExactCopiesAndCompile) {
    // One length per pattern text, in table order. An edit that adds or drops a character fails
    // here until its entry is updated.
    const std::size_t lengths[] = {71, 79, 18, 72, 29, 30, 33, 49, 56, 40,
                                   29, 21, 57, 28, 34, 57, 89, 40, 69};
    for (int i = 0; i < 19; ++i) EXPECT_EQ(kDetectorPatternTexts[i].size(), lengths[i]) << i;
    const auto& table = build_redaction_detectors();
    ASSERT_EQ(table.size(), 19u);
    for (const auto& d : table) EXPECT_TRUE(d.pattern.compiled()) << d.pattern.name();
    // Fixes two positions of the table; a detector inserted ahead of them would shift the indices
    // that the next test uses.
    EXPECT_EQ(table[12].category, C::BankAccount);
    EXPECT_EQ(table[16].category, C::Phone);
}

TEST(Detectors, AsciiClasses) {
    const auto& t = build_redaction_detectors();
    // Returns the first match at or after the start of the text, or a marker, so that a failed
    // comparison prints what was matched.
    auto whole = [](const Pattern& re, std::string_view s) {
        auto m = re.find(s, 0);
        return m ? std::string(s.substr(m->start, m->end - m->start)) : std::string("<none>");
    };
    // Hangul letters are no word characters, so \b holds right after them.
    EXPECT_EQ(whole(t[0].pattern, "주민번호900101-1234567"), "900101-1234567");
    EXPECT_EQ(whole(t[0].pattern, "900101 - 1234567"), "900101 - 1234567");
    // The card pattern stops after four groups even when a fifth follows.
    EXPECT_EQ(whole(t[13].pattern, "4111-1111-1111-1111-2222"), "4111-1111-1111-1111");
    EXPECT_EQ(whole(t[15].pattern, "JOHN.DOE@EXAMPLE.COM"), "JOHN.DOE@EXAMPLE.COM");
    EXPECT_EQ(whole(t[18].pattern, "10.0.256.1"), "<none>");
    EXPECT_EQ(whole(t[12].pattern, "GB82 WEST 1234 5698 7654 32"), "GB82 WEST 1234 5698 7654 32");
    // An Arabic-Indic digit is no digit here.
    EXPECT_EQ(whole(t[11].pattern, "12\u0663-45-6789"), "<none>");
}

// A line of words laid out left to right, 100 pixels apart, 90 wide and 16 high.
OcrLine line_of(std::vector<std::string> words, float y = 20) {
    OcrLine line;
    // Word i begins at 10 + 100 * i, so word 2 spans 210 to 300. An entry that holds spaces
    // itself, such as a spaced card number, remains one word with one box.
    for (std::size_t i = 0; i < words.size(); ++i) {
        line.text += (i ? " " : "") + words[i];
        line.words.push_back(OcrWord{words[i], 10.0f + 100.0f * i, y, 90.0f, 16.0f});
    }
    return line;
}

// The redaction covering words [first, last] of a line_of line.
Redaction covering(std::size_t first, std::size_t last, C category, float y = 20) {
    // The box runs from the first word's left edge to the last word's right edge, with 3 pixels
    // added on each side. For words 1 to 3 at y 20 that is x 107, width 403 - 107 = 296, y 17 and
    // height 39 - 17 = 22.
    const float left = 10.0f + 100.0f * first, right = 10.0f + 100.0f * last + 90.0f;
    return Redaction{left - 3, y - 3, right + 3 - (left - 3), y + 16 + 3 - (y - 3), category};
}

// A line given as its words and the full list of redactions it must give, in order. The name
// becomes part of the test's name, so it must be unique and made of letters, digits and
// underscores.
struct RedactCase {
    const char* name;
    std::vector<std::string> words;
    std::vector<Redaction> expected;
};

// Several rows guard one choice between detectors or passes. A phone number split after its
// hyphens is found across words, but a national id split the same way gives nothing. Four card
// groups also contain the twelve-digit My Number shape, and must come out as one card. Full-width
// digits and typographic dashes count like their ASCII forms. A find takes whole words: in "7(02)
// 1234 5678" the leading 7 is covered as well.
const RedactCase kRedactCases[] = {
    {"hyphenated_mobile_word", {"Tel", "010-1234-5678", "today"}, {covering(1, 1, C::Phone)}},
    {"email_split_at_the_at_sign",
     {"mail", "john", "@", "example.com"},
     {covering(1, 3, C::Email)}},
    {"phone_split_after_hyphens", {"call", "010-", "1234-", "5678"}, {covering(1, 3, C::Phone)}},
    {"national_id_split_is_not_found", {"ssn", "123-", "45-", "6789"}, {}},
    {"card_not_taken_for_my_number",
     {"card", "4111", "1111", "1111", "1111"},
     {covering(1, 4, C::PaymentCard)}},
    {"card_failing_luhn", {"card", "4111", "1111", "1111", "1112"}, {}},
    {"cpf_all_equal_digits", {"111.111.111-11"}, {}},
    {"cpf", {"CPF", "529.982.247-25"}, {covering(1, 1, C::NationalId)}},
    {"ssn_area_000", {"000-12-3456"}, {}},
    {"ssn_group_00", {"123-00-4567"}, {}},
    {"ssn", {"SSN", "123-45-6789"}, {covering(1, 1, C::NationalId)}},
    {"phone_after_full_stop", {"v2.010", "1234", "5678"}, {}},
    {"phone_found_again_one_character_later",
     {"7(02)", "1234", "5678"},
     {covering(0, 2, C::Phone)}},
    {"fullwidth_and_ideographic_space", {"０１０−１２３４−５６７８"}, {covering(0, 0, C::Phone)}},
    {"en_dash_between_groups", {"010–1234–5678"}, {covering(0, 0, C::Phone)}},
    {"iban_in_groups",
     {"IBAN", "GB82", "WEST", "1234", "5698", "7654", "32"},
     {covering(1, 6, C::BankAccount)}},
    {"ipv4", {"host", "192.168.10.20"}, {covering(1, 1, C::IpAddress)}},
    {"ipv4_part_above_255", {"host", "192.168.10.256"}, {}},
    {"korean_rrn_after_hangul", {"주민번호900101-1234567"}, {covering(0, 0, C::NationalId)}},
    {"bank_account", {"acct", "110-234-567890"}, {covering(1, 1, C::BankAccount)}},
    {"two_finds_in_order",
     {"a@b.io", "and", "010-1234-5678"},
     {covering(0, 0, C::Email), covering(2, 2, C::Phone)}},
    {"no_words", {}, {}},
};

// Adds nothing to the base; it exists to give the rows above a test suite of their own.
class RedactTable : public ::testing::TestWithParam<RedactCase> {};

TEST_P(RedactTable, FindsWordBoxes) {
    const RedactCase& c = GetParam();
    const std::vector<OcrLine> lines = {line_of(c.words)};
    // Compares the whole list, so an extra find fails as surely as a missing one or a wrong box.
    EXPECT_EQ(find_redactions(lines), c.expected);
}

// Names each instance after its row, as in Redact/RedactTable.FindsWordBoxes/cpf, so one row can
// be run with a filter.
INSTANTIATE_TEST_SUITE_P(Redact, RedactTable, ::testing::ValuesIn(kRedactCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Each detector between two words: a number whose check passes is found as its category, the
// same number with one wrong check digit (or another refused shape) is not.
TEST(Redact, EachDetectorBetweenWords) {
    struct Case {
        const char* what;
        C category;
        const char* valid;    // null: no valid example
        const char* refused;  // null: no refused example
    };
    // The refused text mostly breaks one rule of its format: 901301 has month 13, 3201013512900001
    // has day 35, and 12-34-5678 has 8 digits where an account needs at least 10. For the identity
    // card, T counts as 29, and 29*7 + 2*3 + 2*1 + 1*7 + 2*3 + 9*1 = 233, so the check digit is 3
    // and a final 4 fails.
    const Case cases[] = {
        {"birth-date identity number", C::NationalId, "900101-1234567", "901301-1234567"},
        {"18-digit identity with X check", C::NationalId, "11010519491231002X",
         "11010519491231002Y"},
        {"letter and nine digits", C::NationalId, "A123456789", "A123456788"},
        {"social security with control key", C::NationalId, "2 55 08 14 168 025 38",
         "2 55 08 14 168 025 39"},
        {"dotted eleven digits", C::NationalId, "529.982.247-25", "529.982.247-26"},
        {"dotted eleven equal digits", C::NationalId, nullptr, "111.111.111-11"},
        {"nine digits and two checks", C::NationalId, "112-233-445 95", "112-233-445 96"},
        {"eight digits and a letter", C::NationalId, "12345678Z", "12345678A"},
        {"foreigner letter, digits, letter", C::NationalId, "X1234567L", "X1234567M"},
        {"identity card, weights 7 3 1", C::NationalId, "T220001293", "T220001294"},
        {"16 digits with a day field", C::NationalId, "3201014512900001", "3201013512900001"},
        {"12 digits from 0", C::NationalId, "001099012345", nullptr},
        {"12 digits in groups", C::NationalId, "1234 5678 9018", "1234 5678 9019"},
        {"three-two-four", C::NationalId, "123-45-6789", "666-12-3456"},
        {"three-two-four, 9xx area", C::NationalId, nullptr, "912-45-6789"},
        {"bank account with MOD 97", C::BankAccount, "GB82 WEST 1234 5698 7654 32",
         "GB83 WEST 1234 5698 7654 32"},
        {"card in four groups", C::PaymentCard, "4111 1111 1111 1111", "4111 1111 1111 1112"},
        {"card of 15 digits", C::PaymentCard, "3782 822463 10005", "3782 822463 10006"},
        {"e-mail", C::Email, "Ana.Lee+x@Mail.Example.COM", "ana@localhost"},
        {"international phone", C::Phone, "+44 20 7946 0958", nullptr},
        {"local phone", C::Phone, "010-1234-5678", nullptr},
        {"dashed account", C::BankAccount, "123-456-789012", "12-34-5678"},
        {"IP address", C::IpAddress, "192.168.0.1", "256.1.1.1"},
    };
    for (const Case& c : cases) {
        if (c.valid) {
            // A number with spaces is passed as one word here, so the expected box is that of word
            // 1 alone.
            const std::vector<OcrLine> lines = {line_of({"see", c.valid, "here"})};
            EXPECT_EQ(find_redactions(lines), (std::vector<Redaction>{covering(1, 1, c.category)}))
                << c.what << ": " << c.valid;
        }
        if (c.refused) {
            const std::vector<OcrLine> lines = {line_of({"see", c.refused, "here"})};
            // Checks the category alone, since a number refused by one detector may still fit
            // another. No finds at all passes too.
            for (const Redaction& r : find_redactions(lines))
                EXPECT_NE(r.category, c.category) << c.what << ": " << c.refused;
        }
    }
}

// An identity number must not run on into other digits, directly or across one separator; a
// letter after the separator ends it. Finds in one line come in the order of the text, and a
// later detector never takes the words of an earlier one.
TEST(Redact, IdentityNumbersStandAloneAndFindsDoNotOverlap) {
    // Where found is false the line must give no redaction of any category, so another detector
    // may not pick up the digits either.
    const struct {
        const char* text;
        bool found;
    } run_on[] = {{"900101-1234567-1", false},
                  {"900101-1234567 1", false},
                  {"1.900101-1234567", false},
                  {"900101-1234567-a", true}};
    for (const auto& c : run_on) {
        const std::vector<OcrLine> lines = {line_of({c.text})};
        EXPECT_EQ(find_redactions(lines).size(), c.found ? 1u : 0u) << c.text;
    }
    // In the table the card (13) and the e-mail (15) come before the IP address (18). The line has
    // the IP address first, so finds left in table order would fail here.
    const std::vector<OcrLine> lines = {
        line_of({"mail", "10.0.0.1", "then", "4111-1111-1111-1111", "or", "a@b.io"})};
    EXPECT_EQ(find_redactions(lines),
              (std::vector<Redaction>{covering(1, 1, C::IpAddress), covering(3, 3, C::PaymentCard),
                                      covering(5, 5, C::Email)}));
}

TEST(Redact, EarlierDetectorWinsOverALongerLaterMatch) {
    // The phone number comes first in the table; the longer account number over the same digits
    // is dropped.
    const std::vector<OcrLine> lines = {line_of({"no", "010-1234-5678-99"})};
    // The box is that of the whole word, so the trailing -99 is covered although the phone number
    // ends before it.
    EXPECT_EQ(find_redactions(lines), (std::vector<Redaction>{covering(1, 1, C::Phone)}));
    // A resident number followed by a dash and more digits is part of something longer.
    const std::vector<OcrLine> longer = {line_of({"900101-1234567-12"})};
    // Empty means that the account detector does not take these 15 digits either.
    EXPECT_TRUE(find_redactions(longer).empty());
    const std::vector<OcrLine> rrn = {line_of({"900101-1234567"})};
    EXPECT_EQ(find_redactions(rrn), (std::vector<Redaction>{covering(0, 0, C::NationalId)}));
}

TEST(Redact, AFindSharingAWordWithAnEarlierOneIsStillCoveredWhole) {
    // Pass A finds the phone number in word 1; pass B glues words 1-3 into an e-mail address
    // that shares word 1. Its other words are covered too, not left readable.
    const std::vector<OcrLine> lines = {line_of({"x", "010-1234-5678.", "john", "@mail.com"})};
    // The two boxes may overlap: the phone number keeps its own, and the address adds a second
    // over words 1 to 3.
    const auto got = find_redactions(lines);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], covering(1, 1, C::Phone));
    EXPECT_EQ(got[1].category, C::Email);
    // Word 1 starts at 110 and word 3 ends at 400, so with the margin the box must reach at least
    // from 107 to 403. Bounds are checked here, not an exact box.
    EXPECT_LE(got[1].x, 10.0f + 100.0f * 1 - 3);
    EXPECT_GE(got[1].x + got[1].w, 10.0f + 100.0f * 3 + 90 + 3);
}

TEST(Redact, NanBoxDoesNotSpoilTheOthers) {
    OcrLine line = line_of({"call", "010-", "1234-", "5678"});
    // The damaged word is in the middle of the find. Words 1 and 3 still give both outer edges, so
    // the expected box equals the one for sound input; a NaN carried into the minimum or maximum
    // could spoil it.
    line.words[2].x = std::numeric_limits<float>::quiet_NaN();
    const std::vector<OcrLine> lines = {line};
    const auto got = find_redactions(lines);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], covering(1, 3, C::Phone));
}

// The line without words in the middle must add nothing and must not disturb its neighbours. The
// differing y values show which line each box came from.
TEST(Redact, LinesKeepTheirOrder) {
    const std::vector<OcrLine> lines = {line_of({"a@b.io"}, 20), line_of({}, 60),
                                        line_of({"010-1234-5678"}, 100)};
    EXPECT_EQ(find_redactions(lines), (std::vector<Redaction>{covering(0, 0, C::Email, 20),
                                                              covering(0, 0, C::Phone, 100)}));
    EXPECT_TRUE(find_redactions({}).empty());
}

// Lines of 100 KB built against the patterns' weak spots: long runs that almost match the
// e-mail, link and identity-number shapes. Every call must come back (a limit stops a runaway
// search), and a real find next to such a line is still made.
TEST(Redact, AdversarialLinesFinishWithinTheirLimits) {
    // Appends whole units until the size is reached, so the result may run over by part of a unit.
    // An empty unit would loop forever.
    auto repeat = [](std::string_view unit, std::size_t bytes) {
        std::string s;
        while (s.size() < bytes) s += unit;
        return s;
    };
    const std::string corpus[] = {
        repeat("a.", 100'000),               // local-part characters with no "@"
        repeat("a", 100'000) + "@",          // an "@" only at the very end
        repeat("a@a", 100'000),              // domains without a top-level label
        repeat("a@b.c-", 100'000),           // labels that never end in letters
        "https://" + repeat("x.", 100'000),  // a link that only ends in punctuation
        repeat("www.", 100'000),             // link starts everywhere
        repeat("1234 ", 100'000),            // card and My Number shapes everywhere
        repeat("12-", 100'000),              // account groups that never close
        repeat("1.", 100'000),               // IPv4 shapes
        repeat("+1 ", 100'000),              // phone prefixes
        repeat("오류 ", 100'000),            // error-code keywords with no code
    };
    for (const std::string& text : corpus) {
        // Labels a failure with the first 12 bytes, as the full text would put 100 KB into the
        // log.
        SCOPED_TRACE(text.substr(0, 12));
        OcrLine line;
        line.words.push_back(OcrWord{text, 0, 0, 10, 10});
        // A valid address after the long word gives the search something to go on to.
        line.words.push_back(OcrWord{"a@b.io", 20, 0, 10, 10});
        // The results for the long line are dropped, because a search stopped by its limit may
        // have missed finds. No time is measured, so a runaway search shows as a test that hangs.
        const std::vector<OcrLine> lines = {line};
        (void)find_redactions(lines);
        (void)find_actions(text);
        // A short line is searched right after the long one, to show that a limit reached there
        // does not carry over into the next call.
        const std::vector<OcrLine> ok = {line_of({"mail", "a@b.io"})};
        EXPECT_EQ(find_redactions(ok), (std::vector<Redaction>{covering(1, 1, C::Email)}));
    }
}

}  // namespace
}  // namespace zv::ocr
