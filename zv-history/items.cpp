/*
 * Changes single fields of a recorded capture and removes captures together with their files. Each
 * setter bounds or cleans its value where needed and runs one UPDATE keyed by id. Deletion
 * resolves the file paths first, commits the database changes next and touches the disk last.
 * Pruning picks the surplus ids and sends them one by one through that same deletion, so both
 * follow the same order.
 */
#include "zv-history/items.h"

#include <vector>

#include "zv-core/log_targets.h"
#include "zv-core/logger.h"
#include "zv-core/unicode.h"
#include "zv-history/query.h"
#include "zv-history/store.h"

namespace zv::history {

bool is_control_char(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Controls are dropped, not replaced, so "a", a line break and "b" become "ab". Dropping them
// before the trim also exposes blanks that stood behind a control character. With a limit of 3, "
// ab cd " is trimmed to "ab cd", cut to "ab " and trimmed again to "ab".
std::string clean_limited_text(std::string_view text, std::size_t max_chars) {
    std::string kept;
    kept.reserve(text.size());
    // The loop has no step of its own because next_scalar moves pos past the character it reads.
    for (std::size_t pos = 0; pos < text.size();) {
        const char32_t c = core::next_scalar(text, pos);
        if (!is_control_char(c)) core::append_utf8(kept, c);
    }
    const std::string_view trimmed = core::trim_unicode(kept);
    return std::string(core::trim_unicode(core::scalar_prefix(trimmed, max_chars)));
}

// In SQL an UPDATE that matches no row is not an error, and neither this setter nor the ones below
// look at a row count. A caller that must know whether the id exists has to read the item.
HistoryResult<void> set_favorite(HistoryLibrary& library, std::int64_t id, bool favorite) {
    ZV_TRY(library.execute("UPDATE captures SET favorite = ?2 WHERE id = ?1",
                           {id, std::int64_t{favorite ? 1 : 0}}));
    return {};
}

HistoryResult<void> set_tags(HistoryLibrary& library, std::int64_t id, std::string_view tags) {
    const std::string cleaned = clean_limited_text(tags, kMaxTagsChars);
    ZV_TRY(library.execute("UPDATE captures SET tags = ?2 WHERE id = ?1",
                           {id, std::string_view(cleaned)}));
    return {};
}

HistoryResult<void> set_ocr_text(HistoryLibrary& library, std::int64_t id, std::string_view text) {
    // Only the length is bounded, in characters and not bytes. Line breaks stay, unlike in tags.
    const std::string_view cut = core::scalar_prefix(text, kMaxOcrTextChars);
    ZV_TRY(library.execute("UPDATE captures SET ocr_text = ?2 WHERE id = ?1", {id, cut}));
    return {};
}

HistoryResult<void> set_ocr_lines(HistoryLibrary& library, std::int64_t id, std::string_view json) {
    // Text over the byte limit is replaced as a whole by an empty value, since JSON cut at some
    // byte would no longer parse. Exactly kMaxOcrLinesBytes is still stored.
    const std::string_view stored = json.size() > kMaxOcrLinesBytes ? std::string_view() : json;
    ZV_TRY(library.execute("UPDATE captures SET ocr_lines = ?2 WHERE id = ?1", {id, stored}));
    return {};
}

HistoryResult<void> set_saved_path(HistoryLibrary& library, std::int64_t id,
                                   const std::optional<std::string>& path) {
    ZV_TRY(
        library.execute("UPDATE captures SET saved_path = ?2 WHERE id = ?1", {id, sql_opt(path)}));
    return {};
}

// The addition happens inside the UPDATE, so no earlier read of the counter can go stale.
HistoryResult<void> bump_counter(HistoryLibrary& library, std::int64_t id, Counter counter) {
    // One of two fixed column names; nothing from outside reaches the SQL text.
    const std::string_view sql = counter == Counter::Copied
                                     ? "UPDATE captures SET copied = copied + 1 WHERE id = ?1"
                                     : "UPDATE captures SET pinned = pinned + 1 WHERE id = ?1";
    ZV_TRY(library.execute(sql, {id}));
    return {};
}

HistoryResult<void> delete_capture(HistoryLibrary& library, std::int64_t id) {
    // The row is the only source of the two paths here, so it must be read before it is deleted.
    const HistoryItem item = ZV_TRY(read_history_item(library, id));
    const auto image = library_file_path(library, item.file_rel);
    const auto thumb = library_file_path(library, item.thumb_rel);
    if (!image || !thumb) {
        return fail(HistoryError::database(
            fmt::format("item {} has a stored path outside the library; not deleted", id)));
    }
    Transaction tx = ZV_TRY(Transaction::begin(library));
    ZV_TRY(library.execute("DELETE FROM captures WHERE id = ?1", {id}));
    ZV_TRY(library.execute("DELETE FROM collection_items WHERE capture_id = ?1", {id}));
    ZV_TRY(tx.commit());
    // Files go only after the commit. A failure before it leaves them in place for the row that
    // still names them, and a stop after it leaves at worst files without a row.
    remove_library_file(*image);
    remove_library_file(*thumb);
    return {};
}

HistoryResult<std::uint64_t> prune_history(HistoryLibrary& library, std::uint32_t keep) {
    if (keep == 0) return 0;
    // Candidates are sorted newest first and OFFSET skips the ones to keep: with keep 3 and five
    // candidates, the two oldest ids come back. SQLite accepts OFFSET only after LIMIT, and LIMIT
    // -1 means no limit. The ids are collected before the first deletion, so the list does not
    // shift while rows go.
    const std::vector<std::int64_t> ids = ZV_TRY(query_int_column(
        library,
        "SELECT id FROM captures WHERE favorite = 0 AND id NOT IN (SELECT capture_id FROM "
        "collection_items) ORDER BY created_ms DESC, id DESC LIMIT -1 OFFSET ?1",
        {std::int64_t{keep}}));
    std::uint64_t deleted = 0;
    for (std::int64_t id : ids) {
        // A row naming a file outside the library is left alone (nothing of it is deleted), and
        // the older surplus items behind it are still pruned.
        const HistoryItem item = ZV_TRY(read_history_item(library, id));
        // The same test as in delete_capture, made here first because its error there would end
        // the loop.
        if (!library_file_path(library, item.file_rel) ||
            !library_file_path(library, item.thumb_rel)) {
            core::log_warn(core::log_target::kAppState,
                           "history: item {} has a stored path outside the library; not pruned",
                           id);
            continue;
        }
        // Each item is deleted in a transaction of its own, so a later failure does not bring back
        // those already gone.
        ZV_TRY(delete_capture(library, id));
        ++deleted;
    }
    return deleted;
}

}  // namespace zv::history
