#include "zv-ocr/tesseract.h"

#include <dlfcn.h>
#include <tesseract/capi.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>

#include "zv-core/ascii.h"
#include "zv-core/unicode.h"

namespace zv::ocr {
namespace {

// Trained-data names and the tags the engine reports for them.
struct LanguageName {
    std::string_view data;
    std::string_view tag;
};
constexpr LanguageName kLanguages[] = {
    {"eng", "en-US"},       {"kor", "ko"},    {"jpn", "ja"},    {"chi_sim", "zh-Hans"},
    {"chi_tra", "zh-Hant"}, {"deu", "de-DE"}, {"fra", "fr-FR"}, {"spa", "es-ES"},
    {"ita", "it-IT"},       {"por", "pt-BR"}, {"rus", "ru-RU"}, {"nld", "nl-NL"},
    {"pol", "pl-PL"},       {"tur", "tr-TR"}, {"vie", "vi-VN"}, {"ara", "ar-SA"},
};

bool well_formed_tag(std::string_view tag) {
    if (tag.empty() || tag.size() > 64 || tag.front() == '-' || tag.back() == '-') return false;
    for (std::size_t i = 0; i < tag.size(); ++i) {
        const char c = tag[i];
        if (c == '-') {
            if (i && tag[i - 1] == '-') return false;
            continue;
        }
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    }
    const std::size_t primary = std::min(tag.find('-'), tag.size());
    return primary >= 2 && primary <= 8;
}

// The trained-data name for a tag: its primary language (Chinese by its script or region).
std::optional<std::string_view> data_name_for(std::string_view tag) {
    if (!well_formed_tag(tag)) return std::nullopt;
    const std::string lower = core::ascii_lowercase(tag);
    const std::string primary = lower.substr(0, lower.find('-'));
    if (primary == "zh") {
        const bool traditional = lower.find("-hant") != std::string::npos ||
                                 lower.find("-tw") != std::string::npos ||
                                 lower.find("-hk") != std::string::npos;
        return traditional ? "chi_tra" : "chi_sim";
    }
    for (const LanguageName& l : kLanguages) {
        const std::string want = core::ascii_lowercase(l.tag.substr(0, l.tag.find('-')));
        if (want == primary) return l.data;
    }
    return std::nullopt;
}

std::string tag_for(std::string_view data) {
    for (const LanguageName& l : kLanguages)
        if (l.data == data) return std::string(l.tag);
    return std::string(data);
}

// Tesseract is loaded on first use, not linked: its OpenMP runtime reads its thread limit when it
// is loaded, and recognition with a team of spinning threads on a busy machine is many times
// slower than on one thread. Loading late lets the limit be set first (unless the user set one).
constexpr const char* kTesseractLibrary = "libtesseract.so.5";

// Whether the user chose OpenMP's threads; read before the limit below is set.
const bool kUserChoseThreads =
    std::getenv("OMP_THREAD_LIMIT") != nullptr || std::getenv("OMP_NUM_THREADS") != nullptr;
// The limit is set while the process starts, on its one thread, so that no other thread reads
// the environment while it changes.
[[maybe_unused]] const bool kThreadLimitSet = ::setenv("OMP_THREAD_LIMIT", "1", 0) == 0;
// The environment only counts when the OpenMP runtime comes in with Tesseract; another library of
// the program (the resampler under FFmpeg) can bring it in before main, when it has read its
// environment already. So the recognising thread also asks for one thread itself.
using SetOmpThreads = void (*)(int);

struct TessApi {
    decltype(&TessBaseAPICreate) create;
    decltype(&TessBaseAPIDelete) destroy;
    decltype(&TessBaseAPIEnd) end;
    decltype(&TessBaseAPIInit3) init;
    decltype(&TessBaseAPISetVariable) set_variable;
    decltype(&TessBaseAPISetPageSegMode) set_page_seg_mode;
    decltype(&TessBaseAPISetImage) set_image;
    decltype(&TessBaseAPISetSourceResolution) set_source_resolution;
    decltype(&TessBaseAPIRecognize) run;
    decltype(&TessBaseAPIGetIterator) iterator;
    decltype(&TessResultIteratorDelete) iterator_delete;
    decltype(&TessResultIteratorGetPageIterator) page_iterator;
    decltype(&TessResultIteratorGetUTF8Text) text;
    decltype(&TessResultIteratorNext) next;
    decltype(&TessPageIteratorBegin) begin;
    decltype(&TessPageIteratorIsAtFinalElement) is_final;
    decltype(&TessPageIteratorBoundingBox) box;
    decltype(&TessDeleteText) delete_text;
};

struct LoadedTess {
    std::optional<TessApi> api;
    SetOmpThreads set_threads = nullptr;  // none: Tesseract runs without OpenMP
    std::string error;
};

const LoadedTess& loaded_tesseract() {
    static const LoadedTess loaded = [] {
        LoadedTess out;
        void* lib = ::dlopen(kTesseractLibrary, RTLD_NOW | RTLD_LOCAL);
        if (!lib) {
            const char* e = ::dlerror();
            out.error = e ? e : "cannot be loaded";
            return out;
        }
        TessApi api{};
        bool ok = true;
        auto get = [&](auto& slot, const char* name) {
            void* sym = ::dlsym(lib, name);
            if (!sym) ok = false;
            slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(sym);
        };
        get(api.create, "TessBaseAPICreate");
        get(api.destroy, "TessBaseAPIDelete");
        get(api.end, "TessBaseAPIEnd");
        get(api.init, "TessBaseAPIInit3");
        get(api.set_variable, "TessBaseAPISetVariable");
        get(api.set_page_seg_mode, "TessBaseAPISetPageSegMode");
        get(api.set_image, "TessBaseAPISetImage");
        get(api.set_source_resolution, "TessBaseAPISetSourceResolution");
        get(api.run, "TessBaseAPIRecognize");
        get(api.iterator, "TessBaseAPIGetIterator");
        get(api.iterator_delete, "TessResultIteratorDelete");
        get(api.page_iterator, "TessResultIteratorGetPageIterator");
        get(api.text, "TessResultIteratorGetUTF8Text");
        get(api.next, "TessResultIteratorNext");
        get(api.begin, "TessPageIteratorBegin");
        get(api.is_final, "TessPageIteratorIsAtFinalElement");
        get(api.box, "TessPageIteratorBoundingBox");
        get(api.delete_text, "TessDeleteText");
        if (!ok) {
            out.error = "a Tesseract entry point is missing";
            return out;
        }
        out.api = api;
        // Searched in Tesseract and what it depends on.
        if (!kUserChoseThreads)
            out.set_threads = reinterpret_cast<SetOmpThreads>(::dlsym(lib, "omp_set_num_threads"));
        return out;
    }();
    return loaded;
}

class TesseractEngine final : public OcrEngine {
public:
    TesseractEngine(std::filesystem::path dir, std::vector<std::string> profile)
        : m_dir(std::move(dir)), m_profile(std::move(profile)) {}

