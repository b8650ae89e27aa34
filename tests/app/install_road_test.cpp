// The program installed as a user installs it (`cmake --install build --prefix DIR`): the program,
// its icon in every size of the icon theme and its desktop entries land in the freedesktop places
// under the prefix, the entries pass desktop-file-validate, and a desktop whose XDG_DATA_DIRS holds
// the prefix finds the viewer for images (xdg-mime) and starts the launcher (gtk-launch); started
// for the page tests, the installed program loads their transport's module from the prefix.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/program.h"
#include "tests/support/test_support.h"
#include "tests/support/xvfb.h"

namespace zv::test {
namespace {

namespace fs = std::filesystem;

std::string text_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A PNG's width and height from its header; none when it is no PNG.
std::optional<std::pair<int, int>> png_size(const fs::path& file) {
    const std::string bytes = text_of(file);
    if (bytes.size() < 24 || bytes.compare(1, 3, "PNG") != 0) return std::nullopt;
    auto word = [&](std::size_t at) {
        return (static_cast<unsigned char>(bytes[at]) << 24) |
               (static_cast<unsigned char>(bytes[at + 1]) << 16) |
               (static_cast<unsigned char>(bytes[at + 2]) << 8) |
               static_cast<unsigned char>(bytes[at + 3]);
    };
    return std::pair<int, int>(word(16), word(20));
}

// The processes whose program is `exe` (a path no other process has).
std::vector<pid_t> processes_of(const fs::path& exe) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code link_ec;
        if (fs::read_symlink(entry.path() / "exe", link_ec) == exe)
            out.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    return out;
}

TEST(InstallRoad, TheInstalledProgramIconsAndEntriesAreWhereTheDesktopLooksAndStart) {
    for (const char* tool : {"desktop-file-validate", "xdg-mime", "gtk-launch"})
        ASSERT_TRUE(have_tool(tool)) << tool << " is missing (scripts/apt-packages.txt)";
    ScratchDir scratch("zv-install");
    // (xdg-mime takes XDG_DATA_DIRS apart at blanks: the prefix has none.)
    const fs::path prefix = scratch.path() / "prefix";
    const auto installed =
        run_command("cmake --install " + quote(ZV_BINARY_DIR) + " --prefix " + quote(prefix));
    ASSERT_EQ(installed.status, 0) << installed.out;

    // The launcher the user starts, and the application it becomes when no copy runs.
    const fs::path exe = prefix / "bin" / "zarvelle";
    EXPECT_TRUE(fs::exists(exe));
    const fs::path program = prefix / "lib" / "zarvelle" / "zarvelle-app";
    EXPECT_TRUE(fs::exists(program));
    EXPECT_TRUE(fs::exists(prefix / "lib" / "zarvelle" / "zv-code-reader"));
    EXPECT_TRUE(fs::exists(prefix / "lib" / "zarvelle" / "zv-faces.so"));
    const fs::path gate_module = prefix / "lib" / "zarvelle" / "zv-http-gate.so";
    EXPECT_TRUE(fs::exists(gate_module));
    for (const int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
        const auto file =
            prefix / fmt::format("share/icons/hicolor/{0}x{0}/apps/zarvelle.png", size);
        EXPECT_EQ(png_size(file), (std::pair<int, int>(size, size))) << file;
    }
    EXPECT_NE(text_of(prefix / "share/icons/hicolor/scalable/apps/zarvelle.svg").find("<svg"),
              std::string::npos);

    // The entries: valid, naming the installed program and the themed icon.
    const fs::path apps = prefix / "share" / "applications";
    for (const char* id : {"zarvelle.desktop", "zarvelle-viewer.desktop"}) {
        const auto checked = run_command("desktop-file-validate " + quote(apps / id));
        EXPECT_EQ(checked.status, 0) << id << ": " << checked.out;
        EXPECT_EQ(checked.out, "") << id;
        const std::string entry = text_of(apps / id);
        EXPECT_NE(entry.find("Exec=\"" + exe.string() + "\""), std::string::npos) << entry;
        EXPECT_NE(entry.find("\nIcon=zarvelle\n"), std::string::npos) << entry;
        EXPECT_NE(entry.find("\nStartupWMClass=Zarvelle\n"), std::string::npos) << entry;
        struct stat st {};
        ASSERT_EQ(::stat((apps / id).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0644u) << id << " is not readable by the desktop";
    }
    const std::string launcher = text_of(apps / "zarvelle.desktop");
    EXPECT_NE(launcher.find("\nCategories=Graphics;\n"), std::string::npos) << launcher;
    EXPECT_EQ(launcher.find("NoDisplay"), std::string::npos) << launcher;
    const std::string viewer = text_of(apps / "zarvelle-viewer.desktop");
    EXPECT_NE(viewer.find("\nNoDisplay=true\n"), std::string::npos) << viewer;
    EXPECT_NE(viewer.find("image/png;"), std::string::npos) << viewer;

    // A desktop that looks in the prefix (and in a home of its own) offers the viewer for images.
    const fs::path home = scratch.path() / "home";
    for (const char* sub : {"config", "data", "run", "cwd", "tmp"})
        fs::create_directories(home / sub);
    fs::permissions(home / "run", fs::perms::owner_all);
    const std::string env =
        "env -u WAYLAND_DISPLAY -u XDG_CURRENT_DESKTOP -u ZV_BACKEND"
        " -u ZV_ENTRY_FILE -u DBUS_SESSION_BUS_ADDRESS HOME=" +
        quote(home) + " XDG_CONFIG_HOME=" + quote(home / "config") +
        " XDG_DATA_HOME=" + quote(home / "data") + " XDG_RUNTIME_DIR=" + quote(home / "run") +
        " TMPDIR=" + quote(home / "tmp") + " XDG_DATA_DIRS=" + quote(prefix / "share") +
        " NO_AT_BRIDGE=1";
    const auto found = run_command(env + " xdg-mime query default image/png");
    EXPECT_EQ(found.out, "zarvelle-viewer.desktop\n") << found.status;

    // The launcher starts the installed program, as the application menu would.
    Xvfb x({.width = 1024, .height = 768});
    ASSERT_XVFB(x);
    // The started program inherits the launcher's output: that goes to a file, not to the pipe
    // run_command reads to its end, which would stay open as long as the program runs.
    const fs::path launch_out = scratch.path() / "gtk-launch.txt";
    const auto launched =
        run_command("cd " + quote(home / "cwd") + " && " + env + " DISPLAY=" + x.display() +
                    " gtk-launch zarvelle </dev/null >" + quote(launch_out) + " 2>&1");
    EXPECT_EQ(launched.status, 0) << text_of(launch_out);
    const fs::path log = home / "data" / "com.orrindale.zarvelle" / "logs" / "zarvelle.log";
    std::vector<pid_t> running;
    for (int i = 0; i < 600 && running.empty(); ++i) {
        running = processes_of(program);
        if (running.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(running.size(), 1u) << "the launcher did not start " << program;
    for (int i = 0;
         i < 600 && text_of(log).find("startup: tray + hotkeys ready") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_NE(text_of(log).find("startup: tray + hotkeys ready"), std::string::npos)
        << text_of(log);
    ASSERT_EQ(::kill(running[0], SIGTERM), 0);
    for (int i = 0; i < 600 && !processes_of(program).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(processes_of(program).empty()) << "the launched program did not end";

    // Started for the page tests, the installed program serves their transport through its
    // module in lib/zarvelle/.
    const fs::path entry = home / "entry" / "main";
    fs::create_directories(entry.parent_path());
    fs::permissions(entry.parent_path(), fs::perms::owner_all);
    const fs::path served_out = scratch.path() / "served.txt";
    const auto served =
        run_command("cd " + quote(home / "cwd") + " && " + env + " DISPLAY=" + x.display() +
                    " ZV_ENTRY_FILE=" + quote(entry) + " " + quote(exe) + " --tray </dev/null >" +
                    quote(served_out) + " 2>&1 &");
    ASSERT_EQ(served.status, 0);
    for (int i = 0; i < 600 && text_of(entry).find("127.0.0.1:") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_NE(text_of(entry).find("127.0.0.1:"), std::string::npos) << text_of(served_out);
    running = processes_of(program);
    ASSERT_EQ(running.size(), 1u) << text_of(served_out);
    const std::string maps = text_of(fs::path("/proc") / std::to_string(running[0]) / "maps");
    EXPECT_NE(maps.find(gate_module.string()), std::string::npos) << gate_module << " not loaded";
    ASSERT_EQ(::kill(running[0], SIGTERM), 0);
    for (int i = 0; i < 600 && !processes_of(program).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(processes_of(program).empty())
        << "the program served for the page tests did not end";
}

}  // namespace
}  // namespace zv::test
