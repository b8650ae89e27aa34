/*
 * Answers the QR commands: JSON arguments are decoded into a content and a style, encoded into a
 * matrix of modules and drawn as SVG or as pixels, and the result is returned, written to a file
 * or put on the clipboard. The vCard command skips the drawing and writes its text after a short
 * check. Decoding failures carry a reason in words, later failures an error key. Arguments are
 * read in a fixed order, so the first bad one decides the answer. The commands keep no state
 * between calls.
 */
#include "app/capture/qr_commands.h"

#include <fmt/format.h>

#include <filesystem>
#include <optional>

#include "zv-core/ascii.h"
#include "zv-core/atomic_file.h"
#include "zv-core/log_targets.h"
#include "zv-core/logger.h"
#include "zv-core/naming.h"
#include "zv-core/png.h"
#include "zv-core/unicode.h"
#include "zv-desktop/clipboard.h"

namespace zv::app {
namespace {

using json = nlohmann::json;

// Quotes the names and joins them in the order given: `x` against wpa and wep gives "unknown
// variant `x`, expected one of `wpa`, `wep`".
std::string unknown_variant(std::string_view got, std::initializer_list<std::string_view> names) {
    std::string expected;
    for (auto n : names) {
        if (!expected.empty()) expected += ", ";
        expected += fmt::format("`{}`", n);
    }
    return fmt::format("unknown variant `{}`, expected one of {}", got, expected);
}

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }

std::string invalid_type(const json& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected);
}

// Reads one declared member into `out`; the reason on a mistyped value.
template <typename T>
std::optional<std::string> read_member(const json& value, T& out) {
    // `out` is assigned only after a good read, so a mistyped member leaves the earlier value
    // there. An empty optional is the success here, and a filled one carries the reason.
    auto read = ArgKind<T>::read(value);
    if (!read) return read.error().text;
    out = std::move(*read);
    return std::nullopt;
}

// The match is exact, so "WPA" in capitals is refused as an unknown variant.
std::optional<std::string> read_auth(const json& value, qr::WifiAuth& out) {
    if (!value.is_string()) return invalid_type(value, "variant identifier");
    const auto& s = value.get_ref<const std::string&>();
    if (s == "wpa")
        out = qr::WifiAuth::Wpa;
    else if (s == "wep")
        out = qr::WifiAuth::Wep;
    else if (s == "nopass")
        out = qr::WifiAuth::Nopass;
    else
        return unknown_variant(s, {"wpa", "wep", "nopass"});
    return std::nullopt;
}

// A kind's members in ascending byte order of their names (the order the object iterates in);
// `field` maps a name to its reader, or to null for a member the kind does not declare.
template <typename Field>
std::optional<std::string> read_members(const json& object, Field&& field) {
    // Stops at the first reason, so the order decides which of several errors is reported: with
    // `ssid` and `hidden` both mistyped, the answer speaks of `hidden`. The "type" member is
    // skipped because the caller has already read it.
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (it.key() == "type") continue;
        if (auto reason = field(it.key(), it.value())) return reason;
    }
    return std::nullopt;
}

}  // namespace

