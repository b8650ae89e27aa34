/*
 * Answers the pages' requests about stored captures: a body reads its arguments, works on the
 * library inside with_library, and returns JSON or a message key. Decoding, clipboard writes,
 * exports and pin windows come after that call has returned, using rows and paths copied out of
 * it. Side records such as the saved path, the usage counters and the onboarding flags are written
 * last, once the action they record has succeeded. Settings and the string catalogue sit in the
 * shared AppState, each behind its own lock. add_history_commands binds the bodies to one shared
 * environment, which the registered handlers keep alive.
 */
#include "app/history/history.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "app/history/viewer.h"
#include "zv-core/atomic_file.h"
#include "zv-core/export_bundle.h"
#include "zv-core/log_targets.h"
#include "zv-core/logger.h"
#include "zv-core/naming.h"
#include "zv-core/png.h"
#include "zv-core/unicode.h"
#include "zv-history/collections.h"
#include "zv-history/export.h"
#include "zv-history/items.h"
#include "zv-history/query.h"
#include "zv-history/stats.h"

namespace zv::app {

namespace zh = zv::history;
using nlohmann::json;
using nlohmann::ordered_json;

// ---- helpers --------------------------------------------------------------------------------

std::int64_t env_unix_ms(const HistoryEnv& env) {
    // A clock set before 1970 gives 0 here, so callers never have to handle a negative time.
    return std::max<std::int64_t>(env.clock.unix_ms(), 0);
}

std::string env_translate(const HistoryEnv& env, std::string_view key) {
    return translate_key(env.state, key);
}

// The code is copied into a new string while the shared lock is held, so the result stays valid if
// the catalogue is replaced afterwards.
std::string env_language(const HistoryEnv& env) {
    std::shared_lock lock(env.state.catalogue_lock);
    return std::string(env.state.catalogue.code);
}

namespace {

// The onboarding steps the history commands complete.
enum class OnboardingFlag : std::uint8_t { OpenedHistory, Pinned };

// Sets a flag of the onboarding checklist, saving the settings once when it was false.
void mark_onboarding(const HistoryEnv& env, OnboardingFlag flag) {
    // The exclusive lock covers the test, the change and the save. Two commands finishing together
    // therefore cannot both see the flag as false and save twice.
    AppState& state = env.state;
    std::unique_lock lock(state.config_lock);
    core::Onboarding& o = state.config.state.onboarding;
    // A reference, not a copy: the assignment below must change the flag inside the live settings.
    bool& value = flag == OnboardingFlag::Pinned ? o.pinned : o.opened_history;
    if (value) return;
    value = true;
    // The flag stays set and reaches the file with the next save.
    save_kept_settings(state, "onboarding");
}

bool history_enabled(const HistoryEnv& env) {
    std::shared_lock lock(env.state.config_lock);
    return env.state.config.history.enabled;
}

std::vector<HistoryMonitor> history_monitors(const HistoryEnv& env) {
    std::vector<HistoryMonitor> out;
    for (const auto& m : env.display.monitors()) out.push_back({m.rect, m.work, m.dpi, m.primary});
    return out;
}

// The pages read answers by key; the router's answer is a plain JSON value.
json to_answer(const ordered_json& value) { return json::parse(value.dump()); }

CommandResult answer_json(json value) { return shell::Answer{std::move(value)}; }
CommandResult answer_null() { return shell::Answer{json(nullptr)}; }

// ZIP timestamps take 16-bit fields, so each part is clamped before the cast: -1 becomes 0 and
// 70000 becomes 65535, where a bare cast would wrap round.
core::ZipTimestamp zip_time(const platform::LocalTime& t) {
    auto u16 = [](std::int32_t v) { return static_cast<std::uint16_t>(std::clamp(v, 0, 65535)); };
    return {u16(t.year), u16(t.month), u16(t.day), u16(t.hour), u16(t.minute), u16(t.second)};
}

// Refuses more than 500 ids before anything is locked or opened.
KeyResult<void> check_id_count(std::size_t n) {
    if (n > zh::kMaxExportIds) return fail_key(kTooManyIdsKey);
    return {};
}

// `load_history_items`: 1 to 500 ids, read under one lock, sorted by capture time then id.
KeyResult<std::vector<zh::LoadedItem>> load_history_items(const HistoryEnv& env,
                                                          std::span<const std::int64_t> ids) {
    // An empty selection is an error here, unlike in history_bulk, where it counts as zero items
    // done. Both checks run before the library is touched.
    if (ids.empty()) return fail_key(zh::kErrorUnknown);
    ZV_TRY(check_id_count(ids.size()));
    return with_library(env, [&](zh::HistoryLibrary& lib) { return zh::load_items(lib, ids); });
}

// Keeps the order of the items, one path for each, so a picture exported from this list stands
// where its item stood.
std::vector<std::filesystem::path> image_paths(const std::vector<zh::LoadedItem>& items) {
    std::vector<std::filesystem::path> out;
    out.reserve(items.size());
    for (const auto& l : items) out.push_back(l.image);
    return out;
}

// `load_history_image`: the item, its decoded image and the stored file's bytes.
struct LoadedImage {
    // Holds the decoded pixels and the undecoded file side by side, because history_copy puts both
    // on the clipboard; history_pin needs just the pixels.
    zh::HistoryItem item;
    core::Image image;
    std::vector<std::uint8_t> bytes;
};
// The row and its path are read inside the library operation; reading the file and decoding it
// happen afterwards, so the slow part does not occupy the history slot. A file that vanishes
// between the two steps surfaces as the error of read_store_file.
KeyResult<LoadedImage> load_history_image(const HistoryEnv& env, std::int64_t id) {
    auto loaded =
        with_library(env, [&](zh::HistoryLibrary& lib) -> zh::HistoryResult<zh::LoadedItem> {
            zh::HistoryItem item = ZV_TRY(zh::read_history_item(lib, id));
            std::filesystem::path image = ZV_TRY(zh::item_image_path(lib, item));
            return zh::LoadedItem{std::move(item), std::move(image)};
        });
    if (!loaded) return std::unexpected(loaded.error());
    auto bytes = ZV_TRY(zh::read_store_file(loaded->image));
    // The limit makes an oversized picture fail here as an error.
    auto image = core::decode_png(bytes, zh::kExportDecodeLimit);
    if (!image) return fail_key(image.error());
    return LoadedImage{std::move(loaded->item), std::move(*image), std::move(bytes)};
}

// ---- argument readers -----------------------------------------------------------------------

std::string type_error(const json& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe_json_value(v), expected);
}

struct ListQuery {
    std::string text;
    std::optional<std::string> app;
    bool favorites_only = false;
    std::optional<std::int64_t> collection;
    std::uint32_t limit = 0;
    std::uint32_t offset = 0;
};

// Reads the fields one by one and stops at the first bad one. A field left out keeps the default
// of ListQuery, and unknown fields are ignored. Null counts as left out for app and collection,
// the two optional filters; in the other fields it goes to the type's reader like any other value.
ArgRead<ListQuery> read_list_query(const json& v) {
    if (!v.is_object()) return fail_decode(type_error(v, "struct HistoryQuery"));
    ListQuery q;
    if (auto it = v.find("text"); it != v.end()) {
        auto s = ZV_TRY(read_string_arg(*it));
        q.text = std::move(s);
    }
    if (auto it = v.find("app"); it != v.end() && !it->is_null()) {
        auto s = ZV_TRY(read_string_arg(*it));
        q.app = std::move(s);
    }
    if (auto it = v.find("favoritesOnly"); it != v.end()) {
        auto b = ZV_TRY(read_bool_arg(*it));
        q.favorites_only = b;
    }
    if (auto it = v.find("collection"); it != v.end() && !it->is_null()) {
        auto c = ZV_TRY(read_i64_arg(*it));
        q.collection = c;
    }
    // A missing limit stays 0, which history_list turns into the default page size, so an explicit
    // 0 and no limit mean the same.
    if (auto it = v.find("limit"); it != v.end()) {
        auto n = ZV_TRY(read_u32_arg(*it));
        q.limit = n;
    }
    if (auto it = v.find("offset"); it != v.end()) {
        auto n = ZV_TRY(read_u32_arg(*it));
        q.offset = n;
    }
    return q;
}

}  // namespace