    std::expected<std::uint32_t, EngineError> max_image_dimension() override {
        return kTesseractMaxDimension;
    }

    // The installed trained data, in the order of the known names, then the others by name.
    std::vector<std::string> installed_data() const {
        std::vector<std::string> known;
        std::vector<std::string> others;
        std::error_code ec;
        for (std::filesystem::directory_iterator it(m_dir, ec), end; !ec && it != end;
             it.increment(ec)) {
            const auto& path = it->path();
            if (path.extension() != ".traineddata") continue;
            const std::string stem = path.stem().string();
            if (stem == "osd" || stem == "equ") continue;
            others.push_back(stem);
        }
        std::sort(others.begin(), others.end());
        for (const LanguageName& l : kLanguages) {
            auto at = std::find(others.begin(), others.end(), l.data);
            if (at == others.end()) continue;
            known.push_back(*at);
            others.erase(at);
        }
        known.insert(known.end(), others.begin(), others.end());
        return known;
    }

    std::vector<std::string> available_languages() override {
        std::vector<std::string> tags;
        for (const std::string& data : installed_data()) tags.push_back(tag_for(data));
        return tags;
    }

    bool has_data(std::string_view data) const {
        std::error_code ec;
        return std::filesystem::is_regular_file(m_dir / (std::string(data) + ".traineddata"), ec);
    }

    bool is_language_supported(std::string_view tag) override {
        const auto data = data_name_for(tag);
        return data && has_data(*data);
    }

    std::optional<std::string> profile_language() override {
        for (const std::string& tag : m_profile) {
            if (const auto data = data_name_for(tag); data && has_data(*data))
                return tag_for(*data);
        }
        const auto installed = installed_data();
        if (installed.empty()) return std::nullopt;
        return tag_for(installed.front());
    }

