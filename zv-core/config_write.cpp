// The written form of the settings document: every member of every record, in declaration order,
// as pretty-printed JSON with two-space indentation and no line break after the final "}" (or the
// same without any white space for the compact form the pages receive).

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zv-core/config.h"
#include "zv-core/config_names.h"
#include "zv-core/unicode.h"

namespace zv::core {

using namespace config_detail;

namespace {

// The written document of the defaults is about 3 KB.
constexpr std::size_t kInitialTextCapacity = 4096;

// Builds JSON text in a single pass, adding commas and indentation itself, so callers only say
// what comes next. m_nonempty is a stack with one entry per open container, and m_after_key marks
// a key still waiting for its value. The nesting is not checked: callers must pair each begin with
// its end, call key() only inside an object and follow each key with exactly one value.
class JsonWriter {
public:
    explicit JsonWriter(bool pretty) : m_pretty(pretty) { m_out.reserve(kInitialTextCapacity); }

    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }

    // Writes the separator and the indentation on behalf of the whole member, then sets
    // m_after_key so that the value lands on the same line with no comma before it. An object must
    // be open, since back() on an empty m_nonempty is undefined.
    void key(std::string_view k) {
        if (m_nonempty.back()) m_out += ',';
        m_nonempty.back() = true;
        newline();
        quoted(k);
        m_out += m_pretty ? ": " : ":";
        m_after_key = true;
    }

    void string(std::string_view s) {
        before_value();
        quoted(s);
    }
    void boolean(bool b) {
        before_value();
        m_out += b ? "true" : "false";
    }
    void null() {
        before_value();
        m_out += "null";
    }
    void number(std::int64_t v) {
        before_value();
        fmt::format_to(std::back_inserter(m_out), "{}", v);
    }
    // An absent value becomes null, while a present but empty string becomes "", so the two stay
    // distinct in the document.
    void optional_string(const std::optional<std::string>& s) {
        if (s) {
            string(*s);
        } else {
            null();
        }
    }
    // Items keep the vector's order, duplicates included. An empty vector gives [] on one line
    // even in the pretty form, because close() adds a line break only after members.
    void string_list(const std::vector<std::string>& items) {
        begin_array();
        for (const auto& item : items) string(item);
        end_array();
    }

    // Moves the text out, so the writer is finished after this call. Containers still open are not
    // closed here; the outermost end_object() has to come first.
    std::string take() { return std::move(m_out); }

private:
    void newline() {
        if (!m_pretty) return;
        m_out += '\n';
        // The stack size is the nesting depth, at two spaces a level. In {"a":[1,2]} the key is
        // written at depth 1 with 2 spaces, the numbers at depth 2 with 4, and the "]" at depth 1
        // again.
        m_out.append(2 * m_nonempty.size(), ' ');
    }

    // Every value passes through here first, containers included. After a key there is nothing to
    // add but the flag to clear; in an array the value brings its own comma and line break, as
    // key() does for object members.
    void before_value() {
        if (m_after_key) {
            m_after_key = false;
            return;
        }
        if (m_nonempty.empty()) return;  // the document itself
        if (m_nonempty.back()) m_out += ',';
        m_nonempty.back() = true;
        newline();
    }

    void open(char c) {
        // This has to run before the push below: the comma and indentation belong to the enclosing
        // container, whose entry is still on top of the stack at this point.
        before_value();
        m_out += c;
        m_nonempty.push_back(false);
    }

    void close(char c) {
        const bool had_members = m_nonempty.back();
        // The entry is popped before newline() so that the closing bracket is indented like the
        // line that opened the container, one level less than its members.
        m_nonempty.pop_back();
        if (had_members) newline();
        m_out += c;
    }

    // A quotation mark and backslash are escaped, the five short control escapes are used, the
    // other characters below U+0020 become \u00xx; everything else is written as UTF-8. Ill-formed
    // UTF-8 is written as U+FFFD, so that the file always reads back.
    void quoted(std::string_view s) {
        m_out += '"';
        std::size_t pos = 0;
        while (pos < s.size()) {
            // The cast matters where char is signed: a byte such as 0xC3 would be negative there,
            // miss the test for 0x80 and be taken for a control character further down.
            const auto b = static_cast<unsigned char>(s[pos]);
            if (b >= 0x80) {
                // next_scalar has to move pos past the bytes it reads, as the continue skips the
                // ++pos below. One call may take several bytes, so a multi-byte character is
                // copied as a unit.
                append_utf8(m_out, next_scalar(s, pos));
                continue;
            }
            ++pos;
            switch (b) {
                case '"':
                    m_out += "\\\"";
                    break;
                case '\\':
                    m_out += "\\\\";
                    break;
                case '\b':
                    m_out += "\\b";
                    break;
                case '\t':
                    m_out += "\\t";
                    break;
                case '\n':
                    m_out += "\\n";
                    break;
                case '\f':
                    m_out += "\\f";
                    break;
                case '\r':
                    m_out += "\\r";
                    break;
                default:
                    if (b < 0x20) {
                        fmt::format_to(std::back_inserter(m_out), "\\u{:04x}", b);
                    } else {
                        m_out += static_cast<char>(b);
                    }
            }
        }
        m_out += '"';
    }