// The tag is checked before any other member because it decides which members are declared. An
// object without "type" therefore gets that error even if its other members are mistyped.
ArgRead<qr::QrContent> read_qr_content_value(const json& value) {
    if (!value.is_object())
        return fail_decode(invalid_type(value, "internally tagged enum QrContent"));
    const auto type_it = value.find("type");
    if (type_it == value.end()) return fail_decode(missing_field("type"));
    if (!type_it->is_string()) return fail_decode(invalid_type(*type_it, "variant identifier"));
    const std::string& type = type_it->get_ref<const std::string&>();

    auto fail = [](std::string reason) { return fail_decode(std::move(reason)); };
    if (type == "text" || type == "url" || type == "phone") {
        // These three kinds differ only in the name of their one required member. A phone object
        // has to carry `number`; if it carries `text` instead, that member is ignored and the
        // answer is a missing `number`.
        const std::string required = type == "text" ? "text" : type == "url" ? "url" : "number";
        std::optional<std::string> text;
        auto reason = read_members(value, [&](const std::string& name, const json& v) {
            if (name != required) return std::optional<std::string>();
            std::string s;
            auto r = read_member(v, s);
            // Filled only by a good read, which keeps a missing member apart from an empty one: an
            // empty string passes the test below.
            if (!r) text = std::move(s);
            return r;
        });
        if (reason) return fail(*reason);
        if (!text) return fail(missing_field(required));
        if (type == "text") return qr::QrContent(qr::TextContent{std::move(*text)});
        if (type == "url") return qr::QrContent(qr::UrlContent{std::move(*text)});
        return qr::QrContent(qr::PhoneContent{std::move(*text)});
    }
    if (type == "wifi") {
        // No member is required here: those that are absent keep the defaults of the struct, so an
        // object with nothing but its type decodes. The contact and email branches work the same
        // way.
        qr::Wifi wifi;
        auto reason = read_members(
            value, [&](const std::string& name, const json& v) -> std::optional<std::string> {
                if (name == "ssid") return read_member(v, wifi.ssid);
                if (name == "password") return read_member(v, wifi.password);
                if (name == "hidden") return read_member(v, wifi.hidden);
                if (name == "auth") return read_auth(v, wifi.auth);
                return std::nullopt;
            });
        if (reason) return fail(*reason);
        return qr::QrContent(std::move(wifi));
    }
    if (type == "contact") {
        qr::Contact c;
        auto reason = read_members(
            value, [&](const std::string& name, const json& v) -> std::optional<std::string> {
                if (name == "firstName") return read_member(v, c.first_name);
                if (name == "lastName") return read_member(v, c.last_name);
                if (name == "fullName") return read_member(v, c.full_name);
                if (name == "org") return read_member(v, c.org);
                if (name == "title") return read_member(v, c.title);
                if (name == "phones") return read_member(v, c.phones);
                if (name == "emails") return read_member(v, c.emails);
                if (name == "urls") return read_member(v, c.urls);
                if (name == "address") return read_member(v, c.address);
                if (name == "note") return read_member(v, c.note);
                return std::nullopt;
            });
        if (reason) return fail(*reason);
        return qr::QrContent(std::move(c));
    }
    if (type == "email") {
        qr::EmailContent e;
        auto reason = read_members(
            value, [&](const std::string& name, const json& v) -> std::optional<std::string> {
                if (name == "to") return read_member(v, e.to);
                if (name == "subject") return read_member(v, e.subject);
                if (name == "body") return read_member(v, e.body);
                return std::nullopt;
            });
        if (reason) return fail(*reason);
        return qr::QrContent(std::move(e));
    }
    // The list repeats the kinds tested above, so a new kind needs both a branch and a name here.
    return fail(unknown_variant(type, {"text", "url", "wifi", "contact", "email", "phone"}));
}

ArgRead<qr::Style> read_style_value(const json& value) {
    if (!value.is_object()) return fail_decode(invalid_type(value, "struct Style"));
    // Starts from the struct's defaults and overwrites what the object names, so an empty object
    // gives the default style. Members with other names are passed over without a check of their
    // type.
    qr::Style style;
    for (auto it = value.begin(); it != value.end(); ++it) {
        const std::string& name = it.key();
        std::optional<std::string> reason;
        if (name == "bg") {
            reason = read_member(*it, style.bg);
        } else if (name == "fg") {
            reason = read_member(*it, style.fg);
        } else if (name == "margin") {
            reason = read_member(*it, style.margin);
        } else if (name == "size") {
            reason = read_member(*it, style.size);
        } else if (name == "ecc") {
            if (!it->is_string()) {
                reason = invalid_type(*it, "variant identifier");
            } else {
                const auto& s = it->get_ref<const std::string&>();
                // Only the capital letters match; "l" is refused with the list of the four levels.
                if (s == "L")
                    style.ecc = qr::EccLevel::L;
                else if (s == "M")
                    style.ecc = qr::EccLevel::M;
                else if (s == "Q")
                    style.ecc = qr::EccLevel::Q;
                else if (s == "H")
                    style.ecc = qr::EccLevel::H;
                else
                    reason = unknown_variant(s, {"L", "M", "Q", "H"});
            }
        }
        if (reason) return fail_decode(std::move(*reason));
    }
    return style;
}

