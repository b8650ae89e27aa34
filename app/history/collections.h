#pragma once
// The collection commands of the pages: create, rename, delete, add and remove items, the
// collections of one item, filing a fresh capture into a collection, and the collection export
// (PDF, or a ZIP bundle with a Markdown or HTML index).

#include <memory>

#include "app/commands.h"
#include "app/history/history.h"

namespace zv::app {

inline constexpr std::size_t kMaxCollectionIds = 500;
inline constexpr std::string_view kQuickCollectionKey = "collections.quickDefault";
inline constexpr std::string_view kHistoryPausedKey = "history.paused";
inline constexpr std::string_view kCollectionEmptyKey = "collections.empty";

// Adds the collection commands to the table; each body uses `env`.
void add_collection_commands(CommandTable& table, std::shared_ptr<const HistoryEnv> env);

}  // namespace zv::app
