/*
 * Checks that scanned text is sorted into typed content, such as Wi-Fi, contact, e-mail, URL or
 * plain text, and that this content has a fixed JSON form. A table of texts runs through
 * classify_scan_text as one parameterised test, while smaller tests cover the format wrapper, key
 * order and the splitting and decoding helpers. The last test goes the whole way round:
 * classify_scan_text must read back what build_payload wrote, apart from a few normalisations.
 */
#include "zv-qr/scan.h"

#include <gtest/gtest.h>

#include <string>

namespace zv::qr {
namespace {

using W = UrlWarning;

// One row of the table. The name becomes part of the test's name, so it must be unique and use
// just letters, digits and underscores.
struct ClassifyCase {
    const char* name;
    std::string text;
    CodeContent content;
};

Contact scan_contact_with(auto&& fill) {
    Contact c;
    fill(c);
    return c;
}

// The fixed start is 13 bytes, so 188 more make 201, the first length that earns the Long warning.
// Both texts must be defined before the table, whose initialiser copies them, because globals of
// one file are initialised in order.
const std::string kLong201 = "https://a.io/" + std::string(201 - 13, 'x');
const std::string kLong200 = "https://a.io/" + std::string(200 - 13, 'x');

// A text that lacks a required part, such as a Wi-Fi name or a recipient, falls back to TextCode
// with the input untouched. A Wi-Fi code without a security type is open and its password is
// dropped. Unescaped quotes around a value are removed, so a quoted empty name is accepted while a
// bare empty one is not. A URL's host is lower-cased, loses its port and trailing dot, and starts
// after the last @. Warnings have to match in order.
const ClassifyCase kClassifyCases[] = {
    {"wifi_wpa", "WIFI:S:Home;T:WPA;P:secret12;;",
     WifiCode{"Home", "secret12", false, WifiAuth::Wpa}},
    {"wifi_nopass_drops_password", "WIFI:S:Home;T:nopass;P:secret12;;",
     WifiCode{"Home", "", false, WifiAuth::Nopass}},
    {"wifi_without_security_is_open", "WIFI:S:Home;P:secret12;;",
     WifiCode{"Home", "", false, WifiAuth::Nopass}},
    {"wifi_without_name_is_text", "WIFI:T:WPA;P:secret12;;", TextCode{"WIFI:T:WPA;P:secret12;;"}},
    {"wifi_empty_name_is_text", "WIFI:S:;T:WPA;;", TextCode{"WIFI:S:;T:WPA;;"}},
    {"wifi_escaped_semicolon", "WIFI:S:My\\;Net;;",
     WifiCode{"My;Net", "", false, WifiAuth::Nopass}},
    {"wifi_quoted_name", "WIFI:S:\"Cafe\";T:WEP;P:\"k\";;",
     WifiCode{"Cafe", "k", false, WifiAuth::Wep}},
    {"wifi_escaped_quotes_stay", "WIFI:S:\\\"Cafe\\\";;",
     WifiCode{"\"Cafe\"", "", false, WifiAuth::Nopass}},
    {"wifi_quoted_empty_name", "WIFI:S:\"\";;", WifiCode{"", "", false, WifiAuth::Nopass}},
    {"wifi_hidden_upper", "WIFI:S:x;H:TRUE;;", WifiCode{"x", "", true, WifiAuth::Nopass}},
    {"wifi_hidden_yes_is_not", "WIFI:S:x;H:yes;;", WifiCode{"x", "", false, WifiAuth::Nopass}},
    {"wifi_escaped_colon", "WIFI:S:a\\:b;T:WPA;P:c\\:d;;",
     WifiCode{"a:b", "c:d", false, WifiAuth::Wpa}},
    {"wifi_lower_prefix_and_keys", "wifi:s:Home;;", WifiCode{"Home", "", false, WifiAuth::Nopass}},
    {"vcard_name_only", "BEGIN:VCARD\nN:Doe;John\n",
     ContactCode{scan_contact_with([](Contact& c) {
                     // The stored card is a repaired copy: lines end in CRLF and the missing END
                     // line is added.
                     c.last_name = "Doe";
                     c.first_name = "John";
                 }),
                 "BEGIN:VCARD\r\nN:Doe;John\r\nEND:VCARD\r\n"}},
    {"vcard_title_only_is_text", "BEGIN:VCARD\r\nTITLE:Boss\r\nEND:VCARD",
     TextCode{"BEGIN:VCARD\r\nTITLE:Boss\r\nEND:VCARD"}},
    {"vcard_properties",
     "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:First\r\nFN:Jo\r\n hn\r\nitem1.EMAIL;type=INTERNET:j@x.io"
     "\r\nTEL:tel:+1 555 0100\r\nORG:Acme;Sales\r\nADR:;;Main St 1;Town;;12345;\r\n"
     "NOTE:a\\nb\\,c\r\nX-ODD:1  \r\n\r\nEND:VCARD\r\n",
     ContactCode{scan_contact_with([](Contact& c) {
                     // The last FN wins, and its folded line is joined first: Jo, a line break
                     // with a space, then hn gives John. The stored card has the fold undone too,
                     // with the blank line and trailing spaces gone.
                     c.full_name = "John";
                     // Neither the item1. group prefix nor the type parameter keeps the property
                     // from being recognised.
                     c.emails = {"j@x.io"};
                     c.phones = {"+1 555 0100"};
                     // Components are split at semicolons and joined with a comma and a space; the
                     // empty ones in ADR leave no stray commas.
                     c.org = "Acme, Sales";
                     c.address = "Main St 1, Town, 12345";
                     c.note = "a\nb,c";
                 }),
                 "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:First\r\nFN:John\r\nitem1.EMAIL;type=INTERNET:"
                 "j@x.io\r\nTEL:tel:+1 555 0100\r\nORG:Acme;Sales\r\nADR:;;Main St 1;Town;;12345;"
                 "\r\nNOTE:a\\nb\\,c\r\nX-ODD:1\r\nEND:VCARD\r\n"}},
    {"mecard", "MECARD:N:Doe,John;TEL:+1 555 0100;;",
     ContactCode{scan_contact_with([](Contact& c) {
                     // A comma in the MECARD name separates last from first name. The contact's
                     // full_name stays empty, although the card written from these fields gets an
                     // FN line of John Doe.
                     c.last_name = "Doe";
                     c.first_name = "John";
                     c.phones = {"+1 555 0100"};
                 }),
                 "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Doe;John;;;\r\nFN:John Doe\r\n"
                 "TEL;TYPE=CELL:+1 555 0100\r\nEND:VCARD\r\n"}},
    {"mecard_full_name_first_n_wins", "MECARD:N:John Doe;N:Other;;",
     ContactCode{scan_contact_with([](Contact& c) { c.full_name = "John Doe"; }),
                 "BEGIN:VCARD\r\nVERSION:3.0\r\nN:;;;;\r\nFN:John Doe\r\nEND:VCARD\r\n"}},
    {"mailto_query", "mailto:a@b.io?subject=Hello%20there&body=Line+one",
     EmailCode{"a@b.io", "Hello there", "Line one"}},
    {"mailto_first_recipient", "MAILTO:a@b.io,c@d.io?Subject=x", EmailCode{"a@b.io", "x", ""}},
    {"mailto_without_address_is_text", "mailto:?subject=x", TextCode{"mailto:?subject=x"}},
    {"mailto_encoded_address", "mailto:a%40b.io", EmailCode{"a@b.io", "", ""}},
    {"matmsg", "MATMSG:TO:a@b.io;SUB:Hi;BODY:Text;;", EmailCode{"a@b.io", "Hi", "Text"}},
    {"matmsg_without_to_is_text", "MATMSG:SUB:Hi;;", TextCode{"MATMSG:SUB:Hi;;"}},
    {"tel_encoded", "tel:%2B82%2010-1234-5678", PhoneCode{"+821012345678"}},
    {"tel_short_is_text", "tel:12", TextCode{"tel:12"}},
    {"smsto_colon_body", "SMSTO:+1 555 0100:Hello", SmsCode{"+15550100", "Hello"}},
    {"sms_query_body", "sms:5550100?body=Hi%21", SmsCode{"5550100", "Hi!"}},
    {"sms_letters_is_text", "sms:abc", TextCode{"sms:abc"}},
    {"url_plain", "https://example.com/path?q=1",
     UrlCode{"https://example.com/path?q=1", "example.com", {}}},
    {"url_upper_http_trailing_dot", "HTTP://EXAMPLE.COM./x",
     UrlCode{"HTTP://EXAMPLE.COM./x", "example.com", {W::Insecure}}},
    {"url_www", "www.example.com", UrlCode{"https://www.example.com", "www.example.com", {}}},
    {"url_userinfo_last_at", "https://user@name@host.io/",
     UrlCode{"https://user@name@host.io/", "host.io", {W::UserInfo}}},
    {"url_ip_with_port", "https://192.168.0.1:8080/",
     UrlCode{"https://192.168.0.1:8080/", "192.168.0.1", {W::IpHost}}},
    {"url_short_and_hex_ip", "https://0xC0.0xA8.1.1",
     UrlCode{"https://0xC0.0xA8.1.1", "0xc0.0xa8.1.1", {W::IpHost}}},
    {"url_ipv6", "https://[::1]:80/", UrlCode{"https://[::1]:80/", "[::1]", {W::IpHost}}},
    {"url_unclosed_bracket", "https://[::1/", UrlCode{"https://[::1/", "[::1]", {W::IpHost}}},
    {"url_punycode", "https://xn--bcher-kva.de",
     UrlCode{"https://xn--bcher-kva.de", "xn--bcher-kva.de", {W::Idn}}},
    {"url_unicode_host", "https://BÜCHER.de", UrlCode{"https://BÜCHER.de", "bücher.de", {W::Idn}}},
    {"url_201_bytes_long", kLong201, UrlCode{kLong201, "a.io", {W::Long}}},
    {"url_200_bytes_not_long", kLong200, UrlCode{kLong200, "a.io", {}}},
    {"url_every_warning", "http://u@1.2.3.4/" + std::string(200, 'x'),
     UrlCode{"http://u@1.2.3.4/" + std::string(200, 'x'),
             "1.2.3.4",
             {W::Insecure, W::UserInfo, W::IpHost, W::Long}}},
    {"url_with_space_is_text", "https://a.io/b c", TextCode{"https://a.io/b c"}},
    {"url_with_backslash_is_text", "https://a.io\\b", TextCode{"https://a.io\\b"}},
    {"url_scheme_alone_is_text", "https://", TextCode{"https://"}},
    {"url_lone_at_is_text", "https://@", TextCode{"https://@"}},
    {"bare_email", " a@b.io ", EmailCode{"a@b.io", "", ""}},
    {"plain_text_untrimmed", "  hello ", TextCode{"  hello "}},
};

class ClassifyTable : public ::testing::TestWithParam<ClassifyCase> {};

TEST_P(ClassifyTable, ReadsTypedContent) {
    const ClassifyCase& c = GetParam();
    const CodeContent got = classify_scan_text(c.text);
    // Comparing the JSON as well makes a mismatch readable, since both texts are printed.
    EXPECT_EQ(code_content_json(got).dump(), code_content_json(c.content).dump());
    EXPECT_EQ(got, c.content);
}

INSTANTIATE_TEST_SUITE_P(Scan, ClassifyTable, ::testing::ValuesIn(kClassifyCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Scan, ClassifyScanKeepsFormatAndRawText) {
    // The spaces survive both in raw and in the text content, and the digits stay plain text.
    const ScannedCode code = classify_scan("EAN-13", " 4006381333931 ");
    EXPECT_EQ(code.format, "EAN-13");
    EXPECT_EQ(code.raw, " 4006381333931 ");
    EXPECT_EQ(
        scanned_code_json(code).dump(),
        R"({"format":"EAN-13","raw":" 4006381333931 ","content":{"type":"text","text":" 4006381333931 "}})");
}

// The dumps are compared as strings, so the order of the keys counts as well as their values.
TEST(Scan, JsonFormsKeepKeyOrder) {
    EXPECT_EQ(code_content_json(UrlCode{"http://a.io", "a.io", {W::Insecure}}).dump(),
              R"({"type":"url","url":"http://a.io","host":"a.io","warnings":["insecure"]})");
    EXPECT_EQ(code_content_json(WifiCode{"n", "p", true, WifiAuth::Wep}).dump(),
              R"({"type":"wifi","ssid":"n","auth":"wep","password":"p","hidden":true})");
    EXPECT_EQ(
        code_content_json(ContactCode{Contact{}, "v"}).dump(),
        R"({"type":"contact","contact":{"firstName":"","lastName":"","fullName":"","org":"","title":"","phones":[],"emails":[],"urls":[],"address":"","note":""},"vcf":"v"})");
    EXPECT_EQ(code_content_json(SmsCode{"1", "b"}).dump(),
              R"({"type":"sms","number":"1","body":"b"})");
}

TEST(Scan, FieldHelpers) {
    // The key is trimmed and upper-cased, but the value keeps its leading space. Empty parts and
    // those without a colon are skipped, an escaped separator does not split, and a lone backslash
    // at the end is dropped.
    const auto fields = split_code_fields("s : a\\:b;;noColon;P:x\\\\y\\;z;T:\\");
    ASSERT_EQ(fields.size(), 3u);
    EXPECT_EQ(fields[0], (std::pair<std::string, std::string>{"S", " a:b"}));
    EXPECT_EQ(fields[1], (std::pair<std::string, std::string>{"P", "x\\y;z"}));
    EXPECT_EQ(fields[2], (std::pair<std::string, std::string>{"T", ""}));
    EXPECT_EQ(unescape_vcard_text("a\\Nb\\;c\\"), "a\nb;c");
    // Escapes stay in the parts, since undoing them before the split would turn an escaped
    // semicolon into a separator. An empty text still gives one empty component.
    EXPECT_EQ(split_vcard_components("a\\;b;c;"), (std::vector<std::string>{"a\\;b", "c", ""}));
    EXPECT_EQ(split_vcard_components(""), (std::vector<std::string>{""}));
    // Malformed escapes stay as they are: %zz has no hex digits and %4 is one short.
    EXPECT_EQ(percent_decode("%41%zz%4"), "A%zz%4");
    // A decoded byte that is not valid UTF-8 becomes U+FFFD. The plus stays here, while
    // parse_query below turns it into a space.
    EXPECT_EQ(percent_decode("a%FFb+"), "a\uFFFDb+");
    // Keys are lower-cased, a part without an equals sign is dropped, and an empty key is kept.
    const auto pairs = parse_query("A=1+2&bare&b=%C3%A9&=x");
    ASSERT_EQ(pairs.size(), 3u);
    EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"a", "1 2"}));
    EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"b", "é"}));
    EXPECT_EQ(pairs[2], (std::pair<std::string, std::string>{"", "x"}));
}