// Payload, matrix and SVG are made in this order, and the first step that fails gives its key as
// the answer. The figures for the page are worked out only once the drawing has succeeded.
KeyResult<nlohmann::ordered_json> qr_preview(const qr::QrContent& content, const qr::Style& style) {
    auto payload = qr::build_payload(content);
    if (!payload) return fail_key(payload.error());
    auto matrix = qr::encode_matrix(*payload, style.ecc);
    if (!matrix) return fail_key(matrix.error());
    auto svg = qr::render_svg(*matrix, style);
    if (!svg) return fail_key(svg.error());
    auto fg = qr::parse_qr_color(style.fg);
    auto bg = qr::parse_qr_color(style.bg);
    // A parse can fail, or succeed without giving a colour. The foreground needs a colour, while
    // the background may go without one, which is why `contrast_ratio` gets the background still
    // wrapped in its optional.
    if (!fg || !*fg || !bg) return fail_key(qr::kErrColor);
    const double ratio = qr::contrast_ratio(**fg, *bg);
    // Gives the side of the raster picture from the module count, the margin and the size, so the
    // page learns the pixel count without a raster being drawn.
    const qr::RasterGeometry g = qr::raster_geometry(matrix->width, style.margin, style.size);
    nlohmann::ordered_json out;
    out["payload"] = *payload;
    out["svg"] = std::move(*svg);
    out["version"] = matrix->version;
    out["modules"] = matrix->width;
    out["pixels"] = g.side;
    // Counts bytes, not characters: an "é" in UTF-8 adds 2.
    out["bytes"] = payload->size();
    // A ratio exactly at the limit doesn't count as low contrast.
    out["lowContrast"] = ratio < qr::kLowContrastRatio;
    return out;
}

// Answers the pixels beside the PNG because `qr_copy_png` builds its bitmap from them. The PNG has
// to be encoded first, as the return statement moves the image out.
KeyResult<RenderedPng> render_png(const qr::QrContent& content, const qr::Style& style) {
    auto encoded = qr::encode_qr(content, style.ecc);
    if (!encoded) return fail_key(encoded.error());
    auto image = qr::render_image(encoded->matrix, style);
    if (!image) return fail_key(image.error());
    auto png = core::encode_png(image->view(), true);
    if (!png) return fail_key(png.error());
    return RenderedPng{std::move(*png), std::move(*image)};
}

// Both failures answer the same key, and the cause of a failed write goes to the log alone. The
// name in the answer comes from the path that `ensure_export_path` gives, not from the `path`
// argument.
KeyResult<std::string> write_qr_file(std::string_view path, std::string_view extension,
                                     std::span<const std::uint8_t> bytes) {
    const auto target = core::ensure_export_path(path, extension);
    if (!target) return fail_key("error.save");
    const std::filesystem::path file(*target);
    if (auto written = core::write_file_atomic(file, bytes); !written) {
        core::log_warn(core::log_target::kAppQr, "qr save {}: {}", *target,
                       core::format_core_error(written.error()));
        return fail_key("error.save");
    }
    std::string name = file.filename().string();
    // A file name on Linux can hold bytes that aren't UTF-8, and nlohmann's `dump` throws on those
    // by default. The name for the answer is therefore rebuilt scalar by scalar; the file on disk
    // keeps its own.
    if (!core::is_valid_utf8(name)) {
        std::string clean;
        // The loop has no step of its own because `next_scalar` moves `pos` forward.
        for (std::size_t pos = 0; pos < name.size();)
            core::append_utf8(clean, core::next_scalar(name, pos));
        name = std::move(clean);
    }
    return name;
}

namespace {

// Only a view: the text has to outlive the span, so callers pass a string that lives until the
// write returns.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The two arguments every QR command reads first: "content", then "style".
struct QrArgs {
    qr::QrContent content;
    qr::Style style;
};

KeyResult<QrArgs> read_qr_args(Invocation& inv) {
    auto content = ZV_TRY(inv.arg_with<qr::QrContent>("content", read_qr_content_value));
    auto style = ZV_TRY(inv.arg_with<qr::Style>("style", read_style_value));
    return QrArgs{std::move(content), std::move(style)};
}

CommandResult answer_of(KeyResult<std::string> written) {
    if (!written) return std::unexpected(written.error());
    return shell::Answer(json(*written));
}

// A success has no value to report, so it is answered as JSON null.
CommandResult null_or_key(const core::Status& done) {
    if (!done) return fail_key(done.error());
    return shell::Answer(json(nullptr));
}

bool looks_like_vcard(std::string_view vcf) {
    std::size_t pos = 0;
    while (pos < vcf.size()) {
        // The scalar is read through a copy of the position, so `pos` stays on the first character
        // that isn't a space. Thus "\n begin:vcard" passes, as letter case is ignored, while a
        // text of spaces alone leaves nothing to match. Only the start is examined, not the rest
        // of the card.
        std::size_t next = pos;
        if (!core::is_unicode_space(core::next_scalar(vcf, next))) break;
        pos = next;
    }
    return core::ascii_istarts_with(vcf.substr(pos), "BEGIN:VCARD");
}

}  // namespace