// ---- pins and displays ----------------------------------------------------------------------

core::Point pin_origin(core::Point cursor, const std::vector<HistoryMonitor>& monitors,
                       const core::Rect& virtual_screen, std::int32_t w, std::int32_t h) {
    // Picks the monitor first, then centres within its work area. The first monitor containing the
    // cursor wins; if none does, for instance when the cursor lies in a gap between displays, the
    // one with the nearest centre is used. The virtual screen serves when the list is empty.
    core::Rect area = virtual_screen;
    if (!monitors.empty()) {
        const HistoryMonitor* chosen = nullptr;
        for (const auto& m : monitors) {
            if (m.rect.contains(cursor)) {
                chosen = &m;
                break;
            }
        }
        if (!chosen) {
            std::int64_t best = 0;
            for (const auto& m : monitors) {
                // Distances are compared as squares in 64 bits: an offset of 50,000 pixels squares
                // to 2,500,000,000, which no longer fits a signed 32-bit integer.
                const std::int64_t cx = m.rect.x + m.rect.w / 2 - std::int64_t{cursor.x};
                const std::int64_t cy = m.rect.y + m.rect.h / 2 - std::int64_t{cursor.y};
                const std::int64_t d = cx * cx + cy * cy;
                // The first monitor is taken whatever its distance, since best has no meaning
                // until then. The strict comparison keeps the earlier monitor on a tie, so chosen
                // is never null after the loop.
                if (!chosen || d < best) {
                    chosen = &m;
                    best = d;
                }
            }
        }
        area = chosen->work;
    }
    // Centres one axis and clamps it to the area. With an area from 0 to 1920 and a size of 800,
    // hi is 1120: a cursor at 1900 wants 1500 and gets 1120, a cursor at 100 wants -300 and gets
    // 0. A size of 3000 makes hi equal to the start, so an oversized pin lines up with the left or
    // top edge and runs past the other.
    auto place = [](std::int64_t c, std::int64_t size, std::int64_t start, std::int64_t extent) {
        const std::int64_t lo = start;
        const std::int64_t hi = start + extent - std::min(size, extent);
        return static_cast<std::int32_t>(std::clamp(c - size / 2, lo, std::max(lo, hi)));
    };
    return {place(cursor.x, w, area.x, area.w), place(cursor.y, h, area.y, area.h)};
}

