// The program's modules are made in the build's app/ folder, where a test program, which runs from
// a folder of its own, would not look: it names that folder before any test opens a module.

#include <cstdlib>
#include <string>

#include "zv-core/program_module.h"

namespace {

[[maybe_unused]] const bool kModuleDirNamedOcr = [] {
    const std::string dir = std::string(ZV_BINARY_DIR) + "/app";
    return ::setenv(std::string(zv::core::kModuleFolderVariable).c_str(), dir.c_str(), 0) == 0;
}();

}  // namespace
