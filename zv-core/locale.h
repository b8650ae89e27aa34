#pragma once
// The native string catalogue: twelve language documents compiled into the program, the choice
// of language, and lookups that fall back to English and then to the key itself.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zv::core {

// One embedded language document: its canonical code ("zh-TW") and its JSON text.
struct LanguageBundle {
    std::string_view code;
    std::string_view document;
};

// The twelve bundles in their fixed order, English first.
std::span<const LanguageBundle> language_bundles();

// The bundle whose code equals `code` ignoring ASCII case; none for anything else, including
// "system" and the empty text.
std::optional<LanguageBundle> find_bundle(std::string_view code);

// A Windows language identifier: primary language in the low 10 bits, sublanguage above.
using LanguageId = std::uint16_t;

// The language code to use for the general.language setting `requested` on a system whose
// user-interface language is `ui_language`. Always one of the twelve canonical codes.
std::string_view pick_language(std::string_view requested, LanguageId ui_language);

struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
        return std::hash<std::string_view>{}(text);
    }
};

// Key to text; looked up with string views, never iterated in a meaningful order.
using TextMap = std::unordered_map<std::string, std::string, TextHash, std::equal_to<>>;

// A loaded catalogue. `fallback` holds English and is empty when English is chosen.
struct Catalogue {
    std::string_view code = "en";
    TextMap chosen;
    TextMap fallback;
};

// Reads one document: a flat JSON object whose every member is a string. None otherwise.
std::optional<TextMap> parse_catalogue_document(std::string_view text);

// Builds the catalogue of `code`; an unknown code gives the English catalogue with code "en".
Catalogue load_catalogue(std::string_view code);

// The key's text in the chosen language, else in English, else the key itself.
std::string translate(const Catalogue& catalogue, std::string_view key);

// A named value for a "{name}" placeholder.
struct TextArg {
    std::string_view name;
    std::string_view value;
};

// Replaces, argument by argument in the order given, every "{name}" in `text` by the value.
// Names that do not occur are ignored; placeholders without an argument stay as they are.
std::string fill_placeholders(std::string text, std::span<const TextArg> args);

// `translate`, then `fill_placeholders` with `args`.
std::string translate_with(const Catalogue& catalogue, std::string_view key,
                           std::span<const TextArg> args);
std::string translate_with(const Catalogue& catalogue, std::string_view key,
                           std::initializer_list<TextArg> args);

}  // namespace zv::core