    std::expected<EngineOutput, EngineError> recognize(const core::ImageView& image,
                                                       std::string_view tag) override {
        std::string data;
        if (const auto known = data_name_for(tag); known && has_data(*known)) {
            data = std::string(*known);
        } else {
            // A tag the engine reported itself for data it has no name for.
            data = std::string(tag);
        }
        // The grey plane Tesseract reads: luma of the BGRA pixels.
        std::vector<std::uint8_t> grey(std::size_t{image.width} * image.height);
        for (std::uint32_t y = 0; y < image.height; ++y) {
            const std::uint8_t* row = image.row(y);
            std::uint8_t* out = grey.data() + std::size_t{y} * image.width;
            for (std::uint32_t x = 0; x < image.width; ++x) {
                const std::uint8_t* p = row + std::size_t{x} * 4;
                out[x] = static_cast<std::uint8_t>((p[0] * 29u + p[1] * 150u + p[2] * 77u) >> 8);
            }
        }
        const LoadedTess& loaded = loaded_tesseract();
        if (!loaded.api) return std::unexpected(EngineError{loaded.error, 0x7e});
        const TessApi& t = *loaded.api;
        // Per thread in OpenMP: Tesseract's parallel loops run on this one.
        if (loaded.set_threads) loaded.set_threads(1);
        try {
            TessBaseAPI* handle = t.create();
            if (!handle) return std::unexpected(EngineError{"Tesseract cannot start", 0});
            // Ends and frees the instance on every road out.
            struct Owner {
                const TessApi& t;
                TessBaseAPI* h;
                ~Owner() {
                    t.end(h);
                    t.destroy(h);
                }
            } owner{t, handle};
            const std::string dir = m_dir.string();
            if (t.init(handle, dir.c_str(), data.c_str()) != 0)
                return std::unexpected(EngineError{"the language data cannot be loaded", 2});
            t.set_variable(handle, "debug_file", "/dev/null");
            t.set_page_seg_mode(handle, tesseract::PSM_AUTO);
            t.set_image(handle, grey.data(), static_cast<int>(image.width),
                        static_cast<int>(image.height), 1, static_cast<int>(image.width));
            t.set_source_resolution(handle, 96);
            if (t.run(handle, nullptr) != 0)
                return std::unexpected(EngineError{"recognition failed", 1});
            EngineOutput out;
            TessResultIterator* it = t.iterator(handle);
            if (!it) return out;
            struct Iter {
                const TessApi& t;
                TessResultIterator* it;
                ~Iter() { t.iterator_delete(it); }
            } iter{t, it};
            TessPageIterator* page = t.page_iterator(it);
            auto read_text = [&](TessPageIteratorLevel level) {
                char* raw = t.text(it, level);
                std::string text = raw ? std::string(core::trim_unicode(raw)) : std::string();
                if (raw) t.delete_text(raw);
                return text;
            };
            t.begin(page);
            bool more = true;
            while (more) {
                OcrLine line;
                line.text = read_text(tesseract::RIL_TEXTLINE);
                for (;;) {
                    OcrWord word;
                    word.text = read_text(tesseract::RIL_WORD);
                    int l = 0, top = 0, r = 0, b = 0;
                    if (!word.text.empty() && t.box(page, tesseract::RIL_WORD, &l, &top, &r, &b)) {
                        word.x = static_cast<float>(l);
                        word.y = static_cast<float>(top);
                        word.w = static_cast<float>(r - l);
                        word.h = static_cast<float>(b - top);
                        line.words.push_back(std::move(word));
                    }
                    if (t.is_final(page, tesseract::RIL_TEXTLINE, tesseract::RIL_WORD)) break;
                    if (!t.next(it, tesseract::RIL_WORD)) {
                        more = false;
                        break;
                    }
                }
                if (!line.words.empty()) out.lines.push_back(std::move(line));
                if (more) more = t.next(it, tesseract::RIL_TEXTLINE);
            }
            return out;
        } catch (const std::exception& e) {
            return std::unexpected(EngineError{e.what(), 1});
        }
    }

private:
    std::filesystem::path m_dir;
    std::vector<std::string> m_profile;
};

}  // namespace

std::filesystem::path default_tessdata_dir() {
    if (const char* prefix = std::getenv("TESSDATA_PREFIX"); prefix && *prefix) return prefix;
    return "/usr/share/tesseract-ocr/5/tessdata";
}

std::vector<std::string> profile_language_tags() {
    std::vector<std::string> tags;
    auto add = [&](std::string_view locale) {
        locale = locale.substr(0, locale.find_first_of(".@"));
        if (locale.empty() || locale == "C" || locale == "POSIX") return;
        std::string tag(locale);
        std::replace(tag.begin(), tag.end(), '_', '-');
        if (std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.push_back(tag);
    };
    if (const char* list = std::getenv("LANGUAGE"); list && *list) {
        std::string_view rest(list);
        while (!rest.empty()) {
            const std::size_t colon = rest.find(':');
            add(rest.substr(0, colon));
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (const char* value = std::getenv(name); value && *value) {
            add(value);
            break;
        }
    }
    return tags;
}

std::unique_ptr<OcrEngine> make_tesseract_engine(std::filesystem::path data_dir,
                                                 std::vector<std::string> profile) {
    return std::make_unique<TesseractEngine>(std::move(data_dir), std::move(profile));
}

}  // namespace zv::ocr
