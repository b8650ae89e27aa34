#include "zv-ocr/tesseract.h"

#include <dlfcn.h>
#include <tesseract/capi.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>

#include "zv-core/ascii.h"
#include "zv-core/text.h"
#include "zv-core/unicode.h"
#include "zv-ocr/layout/geom.h"
#include "zv-ocr/layout/regions.h"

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

// Tesseract is loaded on first use, not linked, so that the program starts without it.
constexpr const char* kTesseractLibrary = "libtesseract.so.5";

// Tesseract's parallel loops ask OpenMP for four threads each, whatever the thread count was set
// to, and the runtime's threads wait for the next loop by spinning. On a busy machine a team of
// four spinning threads makes a recognition take many times the CPU and real time of one thread
// (minutes for a few lines), and the runtime has read its environment before main (the media
// libraries bring it in), so OMP_THREAD_LIMIT set by the program would come too late. So the
// recognising thread allows itself no active parallel level: every loop runs on that thread.
// A user who chose OpenMP's threads in the environment keeps that choice.
const bool kUserChoseThreads =
    std::getenv("OMP_THREAD_LIMIT") != nullptr || std::getenv("OMP_NUM_THREADS") != nullptr;
using SetOmpLevels = void (*)(int);

struct TessApi {
    decltype(&TessBaseAPICreate) create;
    decltype(&TessBaseAPIDelete) destroy;
    decltype(&TessBaseAPIEnd) end;
    decltype(&TessBaseAPIInit3) init;
    decltype(&TessBaseAPISetVariable) set_variable;
    decltype(&TessBaseAPISetPageSegMode) set_page_seg_mode;
    decltype(&TessBaseAPISetImage) set_image;
    decltype(&TessBaseAPISetRectangle) set_rectangle;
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
    decltype(&TessBaseAPIClear) clear;
    decltype(&TessBaseAPIClearAdaptiveClassifier) clear_adaptive;
    decltype(&TessBaseAPIMeanTextConf) mean_confidence;
};

struct LoadedTess {
    std::optional<TessApi> api;
    SetOmpLevels set_max_levels = nullptr;  // none: Tesseract runs without OpenMP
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
        get(api.mean_confidence, "TessBaseAPIMeanTextConf");
        get(api.end, "TessBaseAPIEnd");
        get(api.init, "TessBaseAPIInit3");
        get(api.set_variable, "TessBaseAPISetVariable");
        get(api.set_page_seg_mode, "TessBaseAPISetPageSegMode");
        get(api.set_image, "TessBaseAPISetImage");
        get(api.set_rectangle, "TessBaseAPISetRectangle");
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
        get(api.clear, "TessBaseAPIClear");
        get(api.clear_adaptive, "TessBaseAPIClearAdaptiveClassifier");
        if (!ok) {
            out.error = "a Tesseract entry point is missing";
            return out;
        }
        out.api = api;
        // Searched in Tesseract and what it depends on.
        if (!kUserChoseThreads)
            out.set_max_levels =
                reinterpret_cast<SetOmpLevels>(::dlsym(lib, "omp_set_max_active_levels"));
        return out;
    }();
    return loaded;
}

// The Korean engine returns the syllables of one word, and a number with its counter ("3월",
// "14일"), as separate pieces that its own line text runs together; the gaps between them say
// nothing (a piece's box can overlap its neighbour, and words can stand closer than pieces).
// Pieces the line text holds without white space between them, where one side is Hangul, are one
// word: their texts joined, its box around theirs.
void join_unspaced_pieces(OcrLine& line) {
    if (line.words.size() < 2) return;
    std::vector<OcrWord> joined;
    std::size_t pos = 0;
    for (OcrWord& word : line.words) {
        const std::size_t at = line.text.find(word.text, pos);
        bool spaced = true;
        if (at != std::string::npos) {
            // Anything between the two, white space or not, keeps them apart.
            spaced = joined.empty() || at != pos;
            pos = at + word.text.size();
        }
        if (!spaced) {
            OcrWord& prev = joined.back();
            std::size_t p = 0;
            const char32_t first = core::next_scalar(word.text, p);
            const std::u32string prev_text = core::decode_utf8(prev.text);
            const char32_t last = prev_text.empty() ? 0 : prev_text.back();
            const float gap = word.x - (prev.x + prev.w);
            if ((layout::is_hangul(first) || layout::is_hangul(last)) &&
                gap < std::max(prev.h, word.h)) {
                const float x0 = std::min(prev.x, word.x), y0 = std::min(prev.y, word.y);
                const float x1 = std::max(prev.x + prev.w, word.x + word.w);
                const float y1 = std::max(prev.y + prev.h, word.y + word.h);
                prev.text += word.text;
                prev.x = x0, prev.y = y0, prev.w = x1 - x0, prev.h = y1 - y0;
                continue;
            }
        }
        joined.push_back(std::move(word));
    }
    line.words = std::move(joined);
}

