#pragma once
// The page commands of parts of the program that are not built yet. Each answers the catalogued
// key "error.notAvailable" (the pages show it as a toast) instead of the shell's "command … not
// found", so that every command the pages name has an answer. The list shrinks as each part
// lands: a part's commands are registered for real and leave the list in the same change.

#include <span>
#include <string_view>

#include "app/commands.h"

namespace zv::app {

// What a command of a part not built yet answers.
inline constexpr std::string_view kNotAvailableKey = "error.notAvailable";

// The listed commands, grouped by the part that brings them.
std::span<const std::string_view> not_available_commands();

// Adds a body answering `kNotAvailableKey` for every listed command the table does not hold. A
// listed command the table already holds keeps its own body.
void add_not_available_commands(CommandTable& table);

}  // namespace zv::app
