/*
 * Searches an ordered list of places for a shared object and returns the address of its entry
 * symbol from the first place that yields one. program_module_places only builds candidate paths,
 * and open_program_module tests them in turn. A module that does not load or lacks the symbol does
 * not end the search.
 */
#include "zv-core/program_module.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <cstdlib>

namespace zv::core {

namespace fs = std::filesystem;

std::vector<fs::path> program_module_places(std::string_view file_name, std::string_view extra) {
    std::vector<fs::path> places;
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        places.push_back(exe.parent_path() / file_name);
        // For a program at /opt/x/bin/app this is /opt/x/lib/zarvelle/<file_name>.
        places.push_back(exe.parent_path().parent_path() / "lib" / "zarvelle" / file_name);
    }
    if (const char* dir = std::getenv(std::string(kModuleFolderVariable).c_str());
        dir && dir[0] == '/') {
        places.push_back(fs::path(dir) / file_name);
    }
    if (!extra.empty()) places.emplace_back(extra);
    return places;
}

Result<void*> open_program_module(std::string_view file_name, const char* entry,
                                  std::string_view extra) {
    // Kept only when no candidate exists; otherwise the last place that failed supplies the text.
    std::string why = "not found";
    for (const fs::path& place : program_module_places(file_name, extra)) {
        std::error_code ec;
        if (!fs::exists(place, ec)) continue;
        // Only the path given is opened, and what the module links stays its own.
        void* lib = ::dlopen(place.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!lib) {
            const char* e = ::dlerror();
            why = fmt::format("{}: {}", place.string(), e ? e : "cannot be loaded");
            continue;
        }
        if (void* sym = ::dlsym(lib, entry)) return sym;
        // Written before dlclose, and the loop then goes on to the next place.
        why = fmt::format("{}: {} is missing", place.string(), entry);
        ::dlclose(lib);
    }
    return fail(CoreError::other(std::move(why)));
}

}  // namespace zv::core
