#include "app/ocr/ocr.h"

#include <exception>
#include <shared_mutex>
#include <system_error>
#include <thread>

#include "app/commands.h"
#include "zv-core/file_read.h"
#include "zv-core/log_targets.h"
#include "zv-core/logger.h"
#include "zv-core/png.h"
#include "zv-core/quoted.h"
#include "zv-core/unicode.h"
#include "zv-desktop/clipboard.h"
#include "zv-history/db.h"
#include "zv-history/items.h"
#include "zv-history/query.h"
#include "zv-history/store.h"
#include "zv-ocr/actions.h"
#include "zv-ocr/dlib_faces.h"
#include "zv-ocr/layout/pipeline.h"
#include "zv-ocr/tesseract.h"
#include "zv-qr/reader.h"
#include "zv-qr/scan.h"

namespace zv::app {

std::vector<nlohmann::ordered_json> find_action_json(std::string_view text) {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& a : ocr::find_actions(text)) out.push_back(core::text_action_json(a));
    return out;
}

namespace {

std::string join_lines(const std::vector<std::string>& texts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i) out += separator;
        out += texts[i];
    }
    return out;
}

CodeScan run_scan(const OcrEnv& env, const core::Image& image) {
    try {
        return env.finders.scan_codes(image);
    } catch (const std::exception& e) {
        core::log_error(core::log_target::kApp, "code scan panicked: {}",
                        core::escape_log_text(e.what()));
    } catch (...) {
        core::log_error(core::log_target::kApp, "code scan panicked");
    }
    return {};
}

// Whether the user left the language to the automatic choice (the setting blank).
bool automatic_language(const AppState& state) {
    std::shared_lock lock(state.config_lock);
    return core::is_blank(state.config.capture.ocr_language);
}

bool store_text_setting(const AppState& state) {
    std::shared_lock lock(state.config_lock);
    return state.config.privacy.store_text;
}

// Text and lines of one row in one transaction, so a row never holds the text of one
// recognition with the lines of another.
history::HistoryResult<void> store_ocr(history::HistoryLibrary& lib, std::int64_t id,
                                       const OcrResult& result) {
    auto tx = ZV_TRY(history::Transaction::begin(lib));
    if (auto done = history::set_ocr_text(lib, id, result.text); !done) return done;
    if (auto done = history::set_ocr_lines(lib, id, ocr::serialize_ocr_lines(result.lines)); !done)
        return done;
    return tx.commit();
}

std::vector<nlohmann::ordered_json> actions_of(const OcrEnv& env, std::string_view text) {
    if (text.empty()) return {};
    return env.finders.find_actions(text);
}

KeyResult<core::Image> decode_for_ocr(std::span<const std::uint8_t> png) {
    auto image = core::decode_png(png, kOcrDecodeLimitBytes / core::kBytesPerPixel);
    if (!image) return fail_key(image.error());
    return std::move(*image);
}

}  // namespace

KeyResult<OcrResult> ocr_worker(const OcrEnv& env, const core::Image& image) {
    // A job left by a thread that failed inside it still released the lock on unwinding.
    std::lock_guard job(ocr_lock());
    const std::string tag = configured_ocr_language(*env.state);
    // The automatic choice follows the interface's language, and a page in another script is
    // read in that script's language when the engine is unsure of the first reading; a language
    // the user picked is the one used.
    const bool any_script = automatic_language(*env.state);

    CodeScan scan;
    // The engine's reading, or its own English text for the log.
    decltype(ocr::recognize(*env.engine, image.view(), tag)) read =
        core::fail(core::CoreError::other("OCR: no recognition engine (0x00000000)"));
    {
        std::jthread scanner;
        try {
            scanner = std::jthread([&] { scan = run_scan(env, image); });
        } catch (const std::system_error&) {
            // No thread to spare: the scan runs after recognition, with the same result.
        }
        if (env.engine)
            read = any_script ? ocr::recognize_any_script(*env.engine, image.view(), tag)
                              : ocr::recognize(*env.engine, image.view(), tag);
        if (scanner.joinable()) {
            scanner.join();
        } else {
            scan = run_scan(env, image);
        }
    }

    OcrResult result;
    if (!read) {
        if (scan.texts.empty()) {
            core::log_warn(core::log_target::kApp, "{}",
                           core::escape_log_text(core::format_core_error(read.error())));
            return fail_key(ocr::is_no_language_pack(read.error()) ? kOcrNoLanguage : kOcrFailed);
        }
        result.text = join_lines(scan.texts, "\n");
        result.actions = std::move(scan.actions);
        result.codes = std::move(scan.codes);
        result.text_failed = true;
        return result;
    }

    bool keep_lines = true;
    {
        std::shared_lock lock(env.state->config_lock);
        keep_lines = env.state->config.capture.ocr_keep_lines;
    }
    // A code's modules read as letters are not text: the code's own text stands for them.
    read->lines = ocr::without_words_within(std::move(read->lines), scan.areas);
    // Nor is a terminal's cursor block.
    read->lines = ocr::without_cursor_cells(std::move(read->lines), image.view());
    // The text that is searched, copied and shown first: the rows rebuilt from the word boxes in
    // reading order, where a Korean word is one word though the engine reads it in pieces.
    result.text = ocr::layout::reading_order_text(read->lines, keep_lines ? "\n" : " ");
    std::vector<nlohmann::ordered_json> text_actions = actions_of(env, result.text);
    if (core::is_blank(result.text) && !scan.texts.empty())
        result.text = join_lines(scan.texts, "\n");
    result.actions = std::move(scan.actions);
    for (auto& a : text_actions) result.actions.push_back(std::move(a));
    result.lines = std::move(read->lines);
    result.language = std::move(read->language);
    result.ms = read->ms;
    result.codes = std::move(scan.codes);
    return result;
}

