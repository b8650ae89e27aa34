// Version numbers, "update.json", the manifest conversion, the site links and the digest text.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "zv-core/sha256.h"
#include "zv-core/update/manifest.h"
#include "zv-core/update/update_state.h"
#include "zv-core/update/version.h"

namespace zv::core {
namespace {

// The span only views the characters. A temporary string passed in lives until the end of the full
// expression, so the span must not be kept beyond that.
std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// White space around the text is trimmed, including U+00A0, and one "v" or "V" directly before the
// digits is allowed. Leading zeros are refused in the three core numbers and in numeric
// pre-release identifiers, but "0a" is text and passes. 18446744073709551616 is 2^64, one more
// than 64 bits hold: it fails as a core number yet is accepted as an identifier.
TEST(Version, ParsingTable) {
    struct Case {
        const char* text;
        bool parses;
    };
    const Case cases[] = {
        {"1.2.3", true},
        {" \tV1.2.3\u00a0 ", true},
        {"v1.2.3", true},
        {"vv1.2.3", false},
        {"v 1.2.3", false},
        {"1.2", false},
        {"1.2.3.4", false},
        {"01.2.3", false},
        {"1.2.03", false},
        {"1.2.3-01", false},
        {"1.2.3-0a", true},
        {"1.2.3-", false},
        {"1.2.3+", false},
        {"1.2.3-a..b", false},
        {"1.2.3+a..b", false},
        {"1.2.3+a+b", false},
        {"1.2.3-alpha-1", true},
        {"1.2.3+build-5", true},
        {"18446744073709551616.0.0", false},
        {"1.2.3-18446744073709551616", true},
        {"", false},
        {"   ", false},
        {"word", false},
        {"1.2.3-beta+7", true},
        {"1.2.3-a_b", false},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_version(c.text).has_value(), c.parses) << c.text;
    // 64 bytes are accepted, 65 are not.
    const std::string pad64 = "1.2.3-" + std::string(58, 'a');
    // "1.2.3-" is 6 bytes and 58 more make 64. The assertion keeps the two limit checks below
    // meaningful if the prefix is edited.
    ASSERT_EQ(pad64.size(), 64u);
    EXPECT_TRUE(parse_version(pad64));
    EXPECT_FALSE(parse_version(pad64 + "a"));
    // Only the first "-" separates the core; a huge numeric identifier becomes a text one.
    EXPECT_EQ(parse_version("1.2.3-alpha-1")->pre.size(), 1u);
    EXPECT_TRUE(
        std::holds_alternative<std::string>(parse_version("1.2.3-18446744073709551616")->pre[0]));
}

// The chain runs in rising order, so comparing neighbours is enough. It covers a shorter
// identifier list before a longer one, numbers before text (alpha.1, alpha.beta), numeric rather
// than textual order (beta.2, beta.11) and a pre-release before its release.
TEST(Version, PrecedenceChainAndNewerRule) {
    const char* chain[] = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                           "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0"};
    for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
        EXPECT_EQ(compare_versions(*parse_version(chain[i]), *parse_version(chain[i + 1])),
                  std::strong_ordering::less)
            << chain[i] << " < " << chain[i + 1];
    }
    // Build metadata takes no part in the order, so the two count as equal although their texts
    // differ.
    EXPECT_EQ(compare_versions(*parse_version("0.4.9+build.7"), *parse_version("0.4.9")),
              std::strong_ordering::equal);
    // The oversized identifier is held as text, and text ranks above numbers. Comparing both as
    // strings would give the opposite answer, since "1" sorts before "9".
    EXPECT_EQ(
        compare_versions(*parse_version("1.0.0-18446744073709551616"), *parse_version("1.0.0-99")),
        std::strong_ordering::greater);
    // The version compared against is not passed in. The rows place it at 0.4.9, which is not
    // newer while 0.4.10 is, so they have to change when that baseline moves. Pre-releases are
    // refused even when their core is higher, as with 1.0.0-rc.1, and text that does not parse is
    // simply not newer.
    struct Case {
        const char* text;
        bool newer;
    };
    const Case cases[] = {
        {"0.4.10", true},      {"0.4.9", false},         {"v0.4.9", false},     {"0.4.8", false},
        {"0.4.9-beta", false}, {"0.5.0-alpha", false},   {"1.0.0-rc.1", false}, {"0.5.0", true},
        {"1.0.0", true},       {"0.4.9+build.7", false}, {"word", false},       {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_newer_version(c.text), c.newer) << c.text;
}

// Every top-level member is set, so the golden file shows each key with a real value. A change
// here needs the same change in update.json in the test data.
UpdateState full_state() {
    UpdateState s;
    s.last_check = 1700000000;
    s.last_success = 1700000000;
    // The values are positional: version, date, notes link, download link, setup digest, portable
    // digest, size. The missing portable digest covers an empty member within a filled release.
    s.latest = Release{"0.5.0",
                       "2025-01-02",
                       "https://zarvelle.orrindale.com/notes/0.5.0",
                       std::string(kInstallerUrl),
                       std::string(64, 'a'),
                       std::nullopt,
                       2'000'000};
    s.dismissed = "0.4.12";
    s.ready = Ready{"0.5.0", std::string(64, 'b'), "Zarvelle_0.5.0_x64-setup.exe"};
    s.attempt = Attempt{"0.5.0", "0.4.9", 1};
    // The quote, backslash, tab, control byte and non-ASCII letter exercise the writer's string
    // escaping and the reader's way back.
    s.updated_from = "quote\" slash\\ /tab\t\x01 é";
    return s;
}

TEST(UpdateStateFile, WritesTheGoldenBytesAndReadsThemBack) {
    test::ScratchDir dir("zv-update");
    // Nothing in the test creates the two inner folders, so saving has to make them.
    const auto path = dir.path() / "sub" / "folder" / "update.json";
    ASSERT_TRUE(save_update_state(full_state(), path));
    const std::string golden =
        test::read_text(std::string(ZV_TEST_DATA_DIR) + "/update/update.json");
    // Stops if no golden text was read, so that a problem with the test data is not reported as a
    // difference in the output.
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(test::read_text(path), golden);
    // The byte comparison fixes the format; reading back shows that no member is lost or altered
    // on the way.
    EXPECT_EQ(read_update_state(path), full_state());
    // The empty state writes every key as null.
    ASSERT_TRUE(save_update_state({}, path));
    // The exact text also fixes the order of the keys, the two-space indent and the absence of a
    // final line feed.
    EXPECT_EQ(test::read_text(path),
              "{\n  \"lastCheck\": null,\n  \"lastSuccess\": null,\n  \"latest\": null,\n"
              "  \"dismissed\": null,\n  \"ready\": null,\n  \"attempt\": null,\n"
              "  \"updatedFrom\": null\n}");
    // No file with the ".tmp" suffix may stay behind beside the saved one.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "sub" / "folder" / "update.json.tmp"));
    // A file that does not exist reads as the empty state rather than as an error.
    EXPECT_EQ(read_update_state(dir.path() / "missing.json"), UpdateState{});
}

// Parsing reports no error: a document it refuses comes back as the empty state, as does one
// without known members. One bad known member discards the others too. Numbers must be written as
// plain integers, so 5.0 and 5e2 fail, and the count must stay below 2^32. A byte-order mark is
// refused here, although the manifest conversion accepts one. In array form values go by position:
// the top level may be shorter than its members, but a release needs all seven.
TEST(UpdateStateFile, ReadingTable) {
    struct Case {
        const char* name;
        std::string text;
        bool empty;  // the whole document reads as the empty state
    };
    const Case cases[] = {
        {"empty object", "{}", true},
        {"unknown keys only", R"({"x": [1, {"y": 2}]})", true},
        {"unknown key beside a known one", R"({"x": 1, "lastCheck": 5})", false},
        {"time with a decimal point", R"({"lastCheck": 5.0})", true},
        {"negative time", R"({"lastCheck": -5})", true},
        {"time as a string", R"({"lastCheck": "5"})", true},
        {"time with an exponent", R"({"lastCheck": 5e2})", true},
        {"latest without version", R"({"latest": {"date": null}})", true},
        {"latest null", R"({"latest": null, "lastCheck": 5})", false},
        {"ready without file", R"({"ready": {"version": "1.0.0", "sha256": "x"}})", false},
        {"ready member null", R"({"ready": {"version": null}})", true},
        {"count at 2^32", R"({"attempt": {"version": "1", "from": "0", "count": 4294967296}})",
         true},
        {"count below 2^32", R"({"attempt": {"version": "1", "from": "0", "count": 4294967295}})",
         false},
        {"byte-order mark", "\xEF\xBB\xBF{\"lastCheck\": 5}", true},
        {"duplicate key", R"({"lastCheck": 5, "lastCheck": 6})", true},
        {"duplicate nested key", R"({"ready": {"file": "a", "file": "b"}})", true},
        {"trailing text", R"({"lastCheck": 5} x)", true},
        {"top-level array form", R"([5, 5, null, "0.4.12"])", false},
        {"array longer than the members", R"([1,2,3,4,5,6,7,8])", true},
        {"release array of six", R"({"latest": ["1.0.0", null, null, null, null, null]})", true},
        {"release array of seven", R"({"latest": ["1.0.0", null, null, null, null, null, 3]})",
         false},
        {"not an object", "5", true},
        {"deeply nested unknown member",
         "{\"x\": " + std::string(500, '[') + std::string(500, ']') + "}", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_update_state(c.text) == UpdateState{}, c.empty) << c.name;
    // Members left out of "ready" become empty strings, and the object itself still counts as
    // present.
    const auto ready = parse_update_state(R"({"ready": {"version": "1.0.0", "sha256": "x"}})");
    EXPECT_EQ(ready.ready, (Ready{"1.0.0", "x", ""}));
    // A short array is enough for an attempt: the missing origin becomes an empty string and the
    // count 0.
    const auto arr = parse_update_state(R"({"attempt": ["1.0.0"]})");
    EXPECT_EQ(arr.attempt, (Attempt{"1.0.0", "", 0}));
}

// Unlike is_newer_version, this rule lets pre-releases through: 0.5.0-alpha ranks above 0.4.9 and
// counts. An installer that is already downloaded is thus judged by order alone.
TEST(UpdateStateFile, NewerReadyUsesPrecedenceAlone) {
    struct Case {
        const char* version;
        bool ready;
    };
    const Case cases[] = {{"0.4.9", false},
                          {"0.4.8", false},
                          {"word", false},
                          {"0.5.0-alpha", true},
                          {"0.4.10", true}};
    for (const auto& c : cases) {
        UpdateState s;
        // The digest and file name are dummies, since only the version may affect the answer.
        s.ready = Ready{c.version, "d", "f"};
        EXPECT_EQ(newer_ready(s).has_value(), c.ready) << c.version;
    }
    EXPECT_FALSE(newer_ready({}));
}

// The members are pasted in as raw text right after the version, so they must start with a comma
// or be empty. This lets callers insert wrongly typed or repeated members.
std::string manifest(std::string_view members) {
    return "{\"version\": \"1.2.3\"" + std::string(members) + "}";
}

// The first part feeds one manifest with every member present, the second one bad member at a
// time. A value of the right type with unusable content is dropped without harming the rest.
TEST(Manifest, ConversionKeepsGoodMembersAndDropsBadOnesAlone) {
    const std::string site(kSiteBase);
    const std::string digest_upper(64, 'A');
    // One leading byte-order mark is skipped, the version loses its spaces and its "v", and the
    // digest is lowered to small letters. The date 2025-02-30 stays, because the day is not
    // checked against the length of the month. The unknown "changelog" is ignored, and 1048576 is
    // exactly the smallest size accepted.
    const auto r = convert_manifest(
        bytes("\xEF\xBB\xBF{\"version\": \" v1.2.3-beta+7 \", \"date\": \"2025-02-30\", "
              "\"notesUrl\": \"" +
              site + "/notes/1.2.3#top\", \"downloadUrl\": \"" + std::string(kInstallerUrl) +
              "\", \"sha256\": {\"setup\": \"" + digest_upper +
              "\", \"portable\": null}, \"size\": "
              "{\"setup\": 1048576}, \"changelog\": [1, 2]}"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->version, "1.2.3-beta+7");
    EXPECT_EQ(r->date, "2025-02-30");
    EXPECT_EQ(r->notes_url, site + "/notes/1.2.3#top");
    EXPECT_EQ(r->download_url, std::string(kInstallerUrl));
    EXPECT_EQ(r->sha256_setup, std::string(64, 'a'));
    EXPECT_EQ(r->sha256_portable, std::nullopt);
    EXPECT_EQ(r->size_setup, 1048576u);

    struct Dropped {
        const char* name;
        std::string members;
    };
    // Several rows sit just past a limit. "2025-1-05 " has the ten characters of a full date, so a
    // length check alone would pass it. The long link is the site, a slash and 200 - site.size()
    // letters, 201 bytes in all. The sizes miss the range of 1 MiB to 400 MiB by one byte at
    // either end.
    const Dropped dropped[] = {
        {"month 13", R"(, "date": "2025-13-01")"},
        {"month 0", R"(, "date": "2025-00-10")"},
        {"short date", R"(, "date": "2025-1-5")"},
        {"date with a trailing space", R"(, "date": "2025-1-05 ")"},
        {"notes on another host", R"(, "notesUrl": "https://example.com/x")"},
        {"notes over http", R"(, "notesUrl": "http://zarvelle.orrindale.com/x")"},
        {"notes with ..", R"(, "notesUrl": "https://zarvelle.orrindale.com/a/../b")"},
        {"notes with //", R"(, "notesUrl": "https://zarvelle.orrindale.com//b")"},
        {"notes with a query", R"(, "notesUrl": "https://zarvelle.orrindale.com/b?x")"},
        {"notes with two #", R"(, "notesUrl": "https://zarvelle.orrindale.com/b#c#d")"},
        {"notes of 201 bytes",
         ", \"notesUrl\": \"" + site + "/" + std::string(200 - site.size(), 'a') + "\""},
        {"digest of 63", ", \"sha256\": {\"setup\": \"" + std::string(63, 'a') + "\"}"},
        {"digest of 65", ", \"sha256\": {\"setup\": \"" + std::string(65, 'a') + "\"}"},
        {"digest with g", ", \"sha256\": {\"setup\": \"" + std::string(63, 'a') + "g\"}"},
        {"size below 1 MiB", R"(, "size": {"setup": 1048575})"},
        {"size above 400 MiB", R"(, "size": {"setup": 419430401})"},
        {"null objects", R"(, "sha256": null, "size": null)"},
    };
    for (const auto& d : dropped) {
        const auto got = convert_manifest(bytes(manifest(d.members)));
        ASSERT_TRUE(got) << d.name;
        // Equality with a release holding just the version proves both that the bad member is gone
        // and that nothing else was filled in.
        EXPECT_EQ(*got, Release{"1.2.3"}) << d.name;
    }
    // One letter fewer than in the table makes 200 bytes, the longest link that is kept.
    EXPECT_EQ(convert_manifest(bytes(manifest(", \"notesUrl\": \"" + site + "/" +
                                              std::string(199 - site.size(), 'a') + "\"")))
                  ->notes_url.has_value(),
              true);
    // 400 * 1048576 = 419430400, so the upper limit itself is still accepted.
    EXPECT_EQ(convert_manifest(bytes(manifest(R"(, "size": {"setup": 419430400})")))->size_setup,
              419430400u);
}

// A wrong type, a repeated key or broken JSON makes the whole manifest malformed, whereas a
// version that is a string but does not parse gives BadVersion. "date": 5 is therefore refused
// outright, while a date with month 13 is merely dropped.
TEST(Manifest, RejectionTable) {
    struct Case {
        const char* name;
        std::string body;
        ManifestError want;
    };
    std::string exact = manifest("");
    // The spaces go in before the closing brace, where JSON permits them, and bring the body to
    // exactly kManifestLimit bytes. One more byte, or a byte-order mark in front, then exceeds the
    // limit.
    exact.insert(exact.size() - 1, std::string(kManifestLimit - exact.size(), ' '));
    const Case cases[] = {
        {"one byte above the limit", exact + " ", ManifestError::TooLarge},
        {"above the limit with a mark", "\xEF\xBB\xBF" + exact, ManifestError::TooLarge},
        {"mark after white space", " \xEF\xBB\xBF" + manifest(""), ManifestError::Malformed},
        {"second mark", "\xEF\xBB\xBF\xEF\xBB\xBF" + manifest(""), ManifestError::Malformed},
        {"no version", "{}", ManifestError::BadVersion},
        {"empty version", R"({"version": ""})", ManifestError::BadVersion},
        {"white-space version", R"({"version": "  "})", ManifestError::BadVersion},
        {"version null", R"({"version": null})", ManifestError::Malformed},
        {"version a number", R"({"version": 1})", ManifestError::Malformed},
        {"size with an exponent", manifest(R"(, "size": {"setup": 1e7})"),
         ManifestError::Malformed},
        {"size with a point", manifest(R"(, "size": {"setup": 1048576.0})"),
         ManifestError::Malformed},
        {"negative size", manifest(R"(, "size": {"setup": -1})"), ManifestError::Malformed},
        {"sha256 a string", manifest(R"(, "sha256": "x")"), ManifestError::Malformed},
        {"date a number", manifest(R"(, "date": 5)"), ManifestError::Malformed},
        {"duplicate key", manifest(R"(, "date": null, "date": null)"), ManifestError::Malformed},
        {"empty body", "", ManifestError::Malformed},
        {"invalid UTF-8", "{\"version\": \"1.2.3\", \"date\": \"\xff\"}", ManifestError::Malformed},
        {"array too long", R"(["1.2.3", null, null, null, null, null, null])",
         ManifestError::Malformed},
        {"top level a string", R"("1.2.3")", ManifestError::Malformed},
        {"bad version", R"({"version": "1.2"})", ManifestError::BadVersion},
    };
    // Accepting the body at the limit shows that the TooLarge rows fail because of their extra
    // bytes and not because of the padding.
    ASSERT_TRUE(convert_manifest(bytes(exact))) << "exactly the limit";
    for (const auto& c : cases) {
        const auto got = convert_manifest(bytes(c.body));
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error(), c.want) << c.name;
    }
    // A shorter array is fine: the second position is the date, and the remaining members stay
    // unset.
    EXPECT_EQ(convert_manifest(bytes(R"(["1.2.3", "2025-01-01"])"))->date, "2025-01-01");
}

// Language tags are matched exactly, so "zh-TW" leads to /zh-tw/ while "zh-tw" counts as unknown
// and gets the root page. An unknown section falls back to "download".
TEST(SiteLinks, LanguagesNotesAndTheSiteRule) {
    const std::string site(kSiteBase);
    EXPECT_EQ(build_site_link("zh-TW", "download"), site + "/zh-tw/#download");
    EXPECT_EQ(build_site_link("ko", "download"), site + "/ko/#download");
    EXPECT_EQ(build_site_link("en", "news"), site + "/#news");
    EXPECT_EQ(build_site_link("xx", "news"), site + "/#news");
    EXPECT_EQ(build_site_link("zh-tw", "news"), site + "/#news");
    EXPECT_EQ(build_site_link("ja", "other"), site + "/ja/#download");
    Release r{"1.0.0"};
    EXPECT_EQ(notes_link(r, "de"), site + "/de/#news");
    // A link to the bare site root, or to its news section below, names no particular page, so the
    // news section in the user's language replaces it. A link to a specific page is returned
    // unchanged, without a language.
    r.notes_url = site + "/";
    EXPECT_EQ(notes_link(r, "de"), site + "/de/#news");
    r.notes_url = site + "/#news";
    EXPECT_EQ(notes_link(r, "fr"), site + "/fr/#news");
    r.notes_url = site + "/releases/1.0.0";
    EXPECT_EQ(notes_link(r, "fr"), site + "/releases/1.0.0");
    // Without a release there is still a link, to the news section in the given language.
    EXPECT_EQ(notes_link(std::nullopt, "pt-BR"), site + "/pt-br/#news");
    for (const auto& link : {site + "/", site + "/a_b-c.d/#x"})
        EXPECT_TRUE(is_site_url(link)) << link;
    // Testing for the site as a mere prefix would let most of these pass, such as the one with a
    // port or the longer host name made by the added "x". The host must be followed directly by a
    // slash, and the scheme must be in lower case.
    for (const auto& link : {site, site + ":443/", site + "/a b", site + "/%41", site + "x/",
                             std::string("HTTPS://zarvelle.orrindale.com/")}) {
        EXPECT_FALSE(is_site_url(link)) << link;
    }
}

TEST(Digest, Fips180VectorsInLowercase) {
    EXPECT_EQ(*sha256_hex(bytes("")),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(*sha256_hex(bytes("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    Sha256 pieces = *Sha256::begin();
    const std::string million(1'000'000, 'a');
    // Pieces of 999 bytes do not line up with the 64-byte blocks of SHA-256, so data has to be
    // carried over between updates. 1001 full pieces make 999,999 bytes, and substr shortens the
    // last one to a single byte.
    for (std::size_t i = 0; i < million.size(); i += 999) {
        pieces.update(bytes(std::string_view(million).substr(i, 999)));
    }
    // Finishing takes the hash object by move, so pieces must not be updated after this.
    EXPECT_EQ(finish_sha256_hex(std::move(pieces)),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

}  // namespace
}  // namespace zv::core
