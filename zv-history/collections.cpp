/*
 * Stores collections as rows of one table and their members as rows of another that link a
 * collection id to a capture id with a position. Names pass one shared check before they are
 * written, and additions continue from the highest position, which also decides the cover.
 * Database errors are handed straight to the caller. Only deleting a collection opens a
 * transaction here; the other functions run their statements directly on the library.
 */
#include "zv-history/collections.h"

#include "zv-history/items.h"

namespace zv::history {

nlohmann::ordered_json collections_json(const std::vector<CollectionInfo>& list) {
    auto out = nlohmann::ordered_json::array();
    for (const CollectionInfo& c : list) {
        nlohmann::ordered_json j;
        j["id"] = c.id;
        j["name"] = c.name;
        j["createdMs"] = c.created_ms;
        j["usedMs"] = c.used_ms;
        j["count"] = c.count;
        // An empty collection has no cover; the key is still written, with null.
        j["cover"] = c.cover ? nlohmann::ordered_json(*c.cover) : nullptr;
        out.push_back(std::move(j));
    }
    return out;
}

HistoryResult<std::vector<CollectionInfo>> list_collections(HistoryLibrary& library) {
    // Both subqueries run per collection, so one without members still gets a row, with count 0
    // and a NULL cover.
    Statement stmt = ZV_TRY(library.prepare(
        "SELECT c.id, c.name, c.created_ms, c.used_ms, "
        "(SELECT COUNT(*) FROM collection_items i WHERE i.collection_id = c.id), "
        "(SELECT i.capture_id FROM collection_items i WHERE i.collection_id = c.id ORDER BY "
        "i.position DESC LIMIT 1) "
        "FROM collections c ORDER BY c.used_ms DESC, c.id DESC"));
    ZV_TRY(stmt.bind_all({}));
    std::vector<CollectionInfo> out;
    while (ZV_TRY(stmt.step())) {
        // The values fill CollectionInfo by position, so the SELECT columns and the struct's
        // fields must keep the same order.
        out.push_back({ZV_TRY(stmt.integer(0)), ZV_TRY(stmt.text(1)), ZV_TRY(stmt.integer(2)),
                       ZV_TRY(stmt.integer(3)), ZV_TRY(stmt.integer(4)),
                       ZV_TRY(stmt.opt_integer(5))});
    }
    return out;
}

HistoryResult<std::string> check_collection_name(std::string_view name) {
    std::string cleaned = clean_limited_text(name, kMaxCollectionNameChars);
    if (cleaned.empty()) return fail(HistoryError::not_found());
    return cleaned;
}

HistoryResult<std::int64_t> create_collection(HistoryLibrary& library, std::string_view name,
                                              std::int64_t now_ms) {
    const std::string cleaned = ZV_TRY(check_collection_name(name));
    // ?2 fills both times, so a new collection counts as used at its creation and two bound values
    // serve three columns.
    ZV_TRY(library.execute("INSERT INTO collections(name, created_ms, used_ms) VALUES (?1, ?2, ?2)",
                           {std::string_view(cleaned), now_ms}));
    return library.last_insert_id();
}

HistoryResult<std::uint64_t> add_to_collection(HistoryLibrary& library, std::int64_t collection,
                                               std::span<const std::int64_t> ids,
                                               std::int64_t now_ms) {
    {
        // The tables declare no foreign keys, so without this check members could be stored for a
        // collection that does not exist.
        Statement exists = ZV_TRY(library.prepare("SELECT 1 FROM collections WHERE id = ?1"));
        ZV_TRY(exists.bind_all({collection}));
        if (!ZV_TRY(exists.step())) return fail(HistoryError::not_found());
    }
    // An empty collection gives 0, so its first member gets position 1.
    std::int64_t position = ZV_TRY(query_single_value(
        library, "SELECT IFNULL(MAX(position), 0) FROM collection_items WHERE collection_id = ?1",
        {collection}));
    std::uint64_t added = 0;
    for (std::int64_t id : ids) {
        Statement capture = ZV_TRY(library.prepare("SELECT 1 FROM captures WHERE id = ?1"));
        ZV_TRY(capture.bind_all({id}));
        if (!ZV_TRY(capture.step())) continue;
        ++position;
        // A capture that is already a member is ignored and counts 0, keeping its old position.
        // With highest position 7 and ids 4, 4, 9, where 9 is no capture, the first 4 is stored at
        // 8, the second is ignored and 9 is skipped: the result is 1.
        added += static_cast<std::uint64_t>(ZV_TRY(library.execute(
            "INSERT OR IGNORE INTO collection_items(collection_id, capture_id, position) VALUES "
            "(?1, ?2, ?3)",
            {collection, id, position})));
    }
    ZV_TRY(
        library.execute("UPDATE collections SET used_ms = ?2 WHERE id = ?1", {collection, now_ms}));
    return added;
}

HistoryResult<void> rename_collection(HistoryLibrary& library, std::int64_t id,
                                      std::string_view name) {
    const std::string cleaned = ZV_TRY(check_collection_name(name));
    const std::int64_t changed = ZV_TRY(library.execute(
        "UPDATE collections SET name = ?2 WHERE id = ?1", {id, std::string_view(cleaned)}));
    // SQLite counts a matched row as changed even when the name stays the same, so 0 means that no
    // such id exists.
    if (changed == 0) return fail(HistoryError::not_found());
    return {};
}

HistoryResult<void> delete_collection(HistoryLibrary& library, std::int64_t id) {
    // Members and collection go together or not at all; the captures themselves stay. An unknown
    // id deletes nothing and still succeeds.
    Transaction tx = ZV_TRY(Transaction::begin(library));
    ZV_TRY(library.execute("DELETE FROM collection_items WHERE collection_id = ?1", {id}));
    ZV_TRY(library.execute("DELETE FROM collections WHERE id = ?1", {id}));
    return tx.commit();
}

HistoryResult<std::uint64_t> remove_from_collection(HistoryLibrary& library, std::int64_t id,
                                                    std::span<const std::int64_t> ids) {
    std::uint64_t removed = 0;
    for (std::int64_t capture : ids) {
        // Ids that are not members add 0, and a repeated id counts once. The remaining positions
        // are not renumbered, as only their order matters.
        removed += static_cast<std::uint64_t>(ZV_TRY(library.execute(
            "DELETE FROM collection_items WHERE collection_id = ?1 AND capture_id = ?2",
            {id, capture})));
    }
    return removed;
}

HistoryResult<std::vector<std::int64_t>> collections_of(HistoryLibrary& library,
                                                        std::int64_t capture) {
    return query_int_column(
        library,
        "SELECT collection_id FROM collection_items WHERE capture_id = ?1 ORDER BY collection_id",
        {capture});
}

}  // namespace zv::history