// The two copy commands capture `env` by value, so their share keeps the environment alive for as
// long as the table holds them. The others need nothing from it.
void add_qr_commands(CommandTable& table, std::shared_ptr<const QrEnv> env) {
    table.add("qr_preview", [](Invocation& inv) -> CommandResult {
        auto args = ZV_TRY(read_qr_args(inv));
        auto preview = ZV_TRY(qr_preview(args.content, args.style));
        // Goes through text to get from the ordered type to the plain one, which sorts its keys by
        // name, so the order in which `qr_preview` filled them isn't kept.
        return shell::Answer(json::parse(preview.dump()));
    });
    table.add("qr_save", [](Invocation& inv) -> CommandResult {
        auto args = ZV_TRY(read_qr_args(inv));
        auto path = ZV_TRY(inv.arg<std::string>("path"));
        auto format = ZV_TRY(inv.arg<std::string>("format"));
        // Any other format takes the PNG road, and the extension handed on follows the road taken,
        // not the format argument.
        if (format == "svg") {
            auto encoded = qr::encode_qr(args.content, args.style.ecc);
            if (!encoded) return fail_key(encoded.error());
            auto svg = qr::render_svg(encoded->matrix, args.style);
            if (!svg) return fail_key(svg.error());
            return answer_of(write_qr_file(path, "svg", bytes_of(*svg)));
        }
        auto png = ZV_TRY(render_png(args.content, args.style));
        return answer_of(write_qr_file(path, "png", png.png));
    });
    table.add("qr_copy_svg", [env](Invocation& inv) -> CommandResult {
        auto args = ZV_TRY(read_qr_args(inv));
        auto encoded = qr::encode_qr(args.content, args.style.ecc);
        if (!encoded) return fail_key(encoded.error());
        auto svg = qr::render_svg(encoded->matrix, args.style);
        if (!svg) return fail_key(svg.error());
        return null_or_key(env->clipboard.copy_text(*svg));
    });
    table.add("qr_copy_png", [env](Invocation& inv) -> CommandResult {
        auto args = ZV_TRY(read_qr_args(inv));
        auto png = ZV_TRY(render_png(args.content, args.style));
        // The bitmap form has no transparency: a transparent background pastes as white there,
        // while the PNG form keeps it.
        core::Image& image = png.image;
        // Pixels are four bytes with alpha last. Only alpha 0 is changed: 0,0,0,0 becomes
        // 255,255,255,255, while an opaque black 0,0,0,255 stays. The PNG was encoded before this
        // loop, so it isn't affected.
        for (std::size_t i = 0; i < image.data.size(); i += 4)
            if (image.data[i + 3] == 0)
                image.data[i] = image.data[i + 1] = image.data[i + 2] = image.data[i + 3] = 255;
        const std::vector<std::uint8_t> dib = core::encode_dib(image.view());
        return null_or_key(env->clipboard.copy_image(dib, png.png));
    });
    table.add("qr_save_vcf", [](Invocation& inv) -> CommandResult {
        auto vcf = ZV_TRY(inv.arg<std::string>("vcf"));
        auto path = ZV_TRY(inv.arg<std::string>("path"));
        // The size is tested first, so an overlong text isn't scanned for its start. The limit
        // counts bytes, and a text of exactly that size passes.
        if (vcf.size() > kMaxVcfBytes || !looks_like_vcard(vcf)) return fail_key(kErrVcf);
        return answer_of(write_qr_file(path, "vcf", bytes_of(vcf)));
    });
}

}  // namespace zv::app
