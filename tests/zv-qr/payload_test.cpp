/*
 * Checks how typed QR content becomes the text a code carries, and which input is refused instead.
 * Most cases are table rows: each goes through `build_payload`, and the result is compared with
 * either the exact text or the exact error. The separate tests below cover what a row shows
 * poorly: length limits, the order of checks, and the helpers for email, Wi-Fi words, escaping and
 * vCard lines called directly.
 */
#include "zv-qr/payload.h"

#include <gtest/gtest.h>

#include <string>

namespace zv::qr {
namespace {

// One row of the table. `error` alone decides which outcome is expected, so `payload` is not
// looked at in a row that sets an error.
struct PayloadCase {
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores, as GoogleTest demands.
    const char* name;
    QrContent content;
    std::string payload;  // empty when `error` is set
    // Empty when the content must be accepted. The view owns no characters, so a row has to name
    // text that lives as long as the table.
    std::string_view error;
};

// Lets a row set a few fields inside the table's initializer; the others keep their defaults. The
// callable must take the contact by reference, or its changes are lost with the copy.
Contact contact_with(auto&& fill) {
    Contact c;
    fill(c);
    return c;
}

// Limits are tested from both sides: a WPA password of 63 characters passes and 64 fails, a phone
// number of 20 digits passes and 21 fails. A plus survives only in front of a phone number: `+82
// 10-1234-5678` gives `tel:+821012345678`, but `1+2+3` gives `tel:123`.
const PayloadCase kPayloadCases[] = {
    {"text_spaces_only_is_empty", TextContent{"   \t "}, "", kErrEmpty},
    {"text_keeps_surrounding_spaces", TextContent{"  hi  "}, "  hi  ", {}},
    {"text_crlf_becomes_lf", TextContent{"a\r\nb\rc\n"}, "a\nb\rc\n", {}},
    {"text_ideographic_space_is_blank", TextContent{"\u3000"}, "", kErrEmpty},
    {"url_host_gets_https", UrlContent{"Example.com/Path?q=1"}, "https://Example.com/Path?q=1", {}},
    {"url_host_with_port", UrlContent{"example.com:8080"}, "https://example.com:8080", {}},
    {"url_upper_scheme_kept", UrlContent{"HTTP://EXAMPLE.COM"}, "HTTP://EXAMPLE.COM", {}},
    {"url_trimmed", UrlContent{"  https://a.b  "}, "https://a.b", {}},
    {"url_scheme_alone", UrlContent{"http://"}, "", kErrUrl},
    {"url_word_without_dot", UrlContent{"localhost"}, "", kErrUrl},
    {"url_host_leading_dot", UrlContent{".example.com"}, "", kErrUrl},
    {"url_host_trailing_dot", UrlContent{"example.com./x"}, "", kErrUrl},
    {"url_inner_space", UrlContent{"exa mple.com"}, "", kErrUrl},
    {"url_other_scheme", UrlContent{"ftp://example.com"}, "", kErrUrl},
    {"url_scheme_in_query", UrlContent{"example.com/?u=https://x.y"}, "", kErrUrl},
    {"url_javascript", UrlContent{"JavaScript:alert.x"}, "", kErrUrl},
    {"url_data", UrlContent{"DATA:text.html"}, "", kErrUrl},
    {"url_control_char", UrlContent{"example.com/\x01"}, "", kErrUrl},
    {"url_empty", UrlContent{"   "}, "", kErrUrl},
    {"wifi_single_space_ssid", Wifi{" ", WifiAuth::Nopass, "", false}, "WIFI:T:nopass;S: ;;", {}},
    {"wifi_ssid_escaped", Wifi{"a;b", WifiAuth::Nopass, "", false}, "WIFI:T:nopass;S:a\\;b;;", {}},
    {"wifi_open_hidden",
     Wifi{"Cafe", WifiAuth::Nopass, "ignored", true},
     "WIFI:T:nopass;S:Cafe;H:true;;",
     {}},
    {"wifi_wpa",
     Wifi{"Home", WifiAuth::Wpa, "pa:ss\\\"word", false},
     "WIFI:T:WPA;S:Home;P:pa\\:ss\\\\\\\"word;;",
     {}},
    {"wifi_wep", Wifi{"Home", WifiAuth::Wep, "k", false}, "WIFI:T:WEP;S:Home;P:k;;", {}},
    {"wifi_empty_ssid", Wifi{"", WifiAuth::Nopass, "", false}, "", kErrSsid},
    {"wifi_wep_empty_password", Wifi{"x", WifiAuth::Wep, "", false}, "", kErrPassword},
    {"wifi_wpa_empty_password", Wifi{"x", WifiAuth::Wpa, "", false}, "", kErrPassword},
    {"wifi_wpa_7_chars", Wifi{"x", WifiAuth::Wpa, "1234567", false}, "", kErrWpaLength},
    {"wifi_wpa_8_multibyte_chars",
     Wifi{"x", WifiAuth::Wpa, "ééééé한한한", false},
     "WIFI:T:WPA;S:x;P:ééééé한한한;;",
     {}},
    {"wifi_wpa_63_chars",
     Wifi{"x", WifiAuth::Wpa, std::string(63, 'p'), false},
     "WIFI:T:WPA;S:x;P:" + std::string(63, 'p') + ";;",
     {}},
    {"wifi_wpa_64_chars", Wifi{"x", WifiAuth::Wpa, std::string(64, 'p'), false}, "", kErrWpaLength},
    {"contact_org_only",
     contact_with([](Contact& c) { c.org = "Acme"; }),
     "BEGIN:VCARD\r\nVERSION:3.0\r\nN:;;;;\r\nFN:Acme\r\nORG:Acme\r\nEND:VCARD\r\n",
     {}},
    {"contact_link_only", contact_with([](Contact& c) { c.urls = {"https://a.b"}; }), "",
     kErrContact},
    {"contact_blank_phone_only", contact_with([](Contact& c) { c.phones = {"  "}; }), "",
     kErrContact},
    {"contact_phone_only",
     contact_with([](Contact& c) { c.phones = {" +1 555-0100 "}; }),
     "BEGIN:VCARD\r\nVERSION:3.0\r\nN:;;;;\r\nFN:\r\nTEL;TYPE=CELL:+1 555-0100\r\nEND:VCARD\r\n",
     {}},
    {"contact_full_card",
     contact_with([](Contact& c) {
         // The spaces are trimmed. With no full name set, FN is built as first then last name,
         // while N puts the last name first.
         c.first_name = " John ";
         // The semicolon must come out as `\;` in both N and FN; bare, it would split N into one
         // component too many.
         c.last_name = "Do;e";
         c.title = "CEO";
         // The empty entry must leave no EMAIL line behind.
         c.emails = {"", "j@x.io"};
         c.address = "Main St 1, Town";
         // The line break becomes the two characters `\n`, which keeps the note on one line of the
         // card.
         c.note = "line one\r\nline two";
     }),
     "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Do\\;e;John;;;\r\nFN:John Do\\;e\r\nTITLE:CEO\r\n"
     "EMAIL:j@x.io\r\nADR:;;Main St 1\\, Town;;;;\r\nNOTE:line one\\nline two\r\nEND:VCARD\r\n",
     {}},
    {"email_domain_without_dot", EmailContent{"a@b", "", ""}, "", kErrEmail},
    {"email_domain_leading_dot", EmailContent{"a@.b.c", "", ""}, "", kErrEmail},
    {"email_trailing_dot", EmailContent{"a@b.c.", "", ""}, "", kErrEmail},
    {"email_inner_space", EmailContent{"a b@c.d", "", ""}, "", kErrEmail},
    {"email_local_parenthesis", EmailContent{"a(b@c.d", "", ""}, "", kErrEmail},
    {"email_domain_underscore", EmailContent{"a@b_c.d", "", ""}, "", kErrEmail},
    {"email_shortest", EmailContent{" a@b.c ", "", ""}, "mailto:a@b.c", {}},
    {"email_idn_domain", EmailContent{"a@bücher.de", "", ""}, "mailto:a@bücher.de", {}},
    {"email_subject",
     EmailContent{"a@b.c", " Hi there ", ""},
     "mailto:a@b.c?subject=Hi%20there",
     {}},
    {"email_body_only",
     EmailContent{"a@b.c", "  ", " é\r\n+"},
     "mailto:a@b.c?body=%20%C3%A9%0A%2B",
     {}},
    {"email_both", EmailContent{"a@b.c", "S", "B"}, "mailto:a@b.c?subject=S&body=B", {}},
    {"phone_international", PhoneContent{"+82 10-1234-5678"}, "tel:+821012345678", {}},
    {"phone_parenthesised", PhoneContent{"(02) 123"}, "tel:02123", {}},
    {"phone_two_digits", PhoneContent{"12"}, "", kErrPhone},
    {"phone_21_digits", PhoneContent{std::string(21, '1')}, "", kErrPhone},
    {"phone_20_digits", PhoneContent{std::string(20, '1')}, "tel:" + std::string(20, '1'), {}},
    {"phone_fullwidth_digit", PhoneContent{"123\uFF14"}, "", kErrPhone},
    {"phone_inner_plus_dropped", PhoneContent{"1+2+3"}, "tel:123", {}},
};

class PayloadTable : public ::testing::TestWithParam<PayloadCase> {};

TEST_P(PayloadTable, BuildsPayloadOrRefuses) {
    const PayloadCase& c = GetParam();
    const PayloadResult got = build_payload(c.content);
    // The assertions in both branches stop the test at once, because the line after each reads the
    // value or the error, which is only valid in that state. The streamed operand is evaluated
    // only on failure, when that other state is the one present.
    if (!c.error.empty()) {
        ASSERT_FALSE(got.has_value()) << *got;
        EXPECT_EQ(got.error(), c.error);
    } else {
        ASSERT_TRUE(got.has_value()) << got.error();
        EXPECT_EQ(*got, c.payload);
    }
}

// Names each test after its row, where GoogleTest would otherwise use the row's index.
INSTANTIATE_TEST_SUITE_P(Payload, PayloadTable, ::testing::ValuesIn(kPayloadCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Payload, LengthLimitCountsTheFinishedPayload) {
    EXPECT_TRUE(build_payload(TextContent{std::string(4096, 'a')}).has_value());
    EXPECT_EQ(build_payload(TextContent{std::string(4097, 'a')}).error(), kErrTooLong);
    // Reducing CR LF to LF brings 4097 bytes down to 4096.
    EXPECT_TRUE(build_payload(TextContent{std::string(4094, 'a') + "\r\nb"}).has_value());
    // A 2048-byte link passes, 2049 bytes are refused.
    const std::string host = "a." + std::string(2048 - 2 - 4, 'b') + ".com";
    ASSERT_EQ(host.size(), 2048u);
    EXPECT_TRUE(build_payload(UrlContent{host}).has_value());
    EXPECT_EQ(build_payload(UrlContent{host + "m"}).error(), kErrUrl);
    // A contact card longer than 4096 bytes is too long, whatever variant made it.
    Contact big;
    // A note alone does not make a contact, and that check comes before the length check, so the
    // error is not yet the one for length.
    big.note = std::string(5000, 'n');
    EXPECT_EQ(build_payload(big).error(), kErrContact);
    big.full_name = "N";
    EXPECT_EQ(build_payload(big).error(), kErrTooLong);
}

// The domain part is 1 + 249 + 3 = 253 bytes, so one more letter in the local part reaches 255.
// The 249-letter label also shows that labels have no shorter limit of their own here.
TEST(Payload, EmailAddressLengthBoundary) {
    const std::string domain = "@" + std::string(249, 'd') + ".io";  // 254 bytes with "a"
    EXPECT_TRUE(is_valid_email("a" + domain));
    EXPECT_FALSE(is_valid_email("aa" + domain));
}

TEST(Payload, EmailRules) {
    struct Case {
        const char* address;
        bool valid;
    };
    const Case cases[] = {
        {"a@b.c", true},      {"@b.c", false},    {"a@", false},          {"a@b@c.d", false},
        {"a&b@c.d", false},   {"a@b,c.d", false}, {"a<b@c.d", false},     {"a?b@c.d", false},
        {"a\"b@c.d", false},  {"a%b@c.d", false}, {"a/b@c.d", false},     {"a[b]@c.d", false},
        {"a\\b@c.d", false},  {"a:b@c.d", false}, {"a;b@c.d", false},     {"a.b+c@d-e.f", true},
        {" a@b.c", false},    {"a@b.c\n", false}, {"a@b.c\u0085", false}, {"a@xn--d.e", true},
        {"a@b.\u0661", true},
    };
    for (const Case& c : cases) EXPECT_EQ(is_valid_email(c.address), c.valid) << c.address;
}

TEST(Payload, WifiAuthWords) {
    struct Case {
        const char* word;
        WifiAuth auth;
    };
    // Case and outer spaces do not matter. A word that is not recognised counts as WPA and not as
    // an open network, so such content then needs a password of valid length.
    const Case cases[] = {{"", WifiAuth::Nopass},     {" OpEn ", WifiAuth::Nopass},
                          {"none", WifiAuth::Nopass}, {"NOPASS", WifiAuth::Nopass},
                          {"wep", WifiAuth::Wep},     {"WEP", WifiAuth::Wep},
                          {"WPA2", WifiAuth::Wpa},    {"banana", WifiAuth::Wpa}};
    for (const Case& c : cases) EXPECT_EQ(parse_wifi_auth(c.word), c.auth) << c.word;
}

TEST(Payload, TextOperations) {
    // Encoding works on UTF-8 bytes, so `é` becomes two escapes. The slash is escaped too.
    EXPECT_EQ(percent_encode("A z-._~/é\n"), "A%20z-._~%2F%C3%A9%0A");
    EXPECT_EQ(escape_wifi_field("a\"b,c:d;e\\f"), "a\\\"b\\,c\\:d\\;e\\\\f");
    // Unlike in a Wi-Fi field, the colon stays as it is.
    EXPECT_EQ(escape_vcard_text("a\r\nb,c;d\\e:f"), "a\\nb\\,c\\;d\\\\e:f");
    std::string card;
    // A blank value appends nothing, not even the property name.
    push_vcard_property(card, "ORG", "   ");
    EXPECT_EQ(card, "");
    push_vcard_property(card, "ORG", " Acme ");
    EXPECT_EQ(card, "ORG:Acme\r\n");
    // The same contact is filled step by step, so the order matters: the first name alone has no
    // trailing space, then both names are joined, and last a full name overrides them.
    Contact c;
    c.first_name = "John";
    EXPECT_EQ(contact_display_name(c), "John");
    c.last_name = " Doe ";
    EXPECT_EQ(contact_display_name(c), "John Doe");
    c.full_name = " J. D. ";
    EXPECT_EQ(contact_display_name(c), "J. D.");
}

}  // namespace
}  // namespace zv::qr
