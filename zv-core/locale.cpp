/*
 * Chooses the interface language and looks up its texts. A table built once pairs each language
 * code with its embedded JSON document; `pick_language` settles on a code from a request or a
 * Windows language identifier, and `load_catalogue` parses that language's document, with English
 * as fallback. `translate` searches the chosen map, then the fallback, and `fill_placeholders`
 * puts values into the result.
 */
#include "zv-core/locale.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "cmake/embedded.h"
#include "zv-core/ascii.h"

// The locale documents compiled in from zv-core/locales (see zv-core/CMakeLists.txt).
std::span<const zv::EmbeddedFile> zv_locale_documents();

namespace zv::core {
namespace {

// "en" must stay first, as `load_catalogue` takes the table's front entry for English. Each code
// is also the file name of its document without the extension.
constexpr std::array<std::string_view, 12> kLanguageCodes = {
    "en", "ko", "ja", "zh-CN", "zh-TW", "es", "fr", "de", "pt-BR", "ru", "vi", "id",
};

constexpr std::string_view kEnglish = "en";

// Primary languages of Windows language identifiers.
constexpr unsigned kLangChinese = 0x04;
constexpr unsigned kLangGerman = 0x07;
constexpr unsigned kLangSpanish = 0x0A;
constexpr unsigned kLangFrench = 0x0C;
constexpr unsigned kLangJapanese = 0x11;
constexpr unsigned kLangKorean = 0x12;
constexpr unsigned kLangPortuguese = 0x16;
constexpr unsigned kLangRussian = 0x19;
constexpr unsigned kLangIndonesian = 0x21;
constexpr unsigned kLangVietnamese = 0x2A;

// Chinese sublanguages written in traditional characters: Taiwan, Hong Kong, Macau.
constexpr unsigned kSubChineseTaiwan = 1;
constexpr unsigned kSubChineseHongKong = 3;
constexpr unsigned kSubChineseMacau = 5;

// A language identifier holds the primary language in its low ten bits and the sublanguage above
// them: 0x0404 splits into 4 and 1, giving zh-TW, while 0x0804 splits into 4 and 2, giving zh-CN.
constexpr unsigned kPrimaryLanguageBits = 10;
constexpr unsigned kPrimaryLanguageMask = (1u << kPrimaryLanguageBits) - 1;

using BundleTable = std::array<LanguageBundle, kLanguageCodes.size()>;

BundleTable build_bundle_table() {
    BundleTable table{};
    const auto files = zv_locale_documents();
    for (std::size_t i = 0; i < kLanguageCodes.size(); ++i) {
        table[i].code = kLanguageCodes[i];
        for (const auto& file : files) {
            const auto& path = file.path;
            // The 5 is the length of ".json". Together the three tests amount to equality with
            // code plus extension, without building a string. A code with no such file keeps its
            // default document.
            if (path.size() == kLanguageCodes[i].size() + 5 &&
                path.starts_with(kLanguageCodes[i]) && path.ends_with(".json")) {
                table[i].document = file.data;
                break;
            }
        }
    }
    return table;
}

const BundleTable& bundle_table() {
    // Built on the first call and kept until the program ends, so the span from `language_bundles`
    // stays valid.
    static const BundleTable table = build_bundle_table();
    return table;
}

// The documents are part of the build and checked by the tests; a broken one leaves its map
// empty, so lookups still fall back instead of failing.
TextMap document_map(std::string_view document) {
    auto parsed = parse_catalogue_document(document);
    return parsed ? std::move(*parsed) : TextMap{};
}

}  // namespace

std::span<const LanguageBundle> language_bundles() { return bundle_table(); }

std::optional<LanguageBundle> find_bundle(std::string_view code) {
    for (const auto& bundle : bundle_table()) {
        if (ascii_iequals(bundle.code, code)) return bundle;
    }
    return std::nullopt;
}

std::string_view pick_language(std::string_view requested, LanguageId ui_language) {
    // A request that names a bundled language wins; the system's language counts only when it does
    // not.
    if (auto bundle = find_bundle(requested)) return bundle->code;
    const unsigned primary = ui_language & kPrimaryLanguageMask;
    const unsigned sub = static_cast<unsigned>(ui_language) >> kPrimaryLanguageBits;
    switch (primary) {
        case kLangChinese:
            if (sub == kSubChineseTaiwan || sub == kSubChineseHongKong || sub == kSubChineseMacau) {
                return "zh-TW";
            }
            return "zh-CN";
        case kLangGerman:
            return "de";
        case kLangSpanish:
            return "es";
        case kLangFrench:
            return "fr";
        case kLangJapanese:
            return "ja";
        case kLangKorean:
            return "ko";
        case kLangPortuguese:
            return "pt-BR";
        case kLangRussian:
            return "ru";
        case kLangIndonesian:
            return "id";
        case kLangVietnamese:
            return "vi";
        default:
            return kEnglish;
    }
}

// All or nothing: one value that is not a string rejects the whole document, so callers never get
// a partly filled map.
std::optional<TextMap> parse_catalogue_document(std::string_view text) {
    // With exceptions off, a syntax fault yields a discarded value. That is not an object either,
    // so the next test covers both cases.
    const auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!doc.is_object()) return std::nullopt;
    TextMap map;
    map.reserve(doc.size());
    for (const auto& [key, value] : doc.items()) {
        if (!value.is_string()) return std::nullopt;
        map.emplace(key, value.get<std::string>());
    }
    return map;
}

