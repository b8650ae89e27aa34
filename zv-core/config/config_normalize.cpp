// The repair of a settings document after every read, apply and import: enumerated texts back in
// their sets, numbers clamped or snapped, texts cleaned and cut, lists filtered and capped, and
// workflow and watermark-preset identifiers made valid and unique. Never fails, never logs.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <string_view>

#include "zv-core/config/config.h"
#include "zv-core/config/config_values.h"
#include "zv-core/unicode.h"

namespace zv::core {

namespace {

constexpr std::size_t kMaxFixedSizes = 9;
constexpr std::size_t kMaxExcludedApps = 50;
constexpr std::size_t kMaxExcludedAppChars = 80;
constexpr std::size_t kMaxWorkflows = 20;
constexpr std::size_t kMaxWorkflowSteps = 12;
constexpr std::size_t kMaxWorkflowNameChars = 60;
constexpr std::size_t kMaxIdChars = 40;
constexpr std::size_t kMaxAppChars = 80;
constexpr std::size_t kMaxContainsChars = 120;
constexpr std::size_t kMaxTagChars = 40;
constexpr std::size_t kMaxCollectionChars = 80;
constexpr std::size_t kMaxFolderChars = 260;
// A resize step below this is dropped, while one above kMaxImageSide is lowered to it.
constexpr std::uint32_t kMinResize = 64;
constexpr std::uint32_t kMaxImageSide = 16384;
constexpr std::uint32_t kMaxPreviewSeconds = 60;
constexpr std::uint16_t kLastPrivilegedPort = 1023;
constexpr std::size_t kMaxPresets = 20;
constexpr std::size_t kMaxPresetNameChars = 60;
constexpr std::size_t kMaxWatermarkLines = 4;
constexpr std::size_t kMaxWatermarkChars = 200;
constexpr std::uint32_t kMinFontSize = 6;
constexpr std::uint32_t kMaxFontSize = 512;
constexpr std::uint32_t kMaxPercent = 100;
constexpr std::uint32_t kMaxMargin = 2000;
constexpr std::int32_t kMaxAngle = 90;
constexpr std::uint32_t kMaxGap = 300;
constexpr std::size_t kMinLogoStemChars = 8;
constexpr std::size_t kMaxLogoStemChars = 64;

// The fallbacks passed along with these lists are themselves members of them. Keep it so when
// editing a list, or a repaired value would fail its own check on the next pass.
constexpr std::array<std::string_view, 13> kLanguages{
    "en", "ko", "ja", "es", "fr", "de", "ru", "vi", "id", "zh-CN", "zh-TW", "pt-BR", "system"};
constexpr std::array<std::string_view, 3> kThemes{"dark", "light", "system"};
constexpr std::array<std::string_view, 2> kTrayClicks{"open", "region"};
constexpr std::array<std::uint32_t, 5> kDelays{1, 2, 3, 5, 10};
constexpr std::array<std::uint32_t, 4> kGifFps{10, 15, 20, 30};
constexpr std::array<std::uint32_t, 3> kGifMaxSecs{10, 30, 60};
constexpr std::array<std::uint32_t, 4> kHistoryKeep{0, 100, 500, 1000};
constexpr std::array<std::string_view, 5> kSources{"all", "monitor", "region", "window", "scroll"};

template <typename T, std::size_t N>
bool one_of(const std::array<T, N>& set, const T& v) {
    return std::find(set.begin(), set.end(), v) != set.end();
}

void keep_word(std::string& value, std::span<const std::string_view> allowed,
               std::string_view fallback) {
    // The comparison is byte for byte, so "EN" is not taken for "en" and falls back.
    if (std::find(allowed.begin(), allowed.end(), value) == allowed.end()) value = fallback;
}

template <typename T, std::size_t N>
void keep_value(T& value, const std::array<T, N>& allowed, T fallback) {
    // An unlisted number goes to the fallback and not to its nearest neighbour: with kDelays and
    // 3, both 4 and 60 become 3.
    if (!one_of(allowed, value)) value = fallback;
}

bool is_id_char(char32_t c) {
    return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9') ||
           c == U'-';
}

bool all_id_chars(std::string_view s) {
    // True for an empty text as well, so callers that need an identifier test for emptiness
    // themselves. The bytes of a multi-byte UTF-8 character are 0x80 or above and fail the test.
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return is_id_char(static_cast<unsigned char>(c)); });
}

