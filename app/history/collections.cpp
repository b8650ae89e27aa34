/*
 * Handles the commands that group history items into collections and export a collection to a
 * file. Each handler reads its arguments first, does its store work in a callback passed to
 * with_library, and answers with JSON or an error key. The handlers keep no state between calls
 * and share only the HistoryEnv, which gives them the time, the translations and the recent
 * captures. Export only gathers its data in the callback, then builds and writes the document
 * after the callback has returned.
 */
#include "app/history/collections.h"

#include <fmt/format.h>

#include "zv-core/atomic_file.h"
#include "zv-core/export_bundle.h"
#include "zv-core/naming.h"
#include "zv-history/collections.h"
#include "zv-history/export.h"

namespace zv::app {

namespace zh = zv::history;
using nlohmann::json;

namespace {

CommandResult answer_json(json value) { return shell::Answer{std::move(value)}; }
CommandResult answer_null() { return shell::Answer{json(nullptr)}; }

// A missing list becomes an empty one, so the caller needs no case of its own for it; a failed
// read still returns its error.
KeyResult<std::vector<std::int64_t>> optional_ids(const Invocation& inv) {
    auto ids = ZV_TRY(inv.optional_arg_with<std::vector<std::int64_t>>("ids", read_id_list_arg));
    return ids.value_or(std::vector<std::int64_t>{});
}

// Answers the new collection's id. Without ids the collection starts empty.
CommandResult collection_create(const HistoryEnv& env, Invocation& inv) {
    auto name = ZV_TRY(inv.arg<std::string>("name"));
    auto ids = optional_ids(inv);
    if (!ids) return fail_key(ids.error());
    // More ids than one call may add are refused before anything is created, not cut.
    if (ids->size() > kMaxCollectionIds) return fail_key(kTooManyIdsKey);
    auto id = with_library(env, [&](zh::HistoryLibrary& lib) -> zh::HistoryResult<std::int64_t> {
        const std::int64_t created = ZV_TRY(zh::create_collection(lib, name, env_unix_ms(env)));
        // Skipped for an empty list. A failed add fails the whole command, and the new id is then
        // not answered.
        if (!ids->empty()) ZV_TRY(zh::add_to_collection(lib, created, *ids, env_unix_ms(env)));
        return created;
    });
    if (!id) return fail_key(id.error());
    return answer_json(*id);
}

CommandResult collection_rename(const HistoryEnv& env, Invocation& inv) {
    auto id = ZV_TRY(inv.arg<std::int64_t>("id"));
    auto name = ZV_TRY(inv.arg<std::string>("name"));
    ZV_TRY(with_library(
        env, [&](zh::HistoryLibrary& lib) { return zh::rename_collection(lib, id, name); }));
    return answer_null();
}

CommandResult collection_delete(const HistoryEnv& env, Invocation& inv) {
    auto id = ZV_TRY(inv.arg<std::int64_t>("id"));
    auto done =
        with_library(env, [&](zh::HistoryLibrary& lib) { return zh::delete_collection(lib, id); });
    if (!done) return fail_key(done.error());
    return answer_null();
}

// A list of exactly kMaxCollectionIds passes; one id more refuses the whole call before the
// library is opened for it.
CommandResult collection_add(const HistoryEnv& env, Invocation& inv) {
    auto id = ZV_TRY(inv.arg<std::int64_t>("id"));
    auto ids = ZV_TRY(inv.arg_with<std::vector<std::int64_t>>("ids", read_id_list_arg));
    if (ids.size() > kMaxCollectionIds) return fail_key(kTooManyIdsKey);
    auto added = with_library(env, [&](zh::HistoryLibrary& lib) {
        return zh::add_to_collection(lib, id, ids, env_unix_ms(env));
    });
    if (!added) return fail_key(added.error());
    return answer_json(*added);
}

CommandResult collection_remove(const HistoryEnv& env, Invocation& inv) {
    auto id = ZV_TRY(inv.arg<std::int64_t>("id"));
    auto ids = ZV_TRY(inv.arg_with<std::vector<std::int64_t>>("ids", read_id_list_arg));
    auto removed = ZV_TRY(with_library(
        env, [&](zh::HistoryLibrary& lib) { return zh::remove_from_collection(lib, id, ids); }));
    return answer_json(removed);
}

CommandResult collections_of(const HistoryEnv& env, Invocation& inv) {
    auto id = ZV_TRY(inv.arg<std::int64_t>("id"));
    auto list =
        with_library(env, [&](zh::HistoryLibrary& lib) { return zh::collections_of(lib, id); });
    if (!list) return fail_key(list.error());
    return answer_json(json(*list));
}

// Here `id` names a recent capture of the running program, not a history item, so it is first
// mapped to an item's id. The answer carries the collection's id and name, because the caller may
// not have chosen one.
CommandResult capture_to_collection(const HistoryEnv& env, Invocation& inv) {
    auto id = ZV_TRY(inv.arg<std::uint64_t>("id"));
    auto collection = ZV_TRY(inv.optional_arg<std::int64_t>("collection"));
    const auto capture = find_recent_capture(env.state, id);
    if (!capture) return fail_key(zh::kErrorUnknown);
    std::optional<std::int64_t> item;
    {
        // Both fields are read under one lock so that they belong to the same moment, and the lock
        // is released before the library work. The capture's own item wins over the one it
        // duplicates: with no history_id and a duplicate_of of 12, item 12 is filed. With neither
        // set there is nothing to file.
        std::lock_guard guard(capture->history_lock);
        item = capture->history_id ? capture->history_id : capture->duplicate_of;
    }
    if (!item) return fail_key(kHistoryPausedKey);
    const std::string default_name = env_translate(env, kQuickCollectionKey);

    struct Filed {
        std::int64_t target = 0;
        std::string name;
    };
    auto filed = with_library(env, [&](zh::HistoryLibrary& lib) -> zh::HistoryResult<Filed> {
        Filed f;
        if (collection) {
            f.target = *collection;
        } else {
            const auto list = ZV_TRY(zh::list_collections(lib));
            // The first listed collection is the default: a list of ids 7 and 3, in that order,
            // picks 7. Only an empty list creates one.
            f.target = list.empty()
                           ? ZV_TRY(zh::create_collection(lib, default_name, env_unix_ms(env)))
                           : list.front().id;
        }
        const std::int64_t one[] = {*item};
        ZV_TRY(zh::add_to_collection(lib, f.target, one, env_unix_ms(env)));
        // Listed again because neither an id from the caller nor a collection just created comes
        // with its stored name. The name stays empty if the target is not in the list.
        for (const auto& c : ZV_TRY(zh::list_collections(lib))) {
            if (c.id == f.target) f.name = c.name;
        }
        return f;
    });
    if (!filed) return fail_key(filed.error());
    return answer_json(json{{"collectionId", filed->target}, {"name", filed->name}});
}

CommandResult collection_export(const HistoryEnv& env, Invocation& inv) {
    auto id = ZV_TRY(inv.arg<std::int64_t>("id"));
    auto format = ZV_TRY(inv.arg<std::string>("format"));
    auto path = ZV_TRY(inv.arg<std::string>("path"));
    const bool pdf = format == "pdf";
    // The match is exact, so "PDF" is refused. Past this point, anything that is not pdf is md or
    // html.
    if (!pdf && format != "md" && format != "html") {
        return fail_key(zh::kErrorUnknown);
    }
    // Both md and html end up in a zip. The path returned here, not the one asked for, is written
    // to and answered.
    const auto target = core::ensure_export_path(path, pdf ? "pdf" : "zip");
    if (!target) return fail_key("error.save");

    auto data = ZV_TRY(with_library(
        env, [&](zh::HistoryLibrary& lib) { return zh::read_collection_export(lib, id); }));
    if (data.items.empty()) return fail_key(kCollectionEmptyKey);
    std::vector<std::filesystem::path> images;
    for (const auto& item : data.items) images.push_back(item.loaded.image);
    // Checked on the paths alone, before the code below loads images, so a collection over the
    // budget fails early.
    ZV_TRY(zh::check_export_budget(images));

    std::vector<std::uint8_t> bytes;
    if (pdf) {
        auto doc = ZV_TRY(zh::build_images_pdf(images, data.title));
        bytes = std::move(doc);
    } else {
        core::HistoryExportRequest request;
        request.title = data.title;
        request.html = format == "html";
        for (auto& item : data.items) {
            auto png = ZV_TRY(zh::read_store_file(item.loaded.image));
            const zh::HistoryItem& h = item.loaded.item;
            // `h` refers into item.loaded, so moving ocr_text out of the same item leaves the
            // other fields intact.
            request.items.push_back({std::move(png), h.local_time, h.app, h.title, h.tags,
                                     std::move(item.ocr_text), h.width, h.height});
        }
        const platform::LocalTime now = env.clock.local_time();
        request.date = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", now.year, now.month, now.day,
                                   now.hour, now.minute);
        request.language = env_language(env);
        request.labels = {env_translate(env, "collections.exportedAt"),
                          env_translate(env, "collections.count"),
                          env_translate(env, "report.text")};
        // Clamps before narrowing, so a value out of range cannot wrap: 70000 becomes 65535, not
        // 4464.
        auto u16 = [](std::int32_t v) {
            return static_cast<std::uint16_t>(std::clamp(v, 0, 65535));
        };
        request.timestamp = {u16(now.year), u16(now.month),  u16(now.day),
                             u16(now.hour), u16(now.minute), u16(now.second)};
        auto zip = core::write_history_export(request);
        if (!zip) return fail_key(zh::kErrorTooLarge);
        bytes = std::move(*zip);
    }
    // The document is complete in memory by now, so a failed build leaves a file already at the
    // target untouched.
    if (!core::write_file_atomic(*target, bytes)) return fail_key("error.save");
    return answer_json(*target);
}

using Body = CommandResult (*)(const HistoryEnv&, Invocation&);

}  // namespace

void add_collection_commands(CommandTable& table, std::shared_ptr<const HistoryEnv> env) {
    const std::pair<const char*, Body> commands[] = {
        {"collection_create", collection_create},         {"collection_rename", collection_rename},
        {"collection_delete", collection_delete},         {"collection_add", collection_add},
        {"collection_remove", collection_remove},         {"collections_of", collections_of},
        {"capture_to_collection", capture_to_collection}, {"collection_export", collection_export},
    };
    for (const auto& [name, body] : commands) {
        // Each command copies the shared pointer, which keeps the environment alive as long as the
        // table holds the command. The function pointer is copied too, since the array ends with
        // this function. `env` must not be null, as it is dereferenced on every call.
        table.add(name, [env, body](Invocation& inv) { return body(*env, inv); });
    }
}

}  // namespace zv::app
