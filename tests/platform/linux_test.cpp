// What the Linux backend really does: folders, the registry file, the trash, processes and
// random bytes. Nothing here starts a desktop program.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

#include "platform/linux/backend.h"
#include "platform/linux/folders.h"
#include "platform/linux/processes.h"
#include "platform/linux/random.h"
#include "platform/linux/registry.h"
#include "platform/linux/shell_ops.h"

namespace zv::platform::linux_os {
namespace {

std::filesystem::path fresh_dir(const std::string& name) {
    const auto dir = std::filesystem::temp_directory_path() / ("zv-plat-" + name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

EnvLookup env_of(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
        const auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

TEST(XdgKnownFolders, BaseDirectoriesWithOverrides) {
    const auto home = fresh_dir("home");
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        KnownFolder folder;
        std::filesystem::path expected;
    };
    const Case cases[] = {
        {"config home set",
         {{"HOME", home}, {"XDG_CONFIG_HOME", "/cfg"}},
         KnownFolder::RoamingData,
         "/cfg"},
        {"config home relative: ignored",
         {{"HOME", home}, {"XDG_CONFIG_HOME", "cfg"}},
         KnownFolder::RoamingData,
         home / ".config"},
        {"data home unset", {{"HOME", home}}, KnownFolder::LocalData, home / ".local" / "share"},
        {"data home set",
         {{"HOME", home}, {"XDG_DATA_HOME", "/data"}},
         KnownFolder::LocalData,
         "/data"},
        {"pictures from the environment",
         {{"HOME", home}, {"XDG_PICTURES_DIR", "/pics"}},
         KnownFolder::Pictures,
         "/pics"},
        {"pictures by default", {{"HOME", home}}, KnownFolder::Pictures, home / "Pictures"},
        {"downloads by default", {{"HOME", home}}, KnownFolder::Downloads, home / "Downloads"},
        {"home", {{"HOME", home}}, KnownFolder::Home, home},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        XdgKnownFolders folders(env_of(c.env));
        EXPECT_EQ(folders.path(c.folder), c.expected);
    }
    std::filesystem::remove_all(home);
}

TEST(XdgKnownFolders, UserDirsFile) {
    const auto home = fresh_dir("userdirs");
    std::filesystem::create_directories(home / ".config");
    std::ofstream(home / ".config" / "user-dirs.dirs")
        << "# written by xdg-user-dirs-update\n"
           "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n"
           "XDG_VIDEOS_DIR=\"/media/films\"\n"
           "XDG_DOCUMENTS_DIR=\"relative/docs\"\n"
           "XDG_DESKTOP_DIR=\"$HOME/Desk\"\n"
           "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n";
    XdgKnownFolders folders(env_of({{"HOME", home}}));
    EXPECT_EQ(folders.path(KnownFolder::Pictures), home / "Bilder");
    EXPECT_EQ(folders.path(KnownFolder::Videos), std::filesystem::path("/media/films"));
    EXPECT_EQ(folders.path(KnownFolder::Documents), home / "Documents") << "relative ignored";
    EXPECT_EQ(folders.path(KnownFolder::Desktop), home / "Schreibtisch") << "last one wins";
    std::filesystem::remove_all(home);
}

TEST(XdgKnownFolders, PrivateTemporaryFolder) {
    const auto base = fresh_dir("tmpbase");
    // Made owner-only.
    XdgKnownFolders folders(env_of({{"HOME", "/nonexistent"}, {"ZV_TEMP_DIR", base / "t"}}));
    const auto t = folders.path(KnownFolder::Temporary);
    ASSERT_EQ(t, base / "t");
    struct stat st {};
    ASSERT_EQ(::stat(t->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Too open: narrowed.
    ::chmod(t->c_str(), 0777);
    ASSERT_TRUE(folders.path(KnownFolder::Temporary));
    ASSERT_EQ(::stat(t->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A planted link is refused.
    std::filesystem::create_directories(base / "elsewhere");
    std::filesystem::create_directory_symlink(base / "elsewhere", base / "link");
    XdgKnownFolders linked(env_of({{"ZV_TEMP_DIR", base / "link"}}));
    EXPECT_FALSE(linked.path(KnownFolder::Temporary));
    // Under the runtime folder and under TMPDIR.
    XdgKnownFolders runtime(env_of({{"XDG_RUNTIME_DIR", base}}));
    EXPECT_EQ(runtime.path(KnownFolder::Temporary), base / "zarvelle");
    XdgKnownFolders tmpdir(env_of({{"TMPDIR", base}}));
    EXPECT_EQ(tmpdir.path(KnownFolder::Temporary),
              base / ("zarvelle-" + std::to_string(::getuid())));
    std::filesystem::remove_all(base);
}

TEST(FileRegistry, PersistsSetsADamagedFileAsideAndKeepsStateOnFailedWrites) {
    const auto dir = fresh_dir("filereg");
    const auto file = dir / "sub" / "registry.json";
    {
        FileRegistry reg(file);
        ASSERT_TRUE(reg.write("Software\\Zarvelle", "Version", 3u));
        ASSERT_TRUE(reg.write("Software\\Zarvelle", "Name", std::string("z")));
        ASSERT_TRUE(reg.remove_value("Software\\Zarvelle", "Name"));
    }
    {
        FileRegistry reg(file);
        EXPECT_EQ(reg.read("software\\zarvelle", "version"), RegistryValue(3u));
        EXPECT_FALSE(reg.read("Software\\Zarvelle", "Name"));
    }
    EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp-" + std::to_string(::getpid())));

    std::ofstream(file) << "{ not json";
    {
        FileRegistry reg(file);
        EXPECT_FALSE(reg.read("Software\\Zarvelle", "Version"));
        EXPECT_EQ(slurp(file.string() + ".corrupt"), "{ not json");
    }

    // The folder is a file: the write fails and nothing changes.
    const auto blocked = dir / "blocker";
    std::ofstream(blocked) << "";
    FileRegistry reg(blocked / "registry.json");
    EXPECT_FALSE(reg.write("K", "v", 1u));
    EXPECT_FALSE(reg.read("K", "v"));
    std::filesystem::remove_all(dir);
}

TEST(LinuxShellOps, MovesToTheHomeTrashWithInfoFiles) {
    const auto dir = fresh_dir("trash");
    LinuxShellOps shell(dir / "Trash");
    const auto a = dir / "my shot,1.png";
    std::ofstream(a) << "first";
    ASSERT_TRUE(shell.move_to_trash(a));
    EXPECT_FALSE(std::filesystem::exists(a));
    EXPECT_EQ(slurp(dir / "Trash" / "files" / "my shot,1.png"), "first");
    const std::string info = slurp(dir / "Trash" / "info" / "my shot,1.png.trashinfo");
    EXPECT_EQ(info.rfind("[Trash Info]\nPath=" + dir.string() + "/my%20shot%2C1.png\n", 0), 0u)
        << info;
    EXPECT_NE(info.find("\nDeletionDate="), std::string::npos);

    std::ofstream(a) << "second";
    ASSERT_TRUE(shell.move_to_trash(a));
    EXPECT_EQ(slurp(dir / "Trash" / "files" / "my shot,1.2.png"), "second");
    EXPECT_TRUE(std::filesystem::exists(dir / "Trash" / "info" / "my shot,1.2.png.trashinfo"));

    EXPECT_EQ(shell.move_to_trash(a), os_fail(ENOENT));
    EXPECT_EQ(shell.move_to_trash("relative.png"), os_fail(EINVAL));
    std::filesystem::remove_all(dir);
}

TEST(LinuxShellOps, RefusesUnsafeTargetsAndMissingPrograms) {
    LinuxShellOps shell("/nonexistent/Trash");
    EXPECT_EQ(shell.open("--help"), os_fail(EINVAL)) << "read as an option";
    EXPECT_EQ(shell.open(""), os_fail(EINVAL));
    EXPECT_EQ(shell.reveal("relative.png"), os_fail(EINVAL));
    EXPECT_EQ(spawn_detached({"zv-no-such-program-here"}), os_fail(ENOENT));
    EXPECT_EQ(file_uri("/tmp/a b/c,d%.png"), "file:///tmp/a%20b/c%2Cd%25.png");
}

TEST(Processes, FromProc) {
    EXPECT_EQ(current_pid(), static_cast<std::uint32_t>(::getpid()));
    const auto exe = current_exe_path();
    ASSERT_TRUE(exe);
    EXPECT_EQ(std::filesystem::path(*exe).filename(), "zv_platform_tests");
    EXPECT_EQ(exe_path_of(current_pid()), exe);
    EXPECT_FALSE(exe_path_of(0x7FFFFFF0));
    const auto names = running_process_names();
    EXPECT_NE(std::find(names.begin(), names.end(), "zv_platform_tests"), names.end());
}

TEST(LinuxRandom, FillsFromTheKernel) {
    LinuxRandom random;
    std::uint8_t a[64] = {}, b[64] = {};
    ASSERT_TRUE(random.fill(a));
    ASSERT_TRUE(random.fill(b));
    EXPECT_FALSE(std::equal(std::begin(a), std::end(a), std::begin(b)));
    EXPECT_TRUE(random.fill(std::span<std::uint8_t>{}));
}

TEST(LinuxBackend, RealServicesBesideTheSimulatedDesktop) {
    const auto dir = fresh_dir("backend");
    LinuxBackend backend(dir / "registry.json", dir / "Trash");
    Platform p = backend.platform();
    EXPECT_EQ(p.windows.own_pid(), current_pid());
    EXPECT_EQ(p.windows.own_exe_path(), current_exe_path());
    EXPECT_EQ(p.display.monitors().size(), 1u);
    ASSERT_TRUE(p.registry.write("Software\\Zarvelle", "x", 1u));
    EXPECT_TRUE(std::filesystem::exists(dir / "registry.json"));
    auto q = p.clock.make_queue();
    EXPECT_FALSE(q->wait(p.clock.now()));
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zv::platform::linux_os
