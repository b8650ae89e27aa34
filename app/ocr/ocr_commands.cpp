/*
 * Puts the recognition worker, the face detector, the redaction finder, the clipboard and the link
 * opener within reach of the pages, and adapts the same worker to two interfaces used elsewhere in
 * the program. A command reads its arguments, works through the shared `OcrEnv` where it needs
 * one, and ends in a JSON answer or an error key. Recognition stays behind
 * `ocr_capture_to_history` and `load_or_run_ocr`, so what those memoise or store serves commands
 * and adapters alike. Values bound for the desktop's link handler first pass `text_action_target`,
 * which builds the target or refuses.
 */
#include "app/ocr/ocr_commands.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <mutex>

#include "zv-core/ascii.h"
#include "zv-core/file_read.h"
#include "zv-core/log_targets.h"
#include "zv-core/logger.h"
#include "zv-core/png.h"
#include "zv-core/unicode.h"
#include "zv-history/query.h"
#include "zv-history/store.h"
#include "zv-ocr/actions.h"
#include "zv-ocr/faces.h"
#include "zv-ocr/lines.h"
#include "zv-ocr/redact.h"

namespace zv::app {
namespace {

using json = nlohmann::json;

// A value's JSON text, any invalid UTF-8 in it replaced rather than refused.
std::string as_text(const nlohmann::ordered_json& value) {
    // The default error handler throws on invalid UTF-8. The first three arguments are the
    // defaults (compact, no ASCII escaping), given only to reach the fourth.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Expects well-formed JSON, since `parse` throws otherwise. The plain `json` type sorts object
// keys, so the key order of `serialized` does not survive into the answer.
CommandResult answer_text(const std::string& serialized) {
    return shell::Answer{json::parse(serialized)};
}

// Refuses C0 controls, DEL with the C1 controls, the backslash and Unicode spaces. The caller
// trims first, so a space that reaches this test lies inside the value.
bool is_refused_char(char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == U'\\' || core::is_unicode_space(c);
}

// PNG bytes from one of two sources. The capture wins when both ids are given, and neither id
// gives the same key as an unknown capture.
KeyResult<std::string> image_bytes_for_faces(const OcrEnv& env,
                                             std::optional<std::uint64_t> capture,
                                             std::optional<std::int64_t> history) {
    if (capture) {
        auto record = find_recent_capture(*env.state, *capture);
        if (!record) return fail_key(history::kErrorUnknown);
        // Copied, so the bytes do not depend on the capture record staying alive after the return.
        return std::string(record->png.begin(), record->png.end());
    }
    if (!history) return fail_key(history::kErrorUnknown);
    // Only the path is worked out inside `with`; the file is read after it has returned. `ZV_TRY`
    // in the lambda leaves the lambda, and the error is turned into a key below.
    auto path = env.state->history.with(
        [&](history::HistoryLibrary& lib) -> history::HistoryResult<std::filesystem::path> {
            auto item = ZV_TRY(history::read_history_item(lib, *history));
            auto full = history::library_file_path(lib, item.file_rel);
            if (!full) return history::fail(history::HistoryError::database("stored path refused"));
            return *full;
        });
    if (!path) return fail_key(path.error());
    auto bytes = core::read_regular_file(*path);
    if (!bytes) return fail_key(history::kErrorHistory);
    return std::move(*bytes);
}

// Face boxes as the page sends them back from `faces_detect`: [{"x":..,"y":..,"w":..,"h":..},..].
ArgRead<std::vector<ocr::FaceRect>> read_face_boxes(const json& value) {
    if (!value.is_array())
        return fail_decode("invalid type: " + describe_json_value(value) + ", expected a sequence");
    std::vector<ocr::FaceRect> faces;
    for (const json& face : value) {
        if (!face.is_object()) return fail_decode("a face is not a map");
        ocr::FaceRect box;
        // Pairs each key with the field it fills, so one loop checks all four. A missing or
        // non-numeric entry refuses the whole list; extra keys are ignored.
        for (auto [key, slot] : {std::pair{"x", &box.x}, std::pair{"y", &box.y},
                                 std::pair{"w", &box.w}, std::pair{"h", &box.h}}) {
            const auto it = face.find(key);
            if (it == face.end() || !it->is_number())
                return fail_decode(std::string("a face without a number `") + key + "`");
            *slot = it->get<float>();
        }
        faces.push_back(box);
    }
    return faces;
}

}  // namespace

// Checks run from general to specific: trimmed, non-empty, within the length limit, valid UTF-8,
// no refused character, and then the rule of the kind. The target is built from the trimmed value
// with its letter case kept.
std::optional<std::string> text_action_target(std::string_view kind, std::string_view raw) {
    const std::string_view value = core::trim_unicode(raw);
    if (value.empty() || value.size() > kMaxActionValueBytes) return std::nullopt;
    // Must come before the loop below, which decodes scalar by scalar and relies on well-formed
    // input.
    if (!core::is_valid_utf8(value)) return std::nullopt;
    // `next_scalar` moves `pos` forward itself, hence no increment here.
    for (std::size_t pos = 0; pos < value.size();)
        if (is_refused_char(core::next_scalar(value, pos))) return std::nullopt;
    if (kind == "url") {
        const std::string lower = core::ascii_lowercase(value.substr(0, 8));
        if (!lower.starts_with("https://") && !lower.starts_with("http://")) return std::nullopt;
        return std::string(value);
    }
    if (kind == "email") {
        // The address must be the text's first action, an e-mail address, and all of the text.
        const auto actions = ocr::find_actions(value);
        if (actions.empty() || actions.front().kind != core::ActionKind::Email) return std::nullopt;
        const std::string lower = core::ascii_lowercase(value);
        if (actions.front().text.size() != value.size() || actions.front().value != lower)
            return std::nullopt;
        return "mailto:" + std::string(value);
    }
    if (kind == "phone") {
        // The plus sign counts towards the eight: "+1234567" passes, "1234567" does not. After an
        // optional leading plus only ASCII digits are accepted, so separators such as "-" refuse
        // the value.
        if (value.size() < 8) return std::nullopt;
        for (std::size_t i = 0; i < value.size(); ++i) {
            const char c = value[i];
            if (i == 0 && c == '+') continue;
            if (c < '0' || c > '9') return std::nullopt;
        }
        return "tel:" + std::string(value);
    }
    return std::nullopt;
}

// Handlers that need the environment capture a shared pointer to it, so it lives at least as long
// as they do.
void add_ocr_commands(CommandTable& table, std::shared_ptr<const OcrEnv> env) {
    table.add("ocr_capture", [env](Invocation& call) -> CommandResult {
        const auto id = ZV_TRY(call.arg<std::uint64_t>("id"));
        auto capture = find_recent_capture(*env->state, id);
        if (!capture) return fail_key(history::kErrorUnknown);
        auto result = ocr_capture_to_history(*env, *capture, nullptr);
        // Drops this handler's hold on the capture before the serialising; the result is a
        // separate value and needs nothing from it.
        capture.reset();
        if (!result) return std::unexpected(result.error());
        return answer_text(serialize_ocr_result(*result));
    });
    // The codes of a recent capture as its card offers them: each code's action and content,
    // from the capture's recognition when it has run, else from a scan of its picture.
    table.add("capture_codes", [env](Invocation& call) -> CommandResult {
        const auto id = ZV_TRY(call.arg<std::uint64_t>("id"));
        auto capture = find_recent_capture(*env->state, id);
        if (!capture) return fail_key(history::kErrorUnknown);
        // Both arrays exist from the start, so an image without codes still answers with two empty
        // lists.
        json out{{"actions", json::array()}, {"codes", json::array()}};
        std::shared_ptr<const OcrResult> memo;
        {
            // The lock covers only the copying of the pointer. The result is shared and const, so
            // it can be read afterwards without keeping others waiting.
            std::lock_guard lock(capture->text_lock);
            memo = capture->text_result;
        }
        if (memo) {
            // Recognition puts one action per code in front of the text's own.
            const std::size_t n = std::min(memo->codes.size(), memo->actions.size());
            // Stops at the last code's action: with 2 codes and 5 actions, the first 2 go out and
            // the text's 3 stay behind. The minimum also keeps the index in range should there be
            // fewer actions than codes.
            for (std::size_t i = 0; i < n; ++i)
                out["actions"].push_back(json::parse(as_text(memo->actions[i])));
            for (const auto& code : memo->codes) out["codes"].push_back(json::parse(as_text(code)));
            return shell::Answer{std::move(out)};
        }
        // The decoder's limit is in pixels, so the byte limit is divided: at 4 bytes per BGRA
        // pixel it is 67,108,864 pixels.
        auto image = core::decode_png(capture->png, kOcrDecodeLimitBytes / core::kBytesPerPixel);
        // The PNG is not needed once decoded, so the capture is let go before the scan.
        capture.reset();
        if (!image) return fail_key(image.error());
        CodeScan scan;
        try {
            // If this throws, `scan` keeps its empty state and the page gets empty lists, not an
            // error. The scan is not memoised here, so another call before recognition has run
            // scans again.
            scan = env->finders.scan_codes(*image);
        } catch (const std::exception& e) {
            core::log_error(core::log_target::kApp, "code scan panicked: {}",
                            core::escape_log_text(e.what()));
        }
        for (const auto& action : scan.actions)
            out["actions"].push_back(json::parse(as_text(action)));
        for (const auto& code : scan.codes) out["codes"].push_back(json::parse(as_text(code)));
        return shell::Answer{std::move(out)};
    });
    table.add("ocr_history", [env](Invocation& call) -> CommandResult {
        // `force` is a required argument; true bypasses the stored text and recognises the image
        // again.
        const auto id = ZV_TRY(call.arg<std::int64_t>("id"));
        const auto force = ZV_TRY(call.arg<bool>("force"));
        auto result = ZV_TRY(load_or_run_ocr(*env, id, force));
        return answer_text(serialize_ocr_result(result));
    });
    table.add("ocr_languages", [env](Invocation&) -> CommandResult {
        // `ordered_json` and the answer's `json` are different types, so the value crosses over as
        // text.
        return shell::Answer{json::parse(ocr_languages_json(*env).dump())};
    });
    table.add("faces_detect", [env](Invocation& call) -> CommandResult {
        const auto capture = ZV_TRY(call.optional_arg<std::uint64_t>("capture"));
        const auto history_id = ZV_TRY(call.optional_arg<std::int64_t>("history"));
        auto bytes = ZV_TRY(image_bytes_for_faces(*env, capture, history_id));
        // The span only views `bytes`, which therefore has to stay alive through the decoding.
        auto image = core::decode_png(
            std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
            kOcrDecodeLimitBytes / core::kBytesPerPixel);
        if (!image) return fail_key(image.error());
        // Without a detector there is no answer, as on a machine whose detector is unsupported.
        auto faces = env->faces ? ocr::detect_faces(*env->faces, image->view())
                                : core::Result<std::optional<std::vector<ocr::FaceRect>>>();
        // Three outcomes are told apart: an error, no answer at all (the empty optional), and a
        // list. An empty list means no faces and is an ordinary answer.
        if (!faces) {
            core::log_warn(core::log_target::kAppCommands, "{}",
                           core::escape_log_text(core::format_core_error(faces.error())));
            return fail_key("faces.failed");
        }
        if (!*faces) {
            core::log_warn(core::log_target::kAppCommands, "{}", ocr::kFacesUnsupported);
            return fail_key(ocr::kFacesUnsupported);
        }
        return answer_text(ocr::faces_json(**faces));
    });
    // What the editor's automatic redaction covers: the personal data in the recognised lines the
    // page holds (each find's category and the box of its words) and then the faces it found
    // ("face", the face's cover), as the redaction before the pipeline saves covers them.
    table.add("redact_find", [](Invocation& call) -> CommandResult {
        // The reader takes JSON text, so the argument is written out again, with invalid UTF-8
        // replaced so that `dump` does not throw.
        const auto lines = ZV_TRY(call.arg_with<std::vector<ocr::OcrLine>>(
            "lines", [](const json& value) -> ArgRead<std::vector<ocr::OcrLine>> {
                auto read = ocr::deserialize_ocr_lines(
                    value.dump(-1, ' ', false, json::error_handler_t::replace));
                if (!read) return core::fail(std::move(read.error()));
                return std::move(*read);
            }));
        json out = json::array();
        for (const ocr::Redaction& found : ocr::find_redactions(lines))
            out.push_back({{"kind", ocr::redaction_category_name(found.category)},
                           {"x", found.x},
                           {"y", found.y},
                           {"w", found.w},
                           {"h", found.h}});
        // Absent faces count as none. A malformed list fails the whole command, and the text finds
        // gathered so far are dropped with `out`.
        const auto faces =
            ZV_TRY(call.optional_arg_with<std::vector<ocr::FaceRect>>("faces", read_face_boxes));
        for (const ocr::FaceRect& face : faces.value_or(std::vector<ocr::FaceRect>{})) {
            const ocr::FaceRect cover = ocr::face_cover(face);
            out.push_back(
                {{"kind", "face"}, {"x", cover.x}, {"y", cover.y}, {"w", cover.w}, {"h", cover.h}});
        }
        return shell::Answer{std::move(out)};
    });
    table.add("privacy_clear_text", [env](Invocation&) -> CommandResult {
        auto changed = env->state->history.with([](history::HistoryLibrary& lib) {
            // The condition passes over rows that hold neither text nor lines, so they are not
            // rewritten.
            return lib.execute(
                "UPDATE captures SET ocr_text = NULL, ocr_lines = NULL "
                "WHERE ocr_text IS NOT NULL OR ocr_lines IS NOT NULL");
        });
        if (!changed) return fail_key(changed.error());
        return shell::Answer{json(*changed)};
    });
    table.add("open_text_action", [env](Invocation& call) -> CommandResult {
        const auto kind = ZV_TRY(call.arg<std::string>("kind"));
        const auto value = ZV_TRY(call.arg<std::string>("value"));
        // The opener receives only the target built here, not the page's own string.
        const auto target = text_action_target(kind, value);
        if (!target) return fail_key("error.notAllowed");
        const platform::OsStatus opened = env->links.open(*target);
        if (!opened) {
            core::log_warn(core::log_target::kAppCommands, "open: ShellExecute failed ({})",
                           opened.error().code);
            return fail_key("error.openFailed");
        }
        return shell::Answer{json(nullptr)};
    });
    table.add("copy_text_rich", [env](Invocation& call) -> CommandResult {
        const auto text = ZV_TRY(call.arg<std::string>("text"));
        const auto html = ZV_TRY(call.optional_arg<std::string>("html"));
        // The limit applies to the sum: 5 MiB of text with 4 MiB of HTML is refused, though each
        // alone would fit. An absent or empty HTML part falls back to a plain text copy.
        const std::uint64_t bytes = std::uint64_t{text.size()} + (html ? html->size() : 0);
        if (bytes > kMaxRichCopyBytes) return fail_key("ocr.tooLarge");
        const core::Status copied = html && !html->empty() ? env->clipboard.copy_html(text, *html)
                                                           : env->clipboard.copy_text(text);
        if (!copied) return fail_key(copied.error());
        return shell::Answer{json(nullptr)};
    });
}

namespace {

// Passes on the image the caller has already decoded. The `AppState` argument goes unused, because
// the worker takes its state from the environment.
class WorkerRecognition final : public CaptureTextRecognition {
public:
    explicit WorkerRecognition(std::shared_ptr<const OcrEnv> env) : m_env(std::move(env)) {}
    KeyResult<std::shared_ptr<const OcrResult>> recognise(AppState&, StoredCapture& capture,
                                                          const core::Image& image) const override {
        auto result = ZV_TRY(ocr_capture_to_history(*m_env, capture, &image));
        return std::make_shared<const OcrResult>(std::move(result));
    }

private:
    std::shared_ptr<const OcrEnv> m_env;
};

}  // namespace

std::unique_ptr<const CaptureTextRecognition> capture_text_recognition(
    std::shared_ptr<const OcrEnv> env) {
    return std::make_unique<WorkerRecognition>(std::move(env));
}

namespace {

// Reduces a recognition result to its text; lines, actions and timing are dropped.
class OcrHistoryText final : public HistoryText {
public:
    explicit OcrHistoryText(std::shared_ptr<const OcrEnv> env) : m_env(std::move(env)) {}
    KeyResult<std::string> load_or_run_ocr(std::int64_t id) const override {
        // The `app::` qualifier is needed: the member of the same name hides the free function.
        auto result = ZV_TRY(app::load_or_run_ocr(*m_env, id, false));
        return std::move(result.text);
    }
    std::vector<std::string> find_codes(std::string_view text) const override {
        // Codes keep the order in which the finder reports them, and repeated ones are not merged.
        std::vector<std::string> codes;
        for (const auto& a : ocr::find_actions(text))
            if (a.kind == core::ActionKind::Code) codes.push_back(a.value);
        return codes;
    }

private:
    std::shared_ptr<const OcrEnv> m_env;
};

}  // namespace

std::unique_ptr<const HistoryText> history_text(std::shared_ptr<const OcrEnv> env) {
    return std::make_unique<OcrHistoryText>(std::move(env));
}

}  // namespace zv::app
