#include "app/runtime.h"

#include <cstdio>
#include <cstdlib>

#include "zv-core/ascii.h"

namespace zv::app {

namespace {

// English (United States): the user-interface language used when the system names none.
constexpr core::LanguageId kDefaultUiLanguage = 0x0409;

// One locale name, "language[_territory][.codeset][@modifier]", as the language identifier whose
// primary language the catalogue's choice maps to that language. The catalogue tells the Chinese
// scripts apart by the sublanguage: Taiwan, Hong Kong and Macau write traditional characters.
core::LanguageId language_id_of_locale(std::string_view locale) {
    const auto upper = [](char c) {
        return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    };
    const std::string_view name = locale.substr(0, locale.find_first_of(".@"));
    const auto underscore = name.find('_');
    std::string language;
    for (char c : name.substr(0, underscore)) language.push_back(core::ascii_lower(c));
    std::string territory;
    if (underscore != std::string_view::npos)
        for (char c : name.substr(underscore + 1)) territory.push_back(upper(c));

    struct Entry {
        std::string_view language;
        core::LanguageId id;
    };
    // MAKELANGID(primary, sublanguage) = sublanguage << 10 | primary.
    static constexpr Entry kLanguages[] = {
        {"en", 0x0409}, {"de", 0x0407}, {"es", 0x0C0A}, {"fr", 0x040C},
        {"ja", 0x0411}, {"ko", 0x0412}, {"pt", 0x0416}, {"ru", 0x0419},
        {"id", 0x0421}, {"in", 0x0421},  // "in": the older code of Indonesian
        {"vi", 0x042A},
    };
    if (language == "zh") {
        if (territory == "TW") return 0x0404;
        if (territory == "HK") return 0x0C04;
        if (territory == "MO") return 0x1404;
        if (territory == "SG") return 0x1004;
        return 0x0804;
    }
    for (const auto& entry : kLanguages)
        if (language == entry.language) return entry.id;
    return kDefaultUiLanguage;
}

}  // namespace

core::LanguageId ui_language_from_locale(std::string_view lc_all, std::string_view lc_messages,
                                         std::string_view lang) {
    // The first one set and not empty names the messages' locale; "C" and "POSIX" name none.
    for (const std::string_view value : {lc_all, lc_messages, lang}) {
        if (value.empty()) continue;
        if (value == "C" || value == "POSIX" || value.starts_with("C.")) return kDefaultUiLanguage;
        return language_id_of_locale(value);
    }
    return kDefaultUiLanguage;
}

core::LanguageId user_ui_language() {
    const auto variable = [](const char* name) {
        const char* value = std::getenv(name);
        return std::string_view(value ? value : "");
    };
    return ui_language_from_locale(variable("LC_ALL"), variable("LC_MESSAGES"), variable("LANG"));
}

AppRuntime& app_runtime(const shell::AppHandle& app) {
    auto rt = app->try_state<AppRuntime>();
    if (!rt) {
        std::fputs("zarvelle: the application runtime is not registered\n", stderr);
        std::abort();
    }
    return *rt;
}

}  // namespace zv::app