// What the generator writes, the scanner reads back as the same content.
TEST(Scan, GeneratedPayloadsClassifyBack) {
    {
        // The name and password hold characters that the Wi-Fi form uses itself, such as
        // semicolon, colon and backslash, so this fails if writer and reader disagree on escaping.
        Wifi w{"Ho;me \"x\"", WifiAuth::Wpa, "p:a;s\\s,word", true};
        const auto got = classify_scan_text(*build_payload(w));
        EXPECT_EQ(got, (CodeContent{WifiCode{w.ssid, w.password, true, WifiAuth::Wpa}}));
    }
    {
        Wifi w{"Open", WifiAuth::Nopass, "", false};
        EXPECT_EQ(classify_scan_text(*build_payload(w)),
                  (CodeContent{WifiCode{"Open", "", false, WifiAuth::Nopass}}));
    }
    {
        Contact c = scan_contact_with([](Contact& c) {
            c.first_name = "Jo;hn";
            c.last_name = "Doe, Jr";
            c.org = "Acme";
            c.title = "Lead";
            c.phones = {"+1 555 0100"};
            c.emails = {"j@x.io"};
            c.urls = {"https://x.io"};
            c.note = "two\nlines";
        });
        const std::string card = *build_payload(c);
        const auto got = classify_scan_text(card);
        ASSERT_TRUE(std::holds_alternative<ContactCode>(got));
        const auto& read = std::get<ContactCode>(got);
        Contact expected = c;
        // full_name was left empty in the input, so the round trip adds it: the card's name line
        // joins first and last name.
        expected.full_name = "Jo;hn Doe, Jr";  // the card's FN line
        EXPECT_EQ(read.contact, expected);
        // The built card needs none of the repairs a scanned one may get, so it comes back byte
        // for byte.
        EXPECT_EQ(read.vcf, card);
    }
    {
        // The subject and body hold characters with a meaning in a URL query, so they survive only
        // if escaped. The CRLF comes back as a bare LF.
        EmailContent e{"a@b.io", "Hi & bye?", "Line 1\r\nLine 2 + 3%"};
        EXPECT_EQ(classify_scan_text(*build_payload(e)),
                  (CodeContent{EmailCode{"a@b.io", "Hi & bye?", "Line 1\nLine 2 + 3%"}}));
    }
    // Spaces and hyphens are gone on the way back; the plus stays.
    EXPECT_EQ(classify_scan_text(*build_payload(PhoneContent{"+82 10-1234-5678"})),
              (CodeContent{PhoneCode{"+821012345678"}}));
    EXPECT_EQ(classify_scan_text(*build_payload(UrlContent{"example.com/x"})),
              (CodeContent{UrlCode{"https://example.com/x", "example.com", {}}}));
    EXPECT_EQ(classify_scan_text(*build_payload(TextContent{"just words"})),
              (CodeContent{TextCode{"just words"}}));
}

}  // namespace
}  // namespace zv::qr
