#pragma once
// Folders and work files no other local user may reach: a work file in a folder others can write
// to (the shared temporary folder) could be a link they planted, and writing it would overwrite
// the file the link names.

#include <filesystem>

#include "zv-core/error.h"

namespace zv::core {

// Creates the folder with mode 0700 when missing (its parent must exist). An existing one must be
// a real folder (not a link) owned by this user and closed to everybody else. Anything else is
// refused with an error naming the folder and what is wrong with it.
Status ensure_private_folder(const std::filesystem::path& folder);

// Creates the empty file `name` in `folder` for this user only (0600), exclusively and without
// following a link: a name that is taken by anything, a link included, fails with EEXIST.
Status create_private_file(const std::filesystem::path& folder, const std::string& name);

// A fresh folder of this user only (mode 0700) inside `parent`, named "<prefix>XXXXXX" with the
// system's unique letters.
Result<std::filesystem::path> make_private_temp_folder(const std::filesystem::path& parent,
                                                       std::string_view prefix);

// Removes the folder and everything in it without following a link on the way; a link is removed
// itself. Every failure is ignored.
void remove_private_tree(const std::filesystem::path& folder);

}  // namespace zv::core