Catalogue load_catalogue(std::string_view code) {
    const auto& english = bundle_table().front();
    Catalogue catalogue;
    const auto bundle = find_bundle(code);
    // English, or an unknown code, goes into `chosen` alone. The fallback stays empty, since it
    // would only repeat the same texts.
    if (!bundle || bundle->code == kEnglish) {
        catalogue.code = english.code;
        catalogue.chosen = document_map(english.document);
        return catalogue;
    }
    catalogue.code = bundle->code;
    catalogue.chosen = document_map(bundle->document);
    catalogue.fallback = document_map(english.document);
    return catalogue;
}

std::string translate(const Catalogue& catalogue, std::string_view key) {
    if (auto it = catalogue.chosen.find(key); it != catalogue.chosen.end()) return it->second;
    if (auto it = catalogue.fallback.find(key); it != catalogue.fallback.end()) return it->second;
    // The key itself is the last resort, so a missing text shows up by name and not as a blank.
    return std::string(key);
}

// Applies the arguments in order, each to all of its occurrences: "{n} files" with `n` as "3"
// gives "3 files". Placeholders without an argument stay as written.
std::string fill_placeholders(std::string text, std::span<const TextArg> args) {
    std::string pattern;
    for (const auto& arg : args) {
        // Built a character at a time: GCC 12's -Wrestrict misreads assign("{") at -O3.
        pattern.clear();
        pattern.push_back('{');
        pattern.append(arg.name);
        pattern.push_back('}');
        // Scanning resumes after each inserted value, so a value that contains its own
        // placeholder is left as it is rather than expanded again.
        for (auto pos = text.find(pattern); pos != std::string::npos;
             pos = text.find(pattern, pos + arg.value.size())) {
            // The pattern holds at least its two braces, so even an empty value shortens the text
            // and the loop ends. In "{n}{n}" with "12", the search resumes at 2, where the second
            // placeholder now starts.
            text.replace(pos, pattern.size(), arg.value);
        }
    }
    return text;
}

std::string translate_with(const Catalogue& catalogue, std::string_view key,
                           std::span<const TextArg> args) {
    return fill_placeholders(translate(catalogue, key), args);
}

std::string translate_with(const Catalogue& catalogue, std::string_view key,
                           std::initializer_list<TextArg> args) {
    // The span borrows the list's elements only for this call; the returned string owns its text.
    return translate_with(catalogue, key, std::span<const TextArg>(args.begin(), args.size()));
}

}  // namespace zv::core
