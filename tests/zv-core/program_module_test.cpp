// Opening the program's own modules: every way one cannot be had is answered with its reason, and
// a module that is there gives its entry point.

#include "zv-core/program_module.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace zv::core {
namespace {

namespace fs = std::filesystem;

// A shared object every test process has loaded: the C library, found through one of its
// functions.
std::string c_library_path() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&::getpid), &info) == 0 || !info.dli_fname) return {};
    return info.dli_fname;
}

TEST(ProgramModule, OpensTheFirstPlaceThatHasItOrSaysWhyNot) {
    const std::string libc = c_library_path();
    ASSERT_FALSE(libc.empty());
    test::ScratchDir dir("zv-module");
    const std::string not_elf = (dir.path() / "zv-not-a-module.so").string();
    std::ofstream(not_elf) << "not a shared object";

    // Nowhere: neither beside the program, nor installed, nor at the build path.
    const auto nowhere = open_program_module("zv-no-such-module.so", "entry", "");
    ASSERT_FALSE(nowhere);
    EXPECT_EQ(nowhere.error().text, "not found");
    const auto gone = open_program_module("zv-no-such-module.so", "entry",
                                          (dir.path() / "zv-no-such-module.so").string());
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().text, "not found");

    // There, but the loader refuses it: its place and the loader's reason.
    const auto refused = open_program_module("zv-no-such-module.so", "entry", not_elf);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().text.starts_with(not_elf + ": ")) << refused.error().text;
    EXPECT_GT(refused.error().text.size(), not_elf.size() + 2) << refused.error().text;

    // Loaded, without the entry point asked for.
    const auto no_entry = open_program_module("zv-no-such-module.so", "zv_no_such_entry", libc);
    ASSERT_FALSE(no_entry);
    EXPECT_EQ(no_entry.error().text, libc + ": zv_no_such_entry is missing");

    const auto opened = open_program_module("zv-no-such-module.so", "getpid", libc);
    ASSERT_TRUE(opened) << opened.error().text;
    EXPECT_EQ(*opened, reinterpret_cast<void*>(&::getpid));
}

// The places are the program's own folders and the folder the environment names; nothing the
// build knew is among them.
TEST(ProgramModule, LooksBesideTheProgramInItsLibFolderAndWhereTheEnvironmentSays) {
    const char* before = std::getenv(std::string(kModuleFolderVariable).c_str());
    const std::optional<std::string> kept =
        before ? std::optional<std::string>(before) : std::nullopt;
    const fs::path exe = fs::read_symlink("/proc/self/exe");
    const std::vector<fs::path> own = {
        exe.parent_path() / "zv-x.so",
        exe.parent_path().parent_path() / "lib" / "zarvelle" / "zv-x.so"};
    struct Case {
        const char* variable;  // null: unset
        std::vector<fs::path> more;
    };
    const Case cases[] = {
        {nullptr, {}},
        {"", {}},
        {"relative/app", {}},
        {"/opt/build/app", {"/opt/build/app/zv-x.so"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variable ? c.variable : "(unset)");
        if (c.variable) {
            ::setenv(std::string(kModuleFolderVariable).c_str(), c.variable, 1);
        } else {
            ::unsetenv(std::string(kModuleFolderVariable).c_str());
        }
        std::vector<fs::path> want = own;
        want.insert(want.end(), c.more.begin(), c.more.end());
        EXPECT_EQ(program_module_places("zv-x.so"), want);
    }
    if (kept) {
        ::setenv(std::string(kModuleFolderVariable).c_str(), kept->c_str(), 1);
    } else {
        ::unsetenv(std::string(kModuleFolderVariable).c_str());
    }
}

}  // namespace
}  // namespace zv::core