KeyResult<OcrResult> ocr_capture_to_history(const OcrEnv& env, StoredCapture& capture,
                                            const core::Image* decoded) {
    {
        std::lock_guard memo(capture.text_lock);
        if (capture.text_result) {
            OcrResult copy = *capture.text_result;
            copy.cached = true;
            return copy;
        }
    }
    std::optional<core::Image> own;
    if (!decoded) {
        auto image = ZV_TRY(decode_for_ocr(capture.png));
        own = std::move(image);
        decoded = &*own;
    }
    auto result = ocr_worker(env, *decoded);
    if (!result) return result;
    // A result that holds only the codes' texts is not the capture's text: the next request
    // recognises again.
    if (result->text_failed) return result;
    {
        std::lock_guard memo(capture.text_lock);
        capture.text_result = std::make_shared<const OcrResult>(*result);
    }
    {
        // Lock order: the capture's history lock, then the settings lock, then the history slot.
        std::lock_guard ids(capture.history_lock);
        if (capture.history_id && store_text_setting(*env.state)) {
            const std::int64_t id = *capture.history_id;
            (void)env.state->history.with(
                [&](history::HistoryLibrary& lib) { return store_ocr(lib, id, *result); });
        }
    }
    return result;
}

KeyResult<OcrResult> load_or_run_ocr(const OcrEnv& env, std::int64_t id, bool force) {
    AppState& state = *env.state;
    if (!force) {
        auto stored = ZV_TRY(state.history.with(
            [&](history::HistoryLibrary& lib) { return history::read_ocr_text(lib, id); }));
        if (stored) {
            OcrResult result;
            result.text = std::move(*stored);
            result.actions = actions_of(env, result.text);
            auto lines =
                state.history.with([&](history::HistoryLibrary& lib)
                                       -> history::HistoryResult<std::optional<std::string>> {
                    auto stmt = ZV_TRY(lib.prepare("SELECT ocr_lines FROM captures WHERE id = ?1"));
                    if (auto bound = stmt.bind_all({id}); !bound)
                        return std::unexpected(bound.error());
                    auto row = ZV_TRY(stmt.step());
                    if (!row) return history::fail(history::HistoryError::database("no row"));
                    return stmt.opt_text(0);
                });
            if (lines && *lines) {
                if (auto parsed = ocr::deserialize_ocr_lines(**lines))
                    result.lines = std::move(*parsed);
            }
            result.cached = true;
            return result;
        }
    }
    auto item = ZV_TRY(state.history.with(
        [&](history::HistoryLibrary& lib) { return history::read_history_item(lib, id); }));
    const auto path = history::library_file_path(state.history.folder(), item.file_rel);
    if (!path) return fail_key(history::kErrorHistory);
    auto bytes = core::read_regular_file(*path);
    if (!bytes) return fail_key(history::kErrorHistory);
    auto image = ZV_TRY(decode_for_ocr(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size())));
    auto result = ocr_worker(env, image);
    if (!result) return result;
    if (!result->text_failed && store_text_setting(state)) {
        ZV_TRY(state.history.with(
            [&](history::HistoryLibrary& lib) { return store_ocr(lib, id, *result); }));
    }
    return result;
}

nlohmann::ordered_json ocr_languages_json(const OcrEnv& env) {
    nlohmann::ordered_json out;
    out["available"] = env.engine ? env.engine->available_languages() : std::vector<std::string>{};
    out["preferred"] = configured_ocr_language(*env.state);
    return out;
}

ProgramTextFinders::ProgramTextFinders()
    : m_reader(std::make_shared<qr::CodeReader>(qr::reader_helper_beside_program())) {}

CodeScan ProgramTextFinders::scan_codes(const core::Image& image) const {
    qr::CodeScan found = qr::scan_codes_job(*m_reader, image.view());
    CodeScan out;
    out.texts = std::move(found.texts);
    out.areas = std::move(found.areas);
    for (const auto& a : found.actions) out.actions.push_back(core::text_action_json(a));
    for (const auto& c : found.codes) out.codes.push_back(qr::scanned_code_json(c));
    return out;
}

std::vector<nlohmann::ordered_json> ProgramTextFinders::find_actions(std::string_view text) const {
    return find_action_json(text);
}

std::shared_ptr<const OcrEnv> make_ocr_env(std::shared_ptr<AppState> state,
                                           const TextFinders& finders,
                                           const ClipboardWriter& clipboard,
                                           const LinkOpener& links) {
    return std::make_shared<const OcrEnv>(OcrEnv{
        .state = std::move(state),
        .engine =
            ocr::make_tesseract_engine(ocr::default_tessdata_dir(), ocr::profile_language_tags()),
        .faces = ocr::make_dlib_face_detector(),
        .finders = finders,
        .clipboard = clipboard,
        .links = links});
}

}  // namespace zv::app