// A bullet is a small round dot, and the engine reads it as whatever letter or sign it resembles
// ("¢", "e", "«", "°"). A line's first word that is one small, roughly square glyph standing well
// apart from the next word is a bullet.
void mend_bullet(OcrLine& line) {
    if (line.words.size() < 2) return;
    OcrWord& first = line.words.front();
    const std::u32string glyph = core::decode_utf8(first.text);
    if (glyph.size() != 1 || glyph[0] == U'\u2022') return;
    if ((glyph[0] >= U'0' && glyph[0] <= U'9') || glyph[0] == U'-') return;
    // The Japanese list mark "・" (and its half-width form) is read right; it is kept as it is.
    if (glyph[0] == U'\u30FB' || glyph[0] == U'\uFF65') return;
    std::vector<float> heights;
    for (std::size_t i = 1; i < line.words.size(); ++i) heights.push_back(line.words[i].h);
    std::nth_element(heights.begin(), heights.begin() + heights.size() / 2, heights.end());
    const float h = heights[heights.size() / 2];
    const float size = std::max(first.w, first.h);
    const bool small = size <= 0.55f * h;
    const bool square = std::fabs(first.w - first.h) <= 0.35f * size;
    const bool apart = line.words[1].x - (first.x + first.w) >= 0.6f * h;
    if (!(small && square && apart)) return;
    const std::size_t at = line.text.find(first.text);
    if (at != std::string::npos) line.text.replace(at, first.text.size(), "\u2022");
    first.text = "\u2022";
}

// Screens are taken as 96 dpi; a picture enlarged before recognition is declared at its
// enlarged resolution, so that the engine sizes its text right.
constexpr float kScreenDpi = 96.0f;
int resolution_for(float scale) {
    const float dpi = std::isfinite(scale) && scale > 0 ? kScreenDpi * scale : kScreenDpi;
    return static_cast<int>(std::lround(std::clamp(dpi, 70.0f, 2400.0f)));
}

// The luma plane Tesseract reads, from BGRA pixels.
std::vector<std::uint8_t> grey_plane(const core::ImageView& image) {
    std::vector<std::uint8_t> grey(std::size_t{image.width} * image.height);
    for (std::uint32_t y = 0; y < image.height; ++y) {
        const std::uint8_t* row = image.row(y);
        std::uint8_t* out = grey.data() + std::size_t{y} * image.width;
        for (std::uint32_t x = 0; x < image.width; ++x) {
            const std::uint8_t* p = row + std::size_t{x} * 4;
            out[x] = static_cast<std::uint8_t>((p[0] * 29u + p[1] * 150u + p[2] * 77u) >> 8);
        }
    }
    return grey;
}

}  // namespace

std::uint8_t background_grey(const std::vector<std::uint8_t>& grey) {
    std::size_t counts[256] = {};
    for (std::uint8_t g : grey) ++counts[g];
    return static_cast<std::uint8_t>(std::max_element(counts, counts + 256) - counts);
}