std::string display_text(const HistoryMonitor& m) {
    // Adding 48, half of 96, rounds the integer division to the nearest percent: 120 dpi gives
    // 12048 / 96 = 125, and 110 dpi gives 11048 / 96 = 115, where plain truncation would give 114.
    const std::uint32_t scale = (m.dpi * 100 + 48) / 96;
    return fmt::format("{}\xC3\x97{} @{}%{}", m.rect.w, m.rect.h, scale,
                       m.primary ? " \xE2\x98\x85" : "");
}

KeyResult<std::filesystem::path> history_image_path(const HistoryEnv& env, std::int64_t id,
                                                    std::string_view name) {
    return with_library(env,
                        [&](zh::HistoryLibrary& lib) -> zh::HistoryResult<std::filesystem::path> {
                            const zh::HistoryItem item = ZV_TRY(zh::read_history_item(lib, id));
                            // The name is compared exactly, so any other spelling yields the full
                            // image and not an error.
                            return name == "thumb.png" ? zh::item_thumb_path(lib, item)
                                                       : zh::item_image_path(lib, item);
                        });
}

// ---- the commands ---------------------------------------------------------------------------

namespace {

using Env = std::shared_ptr<const HistoryEnv>;

// Normalises the page's query, reads the matching items with the filter lists beside them, and
// adds whether history is switched on. The switch is just reported: stored captures are listed
// even while it is off.
CommandResult history_list(const HistoryEnv& env, Invocation& inv) {
    auto query = inv.arg_with<ListQuery>("query", read_list_query);
    if (!query) return fail_key(query.error());
    zh::HistoryQuery q;
    // Trimmed first, so surrounding blanks never use up the 200 characters.
    q.text = std::string(core::scalar_prefix(core::trim_unicode(query->text), kMaxListTextChars));
    // An empty app name means no filter, like null. Passing it on would ask for captures whose app
    // is the empty string.
    if (query->app && !query->app->empty()) q.app = query->app;
    q.favorites_only = query->favorites_only;
    q.collection = query->collection;
    // Zero selects the default of 120 and larger requests are cut to 500, so 1000 becomes 500
    // without an error. The offset is passed on unchanged.
    q.limit = query->limit == 0 ? kDefaultListLimit : std::min(query->limit, kMaxListLimit);
    q.offset = query->offset;

    struct Lists {
        std::vector<zh::HistoryItem> items;
        std::vector<zh::AppCount> apps;
        std::vector<zh::CollectionInfo> collections;
    };
    // All three lists come from one library operation, so another command using the slot cannot
    // change the library between them. The first failure drops the whole answer.
    auto lists = with_library(env, [&](zh::HistoryLibrary& lib) -> zh::HistoryResult<Lists> {
        Lists l;
        l.items = ZV_TRY(zh::query_captures(lib, q));
        l.apps = ZV_TRY(zh::top_apps(lib));
        l.collections = ZV_TRY(zh::list_collections(lib));
        return l;
    });
    if (!lists) return fail_key(lists.error());
    // Runs after the query has succeeded and with_library has returned, so a failed listing does
    // not tick the step and config_lock is not taken inside the library operation.
    mark_onboarding(env, OnboardingFlag::OpenedHistory);
    const bool enabled = history_enabled(env);
    ordered_json out;
    out["items"] = zh::items_json(lists->items);
    out["apps"] = zh::app_counts_json(lists->apps);
    out["collections"] = zh::collections_json(lists->collections);
    out["enabled"] = enabled;
    return answer_json(to_answer(out));
}

CommandResult history_stats(const HistoryEnv& env, Invocation&) {
    // The day is the local calendar day as text, while the week start is worked out from Unix
    // milliseconds. Both are ready before the library operation begins.
    const platform::LocalTime now = env.clock.local_time();
    const std::string today = zh::day_text(now.year, now.month, now.day);
    const std::int64_t week_start = zh::week_start_ms(env_unix_ms(env));
    auto stats = ZV_TRY(with_library(
        env, [&](zh::HistoryLibrary& lib) { return zh::history_stats(lib, today, week_start); }));
    return answer_json(to_answer(zh::stats_json(stats)));
}

CommandResult history_edit_state(const HistoryEnv& env, Invocation& inv) {
    auto id = ZV_TRY(inv.arg<std::int64_t>("id"));
    auto state =
        with_library(env, [&](zh::HistoryLibrary& lib) { return zh::read_edit_state(lib, id); });
    if (!state) return fail_key(state.error());
    // An item without editor state answers null, which the page can tell apart from a failure such
    // as an unreadable row.
    if (!*state) return answer_null();
    return answer_json(json{{"base", (*state)->base}, {"doc", (*state)->doc}});
}

// Stores an editor document on a capture together with the capture it was drawn over. The checks
// run before the UPDATE, so a refused call leaves the row as it was.
CommandResult history_set_edit(const HistoryEnv& env, Invocation& inv) {
    auto id = ZV_TRY(inv.arg<std::int64_t>("id"));
    auto base = ZV_TRY(inv.arg<std::int64_t>("base"));
    auto doc = ZV_TRY(inv.arg<std::string>("doc"));
    auto done = with_library(env, [&](zh::HistoryLibrary& lib) -> zh::HistoryResult<void> {
        // The size is counted in bytes, not characters: 4,194,304 bytes still pass and one more is
        // refused.
        if (doc.size() > kMaxHistoryDocBytes) return zh::fail(zh::HistoryError::too_large());
        std::int64_t resolved = base;
        // A base that is itself an edit is replaced by its own base, so the stored link points at
        // the underlying picture. If capture 9 was edited from 4, saving an edit of 9 stores 4.
        // One step is followed, which is enough as long as stored bases were resolved this way
        // too.
        if (auto inner = ZV_TRY(zh::read_edit_state(lib, base))) resolved = inner->base;
        // The row itself is not used; the read makes the call fail when the resolved base no
        // longer exists, before a link to it is stored.
        ZV_TRY(zh::read_history_item(lib, resolved));
        ZV_TRY(lib.execute("UPDATE captures SET edit_base = ?2, edit_json = ?3 WHERE id = ?1",
                           {id, resolved, std::string_view(doc)}));
        return {};
    });
    if (!done) return fail_key(done.error());
    return answer_null();
}

CommandResult history_delete(const HistoryEnv& env, Invocation& inv) {
    auto id = ZV_TRY(inv.arg<std::int64_t>("id"));
    auto done =
        with_library(env, [&](zh::HistoryLibrary& lib) { return zh::delete_capture(lib, id); });
    if (!done) return fail_key(done.error());
    return answer_null();
}

// Deletes in bulk and answers the number deleted. Unless includeFavorites is true, favourites and
// captures filed in a collection are kept: of 10 captures with 2 favourites and 1 other in a
// collection, 7 go.
CommandResult history_clear(const HistoryEnv& env, Invocation& inv) {
    auto all = inv.arg<bool>("includeFavorites");
    if (!all) return fail_key(all.error());
    auto deleted =
        with_library(env, [&](zh::HistoryLibrary& lib) -> zh::HistoryResult<std::uint64_t> {
            // The ids are gathered in full before the first deletion, so the loop does not delete
            // rows from under a running query.
            const std::vector<std::int64_t> ids = ZV_TRY(zh::query_int_column(
                lib, *all ? "SELECT id FROM captures"
                          : "SELECT id FROM captures WHERE favorite = 0 AND id NOT IN (SELECT "
                            "capture_id FROM collection_items)"));
            for (std::int64_t id : ids) ZV_TRY(zh::delete_capture(lib, id));
            return static_cast<std::uint64_t>(ids.size());
        });
    if (!deleted) return fail_key(deleted.error());
    return answer_json(*deleted);
}

CommandResult history_bulk(const HistoryEnv& env, Invocation& inv) {
    auto ids = ZV_TRY(inv.arg_with<std::vector<std::int64_t>>("ids", read_id_list_arg));
    auto action = ZV_TRY(inv.arg<std::string>("action"));
    ZV_TRY(check_id_count(ids.size()));
    auto done = with_library(env, [&](zh::HistoryLibrary& lib) -> zh::HistoryResult<std::uint64_t> {
        // An empty selection is a success with count 0, and this comes before the action is looked
        // at, so the action name does not matter then.
        if (ids.empty()) return 0;
        // The action is checked before the loop, so an unknown one fails without changing the
        // first items.
        if (action != "delete" && action != "favorite" && action != "unfavorite") {
            return zh::fail(zh::HistoryError::not_found());
        }
        for (std::int64_t id : ids) {
            if (action == "delete") {
                ZV_TRY(zh::delete_capture(lib, id));
            } else {
                ZV_TRY(zh::set_favorite(lib, id, action == "favorite"));
            }
        }
        // Counts the ids passed in, so a repeated id is counted each time it appears.
        return static_cast<std::uint64_t>(ids.size());
    });
    if (!done) return fail_key(done.error());
    return answer_json(*done);
}

// Writes a stored capture to a path the user chose and remembers where it went. The path lookup
// and the final record are two separate library operations, with the reading, decoding and writing
// between them outside the slot.
CommandResult history_save_as(const HistoryEnv& env, Invocation& inv) {
    auto id = ZV_TRY(inv.arg<std::int64_t>("id"));
    auto path = ZV_TRY(inv.arg<std::string>("path"));
    auto image =
        with_library(env, [&](zh::HistoryLibrary& lib) -> zh::HistoryResult<std::filesystem::path> {
            const zh::HistoryItem item = ZV_TRY(zh::read_history_item(lib, id));
            return zh::item_image_path(lib, item);
        });
    if (!image) return fail_key(image.error());
    auto bytes = zh::read_store_file(*image);
    if (!bytes) return fail_key("error.save");
    // The decode supplies the width and height for the writer and rejects a damaged file before
    // anything is written; the writer still receives the stored bytes.
    auto decoded = core::decode_png(*bytes, kSaveAsDecodeLimit);
    if (!decoded) return fail_key(core::error_key(decoded.error()));
    // A snapshot, so a settings change during the save cannot mix old and new values in one file.
    const core::Config settings = config_snapshot(env.state);
    const SaveMetadata meta{env.clock.local_time(), 0};
    auto written = ZV_TRY(
        env.writer.save_image_as(path, *bytes, decoded->width, decoded->height, settings, meta));
    // Records the path the writer returned, not the requested one, because history_reveal later
    // looks for the file there. This step comes last so that a failed write leaves no saved path
    // behind.
    const std::optional<std::string> shown = written.string();
    ZV_TRY(with_library(
        env, [&](zh::HistoryLibrary& lib) { return zh::set_saved_path(lib, id, shown); }));
    return answer_null();
}

// The name a save dialog proposes for an item: the file-name template of the settings over the
// item's facts, with the configured format's extension, in the save folder, as a recent
// capture's card proposes it.
CommandResult history_save_name(const HistoryEnv& env, Invocation& inv) {
    auto id = ZV_TRY(inv.arg<std::int64_t>("id"));
    auto item =
        with_library(env, [&](zh::HistoryLibrary& lib) { return zh::read_history_item(lib, id); });
    if (!item) return fail_key(item.error());
    core::NameContext ctx;
    ctx.mode = item->source;
    // The app stays unset when the item has none, so the name template sees a missing value and
    // not an empty one.
    if (!item->app.empty()) ctx.app = item->app;
    ctx.width = item->width;
    ctx.height = item->height;
    unsigned year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
    // The time is taken over when all six numbers parse, as in "2024-03-05 14:07:09". A shorter
    // text such as "2024-03-05" gives three and leaves the context's own default time; the
    // starting values above are never used in that case.
    if (std::sscanf(item->local_time.c_str(), "%4u-%2u-%2u %2u:%2u:%2u", &year, &month, &day, &hour,
                    &minute, &second) == 6) {
        ctx.time.date = {year, month, day};
        ctx.time.hour = hour;
        ctx.time.minute = minute;
        ctx.time.second = second;
    }
    const core::Config config = config_snapshot(env.state);
    const auto names = core::image_format_names(config.output.image.format);
    json answer = json::object();
    // Folder and name are answered separately and nothing is created on disk. The extension
    // follows the configured output format, not the format of the stored file.
    answer["folder"] = effective_save_dir(env.state).string();
    answer["name"] = core::expand_file_name(config.output.file_pattern, ctx) + "." +
                     std::string(names.extension);
    return shell::Answer(std::move(answer));
}

CommandResult history_copy_files(const HistoryEnv& env, Invocation& inv) {
    auto ids = ZV_TRY(inv.arg_with<std::vector<std::int64_t>>("ids", read_id_list_arg));
    auto loaded = ZV_TRY(load_history_items(env, ids));
    // Only files that are there, each once: a pasted list must not name missing files.
    std::vector<std::filesystem::path> files;
    // The set finds repeats while the vector keeps the order of the loaded items, which the set
    // alone would lose by sorting.
    std::set<std::filesystem::path> seen;
    for (const auto& l : loaded) {
        std::error_code ec;
        // The overload with an error code does not throw; a path that cannot be examined counts as
        // missing and is skipped.
        if (!std::filesystem::is_regular_file(l.image, ec)) continue;
        if (seen.insert(l.image).second) files.push_back(l.image);
    }
    // With no file left the command fails before the clipboard is touched, so its earlier content
    // is not replaced by an empty list.
    if (files.empty()) return fail_key(zh::kErrorHistory);
    if (auto put = env.clipboard.copy_files(files); !put) {
        return fail_key(core::error_key(put.error()));
    }
    // Can be smaller than the number of ids sent, since missing and repeated files were left out.
    return answer_json(static_cast<std::uint64_t>(files.size()));
}

// Prefers the copy the user saved, as that is the file they know; if it was moved or deleted
// since, the library's own image is shown instead.
CommandResult history_reveal(const HistoryEnv& env, Invocation& inv) {
    auto id = ZV_TRY(inv.arg<std::int64_t>("id"));
    auto target =
        with_library(env, [&](zh::HistoryLibrary& lib) -> zh::HistoryResult<std::filesystem::path> {
            const zh::HistoryItem item = ZV_TRY(zh::read_history_item(lib, id));
            if (item.saved_path) {
                std::error_code ec;
                if (std::filesystem::exists(*item.saved_path, ec))
                    return std::filesystem::path(*item.saved_path);
            }
            return zh::item_image_path(lib, item);
        });
    if (!target) return fail_key(target.error());
    const core::Status shown = env.files.reveal(*target);
    if (!shown) {
        core::log_warn(core::log_target::kAppCommands, "open: {}",
                       core::format_core_error(shown.error()));
        return fail_key("error.openFailed");
    }
    return answer_null();
}

CommandResult history_tags(const HistoryEnv& env, Invocation& inv) {
    auto id = ZV_TRY(inv.arg<std::int64_t>("id"));
    auto tags = ZV_TRY(inv.arg<std::string>("tags"));
    auto done =
        with_library(env, [&](zh::HistoryLibrary& lib) { return zh::set_tags(lib, id, tags); });
    if (!done) return fail_key(done.error());
    return answer_null();
}

CommandResult history_favorite(const HistoryEnv& env, Invocation& inv) {
    auto id = ZV_TRY(inv.arg<std::int64_t>("id"));
    auto favorite = ZV_TRY(inv.arg<bool>("favorite"));
    ZV_TRY(with_library(
        env, [&](zh::HistoryLibrary& lib) { return zh::set_favorite(lib, id, favorite); }));
    return answer_null();
}

CommandResult history_pin(const HistoryEnv& env, Invocation& inv) {
    auto id = ZV_TRY(inv.arg<std::int64_t>("id"));
    auto loaded = ZV_TRY(load_history_image(env, id));
    // The image's pixel size is used as the pin's size, so the position must be worked out after
    // decoding.
    const core::Point at =
        pin_origin(env.display.cursor(), history_monitors(env), env.display.virtual_screen(),
                   static_cast<std::int32_t>(loaded.image.width),
                   static_cast<std::int32_t>(loaded.image.height));
    const core::Status opened =
        open_pin_window(env.state, env.pins, pin_request(loaded.image, at.x, at.y));
    if (!opened) {
        // No pin opened: the item was not pinned, so it is neither counted nor reported as done.
        core::log_error(core::log_target::kAppCommands, "pin service: {}",
                        core::format_core_error(opened.error()));
        return fail_key(core::error_key(opened.error()));
    }
    (void)with_library(env, [&](zh::HistoryLibrary& lib) {
        // A failure to count is dropped on purpose: the pin is already on screen, and an error
        // would tell the page that nothing opened.
        return zh::bump_counter(lib, id, zh::Counter::Pinned);
    });
    mark_onboarding(env, OnboardingFlag::Pinned);
    return answer_null();
}

CommandResult history_copy(const HistoryEnv& env, Invocation& inv) {
    auto id = ZV_TRY(inv.arg<std::int64_t>("id"));
    auto loaded = ZV_TRY(load_history_image(env, id));
    // The clipboard gets two forms of the picture: a bitmap built from the decoded pixels and the
    // stored file's bytes exactly as they are.
    const std::vector<std::uint8_t> dib = core::encode_dib(loaded.image.view());
    if (auto put = env.clipboard.copy_image(dib, loaded.bytes); !put) {
        return fail_key(core::error_key(put.error()));
    }
    (void)with_library(env, [&](zh::HistoryLibrary& lib) {
        // As with pins, the copy has already succeeded, so a failed count does not turn into an
        // error.
        return zh::bump_counter(lib, id, zh::Counter::Copied);
    });
    return answer_null();
}

CommandResult history_export_folder(const HistoryEnv& env, Invocation& inv) {
    auto ids = ZV_TRY(inv.arg_with<std::vector<std::int64_t>>("ids", read_id_list_arg));
    auto dir = ZV_TRY(inv.arg<std::string>("dir"));
    // Absolute and clean.
    if (!core::checked_local_path(dir, true)) return fail_key("error.save");
    auto loaded = ZV_TRY(load_history_items(env, ids));
    auto written = ZV_TRY(zh::export_to_folder(loaded, dir));
    return answer_json(written);
}

CommandResult history_export_pdf(const HistoryEnv& env, Invocation& inv) {
    auto ids = ZV_TRY(inv.arg_with<std::vector<std::int64_t>>("ids", read_id_list_arg));
    auto path = ZV_TRY(inv.arg<std::string>("path"));
    // From here on the returned target is used and not the raw argument; it is also what the page
    // gets back. Checking it first means a bad path costs no library read.
    const auto target = core::ensure_export_path(path, "pdf");
    if (!target) return fail_key("error.save");
    auto loaded = ZV_TRY(load_history_items(env, ids));
    const auto images = image_paths(loaded);
    // The total is checked before the PDF is built, because the finished document is held in
    // memory as a whole.
    ZV_TRY(zh::check_export_budget(images));
    const std::filesystem::path target_path(*target);
    // The document title is the file name without its extension, so "week.pdf" is titled "week". A
    // path without a file name falls back to the product name.
    std::string title = target_path.stem().string();
    if (!target_path.has_filename()) title = zh::kProductName;
    auto pdf = ZV_TRY(zh::build_images_pdf(images, title));
    // Writing starts once the whole PDF exists, so a picture that cannot be read fails the command
    // before this point.
    if (!core::write_file_atomic(target_path, pdf)) return fail_key("error.save");
    return answer_json(*target);
}

// Builds a ZIP report from the selected captures: pictures, recognised text, error codes, the
// system's description and labels in the current language. A missing picture stops the report,
// while missing text does not.
CommandResult history_bug_report(const HistoryEnv& env, Invocation& inv) {
    auto ids = ZV_TRY(inv.arg_with<std::vector<std::int64_t>>("ids", read_id_list_arg));
    auto path = ZV_TRY(inv.arg<std::string>("path"));
    const auto target = core::ensure_export_path(path, "zip");
    if (!target) return fail_key("error.save");
    auto loaded = ZV_TRY(load_history_items(env, ids));
    if (auto budget = zh::check_export_budget(image_paths(loaded)); !budget) {
        return fail_key(budget.error());
    }
    std::vector<core::BugReportScreenshot> shots;
    for (std::size_t i = 0; i < loaded.size(); ++i) {
        const zh::LoadedItem& l = loaded[i];
        auto png = ZV_TRY(zh::read_store_file(l.image));
        // A failed read of the stored text is treated like no text, so the report goes on with the
        // picture alone.
        auto stored = with_library(
            env, [&](zh::HistoryLibrary& lib) { return zh::read_ocr_text(lib, l.item.id); });
        std::optional<std::string> text = stored ? *stored : std::nullopt;
        // Recognition runs on demand just for positions 0 to 9 of the sorted items, which bounds
        // the wait on a large selection; from position 10 on, stored text is used or none. A
        // stored but empty text counts as present and is not recognised again. A failed run leaves
        // the text unset.
        if (!text && i < kReportOcrOnDemand) {
            if (auto ocr = env.text.load_or_run_ocr(l.item.id)) text = std::move(*ocr);
        }
        core::BugReportScreenshot shot;
        if (text) shot.codes = env.text.find_codes(*text);
        // Blank text is removed after the code search, so the report treats such a screenshot as
        // having no text at all.
        if (text && core::trim_unicode(*text).empty()) text.reset();
        shot.png = std::move(png);
        shot.captured_at = l.item.local_time;
        shot.source = l.item.source;
        shot.app = l.item.app;
        shot.window_title = l.item.title;
        shot.text = std::move(text);
        shot.width = l.item.width;
        shot.height = l.item.height;
        shots.push_back(std::move(shot));
    }
    // One reading of the clock serves both the creation time in the report and the timestamp of
    // the ZIP, so the two agree.
    const platform::LocalTime now = env.clock.local_time();
    core::BugReportEnvironment environment;
    environment.app_version = kProgramVersion;
    environment.os = env.os_version;
    for (const auto& m : history_monitors(env)) environment.displays.push_back(display_text(m));
    environment.created_at = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", now.year, now.month,
                                         now.day, now.hour, now.minute, now.second);
    auto label = [&](std::string_view key) {
        return env_translate(env, fmt::format("report.{}", key));
    };
    // These are matched to the fields by position. They are all strings, so two swapped lines
    // would still compile and merely put labels in the wrong places; keep the order equal to that
    // of BugReportLabels.
    core::BugReportLabels labels{label("title"),
                                 label("summary"),
                                 label("environment"),
                                 label("steps"),
                                 label("stepsPlaceholder"),
                                 label("expected"),
                                 label("actual"),
                                 label("placeholder"),
                                 label("screenshots"),
                                 label("text"),
                                 label("app"),
                                 label("window"),
                                 label("time"),
                                 label("size"),
                                 label("os"),
                                 label("version"),
                                 label("displays"),
                                 label("codes")};
    // The screenshots are moved into the writer and must not be used afterwards, which is why the
    // log line below counts the ids.
    auto zip = core::write_bug_report(std::move(shots), environment, labels, zip_time(now));
    if (!zip) return fail_key(zh::kErrorTooLarge);
    if (!core::write_file_atomic(*target, *zip)) return fail_key("error.save");
    core::log_info(core::log_target::kAppCommands, "bug report: {} screenshots -> {}", ids.size(),
                   core::escape_log_text(*target));
    return answer_json(*target);
}