// The identifier characters of the text, at most the first `max_chars` of them.
std::string id_chars_only(std::string_view text, std::size_t max_chars) {
    std::string out;
    for (char c : text) {
        // The limit counts the characters kept, not those looked at: "a b c" with a limit of 2
        // gives "ab".
        if (out.size() >= max_chars) break;
        if (is_id_char(static_cast<unsigned char>(c))) out += c;
    }
    return out;
}

// Trimmed, then control characters removed, then cut. The white space that the removal or the
// cut brings to an end is trimmed as well, so that repairing a repaired text changes nothing.
std::string trim_clean_cut(std::string_view text, std::size_t max_chars) {
    const std::string clean = remove_control_chars(trim_unicode(text));
    // With a limit of 2, "a b" is cut to "a " and the outer trim leaves "a". The result is copied
    // into a string because the views point into the local `clean`.
    return std::string(trim_unicode(scalar_prefix(clean, max_chars)));
}

bool is_logo_name(std::string_view s) {
    constexpr std::string_view kPrefix = "logo-";
    constexpr std::string_view kSuffix = ".png";
    if (!s.starts_with(kPrefix) || !s.ends_with(kSuffix)) return false;
    // Both hold only when the text is at least as long as the two together.
    const std::string_view stem =
        s.substr(kPrefix.size(), s.size() - kPrefix.size() - kSuffix.size());
    // Both bounds are inclusive, so "logo-0a1b2c3d.png" with its stem of 8 passes. Since the stem
    // may hold only lower-case letters and digits, a name with a path separator or a further dot
    // is refused.
    if (stem.size() < kMinLogoStemChars || stem.size() > kMaxLogoStemChars) return false;
    return std::all_of(stem.begin(), stem.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

std::string watermark_text(std::string_view text) {
    std::string unix_text;
    unix_text.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Drops only the CR of a CR LF pair. A lone CR stays in its line and goes through
        // remove_control_chars with it.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        unix_text += text[i];
    }
    std::string joined;
    std::size_t start = 0;
    // Lines are cleaned one at a time and joined again here, so the line feeds between them do not
    // pass through remove_control_chars. Whatever follows the fourth line is left out. A line feed
    // at the end counts as starting an empty line: "a\n" gives the pieces "a" and "" and comes out
    // as "a\n".
    for (std::size_t line = 0; line < kMaxWatermarkLines; ++line) {
        const std::size_t lf = unix_text.find('\n', start);
        const std::string_view piece = std::string_view(unix_text).substr(
            start, lf == std::string::npos ? std::string::npos : lf - start);
        if (line > 0) joined += '\n';
        joined += remove_control_chars(piece);
        if (lf == std::string::npos) break;
        start = lf + 1;
    }
    // The limit covers the whole text, with the line feeds counted, and not each line.
    return std::string(scalar_prefix(joined, kMaxWatermarkChars));
}

// An empty result tells normalize_workflow to drop the step. That happens to a step whose required
// value is unusable, such as a resize to 63 or a tag with nothing left after cleaning; a resize to
// 20000 is kept and lowered to 16384.
std::optional<Step> normalize_step(Step step) {
    switch (step.kind) {
        case StepKind::Resize:
            if (step.max < kMinResize) return std::nullopt;
            step.max = std::min(step.max, kMaxImageSide);
            break;
        case StepKind::Tag:
            step.tag = clean_text(step.tag, kMaxTagChars);
            if (step.tag.empty()) return std::nullopt;
            break;
        case StepKind::Collection:
            step.name = clean_text(step.name, kMaxCollectionChars);
            if (step.name.empty()) return std::nullopt;
            break;
        case StepKind::Save:
            step.folder = clean_text(step.folder, kMaxFolderChars);
            // A relative folder is cleared but the step stays, unlike an empty tag or collection
            // name, which removes the step.
            if (!step.folder.empty() && !is_absolute_path(step.folder)) step.folder.clear();
            break;
        case StepKind::Watermark:
            // The same filter and limit as normalize_presets applies to preset identifiers, so a
            // reference and the identifier it names are cleaned alike: "my preset" becomes
            // "mypreset" in both. Whether such a preset exists is not checked, and an empty
            // reference is kept.
            step.preset = id_chars_only(step.preset, kMaxIdChars);
            break;
        default:
            break;
    }
    return step;
}

// `n` is the workflow's position counted from 1; it supplies the name and identifier of a workflow
// that has no usable ones.
Workflow normalize_workflow(Workflow wf, std::size_t n) {
    wf.name = clean_text(wf.name, kMaxWorkflowNameChars);
    if (wf.name.empty()) wf.name = fmt::format("Workflow {}", n);
    wf.id = clean_text(wf.id, kMaxIdChars);
    // One foreign character discards the whole identifier, where a preset's would only lose that
    // character: "my flow" in second place becomes "wf-2". The result may clash with another
    // workflow's identifier, which make_workflow_ids_unique settles afterwards.
    if (wf.id.empty() || !all_id_chars(wf.id)) wf.id = fmt::format("wf-{}", n);
    wf.when.app = clean_text(wf.when.app, kMaxAppChars);
    wf.when.title_contains = clean_text(wf.when.title_contains, kMaxContainsChars);
    wf.when.text_contains = clean_text(wf.when.text_contains, kMaxContainsChars);
    std::erase_if(wf.when.sources,
                  [](const std::string& s) { return !one_of(kSources, std::string_view(s)); });
    std::vector<Step> steps;
    for (auto& step : wf.steps) {
        // Counts the steps kept, so dropped ones do not use up places.
        if (steps.size() >= kMaxWorkflowSteps) break;
        if (auto kept = normalize_step(std::move(step))) steps.push_back(std::move(*kept));
    }
    wf.steps = std::move(steps);
    return wf;
}

// The first workflow with an identifier keeps it and later ones are renamed. For two workflows
// both called "a", the second has n = 2 and one identifier in use, so it becomes "wf-2-1". Should
// a new identifier equal that of a later workflow, the later one is renamed in its turn, because
// new identifiers enter `used` too.
void make_workflow_ids_unique(std::vector<Workflow>& workflows) {
    std::set<std::string> used;
    for (std::size_t i = 0; i < workflows.size(); ++i) {
        Workflow& wf = workflows[i];
        if (used.contains(wf.id)) {
            const std::size_t n = i + 1;
            // Ends because `used` is finite, so some k gives a free candidate.
            for (std::size_t k = used.size();; ++k) {
                std::string candidate = fmt::format("wf-{}-{}", n, k);
                if (!used.contains(candidate)) {
                    wf.id = std::move(candidate);
                    break;
                }
            }
        }
        used.insert(wf.id);
    }
}

void normalize_presets(watermark::Options& options) {
    // Cutting comes first, so a preset beyond the limit neither claims an identifier nor satisfies
    // the auto_preset check below.
    if (options.presets.size() > kMaxPresets) options.presets.resize(kMaxPresets);
    std::set<std::string> given;
    for (std::size_t i = 0; i < options.presets.size(); ++i) {
        watermark::Preset& p = options.presets[i];
        p.id = id_chars_only(p.id, kMaxIdChars);
        if (p.id.empty() || given.contains(p.id)) {
            // Numbering starts at the preset's own position and moves up past identifiers already
            // given: the third preset without one gets "wm-3", or "wm-4" if an earlier preset
            // holds "wm-3".
            for (std::size_t m = i + 1;; ++m) {
                std::string candidate = fmt::format("wm-{}", m);
                if (!given.contains(candidate)) {
                    p.id = std::move(candidate);
                    break;
                }
            }
        }
        given.insert(p.id);
        p.name = trim_clean_cut(p.name, kMaxPresetNameChars);
        p.spec = normalize_watermark_spec(std::move(p.spec));
    }
    // Has to follow the loop, because the comparison is with the repaired identifiers. auto_preset
    // itself is not filtered, so it survives only if it equals one of them exactly.
    const bool known = std::any_of(options.presets.begin(), options.presets.end(),
                                   [&](const auto& p) { return p.id == options.auto_preset; });
    if (!known) options.auto_preset.clear();
}

}  // namespace