float text_row_height(const std::vector<std::uint8_t>& grey, std::uint32_t width,
                      std::uint32_t height) {
    if (width == 0 || height == 0 || grey.size() < std::size_t{width} * height) return 0;
    const int background = background_grey(grey);
    std::vector<float> runs;
    std::uint32_t run = 0;
    auto close_run = [&] {
        if (run >= kMinTextRowHeight) runs.push_back(static_cast<float>(run));
        run = 0;
    };
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint8_t* row = grey.data() + std::size_t{y} * width;
        std::uint32_t ink = 0;
        for (std::uint32_t x = 0; x < width && ink < 2; ++x)
            ink += std::abs(int{row[x]} - background) >= kInkContrast;
        if (ink >= 2) {
            ++run;
        } else {
            close_run();
        }
    }
    close_run();
    if (runs.empty()) return 0;
    std::nth_element(runs.begin(), runs.begin() + runs.size() / 2, runs.end());
    return runs[runs.size() / 2];
}

void erase_rules(std::vector<std::uint8_t>& grey, std::uint32_t width, std::uint32_t height,
                 std::uint32_t scale) {
    if (width == 0 || height == 0 || grey.size() < std::size_t{width} * height) return;
    const int length = static_cast<int>(kMinRuleLength * scale);
    const int thickness = static_cast<int>(kMaxRuleThickness * scale);
    const int w = static_cast<int>(width), h = static_cast<int>(height);
    const std::uint8_t background = background_grey(grey);
    std::vector<std::uint8_t> source;
    const auto index = [&](bool rows, int along, int across) {
        return rows ? std::size_t(across) * width + std::size_t(along)
                    : std::size_t(along) * width + std::size_t(across);
    };
    // One direction at a time: rules along rows are thin across them (in y), rules along columns
    // in x. `before` and `after` are how far the nearest grey that stands out lies on either side.
    // The columns' pass sees the rows' rules gone, so where two rules cross is thin in it.
    std::vector<std::uint8_t> thin(grey.size());
    const auto erase = [&](bool rows) {
        source = grey;
        const int lines = rows ? h : w, along = rows ? w : h;
        std::vector<std::pair<int, int>> sides(source.size());
        for (int l = 0; l < along; ++l) {
            for (int c = 0; c < lines; ++c) {
                const int v = source[index(rows, l, c)];
                int before = 0, after = 0;
                for (int k = 1; k <= thickness + 1 && !before && c - k >= 0; ++k)
                    if (std::abs(source[index(rows, l, c - k)] - v) >= kRuleContrast) before = k;
                for (int k = 1; k <= thickness + 1 && !after && c + k < lines; ++k)
                    if (std::abs(source[index(rows, l, c + k)] - v) >= kRuleContrast) after = k;
                const std::size_t i = index(rows, l, c);
                thin[i] = before && after && before + after - 1 <= thickness;
                sides[i] = {before, after};
            }
        }
        // Runs of thin pixels at least `length` long take the nearest grey beside them that is
        // no part of a band. Along rows a run is unbroken: the thin strokes of a row of letters
        // stand apart by the gaps between them, a few pixels, and where a rule crosses a rule
        // the other way it is not thin. Along columns the rows' rules are gone by then, and the
        // run bridges what of a crossing stayed (gaps of at most `thickness`).
        const int bridge = rows ? 0 : thickness;
        for (int c = 0; c < lines; ++c) {
            for (int p = 0; p < along;) {
                if (!thin[index(rows, p, c)]) {
                    ++p;
                    continue;
                }
                const int from = p;
                int last = p;
                while (p < along && (thin[index(rows, p, c)] || p - last <= bridge)) {
                    if (thin[index(rows, p, c)]) last = p;
                    ++p;
                }
                p = last + 1;
                if (last + 1 - from < length) continue;
                for (int q = from; q <= last; ++q) {
                    const std::size_t i = index(rows, q, c);
                    if (!thin[i]) continue;
                    const auto [before, after] = sides[i];
                    std::uint8_t fill = background;
                    for (const int at : {c - before, c + after, c - before - 1, c + after + 1}) {
                        if (at < 0 || at >= lines || thin[index(rows, q, at)]) continue;
                        fill = source[index(rows, q, at)];
                        break;
                    }
                    grey[i] = fill;
                }
            }
        }
    };
    erase(true);
    erase(false);
}

