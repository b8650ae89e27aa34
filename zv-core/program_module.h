#pragma once
// The program's own modules: shared objects built beside the program from its own sources and
// loaded when their feature is first used (the face detector, the page-test transport), so that
// the libraries they link cost nothing at a start that never needs them.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "zv-core/error.h"

namespace zv::core {

// The folder of the program's modules for a program that is neither installed nor run from its
// build folder: the build tree's tests, which run from folders of their own, name the build's
// app/ folder here. Only an absolute folder counts.
inline constexpr std::string_view kModuleFolderVariable = "ZV_MODULE_DIR";

// Where the module `file_name` is looked for, in order: beside the program (the build folder),
// in the installed program's lib/zarvelle/, in the folder kModuleFolderVariable names, and at
// `extra` when given (a test naming one file). No place is built into the program.
std::vector<std::filesystem::path> program_module_places(std::string_view file_name,
                                                         std::string_view extra = {});

// Opens the module from the first place where it is (the module's own symbols stay its own) and
// answers the address of its entry point `entry`; otherwise an error whose text says why not:
// "not found", or the place with the loader's text or the missing entry. A module once opened
// stays for the process.
Result<void*> open_program_module(std::string_view file_name, const char* entry,
                                  std::string_view extra = {});

}  // namespace zv::core