// Opens the item's stored image in the built-in viewer, beside the other captures of its day.
CommandResult history_view(const HistoryEnv& env, Invocation& inv) {
    auto id = ZV_TRY(inv.arg<std::int64_t>("id"));
    auto image =
        with_library(env, [&](zh::HistoryLibrary& lib) -> zh::HistoryResult<std::filesystem::path> {
            const zh::HistoryItem item = ZV_TRY(zh::read_history_item(lib, id));
            return zh::item_image_path(lib, item);
        });
    if (!image) return std::unexpected(image.error());
    // Without an application object there is no window to open; the lookup still reports a missing
    // item, and otherwise the command answers null as usual.
    if (inv.app()) open_viewer(inv.app(), env.viewer, image->string(), std::nullopt);
    return answer_null();
}

using Body = CommandResult (*)(const HistoryEnv&, Invocation&);

}  // namespace

// Registers each body under the name the pages call. A new command needs its function above and an
// entry in this array; without the entry it cannot be reached.
void add_history_commands(CommandTable& table, std::shared_ptr<const HistoryEnv> env) {
    const std::pair<const char*, Body> commands[] = {
        {"history_list", history_list},
        {"history_stats", history_stats},
        {"history_edit_state", history_edit_state},
        {"history_set_edit", history_set_edit},
        {"history_delete", history_delete},
        {"history_clear", history_clear},
        {"history_bulk", history_bulk},
        {"history_save_name", history_save_name},
        {"history_save_as", history_save_as},
        {"history_copy_files", history_copy_files},
        {"history_reveal", history_reveal},
        {"history_tags", history_tags},
        {"history_favorite", history_favorite},
        {"history_pin", history_pin},
        {"history_copy", history_copy},
        {"history_export_folder", history_export_folder},
        {"history_export_pdf", history_export_pdf},
        {"history_bug_report", history_bug_report},
        {"history_view", history_view},
    };
    for (const auto& [name, body] : commands) {
        // The handler captures the shared pointer by value, so the environment lives as long as
        // the table holds the handler. Capturing it by reference would leave it dangling when this
        // function returns.
        table.add(name, [env, body](Invocation& inv) { return body(*env, inv); });
    }
}

}  // namespace zv::app