EngineGrey grey_for_engine(const core::ImageView& image) {
    EngineGrey out{grey_plane(image), image.width, image.height, 1};
    erase_rules(out.grey, out.width, out.height);
    const float rows = text_row_height(out.grey, out.width, out.height);
    if (rows > 0 && rows < kSmallTextRowHeight &&
        std::uint64_t{image.width} * 2 <= kTesseractMaxDimension &&
        std::uint64_t{image.height} * 2 <= kTesseractMaxDimension) {
        const core::Image twice = doubled_image(image);
        out.grey = grey_plane(twice.view());
        out.width = twice.width;
        out.height = twice.height;
        out.enlarged = 2;
        erase_rules(out.grey, out.width, out.height, 2);
    }
    if (background_grey(out.grey) < 128)
        for (std::uint8_t& g : out.grey) g = static_cast<std::uint8_t>(255 - g);
    return out;
}

namespace {

bool ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The widest run of ink-free columns of `grey` between two words of a line, within the rows of
// their boxes, that reaches the space between their boxes; 0 when their ink touches. In the
// picture's pixels, the words' boxes too.
float ink_gap(const EngineGrey& grey, int background, const OcrWord& a, const OcrWord& b) {
    const float e = grey.enlarged;
    const int rows = static_cast<int>(grey.height), cols = static_cast<int>(grey.width);
    const int top = std::max(0, static_cast<int>(std::floor(std::min(a.y, b.y) * e)));
    const int bottom =
        std::min(rows, static_cast<int>(std::ceil(std::max(a.y + a.h, b.y + b.h) * e)));
    const float cut_from = (a.x + a.w) * e - 1, cut_to = b.x * e + 1;
    const int from = std::max(0, static_cast<int>(std::ceil(a.x * e)) + 1);
    const int to = std::min(cols, static_cast<int>(std::floor((b.x + b.w) * e)) - 1);
    auto blank = [&](int x) {
        for (int y = top; y < bottom; ++y)
            if (std::abs(int{grey.grey[std::size_t(y) * grey.width + std::size_t(x)]} -
                         background) >= kInkContrast)
                return false;
        return true;
    };
    int widest = 0;
    for (int x = from; x < to;) {
        if (!blank(x)) {
            ++x;
            continue;
        }
        const int start = x;
        while (x < to && blank(x)) ++x;
        if (x >= cut_from && start <= cut_to) widest = std::max(widest, x - start);
    }
    return static_cast<float>(widest) / e;
}

}  // namespace