    std::string m_out;
    bool m_pretty;
    std::vector<bool> m_nonempty;  // per open object or array: whether it has members yet
    // Set by key() and cleared by the next value or opening bracket; it must not be left set when
    // an object closes.
    bool m_after_key = false;
};

void write_general(JsonWriter& w, const General& g) {
    w.begin_object();
    // The comma operator evaluates its left side first, so the key is written before its value.
    // Passing both as arguments of one call would not guarantee that order.
    w.key("language"), w.string(g.language);
    w.key("theme"), w.string(g.theme);
    w.key("launchAtStartup"), w.boolean(g.launch_at_startup);
    w.key("showInTaskbar"), w.boolean(g.show_in_taskbar);
    w.key("alwaysOnTop"), w.boolean(g.always_on_top);
    w.key("closeToTray"), w.boolean(g.close_to_tray);
    w.key("trayClick"), w.string(g.tray_click);
    w.key("toolbarMode"), w.boolean(g.toolbar_mode);
    w.key("checkUpdates"), w.boolean(g.check_updates);
    w.key("autoUpdate"), w.boolean(g.auto_update);
    w.end_object();
}

void write_input_viz(JsonWriter& w, const InputVizOptions& o) {
    w.begin_object();
    w.key("clicks"), w.boolean(o.clicks);
    w.key("keys"), w.boolean(o.keys);
    // Enumerations go out as the text their name function returns, not as numbers, so the document
    // does not depend on the order of the enumerators.
    w.key("keysMode"), w.string(keys_mode_name(o.keys_mode));
    w.key("position"), w.string(input_viz_position_name(o.position));
    w.key("size"), w.string(input_viz_size_name(o.size));
    w.end_object();
}

void write_capture(JsonWriter& w, const CaptureOptions& c) {
    w.begin_object();
    w.key("includeCursor"), w.boolean(c.include_cursor);
    w.key("showMagnifier"), w.boolean(c.show_magnifier);
    w.key("showCrosshair"), w.boolean(c.show_crosshair);
    w.key("detectWindows"), w.boolean(c.detect_windows);
    w.key("detectElements"), w.boolean(c.detect_elements);
    w.key("confirmRegion"), w.boolean(c.confirm_region);
    w.key("showPreview"), w.boolean(c.show_preview);
    w.key("previewSeconds"), w.number(c.preview_seconds);
    w.key("delaySeconds"), w.number(c.delay_seconds);
    w.key("fixedSizes"), w.string_list(c.fixed_sizes);
    w.key("openEditor"), w.boolean(c.open_editor);
    w.key("gifFps"), w.number(c.gif_fps);
    w.key("gifMaxSecs"), w.number(c.gif_max_secs);
    w.key("videoFps"), w.number(c.video_fps);
    w.key("videoAudio"), w.boolean(c.video_audio);
    w.key("videoMaxSecs"), w.number(c.video_max_secs);
    w.key("videoMic"), w.boolean(c.video_mic);
    w.key("videoWebcam"), w.boolean(c.video_webcam);
    w.key("ocrLanguage"), w.string(c.ocr_language);
    w.key("ocrKeepLines"), w.boolean(c.ocr_keep_lines);
    w.key("windowCorners"), w.boolean(c.window_corners);
    w.key("windowShadow"), w.boolean(c.window_shadow);
    // The key leaves m_after_key set, and the begin_object() inside write_input_viz clears it,
    // which puts the nested object's "{" on the key's line. The other nested records rely on the
    // same handover.
    w.key("inputOverlay"), write_input_viz(w, c.input_overlay);
    w.end_object();
}

void write_hotkeys(JsonWriter& w, const Hotkeys& h) {
    w.begin_object();
    // Names and bindings are matched by index alone, so kHotkeyKeys and h.bindings must list the
    // actions in the same order. An action without a binding still gets its key, with null as the
    // value.
    for (std::size_t i = 0; i < kHotkeyActionCount; ++i) {
        w.key(kHotkeyKeys[i]);
        w.optional_string(h.bindings[i]);
    }
    w.end_object();
}

// The settings of all formats are written whichever one is selected, so the quality values of the
// others survive a change of format.
void write_format_options(JsonWriter& w, const FormatOptions& f) {
    w.begin_object();
    w.key("format"), w.string(image_format_name(f.format));
    w.key("jpegQuality"), w.number(f.jpeg_quality);
    w.key("jpegChroma"), w.string(jpeg_chroma_name(f.jpeg_chroma));
    w.key("jpegProgressive"), w.boolean(f.jpeg_progressive);
    w.key("webpLossless"), w.boolean(f.webp_lossless);
    w.key("webpQuality"), w.number(f.webp_quality);
    w.key("avifQuality"), w.number(f.avif_quality);
    w.key("avifSpeed"), w.number(f.avif_speed);
    w.key("optimizePng"), w.boolean(f.optimize_png);
    w.key("maxWidth"), w.number(f.max_width);
    w.key("maxHeight"), w.number(f.max_height);
    w.key("stripMetadata"), w.boolean(f.strip_metadata);
    w.end_object();
}

void write_output(JsonWriter& w, const Output& o) {
    w.begin_object();
    w.key("autoSave"), w.boolean(o.auto_save);
    w.key("saveDir"), w.optional_string(o.save_dir);
    w.key("clipboard"), w.string(clipboard_mode_name(o.clipboard));
    w.key("filePattern"), w.string(o.file_pattern);
    w.key("conflict"), w.string(conflict_policy_name(o.conflict));
    w.key("copyPathAfterSave"), w.boolean(o.copy_path_after_save);
    w.key("image"), write_format_options(w, o.image);
    w.end_object();
}

// Unlike the other records, a step is written with its kind and at most one parameter, the one
// that belongs to that kind. A Resize step with max 1200 gets "max": 1200, and whatever its tag,
// name, folder or preset hold is left out.
void write_step(JsonWriter& w, const Step& s) {
    w.begin_object();
    w.key("kind"), w.string(step_kind_name(s.kind));
    switch (s.kind) {
        case StepKind::Resize:
            w.key("max"), w.number(s.max);
            break;
        case StepKind::Tag:
            w.key("tag"), w.string(s.tag);
            break;
        case StepKind::Collection:
            w.key("name"), w.string(s.name);
            break;
        case StepKind::Save:
            w.key("folder"), w.string(s.folder);
            break;
        case StepKind::Watermark:
            w.key("preset"), w.string(s.preset);
            break;
        // Kinds that reach this branch are written as "kind" alone. A new kind with a parameter
        // needs its own case above, or the parameter is dropped from the document without any
        // error.
        default:
            break;
    }
    w.end_object();
}

void write_workflow(JsonWriter& w, const Workflow& wf) {
    w.begin_object();
    w.key("id"), w.string(wf.id);
    w.key("name"), w.string(wf.name);
    w.key("enabled"), w.boolean(wf.enabled);
    w.key("when");
    w.begin_object();
    w.key("app"), w.string(wf.when.app);
    w.key("titleContains"), w.string(wf.when.title_contains);
    w.key("textContains"), w.string(wf.when.text_contains);
    w.key("sources"), w.string_list(wf.when.sources);
    w.end_object();
    w.key("steps");
    w.begin_array();
    // Steps are written in the order the workflow holds them, and array order is kept in JSON.
    for (const auto& step : wf.steps) write_step(w, step);
    w.end_array();
    w.end_object();
}

void write_state(JsonWriter& w, const State& s) {
    w.begin_object();
    w.key("lastRegion");
    if (s.last_region) {
        w.begin_object();
        w.key("x"), w.number(s.last_region->x);
        w.key("y"), w.number(s.last_region->y);
        w.key("w"), w.number(s.last_region->w);
        w.key("h"), w.number(s.last_region->h);
        w.end_object();
    } else {
        // The key has already been written, so a value must follow even when no region is stored;
        // without the null the text would not be valid JSON.
        w.null();
    }
    w.key("firstRunDone"), w.boolean(s.first_run_done);
    w.key("setupDone"), w.boolean(s.setup_done);
    w.key("onboarding");
    w.begin_object();
    w.key("captured"), w.boolean(s.onboarding.captured);
    w.key("pinned"), w.boolean(s.onboarding.pinned);
    w.key("openedHistory"), w.boolean(s.onboarding.opened_history);
    w.key("dismissed"), w.boolean(s.onboarding.dismissed);
    w.end_object();
    w.key("colors"), w.string_list(s.colors);
    w.end_object();
}

// Text and image members are both written whatever the kind, so a spec keeps the settings of the
// kind not in use, unlike write_step.
void write_spec(JsonWriter& w, const watermark::Spec& s) {
    w.begin_object();
    w.key("kind"), w.string(watermark_kind_name(s.kind));
    w.key("text"), w.string(s.text);
    w.key("font"), w.string(watermark_font_name(s.font));
    w.key("bold"), w.boolean(s.bold);
    w.key("fontSize"), w.number(s.font_size);
    w.key("color"), w.string(s.color);
    w.key("shadow"), w.boolean(s.shadow);
    w.key("image"), w.string(s.image);
    w.key("scale"), w.number(s.scale);
    w.key("opacity"), w.number(s.opacity);
    w.key("position"), w.string(watermark_position_name(s.position));
    w.key("margin"), w.number(s.margin);
    w.key("angle"), w.number(s.angle);
    w.key("gap"), w.number(s.gap);
    w.end_object();
}

void write_watermark(JsonWriter& w, const watermark::Options& o) {
    w.begin_object();
    w.key("presets");
    w.begin_array();
    // Each preset wraps its spec in an object of its own, keeping id and name apart from the
    // drawing settings.
    for (const auto& p : o.presets) {
        w.begin_object();
        w.key("id"), w.string(p.id);
        w.key("name"), w.string(p.name);
        w.key("spec"), write_spec(w, p.spec);
        w.end_object();
    }
    w.end_array();
    w.key("autoPreset"), w.string(o.auto_preset);
    w.key("onSave"), w.boolean(o.on_save);
    w.key("onCopy"), w.boolean(o.on_copy);
    w.end_object();
}

}  // namespace

