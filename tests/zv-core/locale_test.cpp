/*
 * Checks the bundled language documents and the code that picks, loads and reads them. The Locale
 * tests feed small tables of cases to bundle lookup, language choice, parsing, fallback and
 * placeholder filling, while the LocaleDocuments tests read the real documents and compare them
 * with the key set, the allowed placeholders and the wording wanted on this desktop. The key set
 * is built once from the family table in locale_key_set.h, and its order is what the documents are
 * measured against. Document checks parse through nlohmann::ordered_json, which keeps entries in
 * the order they are written, so order can be tested as well as content.
 */
#include "zv-core/locale.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/zv-core/locale_key_set.h"

namespace zv::core {
namespace {

using testing::kKeyCount;
using testing::kKeyFamilies;
using testing::kNativeTexts;
using testing::kPlaceholderNames;

// BundlesInTheirFixedOrder compares this list with language_bundles() index by index, so a new
// language must be entered at the same place in both. The document tests loop over it too, and so
// cover a new code without further change.
constexpr std::string_view kCodes[] = {
    "en", "ko", "ja", "zh-CN", "zh-TW", "es", "fr", "de", "pt-BR", "ru", "vi", "id",
};

// Windows language identifiers: MAKELANGID(primary, sub) = sub << 10 | primary.
constexpr LanguageId lang_id(unsigned primary, unsigned sub) {
    // The shift binds tighter than the or, so lang_id(0x12, 1) is 0x0400 | 0x12 = 0x0412. The
    // primary part must stay below 0x400, or it would run into the sublanguage bits.
    return static_cast<LanguageId>(sub << 10 | primary);
}

// Splits on a comma followed by one blank, and keeps empty pieces. "a, b" gives "a" and "b", while
// an empty text gives one empty piece, so a family with empty rests still yields one key, its bare
// prefix.
std::vector<std::string> split_rests(std::string_view rests) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // The test is <= so that an empty text, or one that ends in a separator, still yields its
    // last, empty piece. After the final piece start is size + 2, which ends the loop.
    while (start <= rests.size()) {
        auto end = rests.find(", ", start);
        if (end == std::string_view::npos) end = rests.size();
        out.emplace_back(rests.substr(start, end - start));
        start = end + 2;
    }
    return out;
}

// The key set in document order, from the family table.
const std::vector<std::string>& key_set() {
    // Built on the first call and kept for the whole run, so the returned reference stays valid
    // and tests can use an index into it as a key's position.
    static const std::vector<std::string> keys = [] {
        std::vector<std::string> all;
        for (const auto& family : kKeyFamilies) {
            for (const auto& rest : split_rests(family.rests)) {
                // Prefix and rest are joined with nothing between them, so a dot that belongs in
                // the key has to come from the family table itself.
                all.push_back(std::string(family.prefix) + rest);
            }
        }
        return all;
    }();
    return keys;
}

// Reads a bundle without the catalogue's own parser, so that the two can be compared. An unknown
// code gives a null value and malformed JSON a discarded one, because exceptions are switched off
// in the parse call. Neither is an object, so callers assert is_object() before they walk the
// entries.
nlohmann::ordered_json parse_document(std::string_view code) {
    auto bundle = find_bundle(code);
    if (!bundle) return nullptr;
    return nlohmann::ordered_json::parse(bundle->document, nullptr, false);
}

// Collects the names between braces as a set, so order and repeats don't count: "{m}×{m}" gives
// just m. A translation may therefore move or repeat a placeholder and still compare equal to the
// English. Braces around blanks or digits, as in "{ n }", are not placeholders here.
std::set<std::string> placeholders_of(const std::string& text) {
    static const std::regex kPlaceholder(R"(\{([A-Za-z]+)\})");
    std::set<std::string> names;
    for (std::sregex_iterator it(text.begin(), text.end(), kPlaceholder), end; it != end; ++it) {
        names.insert((*it)[1].str());
    }
    return names;
}

// Builds a catalogue from hand-made maps, so the fallback cases don't depend on the real
// documents. The code is set to "ko" whatever the maps hold.
Catalogue make_catalogue(TextMap chosen, TextMap fallback) {
    Catalogue catalogue;
    catalogue.code = "ko";
    catalogue.chosen = std::move(chosen);
    catalogue.fallback = std::move(fallback);
    return catalogue;
}

TEST(Locale, BundlesInTheirFixedOrder) {
    const auto bundles = language_bundles();
    // Must be an ASSERT: the loop indexes kCodes by the bundle count and would read past its end
    // if there were more bundles than codes.
    ASSERT_EQ(bundles.size(), std::size(kCodes));
    for (std::size_t i = 0; i < bundles.size(); ++i) {
        EXPECT_EQ(bundles[i].code, kCodes[i]);
        EXPECT_FALSE(bundles[i].document.empty()) << kCodes[i];
    }
}

// A match returns the bundle's own spelling, not the caller's, so "Pt-bR" must come back as
// "pt-BR". Blanks, underscores and a bare "zh" are not forgiven, and "system" is a setting rather
// than a bundle.
TEST(Locale, FindBundleIgnoresAsciiCaseOnly) {
    struct Case {
        const char* name;
        std::string_view code;
        std::optional<std::string_view> found;
    };
    const Case kCases[] = {
        {"exact", "zh-TW", "zh-TW"},
        {"upper_case", "ZH-CN", "zh-CN"},
        {"mixed_case", "Pt-bR", "pt-BR"},
        {"two_letters", "KO", "ko"},
        {"system_is_no_language", "system", std::nullopt},
        {"empty", "", std::nullopt},
        {"trailing_blank", "ja ", std::nullopt},
        {"underscore_form", "zh_CN", std::nullopt},
        {"region_less_chinese", "zh", std::nullopt},
        {"unsupported_language", "nl", std::nullopt},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const auto bundle = find_bundle(c.code);
        // Stops at a mismatch, so that c.found is dereferenced below only when it holds a value.
        ASSERT_EQ(bundle.has_value(), c.found.has_value());
        if (bundle) {
            EXPECT_EQ(bundle->code, *c.found);
        }
    }
}

// A setting that names a bundled language wins over the identifier. "system", an empty setting and
// an unknown one all go by the identifier, and a language without a bundle ends in English.
// Chinese is the one language where the sublanguage matters: 1, 3 and 5 give zh-TW, while 2, 4 and
// the unlisted 31 give zh-CN.
TEST(Locale, PickLanguage) {
    struct Case {
        const char* name;
        std::string_view requested;
        LanguageId ui;
        std::string_view expected;
    };
    const Case kCases[] = {
        {"setting_wins_over_windows", "ja", lang_id(0x07, 1), "ja"},
        {"setting_in_capitals", "ZH-CN", lang_id(0x12, 1), "zh-CN"},
        {"english_setting_on_korean_windows", "en", lang_id(0x12, 1), "en"},
        {"system_chinese_taiwan", "system", lang_id(0x04, 1), "zh-TW"},
        {"system_chinese_prc", "system", lang_id(0x04, 2), "zh-CN"},
        {"system_chinese_hong_kong", "system", lang_id(0x04, 3), "zh-TW"},
        {"system_chinese_singapore", "system", lang_id(0x04, 4), "zh-CN"},
        {"system_chinese_macau", "system", lang_id(0x04, 5), "zh-TW"},
        {"system_chinese_other_sublanguage", "system", lang_id(0x04, 31), "zh-CN"},
        {"system_german", "system", lang_id(0x07, 1), "de"},
        {"system_spanish_mexico", "system", lang_id(0x0A, 2), "es"},
        {"system_french", "system", lang_id(0x0C, 1), "fr"},
        {"system_japanese", "system", lang_id(0x11, 1), "ja"},
        {"system_korean", "system", lang_id(0x12, 1), "ko"},
        {"system_portuguese_brazil", "system", lang_id(0x16, 1), "pt-BR"},
        {"system_portuguese_portugal", "system", lang_id(0x16, 2), "pt-BR"},
        {"system_russian", "system", lang_id(0x19, 1), "ru"},
        {"system_indonesian", "system", lang_id(0x21, 1), "id"},
        {"system_vietnamese", "system", lang_id(0x2A, 1), "vi"},
        {"system_english_us", "system", lang_id(0x09, 1), "en"},
        {"system_dutch", "system", lang_id(0x13, 1), "en"},
        {"neutral_identifier", "system", 0, "en"},
        {"empty_setting_follows_windows", "", lang_id(0x19, 1), "ru"},
        {"unknown_setting_follows_windows", "klingon", lang_id(0x11, 1), "ja"},
        // Only the low 10 bits name the language: 0x0412 is Korean, 0x0812 is not Chinese.
        {"sublanguage_bits_do_not_change_language", "system", lang_id(0x12, 2), "ko"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pick_language(c.requested, c.ui), c.expected);
    }
}

TEST(Locale, DocumentsAreFlatObjectsOfStrings) {
    struct Case {
        const char* name;
        std::string_view text;
        std::optional<std::size_t> entries;
    };
    // An absent entry count means that the parser must reject the text. One value that is not a
    // string is enough to refuse the whole document, whereas an empty object is valid and has zero
    // entries.
    const Case kCases[] = {
        {"flat_object", "{\"a.b\": \"x\",\r\n  \"c\": \"\\u00e9\"}", 2},
        {"empty_object", "{}", 0},
        {"nested_object", "{\"a\": {\"b\": \"x\"}}", std::nullopt},
        {"array_value", "{\"a\": [\"x\"]}", std::nullopt},
        {"number_value", "{\"a\": 1}", std::nullopt},
        {"null_value", "{\"a\": null}", std::nullopt},
        {"top_level_array", "[\"a\"]", std::nullopt},
        {"truncated", "{\"a\": \"x\"", std::nullopt},
        {"empty_text", "", std::nullopt},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const auto map = parse_catalogue_document(c.text);
        ASSERT_EQ(map.has_value(), c.entries.has_value());
        if (map) {
            EXPECT_EQ(map->size(), *c.entries);
        }
    }
    // The JSON escape must be decoded to UTF-8: U+00E9 becomes the two bytes C3 A9.
    EXPECT_EQ(parse_catalogue_document("{\"c\": \"\\u00e9\"}")->at("c"), "\xC3\xA9");
}

// The lookup order is chosen text, then fallback, then the key itself, so a caller gets a readable
// string even for an unknown key.
TEST(Locale, TranslateFallsBackToEnglishThenToTheKey) {
    struct Case {
        const char* name;
        bool english_chosen;
        std::string_view key;
        std::string_view expected;
    };
    const TextMap chosen = {{"both", "chosen text"}, {"chosen.only", "only chosen"}};
    const TextMap english = {{"both", "english text"}, {"english.only", "only english"}};
    const Case kCases[] = {
        {"chosen_text_first", false, "both", "chosen text"},
        {"chosen_only", false, "chosen.only", "only chosen"},
        {"missing_in_chosen_gives_english", false, "english.only", "only english"},
        {"missing_everywhere_gives_key", false, "nowhere.key", "nowhere.key"},
        {"empty_key", false, "", ""},
        {"english_chosen_without_fallback", true, "english.only", "english.only"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // The flag only empties the fallback; the chosen map stays the same. That is why
        // "english.only" is in neither map in the last case and comes back as its own key.
        const auto catalogue =
            c.english_chosen ? make_catalogue(chosen, {}) : make_catalogue(chosen, english);
        EXPECT_EQ(translate(catalogue, c.key), c.expected);
    }
}

// English is loaded with an empty fallback, since its own text is already the last resort before
// the key. Codes without a bundle, "system" among them, load English, and the resulting code says
// so.
TEST(Locale, LoadCatalogue) {
    struct Case {
        const char* name;
        std::string_view code;
        std::string_view expected_code;
        bool has_fallback;
    };
    const Case kCases[] = {
        {"english", "en", "en", false},
        {"korean", "ko", "ko", true},
        {"any_case", "ZH-tw", "zh-TW", true},
        {"unknown_code_is_english", "xx", "en", false},
        {"system_is_english", "system", "en", false},
    };
    const auto english = parse_document("en");
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const auto catalogue = load_catalogue(c.code);
        EXPECT_EQ(catalogue.code, c.expected_code);
        EXPECT_EQ(catalogue.fallback.empty(), !c.has_fallback);
        // Sizes are compared with an independent parse of the same document, which shows that no
        // entry was lost or added without listing any texts here.
        EXPECT_EQ(catalogue.chosen.size(), parse_document(c.expected_code).size());
        if (c.has_fallback) {
            EXPECT_EQ(catalogue.fallback.size(), english.size());
        }
    }
}

TEST(Locale, RealCataloguesFallBack) {
    const auto korean = load_catalogue("ko");
    // Keys only the pages show are not all translated yet: they read in English.
    std::string untranslated;
    // Searches for an untranslated key instead of naming one, so the test doesn't break when that
    // key gets its translation. If the Korean document has every key, the string stays empty and
    // the check below is skipped.
    for (const auto& key : key_set()) {
        if (!korean.chosen.contains(key)) {
            untranslated = key;
            break;
        }
    }
    if (!untranslated.empty()) {
        EXPECT_EQ(translate(korean, untranslated), korean.fallback.at(untranslated));
    }
    // Guards against a Korean catalogue that is filled with English text: a translated key must
    // differ between the two.
    EXPECT_NE(translate(korean, "tray.region"), translate(load_catalogue("en"), "tray.region"));
    EXPECT_EQ(translate(korean, "no.such.key"), "no.such.key");
    EXPECT_EQ(translate(load_catalogue("en"), "no.such.key"), "no.such.key");
}

// Arguments are applied one after another, each over the text the previous ones left. With combo =
// "{key}+A" first and key = "Ctrl" second, "Press {combo}" becomes "Press {key}+A" and then "Press
// Ctrl+A"; in the opposite order key finds nothing to replace, and "{key}" stays in the result.
// Within one argument the inserted value is not scanned again, so n = "{n}{n}" ends after one
// round instead of growing without end.
TEST(Locale, Placeholders) {
    struct Case {
        const char* name;
        std::string_view text;
        std::vector<TextArg> args;
        std::string_view expected;
    };
    const Case kCases[] = {
        {"single", "Step {n}", {{"n", "3"}}, "Step 3"},
        {"every_occurrence", "{m}×{m} modules", {{"m", "21"}}, "21×21 modules"},
        {"several_names",
         "Added {hex} to history ({n})",
         {{"hex", "#3B82F6"}, {"n", "4"}},
         "Added #3B82F6 to history (4)"},
        {"unused_argument_ignored",
         "Copied {hex}",
         {{"n", "1"}, {"hex", "#000000"}},
         "Copied #000000"},
        {"placeholder_without_argument_stays",
         "Recorded {date} · {n} steps",
         {{"n", "2"}},
         "Recorded {date} · 2 steps"},
        {"later_argument_replaces_inside_earlier_value",
         "Press {combo}",
         {{"combo", "{key}+A"}, {"key", "Ctrl"}},
         "Press Ctrl+A"},
        {"earlier_argument_does_not_see_later_value",
         "Press {combo}",
         {{"key", "Ctrl"}, {"combo", "{key}+A"}},
         "Press {key}+A"},
        {"value_holding_its_own_placeholder_is_not_expanded_again",
         "{n}",
         {{"n", "{n}{n}"}},
         "{n}{n}"},
        {"empty_value", "Log: {log}", {{"log", ""}}, "Log: "},
        {"braces_without_name_stay", "{} and { n }", {{"n", "1"}}, "{} and { n }"},
        {"names_are_case_sensitive", "{MM} {mm}", {{"mm", "05"}}, "{MM} 05"},
        {"no_arguments", "{n} captures", {}, "{n} captures"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fill_placeholders(std::string(c.text), c.args), c.expected);
    }
}

TEST(Locale, TranslateWithFillsTheTranslatedText) {
    const auto english = load_catalogue("en");
    EXPECT_EQ(translate_with(english, "steps.stepN", {{"n", "3"}}), "Step 3");
    EXPECT_EQ(translate_with(english, "colors.added", {{"hex", "#FF0000"}, {"n", "2"}}),
              "Added #FF0000 to history (2)");
    // A missing key is returned as it is, and so are its braces.
    EXPECT_EQ(translate_with(english, "no.{n}", {{"n", "1"}}), "no.1");
}

TEST(Locale, StartupErrorBoxInTheSystemLanguage) {
    // The box ignores the language setting: a Korean system gives a Korean box.
    const auto catalogue = load_catalogue(pick_language("system", lang_id(0x12, 1)));
    ASSERT_EQ(catalogue.code, "ko");
    const auto no_webview = translate(catalogue, "error.startupNoWebView");
    const auto body = translate_with(catalogue, "error.startup",
                                     {{"detail", "E_FAIL"}, {"webview", no_webview}, {"log", ""}});
    // The English body is filled with the same Korean engine text, so the two can differ only
    // through the wording of error.startup itself.
    EXPECT_NE(body, translate_with(load_catalogue("en"), "error.startup",
                                   {{"detail", "E_FAIL"}, {"webview", no_webview}, {"log", ""}}));
    EXPECT_NE(body.find("E_FAIL"), std::string::npos);
    // The newlines on both sides require the engine text to fill the rest of its own line, right
    // after the label.
    EXPECT_NE(body.find("\n창 엔진: " + no_webview + "\n"), std::string::npos) << body;
    EXPECT_TRUE(placeholders_of(body).empty()) << body;
    // With no log path the last line ends right after its label.
    EXPECT_EQ(body.back(), ' ');
    EXPECT_EQ(translate(catalogue, "app.name"), "Zarvelle");
}

// Checks the family table against itself first, then the English document against the table.
// Adding or removing a key means changing the family's rests, its count, kKeyCount and the English
// document together, at the same position.
TEST(LocaleDocuments, EnglishHoldsTheWholeKeySetInOrder) {
    const auto english = parse_document("en");
    ASSERT_TRUE(english.is_object());
    ASSERT_EQ(std::size(kKeyFamilies), 53u);
    int total = 0;
    for (const auto& family : kKeyFamilies) {
        SCOPED_TRACE(std::string(family.prefix));
        // The count per family points to the family that is off, where the total alone would only
        // tell that some family is wrong.
        EXPECT_EQ(static_cast<int>(split_rests(family.rests).size()), family.count);
        total += family.count;
    }
    EXPECT_EQ(total, kKeyCount);
    ASSERT_EQ(static_cast<int>(key_set().size()), kKeyCount);
    ASSERT_EQ(static_cast<int>(english.size()), kKeyCount);

    std::size_t i = 0;
    for (const auto& [key, value] : english.items()) {
        ASSERT_LT(i, key_set().size());
        EXPECT_EQ(key, key_set()[i]) << "position " << i;
        ASSERT_TRUE(value.is_string()) << key;
        EXPECT_FALSE(value.get<std::string>().empty()) << key;
        ++i;
    }
}

// Documents may leave out keys here, but what they have must follow the key set's order. Positions
// 0, 2, 5 pass, while 0, 5, 2 fail at the last one. Completeness is checked by
// EveryLanguageTranslatesEveryKey.
TEST(LocaleDocuments, EveryDocumentNamesOnlyKeysOfTheKeySetInOrder) {
    std::map<std::string, std::size_t> position;
    for (std::size_t i = 0; i < key_set().size(); ++i) position[key_set()[i]] = i;
    const std::set<std::string_view> allowed(std::begin(kPlaceholderNames),
                                             std::end(kPlaceholderNames));
    const auto english = parse_document("en");

    for (const auto code : kCodes) {
        SCOPED_TRACE(std::string(code));
        const auto doc = parse_document(code);
        ASSERT_TRUE(doc.is_object());
        // The catalogue's own reader accepts it too.
        const auto map = parse_catalogue_document(find_bundle(code)->document);
        ASSERT_TRUE(map.has_value());
        EXPECT_EQ(map->size(), doc.size()) << "duplicate keys";

        // Starts without a value because 0 is a real position, so it could not stand for "no key
        // seen yet".
        std::optional<std::size_t> previous;
        for (const auto& [key, value] : doc.items()) {
            // Must come before the lookups with position[key]: on an unknown key operator[] would
            // insert it with position 0 and make it look known.
            ASSERT_TRUE(position.contains(key)) << "not in the key set: " << key;
            if (previous) {
                EXPECT_GT(position[key], *previous) << "out of order: " << key;
            }
            previous = position[key];
            ASSERT_TRUE(value.is_string()) << key;
            const auto text = value.get<std::string>();
            EXPECT_FALSE(text.empty()) << key;
            const auto names = placeholders_of(text);
            // Both ways matter: a dropped placeholder loses a value and an invented one is never
            // filled. The set comparison catches either.
            EXPECT_EQ(names, placeholders_of(english.value(key, std::string()))) << key;
            for (const auto& name : names) EXPECT_TRUE(allowed.contains(name)) << key;
        }
    }
}

// Words of two or more letters with a small one, outside placeholders: "GIF · {s} s" and
// "WPA/WPA2/WPA3" have none, "All rights reserved" has three.
int english_words(const std::string& text) {
    static const std::regex kWord("[A-Za-z]*[a-z][A-Za-z]*");
    static const std::regex kPlaceholder(R"(\{[A-Za-z]+\})");
    // Each placeholder is replaced by a blank rather than by nothing, so the letters on its two
    // sides don't join into one word: "a{n}b" becomes "a b", not "ab".
    const std::string bare = std::regex_replace(text, kPlaceholder, " ");
    int words = 0;
    for (std::sregex_iterator it(bare.begin(), bare.end(), kWord), end; it != end; ++it) {
        // The pattern also matches a single small letter, such as the unit "s", so the length is
        // tested here.
        if (it->length() >= 2) ++words;
    }
    return words;
}

// Every language translates the whole key set: a key left to the English fallback shows an
// English label in the middle of a translated page. Names and format labels read the same in
// every language, so a few short texts may equal the English; whole sentences may not.
TEST(LocaleDocuments, EveryLanguageTranslatesEveryKey) {
    const auto english = parse_document("en");
    for (const auto code : kCodes) {
        // English equals its own source, so every longer text in it would be reported as
        // untranslated.
        if (code == "en") continue;
        SCOPED_TRACE(std::string(code));
        const auto doc = parse_document(code);
        ASSERT_TRUE(doc.is_object());
        std::vector<std::string> missing;
        std::vector<std::string> english_sentences;
        for (const auto& key : key_set()) {
            // The key is looked up before doc[key] because operator[] on a const JSON object
            // requires that the key exists.
            if (!doc.contains(key)) {
                missing.push_back(key);
                continue;
            }
            const std::string text = doc[key].get<std::string>();
            const std::string source = english.value(key, std::string());
            // Three words mark a sentence: an unchanged "All rights reserved" is reported, while
            // an unchanged one-word label such as "Desktop" passes.
            if (text == source && english_words(source) >= 3) english_sentences.push_back(key);
        }
        // The streamed message is evaluated only when the check fails, so front() is not called on
        // an empty list.
        EXPECT_TRUE(missing.empty())
            << missing.size() << " keys missing, first " << missing.front();
        EXPECT_TRUE(english_sentences.empty())
            << english_sentences.size() << " texts left in English, first "
            << english_sentences.front();
    }
}

TEST(LocaleDocuments, NativeTextsInEveryLanguage) {
    const auto english = parse_document("en");
    for (const auto& native : kNativeTexts) {
        // An absent key reads as an empty string, so it shows up as a failed comparison that names
        // the key.
        EXPECT_EQ(english.value(std::string(native.key), std::string()), native.english)
            << native.key;
    }
    for (const auto code : kCodes) {
        SCOPED_TRACE(std::string(code));
        const auto doc = parse_document(code);
        for (const auto& native : kNativeTexts) {
            EXPECT_TRUE(doc.contains(native.key)) << native.key;
        }
        EXPECT_TRUE(doc.contains("error.startup"));
        EXPECT_EQ(doc.value("app.name", std::string()), "Zarvelle");
        EXPECT_EQ(doc.value("tray.tooltip", std::string()), "Zarvelle");
    }
}

TEST(LocaleDocuments, StartupErrorText) {
    const auto english = parse_document("en").value("error.startup", std::string());
    EXPECT_EQ(english,
              "Zarvelle could not start: its window engine (WebKitGTK) failed to open.\n\n"
              "Cause: {detail}\nWindow engine: {webview}\n\n"
              "Reinstalling the WebKitGTK package (libwebkit2gtk-4.1) or signing in again usually "
              "fixes it.\n\nLog: {log}");
    // Every language keeps the engine's line, its name and version after a label, and ends with
    // the log path after its label, so a missing path leaves just the label.
    static const std::regex kWebViewLine(R"(\n[^\n]+ ?: \{webview\}\n\n)");
    for (const auto code : kCodes) {
        const auto text = parse_document(code).value("error.startup", std::string());
        EXPECT_TRUE(std::regex_search(text, kWebViewLine)) << code;
        EXPECT_TRUE(text.ends_with(" {log}")) << code;
        // "{log}" is five characters long, so its first occurrence at size - 5 is also its last.
        // Together with ends_with this proves that the path appears once, at the very end.
        EXPECT_EQ(text.find("{log}"), text.size() - 5) << code;
    }
}

// ---- what the texts say on this desktop ---------------------------------------------------------

// Words that name what only Windows has, in every language's spelling.
const std::regex& windows_only_words() {
    // The raw strings are joined into one pattern, so each piece but the last must end with a bar;
    // without it the last word of one piece and the first of the next would fuse into a single
    // alternative. PC is matched between characters that are not ASCII letters instead of with \b,
    // so "PC2" is found and "PCM" is not.
    static const std::regex kWords(
        R"(\bWindows\b|WebView2|Microsoft|\bEdge\b|Explorer|\bUAC\b|Snipping Tool|[Tt]askbar|)"
        R"(Start menu|Recycle Bin|ms-settings|Taskleiste|barre des tâches|barra de tareas|)"
        R"(barra de tarefas|панел[иья] задач|thanh tác vụ|bilah tugas|タスクバー|작업 표시줄|)"
        R"(任务栏|工作列|)"
        // A "PC" is what Windows calls the computer.
        R"((^|[^A-Za-z])PC([^A-Za-z]|$))");
    return kWords;
}

// The texts that were about Windows, with what they say here. Each language that carries one
// says it without Windows words too.
struct ChangedText {
    std::string_view key;
    // Compared with the English document character by character, so an edit to that text has to be
    // made here too. Its placeholders are also the ones that the translations of this key must
    // carry.
    std::string_view english;
};
// clang-format off
constexpr ChangedText kChangedTexts[] = {
    {"nav.windows", "Desktop"},
    {"general.language.system", "Same as the system"},
    {"general.themeDesc", "Light or dark windows, or follow the system."},
    {"general.startup", "Start when you sign in"},
    {"general.taskbar", "Show in the panel"},
    {"general.taskbarDesc", "Show the main window in the panel's window list."},
    {"capture.windowCornersDesc", "Give window captures rounded corners."},
    {"tray.startup", "Start when you sign in"},
    {"error.capture",
     "The screen could not be captured. A lock screen or a password prompt may be active."},
    {"error.startup",
     "Zarvelle could not start: its window engine (WebKitGTK) failed to open.\n\n"
     "Cause: {detail}\nWindow engine: {webview}\n\n"
     "Reinstalling the WebKitGTK package (libwebkit2gtk-4.1) or signing in again usually fixes "
     "it.\n\nLog: {log}"},
    {"error.autostart", "Starting when you sign in could not be changed."},
    {"onboard.startup", "Start Zarvelle when you sign in"},
    {"history.copiedFiles", "{n} files copied — paste into the file manager, chat or mail"},
    {"ocr.noLanguage",
     "No text recognition language is installed. Install the Tesseract data for English or "
     "Korean (the packages tesseract-ocr-eng or tesseract-ocr-kor)."},
    {"ocr.localNote",
     "Uses text recognition on this computer only. Extracted text makes the capture "
     "searchable."},
    {"ocr.languageDesc",
     "The language text is read in. More languages come with the Tesseract language packages "
     "(tesseract-ocr-…)."},
    {"workflow.textNote",
     "Steps that need text use text recognition on this computer (about a second)."},
    {"about.local",
     "Zarvelle works on this computer. Your captures, history and settings never leave it unless "
     "you send them."},
    {"windows.editVerbDesc",
     "Add Edit with Zarvelle to the right-click menu of images in the file manager."},
    {"windows.settingsOpened", "Default apps opened: choose Zarvelle for the image types you want."},
    {"windows.registerFailed", "The desktop did not accept the change. Try again."},
    {"viewer.delete", "Move to Trash"},
    {"viewer.deleteConfirm", "Move “{name}” to the Trash?"},
    {"viewer.deleted", "Moved to the Trash"},
    {"viewer.deleteFailed", "The file could not be moved to the Trash."},
    {"clean.wallpaperUnsupported", "Not available: no desktop with icons is running."},
    {"shortcuts.global", "Anywhere on the desktop"},
    {"phone.firewallNote", "If a firewall asks, allow Zarvelle on private networks."},
    {"setup.keysDesc", "These shortcuts work anywhere on the desktop."},
    {"setup.keysUnknown",
     "The desktop doesn't say which program holds a key. Another screenshot or keyboard tool is "
     "the usual cause."},
    {"setup.winTitle", "Zarvelle and your desktop"},
};
// clang-format on

// Texts of what only Windows has; the pages show them only on Windows (the pinning steps) or
// when the system reports the Windows setting (the Print Screen key taken by the Snipping Tool).
constexpr std::string_view kWindowsOnlyKeys[] = {
    "home.snippingWarn", "setup.keysSnipping", "windows.pinTitle", "windows.pinStep1",
    "windows.pinStep2",  "windows.pinStep3",   "windows.pinNote",
};

// Runs three checks: the English wording is exactly the one in the table, no document uses a
// listed word outside the Windows-only keys, and the translations of the changed texts keep their
// placeholders.
TEST(LocaleDocuments, NoTextSpeaksOfWindowsOnThisDesktop) {
    const std::set<std::string_view> windows_only(std::begin(kWindowsOnlyKeys),
                                                  std::end(kWindowsOnlyKeys));
    const auto english = parse_document("en");
    for (const auto& changed : kChangedTexts) {
        EXPECT_EQ(english.value(std::string(changed.key), std::string()), changed.english)
            << changed.key;
    }
    // Counts the changed texts found across the documents. The inner loop skips absent keys, so
    // without the total at the end a document lacking them would pass unnoticed. With 31 texts and
    // 12 languages it must reach 372.
    std::size_t carried = 0;
    for (const auto code : kCodes) {
        SCOPED_TRACE(std::string(code));
        const auto doc = parse_document(code);
        ASSERT_TRUE(doc.is_object());
        for (const auto& [key, value] : doc.items()) {
            // Needs to be a named string: the match results hold iterators into it, and the
            // failure message reads them after the search.
            const std::string text = value.get<std::string>();
            std::smatch found;
            if (windows_only.contains(key)) continue;
            EXPECT_FALSE(std::regex_search(text, found, windows_only_words()))
                << key << " says \"" << found.str() << "\": " << text;
        }
        for (const auto& changed : kChangedTexts) {
            const std::string key(changed.key);
            if (!doc.contains(key)) continue;
            ++carried;
            EXPECT_FALSE(std::regex_search(doc[key].get<std::string>(), windows_only_words()))
                << key;
            EXPECT_EQ(placeholders_of(doc[key].get<std::string>()),
                      placeholders_of(std::string(changed.english)))
                << key;
        }
    }
    // Every language carries every changed text.
    EXPECT_EQ(carried, std::size(kChangedTexts) * std::size(kCodes));
    // The word list catches what the texts said before.
    for (const char* before :
         {"Start with Windows", "Mit Windows starten", "Microsoft Edge WebView2",
          "paste into Explorer", "Show in the taskbar", "(UAC, lock screen)", "Pin to taskbar",
          "작업 표시줄에 고정"}) {
        // A pattern that matched nothing would let every document pass, so these samples prove
        // that the list still finds the words it is meant to keep out.
        EXPECT_TRUE(std::regex_search(std::string(before), windows_only_words())) << before;
    }
}

// The shortcut sheet reads the overlay hint as parts separated by three or more blanks, each
// "keys: label" with an ASCII or full-width colon; every language must keep that shape.
TEST(LocaleDocuments, OverlayHintKeepsItsShape) {
    // Two blanks followed by one or more make a run of at least three, so one or two blanks inside
    // a part don't split it.
    static const std::regex kRun("   +");
    for (const auto code : kCodes) {
        SCOPED_TRACE(std::string(code));
        const auto hint = parse_document(code).value("overlay.hint", std::string());
        std::vector<std::string> parts;
        // The index -1 selects the stretches between the matches instead of the runs of blanks
        // themselves. A run at the start of the hint would yield an empty first part, which has no
        // colon and fails below.
        for (std::sregex_token_iterator it(hint.begin(), hint.end(), kRun, -1), end; it != end;
             ++it) {
            parts.push_back(*it);
        }
        // An absent hint reads as an empty string and fails this count. A shortcut added to the
        // hint has to be added in every language, and the 11 here raised with it.
        EXPECT_EQ(parts.size(), 11u) << hint;
        for (const auto& part : parts) {
            // The three bytes are the full-width colon U+FF1A in UTF-8, so it has to be searched
            // for as a string, not as one character.
            EXPECT_TRUE(part.find(':') != std::string::npos ||
                        part.find("\xEF\xBC\x9A") != std::string::npos)
                << part;
        }
    }
}

}  // namespace
}  // namespace zv::core