void mend_split_periods(std::vector<OcrLine>& lines, const EngineGrey& grey) {
    if (grey.grey.size() < std::size_t{grey.width} * grey.height) return;
    const int background = background_grey(grey.grey);
    for (OcrLine& line : lines) {
        if (line.words.size() < 2) continue;
        std::vector<float> heights;
        for (const OcrWord& w : line.words) heights.push_back(w.h);
        std::nth_element(heights.begin(), heights.begin() + heights.size() / 2, heights.end());
        const float h = heights[heights.size() / 2];
        for (std::size_t i = 1; i < line.words.size();) {
            OcrWord& a = line.words[i - 1];
            const OcrWord& b = line.words[i];
            const std::size_t n = a.text.size();
            const bool inner_period = n >= 2 && a.text[n - 1] == '.' &&
                                      ascii_alnum(a.text[n - 2]) && !b.text.empty() &&
                                      ascii_alnum(b.text[0]);
            if (!inner_period || !(ink_gap(grey, background, a, b) < kSplitPeriodGap * h)) {
                ++i;
                continue;
            }
            const std::string split = a.text + " " + b.text;
            if (const std::size_t at = line.text.find(split); at != std::string::npos)
                line.text.replace(at, split.size(), a.text + b.text);
            const float right = std::max(a.x + a.w, b.x + b.w);
            const float bottom = std::max(a.y + a.h, b.y + b.h);
            a.text += b.text;
            a.x = std::min(a.x, b.x);
            a.y = std::min(a.y, b.y);
            a.w = right - a.x;
            a.h = bottom - a.y;
            line.words.erase(line.words.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
}

namespace {

// Instances kept loaded between recognitions, the most recently used first, one per trained
// data. Loading a language's data is most of what a recognition of a few lines costs (about 0.1
// CPU seconds of 0.15, which the command line pays on every run as well); kept, the next
// recognition in that language starts at once. A kept instance holds its language's model and
// dictionaries, 15 to 20 MB of memory, so only the last one used is kept.
constexpr std::size_t kKeptInstances = 1;

// The lines of the last recognition, each line's pieces joined and its bullet mended; boxes in
// the picture's pixels.
std::vector<OcrLine> read_lines(const TessApi& t, TessBaseAPI* handle, float enlarged) {
    std::vector<OcrLine> lines;
    TessResultIterator* it = t.iterator(handle);
    if (!it) return lines;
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
                word.x = static_cast<float>(l) / enlarged;
                word.y = static_cast<float>(top) / enlarged;
                word.w = static_cast<float>(r - l) / enlarged;
                word.h = static_cast<float>(b - top) / enlarged;
                line.words.push_back(std::move(word));
            }
            if (t.is_final(page, tesseract::RIL_TEXTLINE, tesseract::RIL_WORD)) break;
            if (!t.next(it, tesseract::RIL_WORD)) {
                more = false;
                break;
            }
        }
        join_unspaced_pieces(line);
        mend_bullet(line);
        if (!line.words.empty()) lines.push_back(std::move(line));
        if (more) more = t.next(it, tesseract::RIL_TEXTLINE);
    }
    return lines;
}

class TesseractEngine final : public OcrEngine {
public:
    TesseractEngine(std::filesystem::path dir, std::vector<std::string> profile)
        : m_dir(std::move(dir)), m_profile(std::move(profile)) {}
    ~TesseractEngine() override {
        if (m_kept.empty()) return;
        const LoadedTess& loaded = loaded_tesseract();
        for (Kept& k : m_kept) {
            loaded.api->end(k.handle);
            loaded.api->destroy(k.handle);
        }
    }
    TesseractEngine(const TesseractEngine&) = delete;
    TesseractEngine& operator=(const TesseractEngine&) = delete;

    std::expected<std::uint32_t, EngineError> max_image_dimension() override {
        return kTesseractMaxDimension;
    }

    // `grey_for_engine` doubles pictures whose rows of text are small, whatever the picture's
    // size; a small picture of large text (a few lines of 24 px) is read as it is.
    bool enlarges_small_text() const override { return true; }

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
                                                       std::string_view tag, float scale) override {
        std::string data;
        if (const auto known = data_name_for(tag); known && has_data(*known)) {
            data = std::string(*known);
        } else {
            // A tag the engine reported itself for data it has no name for.
            data = std::string(tag);
        }
        const EngineGrey prepared = grey_for_engine(image);
        const float enlarged = prepared.enlarged;
        const LoadedTess& loaded = loaded_tesseract();
        if (!loaded.api) return std::unexpected(EngineError{loaded.error, 0x7e});
        const TessApi& t = *loaded.api;
        // Per thread in OpenMP: Tesseract's parallel loops run on this one.
        if (loaded.set_max_levels) loaded.set_max_levels(0);
        try {
            TessBaseAPI* handle = take_kept(data);
            const bool loaded_now = handle == nullptr;
            if (!handle) handle = t.create();
            if (!handle) return std::unexpected(EngineError{"Tesseract cannot start", 0});
            // Ends and frees the instance on every road out, unless the recognition went through:
            // then the instance is kept for the next one, its results cleared.
            struct Owner {
                TesseractEngine& engine;
                const TessApi& t;
                TessBaseAPI* h;
                std::string data;
                bool keep = false;
                ~Owner() {
                    if (keep) {
                        t.clear(h);
                        t.clear_adaptive(h);
                        h = engine.keep(data, h);
                    }
                    if (h) {
                        t.end(h);
                        t.destroy(h);
                    }
                }
            } owner{*this, t, handle, data};
            if (loaded_now) {
                const std::string dir = m_dir.string();
                if (t.init(handle, dir.c_str(), data.c_str()) != 0)
                    return std::unexpected(EngineError{"the language data cannot be loaded", 2});
                t.set_variable(handle, "debug_file", "/dev/null");
            }
            // One block of text: rows are read across the whole picture, so a menu, a dialog
            // or a table comes back row by row instead of column after column; the layout
            // rebuilds columns from the word boxes.
            t.set_page_seg_mode(handle, tesseract::PSM_SINGLE_BLOCK);
            t.set_image(handle, prepared.grey.data(), static_cast<int>(prepared.width),
                        static_cast<int>(prepared.height), 1, static_cast<int>(prepared.width));
            t.set_source_resolution(handle, resolution_for(scale * enlarged));
            if (t.run(handle, nullptr) != 0)
                return std::unexpected(EngineError{"recognition failed", 1});
            EngineOutput out;
            out.lines = read_lines(t, handle, enlarged);
            if (!out.lines.empty())
                out.confidence = static_cast<float>(std::clamp(t.mean_confidence(handle), 0, 100));
            // Regions side by side (a side bar beside the text) are read again one by one, each
            // as its own block, and their words stand for the first reading's.
            const std::vector<layout::RegionBox> regions = layout::region_boxes(out.lines);
            if (!regions.empty()) {
                std::vector<OcrLine> lines;
                double confidence = 0;
                std::size_t words = 0;
                bool read = true;
                for (const layout::RegionBox& r : regions) {
                    const int w = static_cast<int>(prepared.width);
                    const int h = static_cast<int>(prepared.height);
                    const int x0 =
                        std::clamp(static_cast<int>(std::floor(r.left * enlarged)), 0, w);
                    const int y0 = std::clamp(static_cast<int>(std::floor(r.top * enlarged)), 0, h);
                    const int x1 =
                        std::clamp(static_cast<int>(std::ceil(r.right * enlarged)), 0, w);
                    const int y1 =
                        std::clamp(static_cast<int>(std::ceil(r.bottom * enlarged)), 0, h);
                    if (x1 <= x0 || y1 <= y0) continue;
                    t.set_rectangle(handle, x0, y0, x1 - x0, y1 - y0);
                    if (t.run(handle, nullptr) != 0) {
                        read = false;
                        break;
                    }
                    std::vector<OcrLine> part = read_lines(t, handle, enlarged);
                    std::size_t n = 0;
                    for (const OcrLine& l : part) n += l.words.size();
                    confidence += double(std::clamp(t.mean_confidence(handle), 0, 100)) * double(n);
                    words += n;
                    for (OcrLine& l : part) lines.push_back(std::move(l));
                }
                if (read && words > 0) {
                    out.lines = std::move(lines);
                    out.confidence = static_cast<float>(confidence / double(words));
                }
            }
            mend_split_periods(out.lines, prepared);
            owner.keep = true;
            return out;
        } catch (const std::exception& e) {
            return std::unexpected(EngineError{e.what(), 1});
        }
    }

private:
    struct Kept {
        std::string data;
        TessBaseAPI* handle;
    };

    // A kept instance for the trained data, taken out of the list (the caller owns it); none
    // when there is none.
    TessBaseAPI* take_kept(const std::string& data) {
        std::lock_guard lock(m_kept_mutex);
        for (auto it = m_kept.begin(); it != m_kept.end(); ++it) {
            if (it->data != data) continue;
            TessBaseAPI* handle = it->handle;
            m_kept.erase(it);
            return handle;
        }
        return nullptr;
    }
    // Keeps an instance as the most recently used; answers the instance that has to go instead
    // (the least recently used beyond the limit, or this one when its data is kept already), or
    // none.
    TessBaseAPI* keep(const std::string& data, TessBaseAPI* handle) {
        std::lock_guard lock(m_kept_mutex);
        for (const Kept& k : m_kept)
            if (k.data == data) return handle;  // another thread's, for the same data
        m_kept.insert(m_kept.begin(), Kept{data, handle});
        if (m_kept.size() <= kKeptInstances) return nullptr;
        TessBaseAPI* gone = m_kept.back().handle;
        m_kept.pop_back();
        return gone;
    }

    std::filesystem::path m_dir;
    std::vector<std::string> m_profile;
    std::mutex m_kept_mutex;
    std::vector<Kept> m_kept;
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