// Walks the whole Config once and returns the text; the settings are only read. Any layout other
// than Pretty gives the compact form. Small groups are written inline here, larger ones by their
// own functions, and each must leave the writer at the depth where it found it, or all later
// members end up in the wrong object.
std::string serialize_config(const Config& c, ConfigLayout layout) {
    JsonWriter w(layout == ConfigLayout::Pretty);
    w.begin_object();
    // The number comes from the Config itself, so a caller that converts settings to a newer form
    // has to update c.version before calling.
    w.key("version"), w.number(c.version);
    w.key("general"), write_general(w, c.general);
    w.key("capture"), write_capture(w, c.capture);
    w.key("hotkeys"), write_hotkeys(w, c.hotkeys);
    w.key("output"), write_output(w, c.output);
    w.key("history");
    w.begin_object();
    w.key("enabled"), w.boolean(c.history.enabled);
    w.key("keep"), w.number(c.history.keep);
    w.end_object();
    w.key("privacy");
    w.begin_object();
    w.key("autoRedactInEditor"), w.boolean(c.privacy.auto_redact_in_editor);
    w.key("storeWindowTitles"), w.boolean(c.privacy.store_window_titles);
    w.key("storeText"), w.boolean(c.privacy.store_text);
    w.key("excludedApps"), w.string_list(c.privacy.excluded_apps);
    w.end_object();
    w.key("workflows");
    w.begin_array();
    for (const auto& wf : c.workflows) write_workflow(w, wf);
    w.end_array();
    w.key("colors");
    w.begin_object();
    w.key("format"), w.string(color_format_name(c.colors.format));
    w.end_object();
    w.key("state"), write_state(w, c.state);
    w.key("pins");
    w.begin_object();
    w.key("restore"), w.boolean(c.pins.restore);
    w.end_object();
    w.key("clean");
    w.begin_object();
    w.key("hideIcons"), w.boolean(c.clean.hide_icons);
    w.key("solidWallpaper"), w.boolean(c.clean.solid_wallpaper);
    w.key("wallpaperColor"), w.string(c.clean.wallpaper_color);
    w.key("includeScreenshots"), w.boolean(c.clean.include_screenshots);
    w.key("dndHint"), w.boolean(c.clean.dnd_hint);
    w.end_object();
    w.key("watermark"), write_watermark(w, c.watermark);
    w.key("phone");
    w.begin_object();
    w.key("enabled"), w.boolean(c.phone.enabled);
    w.key("port"), w.number(c.phone.port);
    w.end_object();
    // Closes the document's own object, which empties the nesting stack before take() hands over
    // the text.
    w.end_object();
    return w.take();
}

}  // namespace zv::core
