// The launcher and the application it becomes: where each finds the other in a build tree and
// in an installed prefix, and that the launcher links none of the application's libraries (a
// hand-over loads nothing but the C and C++ runtimes and the formatter).

#include "app/launcher.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "tests/support/test_support.h"

namespace zv::app {
namespace {

namespace fs = std::filesystem;

// Both lookups run against small files placed under one scratch folder. Three separate roots
// (build, prefix, other) and a fourth with no launcher keep one layout from satisfying another's
// expectation.
TEST(Launcher, FindsTheApplicationAndIsFoundByIt) {
    zv::test::ScratchDir scratch("zv-launcher");
    const fs::path root = scratch.path();
    // The parent folders come first because an ofstream does not create them. The temporary stream
    // closes at the end of its statement, so the file is on disk before its path is returned.
    const auto place = [&](const fs::path& file) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "x";
        return file;
    };
    const fs::path built_launcher = place(root / "build" / "app" / "zarvelle");
    const fs::path built_app = place(root / "build" / "app" / "zarvelle-app");
    const fs::path installed_launcher = place(root / "prefix" / "bin" / "zarvelle");
    const fs::path installed_app = place(root / "prefix" / "lib" / "zarvelle" / "zarvelle-app");
    const fs::path alone_app = place(root / "alone" / "lib" / "zarvelle" / "zarvelle-app");
    const fs::path other_name = place(root / "other" / "bin" / "zarvelle");

    EXPECT_EQ(application_places(built_launcher).front(), built_app);
    // Only lib/zarvelle/zarvelle-app exists in this prefix, yet two places are expected, with that
    // one second. The size is asserted first so that index 1 is valid.
    const auto installed = application_places(installed_launcher);
    ASSERT_EQ(installed.size(), 2u);
    EXPECT_EQ(installed[1], installed_app);

    struct Case {
        const char* name;
        fs::path application, launcher;
    };
    // For alone/lib/zarvelle/zarvelle-app the launcher would be alone/bin/zarvelle, which is not
    // created, so the path comes back unchanged.
    const Case cases[] = {
        {"build tree: the launcher beside it", built_app, built_launcher},
        {"installed: the launcher in the prefix's bin/", installed_app, installed_launcher},
        {"no launcher: the application itself", alone_app, alone_app},
        {"not named as the application: itself", other_name, other_name},
    };
    for (const Case& c : cases) EXPECT_EQ(launcher_of(c.application), c.launcher) << c.name;
}

TEST(Launcher, LinksNoneOfTheApplicationsLibraries) {
    const fs::path launcher = fs::path(ZV_BINARY_DIR) / "app" / "zarvelle";
    if (!fs::exists(launcher)) GTEST_SKIP() << "the program is not built";
    // The dynamic section in this output has one NEEDED entry for a library linked directly; what
    // those libraries load in turn does not appear.
    const auto dumped = zv::test::run_command("objdump -p " + zv::test::quote(launcher));
    ASSERT_EQ(dumped.status, 0) << dumped.out;
    // By name, whatever the version.
    const std::set<std::string> allowed = {"libc", "libm", "libstdc++", "libgcc_s", "libfmt"};
    std::istringstream lines(dumped.out);
    int needed = 0;
    for (std::string word; lines >> word;) {
        if (word != "NEEDED") continue;
        std::string library;
        lines >> library;
        ++needed;
        // The name is cut at ".so", so libstdc++.so.6 is looked up as libstdc++. Without ".so" the
        // whole name is compared.
        EXPECT_TRUE(allowed.contains(library.substr(0, library.find(".so"))))
            << library << " is linked by the launcher";
    }
    // Without this, output holding no NEEDED entry would pass with the loop having checked
    // nothing.
    EXPECT_GT(needed, 0) << dumped.out;
}

}  // namespace
}  // namespace zv::app