watermark::Spec normalize_watermark_spec(watermark::Spec spec) {
    spec.text = watermark_text(spec.text);
    spec.font_size = std::clamp(spec.font_size, kMinFontSize, kMaxFontSize);
    // Upper-casing gives one spelling per colour: "#ffaa00" is stored as "#FFAA00". A text that is
    // no hex colour becomes white.
    if (is_hex_color(spec.color)) {
        for (char& c : spec.color) {
            if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
        }
    } else {
        spec.color = "#FFFFFF";
    }
    if (!is_logo_name(spec.image)) spec.image.clear();
    // Together with the next line this keeps the scale within 1 to 100. Opacity, margin and gap
    // have only an upper bound, so 0 is a valid value for them.
    if (spec.scale == 0) spec.scale = 1;
    spec.scale = std::min(spec.scale, kMaxPercent);
    spec.opacity = std::min(spec.opacity, kMaxPercent);
    spec.margin = std::min(spec.margin, kMaxMargin);
    spec.angle = std::clamp(spec.angle, -kMaxAngle, kMaxAngle);
    spec.gap = std::min(spec.gap, kMaxGap);
    return spec;
}

// Takes the document by value and returns the repaired one. Most groups stand on their own, but
// the steps within the workflows and within the presets depend on their order.
Config normalize_config(Config c) {
    // Whatever version was read, the document leaves with the current one.
    c.version = kConfigVersion;

    const auto wallpaper = parse_hex_color(c.clean.wallpaper_color);
    c.clean.wallpaper_color =
        wallpaper ? canonical_color_text(*wallpaper) : std::string(kDefaultWallpaperColor);

    keep_word(c.general.language, kLanguages, "system");
    keep_word(c.general.theme, kThemes, "system");
    keep_word(c.general.tray_click, kTrayClicks, "open");

    c.capture.preview_seconds = std::min(c.capture.preview_seconds, kMaxPreviewSeconds);
    keep_value(c.capture.delay_seconds, kDelays, 3u);
    // Unreadable sizes go before the list is cut, so they cannot push valid ones past the limit.
    std::erase_if(c.capture.fixed_sizes,
                  [](const std::string& s) { return !parse_fixed_size(s).has_value(); });
    if (c.capture.fixed_sizes.size() > kMaxFixedSizes) c.capture.fixed_sizes.resize(kMaxFixedSizes);
    keep_value(c.capture.gif_fps, kGifFps, 15u);
    keep_value(c.capture.gif_max_secs, kGifMaxSecs, 30u);

    keep_value(c.history.keep, kHistoryKeep, 500u);

    std::vector<std::string> apps;
    for (const auto& app : c.privacy.excluded_apps) {
        // The limit applies to the names kept, so entries that clean to nothing take no place.
        if (apps.size() >= kMaxExcludedApps) break;
        std::string kept = trim_clean_cut(app, kMaxExcludedAppChars);
        if (!kept.empty()) apps.push_back(std::move(kept));
    }
    c.privacy.excluded_apps = std::move(apps);

    // Here the cut comes before the repair, which removes no workflow, so the positions passed on
    // below run from 1 to at most 20.
    if (c.workflows.size() > kMaxWorkflows) c.workflows.resize(kMaxWorkflows);
    for (std::size_t i = 0; i < c.workflows.size(); ++i) {
        c.workflows[i] = normalize_workflow(std::move(c.workflows[i]), i + 1);
    }
    // Must run after the loop, which can itself hand out an identifier another workflow already
    // has.
    make_workflow_ids_unique(c.workflows);

    // Covers port 0 as well as 1 to 1023; the port is replaced by the default, not raised to 1024.
    if (c.phone.port <= kLastPrivilegedPort) c.phone.port = kDefaultPhonePort;

    c.state.colors = normalize_saved_colors(c.state.colors);

    FormatOptions& image = c.output.image;
    // Only an upper bound, so a width or height of 0 passes unchanged.
    image.max_width = std::min(image.max_width, kMaxImageSide);
    image.max_height = std::min(image.max_height, kMaxImageSide);
    // A quality of 0 becomes 1 and 255 becomes 100.
    for (std::uint8_t* q : {&image.jpeg_quality, &image.webp_quality, &image.avif_quality}) {
        *q = std::clamp<std::uint8_t>(*q, 1, 100);
    }
    image.avif_speed = std::clamp<std::uint8_t>(image.avif_speed, 1, 10);

    normalize_presets(c.watermark);

    if (is_blank(c.output.file_pattern)) c.output.file_pattern = kDefaultFilePattern;
    // A relative folder is removed, leaving the setting absent. The first test keeps an absent one
    // from being dereferenced.
    if (c.output.save_dir && !is_absolute_path(*c.output.save_dir)) c.output.save_dir.reset();

    return c;
}

}  // namespace zv::core
