#pragma once
// Collections: named, ordered groups of history items. A member's position grows with each
// addition, so a collection lists its members in the order they were added.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zv-history/db.h"

namespace zv::history {

inline constexpr std::size_t kMaxCollectionNameChars = 80;

struct CollectionInfo {
    std::int64_t id = 0;
    std::string name;
    std::int64_t created_ms = 0;
    std::int64_t used_ms = 0;
    std::int64_t count = 0;
    std::optional<std::int64_t> cover;  // the member added last
    bool operator==(const CollectionInfo&) const = default;
};

// {"id", "name", "createdMs", "usedMs", "count", "cover"} per collection.
nlohmann::ordered_json collections_json(const std::vector<CollectionInfo>& list);

// Most recently used first; equal times put the newer collection first.
HistoryResult<std::vector<CollectionInfo>> list_collections(HistoryLibrary& library);
// Control characters dropped, white space trimmed, at most 80 characters; NotFound when empty.
HistoryResult<std::string> check_collection_name(std::string_view name);
HistoryResult<std::int64_t> create_collection(HistoryLibrary& library, std::string_view name,
                                              std::int64_t now_ms);
// Appends the captures that exist and are not yet members; gives the number of new members.
// NotFound when the collection does not exist. Marks the collection used, also for no ids.
HistoryResult<std::uint64_t> add_to_collection(HistoryLibrary& library, std::int64_t collection,
                                               std::span<const std::int64_t> ids,
                                               std::int64_t now_ms);

// The statements the collection commands run.
HistoryResult<void> rename_collection(HistoryLibrary& library, std::int64_t id,
                                      std::string_view name);
HistoryResult<void> delete_collection(HistoryLibrary& library, std::int64_t id);
HistoryResult<std::uint64_t> remove_from_collection(HistoryLibrary& library, std::int64_t id,
                                                    std::span<const std::int64_t> ids);
HistoryResult<std::vector<std::int64_t>> collections_of(HistoryLibrary& library,
                                                        std::int64_t capture);

}  // namespace zv::history
