// Opening the program's folders: each kind resolves to its folder, a missing folder is made
// again, a kind outside the list and a file in the folder's place are refused, and the desktop's
// failure to open is answered as such.

#include "app/desktop_integration/integration.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "tests/app/fake_services.h"

namespace zv::app {
namespace {

struct Folders {
    std::filesystem::path root;
    std::shared_ptr<AppState> state;
};

Folders make_folders(const std::string& name) {
    const auto root = std::filesystem::temp_directory_path() / ("zv-integration-" + name);
    std::filesystem::remove_all(root);
    AppPaths paths;
    paths.config_path = root / "config" / "config.json";
    paths.logs_dir = root / "data" / "logs";
    paths.default_save_dir = root / "Pictures" / "Screenshots";
    paths.library_dir = root / "data" / "library";
    return {root,
            std::make_shared<AppState>(paths, core::default_config(), core::load_catalogue("en"))};
}

TEST(OpenFolder, EachKindOpensItsFolderAfterMakingIt) {
    auto f = make_folders("kinds");
    struct Case {
        const char* kind;
        std::filesystem::path folder;
    };
    const Case cases[] = {
        {"library", f.root / "data" / "library"},
        {"backups", f.root / "config" / "backups"},
        {"config", f.root / "config"},
        {"save", f.root / "Pictures" / "Screenshots"},
        {"logs", f.root / "data" / "logs"},
    };
    RecordedLinks open;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        const auto answer = open_folder(*f.state, c.kind, open);
        ASSERT_TRUE(answer);
        EXPECT_TRUE(std::filesystem::is_directory(c.folder));
        ASSERT_FALSE(open.opened().empty());
        EXPECT_EQ(open.opened().back(), c.folder.string());
    }
    // The logs folder deleted: made again and opened.
    std::filesystem::remove_all(f.root / "data" / "logs");
    ASSERT_TRUE(open_folder(*f.state, "logs", open));
    EXPECT_TRUE(std::filesystem::is_directory(f.root / "data" / "logs"));

    // The save folder of the settings wins over the default one.
    {
        std::unique_lock guard(f.state->config_lock);
        f.state->config.output.save_dir = (f.root / "Mine").string();
    }
    ASSERT_TRUE(open_folder(*f.state, "save", open));
    EXPECT_EQ(open.opened().back(), (f.root / "Mine").string());
    std::filesystem::remove_all(f.root);
}

TEST(OpenFolder, RefusesOtherKindsMissingFoldersAndReportsOpenFailures) {
    auto f = make_folders("refusals");
    RecordedLinks open;
    for (const char* kind : {"Logs", "pins", "", "../config", "logs "}) {
        const auto answer = open_folder(*f.state, kind, open);
        ASSERT_FALSE(answer) << kind;
        EXPECT_EQ(answer.error(), "error.unknown") << kind;
    }
    // A file where the folder should be.
    std::filesystem::create_directories(f.root / "data");
    std::ofstream(f.root / "data" / "library") << "not a folder";
    const auto blocked = open_folder(*f.state, "library", open);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(), "error.save");
    EXPECT_TRUE(open.opened().empty());

    open.fail_code = ENOENT;
    const auto failed = open_folder(*f.state, "logs", open);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "error.openFailed");
    std::filesystem::remove_all(f.root);
}

}  // namespace
}  // namespace zv::app
