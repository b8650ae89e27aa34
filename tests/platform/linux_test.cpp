// What the Linux backend really does: folders, the registry file and the autostart entry, the
// trash, opening and revealing through the desktop (against a stand-in file manager on a private
// session bus and a stand-in opener on PATH), processes, file modes and random bytes. Nothing
// here starts a real desktop program.

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/linux/autostart.h"
#include "platform/linux/folders.h"
#include "platform/linux/os_release.h"
#include "platform/linux/private_files.h"
#include "platform/linux/processes.h"
#include "platform/linux/random.h"
#include "platform/linux/registry.h"
#include "platform/linux/shell_ops.h"
#include "platform/no_display_backend.h"

extern char** environ;

namespace zv::platform::linux_os {
namespace {

std::filesystem::path fresh_dir(const std::string& name) {
    // One folder per test process: two test runs at once never share one.
    const auto dir = std::filesystem::temp_directory_path() /
                     ("zv-plat-" + name + "-" + std::to_string(::getpid()));
    // Clears what a crashed run with a reused process id left behind, and what an earlier call
    // with the same name made: the autostart table asks for the same folder once per case and
    // relies on starting empty.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

// A file that is missing or cannot be opened comes back as an empty string, the same as an empty
// file. Checks that some text is absent therefore also pass when the file was never created.
std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The lookup owns its map, so a test can describe an environment without touching the process's
// own. A name that is not in the map gives no value, which is different from a name set to an
// empty string.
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
    // HOME is given as a path: on POSIX a path converts to std::string by itself, which is why it
    // fits into the map of strings. The relative override shows the rule: "cfg" is not resolved
    // against anything, and the answer is the default under HOME.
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
        // The result is optional, and an empty optional is unequal to any path, so an unresolved
        // folder fails here without a separate check.
        EXPECT_EQ(folders.path(c.folder), c.expected);
    }
    std::filesystem::remove_all(home);
}

TEST(XdgKnownFolders, UserDirsFile) {
    const auto home = fresh_dir("userdirs");
    std::filesystem::create_directories(home / ".config");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the folders are looked up.
    std::ofstream(home / ".config" / "user-dirs.dirs")
        << "# written by xdg-user-dirs-update\n"
           "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n"
           "XDG_VIDEOS_DIR=\"/media/films\"\n"
           "XDG_DOCUMENTS_DIR=\"relative/docs\"\n"
           "XDG_DESKTOP_DIR=\"$HOME/Desk\"\n"
           "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n";
    // With no XDG_CONFIG_HOME in the lookup, the file has to be found under HOME's .config. With
    // no XDG_PICTURES_DIR there either, the values below can come only from the file.
    XdgKnownFolders folders(env_of({{"HOME", home}}));
    EXPECT_EQ(folders.path(KnownFolder::Pictures), home / "Bilder");
    EXPECT_EQ(folders.path(KnownFolder::Videos), std::filesystem::path("/media/films"));
    // A relative entry is dropped and the built-in default takes its place, so the answer is
    // HOME/Documents and not HOME/relative/docs.
    EXPECT_EQ(folders.path(KnownFolder::Documents), home / "Documents") << "relative ignored";
    EXPECT_EQ(folders.path(KnownFolder::Desktop), home / "Schreibtisch") << "last one wins";
    std::filesystem::remove_all(home);
}

TEST(XdgKnownFolders, PrivateTemporaryFolder) {
    const auto base = fresh_dir("tmpbase");
    // Made owner-only.
    XdgKnownFolders folders(env_of({{"HOME", "/nonexistent"}, {"ZV_TEMP_DIR", base / "t"}}));
    // The folder does not exist before this call; asking for its path is what creates it, as the
    // stat below confirms.
    const auto t = folders.path(KnownFolder::Temporary);
    ASSERT_EQ(t, base / "t");
    struct stat st {};
    ASSERT_EQ(::stat(t->c_str(), &st), 0);
    // The mask drops the file type bits from st_mode and leaves the nine permission bits, here
    // read, write and search for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Too open: narrowed.
    ::chmod(t->c_str(), 0777);
    // The same object is asked again, so the mode must be checked on each request and not only
    // when the folder is first made: 0777 has to be back at 0700 once this returns.
    ASSERT_TRUE(folders.path(KnownFolder::Temporary));
    ASSERT_EQ(::stat(t->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A planted link is refused.
    std::filesystem::create_directories(base / "elsewhere");
    // The link leads to a real folder of the same user, so a check that followed links would
    // accept it. The refusal has to come from looking at the link itself.
    std::filesystem::create_directory_symlink(base / "elsewhere", base / "link");
    XdgKnownFolders linked(env_of({{"ZV_TEMP_DIR", base / "link"}}));
    EXPECT_FALSE(linked.path(KnownFolder::Temporary));
    // Under the runtime folder and under TMPDIR.
    XdgKnownFolders runtime(env_of({{"XDG_RUNTIME_DIR", base}}));
    // A runtime folder already belongs to one user, so the plain name is enough. TMPDIR may be
    // shared, so the name there carries the user id, for example zarvelle-1000 for user 1000.
    EXPECT_EQ(runtime.path(KnownFolder::Temporary), base / "zarvelle");
    XdgKnownFolders tmpdir(env_of({{"TMPDIR", base}}));
    EXPECT_EQ(tmpdir.path(KnownFolder::Temporary),
              base / ("zarvelle-" + std::to_string(::getuid())));
    std::filesystem::remove_all(base);
}

TEST(FileRegistry, PersistsSetsADamagedFileAsideAndKeepsStateOnFailedWrites) {
    const auto dir = fresh_dir("filereg");
    // Neither "sub" nor the file exists yet, so the first write also has to create the parent
    // folder.
    const auto file = dir / "sub" / "registry.json";
    {
        FileRegistry reg(file);
        ASSERT_TRUE(reg.write("Software\\Zarvelle", "Version", 3u));
        ASSERT_TRUE(reg.write("Software\\Zarvelle", "Name", std::string("z")));
        ASSERT_TRUE(reg.remove_value("Software\\Zarvelle", "Name"));
    }
    {
        // A second object on the same path has no memory of the first, so what it reads must have
        // come from the disk.
        FileRegistry reg(file);
        // Key and value name are written in another case than they were stored in: lookups ignore
        // case, as the Windows registry does.
        EXPECT_EQ(reg.read("software\\zarvelle", "version"), RegistryValue(3u));
        EXPECT_FALSE(reg.read("Software\\Zarvelle", "Name"));
    }
    // Writes go through a neighbouring file named after the process id, for example
    // registry.json.tmp-1234. It must be gone after a successful write.
    EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp-" + std::to_string(::getpid())));

    std::ofstream(file) << "{ not json";
    {
        FileRegistry reg(file);
        EXPECT_FALSE(reg.read("Software\\Zarvelle", "Version"));
        // The damaged text is kept word for word under a second name, so starting again with an
        // empty registry does not destroy what the user had.
        EXPECT_EQ(slurp(file.string() + ".corrupt"), "{ not json");
    }

    // The folder is a file: the write fails and nothing changes.
    const auto blocked = dir / "blocker";
    // A regular file stands where the registry's parent folder would be, so creating that folder
    // fails whoever runs the test. Taking away permissions instead would not stop root.
    std::ofstream(blocked) << "";
    FileRegistry reg(blocked / "registry.json");
    EXPECT_FALSE(reg.write("K", "v", 1u));
    // The refused value must not linger in memory either: otherwise the program would act on a
    // setting that is gone after a restart.
    EXPECT_FALSE(reg.read("K", "v"));
    std::filesystem::remove_all(dir);
}

TEST(LinuxShellOps, MovesToTheHomeTrashWithInfoFiles) {
    const auto dir = fresh_dir("trash");
    // The trash folder does not exist yet, so the first move has to create it with its "files" and
    // "info" parts.
    LinuxShellOps shell(dir / "Trash");
    const auto a = dir / "my shot,1.png";
    std::ofstream(a) << "first";
    ASSERT_TRUE(shell.move_to_trash(a));
    EXPECT_FALSE(std::filesystem::exists(a));
    EXPECT_EQ(slurp(dir / "Trash" / "files" / "my shot,1.png"), "first");
    const std::string info = slurp(dir / "Trash" / "info" / "my shot,1.png.trashinfo");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The path is percent-encoded with its slashes kept: the space becomes %20 and the comma %2C.
    EXPECT_EQ(info.rfind("[Trash Info]\nPath=" + dir.string() + "/my%20shot%2C1.png\n", 0), 0u)
        << info;
    EXPECT_NE(info.find("\nDeletionDate="), std::string::npos);

    std::ofstream(a) << "second";
    ASSERT_TRUE(shell.move_to_trash(a));
    // The name is taken by the first file, so a number goes in before the extension: "my
    // shot,1.png" becomes "my shot,1.2.png". The info file has to follow the same new name, since
    // the two are paired by name.
    EXPECT_EQ(slurp(dir / "Trash" / "files" / "my shot,1.2.png"), "second");
    EXPECT_TRUE(std::filesystem::exists(dir / "Trash" / "info" / "my shot,1.2.png.trashinfo"));

    // The file was moved away just above, so a second move finds nothing and says so instead of
    // reporting success.
    EXPECT_EQ(shell.move_to_trash(a), os_fail(ENOENT));
    EXPECT_EQ(shell.move_to_trash("relative.png"), os_fail(EINVAL));

    // In a fresh home the data folder that holds the trash is made on the way.
    LinuxShellOps fresh(dir / "home" / ".local" / "share" / "Trash");
    std::ofstream(a) << "third";
    ASSERT_TRUE(fresh.move_to_trash(a));
    EXPECT_EQ(slurp(dir / "home" / ".local" / "share" / "Trash" / "files" / "my shot,1.png"),
              "third");
    std::filesystem::remove_all(dir);
}

TEST(LinuxShellOps, RefusesUnsafeTargetsAndMissingPrograms) {
    LinuxShellOps shell("/nonexistent/Trash");
    // A target that starts with a dash would reach the opener as a switch and not as something to
    // open, so it is refused before anything starts.
    EXPECT_EQ(shell.open("--help"), os_fail(EINVAL)) << "read as an option";
    EXPECT_EQ(shell.open(""), os_fail(EINVAL));
    EXPECT_EQ(shell.reveal("relative.png"), os_fail(EINVAL));
    // A program that cannot be found is reported to the caller, although the process would
    // otherwise run detached from it.
    EXPECT_EQ(spawn_detached({"zv-no-such-program-here"}), os_fail(ENOENT));
    // The percent sign is encoded too, as %25; left alone, "d%.png" would not decode back to the
    // same name. Slashes stay as separators.
    EXPECT_EQ(file_uri("/tmp/a b/c,d%.png"), "file:///tmp/a%20b/c%2Cd%25.png");
}

TEST(LinuxShellOps, NotificationSettingsOfTheKnownDesktopsOnly) {
    using Command = std::vector<std::string>;
    struct Case {
        const char* current_desktop;
        Command want;
    };
    // The variable is a colon-separated list, so "ubuntu:GNOME" matches on its second entry.
    // Entries are compared whole: "GNOMEX:KDEX" contains both known names as prefixes and still
    // gives no command. An empty command means there is nothing to start.
    const Case kCases[] = {
        {"GNOME", {"gnome-control-center", "notifications"}},
        {"ubuntu:GNOME", {"gnome-control-center", "notifications"}},
        {"KDE", {"systemsettings", "kcm_notifications"}},
        {"XFCE", {"xfce4-notifyd-config"}},
        {"X-Cinnamon", {"cinnamon-settings", "notifications"}},
        {"mate", {"mate-notification-properties"}},
        {"LXQt", {"lxqt-config-notificationd"}},
        {"", {}},
        {"i3", {}},
        {"GNOMEX:KDEX", {}},
        {"ms-settings:notifications", {}},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(notification_settings_command(c.current_desktop), c.want) << c.current_desktop;
    }
    // A desktop without known settings is told, never sent to a Windows address.
    const char* before = std::getenv("XDG_CURRENT_DESKTOP");
    // Copied before the change, because setenv may invalidate the text that getenv returned.
    // Afterwards the old pointer is only tested for null, which tells a variable that was unset
    // from one that was empty.
    const std::string kept = before ? before : "";
    ::setenv("XDG_CURRENT_DESKTOP", "i3", 1);
    EXPECT_EQ(LinuxShellOps("/nonexistent/Trash").open_notification_settings(), os_fail(ENOENT));
    if (before) {
        ::setenv("XDG_CURRENT_DESKTOP", kept.c_str(), 1);
    } else {
        ::unsetenv("XDG_CURRENT_DESKTOP");
    }
}

TEST(Processes, FromProc) {
    EXPECT_EQ(current_pid(), static_cast<std::uint32_t>(::getpid()));
    const auto exe = current_exe_path();
    ASSERT_TRUE(exe);
    // Ties the test to the name of the test executable; renaming the build target means changing
    // it here and in the process list check below.
    EXPECT_EQ(std::filesystem::path(*exe).filename(), "zv_platform_tests");
    EXPECT_EQ(exe_path_of(current_pid()), exe);
    // Far above the highest process id Linux hands out, so no running process can have it by
    // chance.
    EXPECT_FALSE(exe_path_of(0x7FFFFFF0));
    const auto names = running_process_names();
    // The kernel cuts a command name to 15 characters and this name has 17, so the full name can
    // only come from the executable's link.
    EXPECT_NE(std::find(names.begin(), names.end(), "zv_platform_tests"), names.end());
}

TEST(Processes, NamesOfAProcessTable) {
    // A fixture laid out as /proc: each process a folder named by its id, with its executable's
    // link and its command name; the kernel's other entries are not processes.
    const auto proc = fresh_dir("proc");
    // A null executable or command name leaves that entry out, as for a process whose details
    // cannot be read. The link's target need not exist, because only its text matters.
    const auto process = [&](const std::string& pid, const char* exe, const char* comm) {
        std::filesystem::create_directories(proc / pid);
        if (exe) std::filesystem::create_symlink(exe, proc / pid / "exe");
        if (comm) std::ofstream(proc / pid / "comm") << comm << "\n";
    };
    process("977", "/usr/bin/flameshot", "flameshot");
    process("31", "/usr/bin/python3.11 (deleted)", "tray-script");  // a replaced interpreter
    process("4000", nullptr, "kworker/0:1");                        // no executable to read
    process("12", "/opt/Dropbox/dropbox", nullptr);                 // no command name
    // This folder and the next look like processes inside, but their names are not made of digits
    // alone, so both have to be skipped. Were "77x" read as 77, "obs" would turn up in the result.
    process("self", "/usr/bin/flameshot", "flameshot");
    process("77x", "/usr/bin/obs", "obs");
    std::ofstream(proc / "uptime") << "1.0 1.0\n";
    // The order is by process id as a number: 12, 31, 977, 4000. Sorted as text, 4000 would come
    // before 977. Within a process the executable's name comes before the command name, and a name
    // that both share, such as flameshot, is listed once. The " (deleted)" mark is cut off, and
    // the kernel worker's name keeps its slash.
    EXPECT_EQ(running_process_names(proc),
              (std::vector<std::string>{"dropbox", "python3.11", "tray-script", "flameshot",
                                        "kworker/0:1"}));
    LinuxProcesses processes(proc);
    EXPECT_EQ(processes.running_process_names().size(), 5u);
    // A process table that cannot be read gives an empty list and no exception.
    EXPECT_TRUE(running_process_names(proc / "missing").empty());
}

TEST(LinuxRandom, FillsFromTheKernel) {
    LinuxRandom random;
    std::uint8_t a[64] = {}, b[64] = {};
    ASSERT_TRUE(random.fill(a));
    ASSERT_TRUE(random.fill(b));
    // Two honest fills of 64 bytes agree with a chance of 1 in 2 to the power of 512, so equal
    // buffers mean the fill did nothing or repeats itself.
    EXPECT_FALSE(std::equal(std::begin(a), std::end(a), std::begin(b)));
    // Asking for no bytes is a success, so callers need not check for an empty buffer.
    EXPECT_TRUE(random.fill(std::span<std::uint8_t>{}));
}

TEST(NoDisplayBackend, RealServicesBesideTheSimulatedDesktop) {
    const auto dir = fresh_dir("backend");
    NoDisplayBackend backend(dir / "registry.json", dir / "Trash");
    Platform p = backend.platform();
    EXPECT_EQ(p.processes.own_pid(), current_pid());
    EXPECT_EQ(p.processes.own_exe_path(), current_exe_path());
    // The display side is simulated and offers one monitor, while the process ids and paths above
    // are the real ones.
    EXPECT_EQ(p.display.monitors().size(), 1u);
    ASSERT_TRUE(p.registry.write("Software\\Zarvelle", "x", 1u));
    EXPECT_TRUE(std::filesystem::exists(dir / "registry.json"));
    auto q = p.clock.make_queue();
    // The deadline is already reached and nothing has been queued, so the wait has to return false
    // at once and not block.
    EXPECT_FALSE(q->wait(p.clock.now()));
    std::filesystem::remove_all(dir);
}

// ---- the autostart entry ------------------------------------------------------------------------

constexpr const char* kRun = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// The command goes in exactly as given, so callers pass text that is already quoted and escaped
// for an Exec line. The result is compared byte for byte with what the registry writes, so the
// order of the lines matters.
std::string entry_with_exec(const std::string& exec) {
    return "[Desktop Entry]\nType=Application\nName=Zarvelle\nComment=Screen capture, waiting in "
           "the tray\nExec=" +
           exec + "\nIcon=zarvelle\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

// One registry value is not stored in the registry file but mirrored as a desktop entry. Each case
// sets up what is on disk before, performs one act, and then checks the status, the value read
// back and the entry itself.
TEST(FileRegistry, AutostartValueIsTheSessionsAutostartEntry) {
    enum class Before { None, Text, Folder, DanglingLink };
    enum class Act { Read, Write, Remove, RemoveKey };
    struct Case {
        const char* name;
        Before before;
        std::string text;  // the entry before, for Before::Text
        Act act;
        std::string command;  // written, for Act::Write
        bool act_succeeds;
        std::optional<std::string> read_after;  // what the registry reads back
        std::optional<std::string> file_after;  // the entry's text after; none: no regular file
    };
    const std::string ours = entry_with_exec("/opt/zv/zarvelle --tray");
    // The registry side holds a Windows-style command line and the file an Exec line, so special
    // characters change form. In the second case the percent sign is doubled. The dollar gets one
    // backslash from Exec quoting, which the entry's own string escaping doubles to two. The
    // single backslash becomes two and then four. When hand-edited entries are read, the field
    // code %U is dropped, an Exec in another group is ignored, and a disabled or hidden entry
    // reads as no value.
    const Case cases[] = {
        {"on: writing the command creates the entry", Before::None, "", Act::Write,
         "\"/opt/zv/zarvelle\" --tray", true, "\"/opt/zv/zarvelle\" --tray", ours},
        {"on: a path with spaces, a percent sign, a dollar and a backslash", Before::None, "",
         Act::Write, "\"/home/u/My Apps/100% $x\\y/zarvelle\" --tray", true,
         "\"/home/u/My Apps/100% $x\\y/zarvelle\" --tray",
         entry_with_exec("\"/home/u/My Apps/100%% \\\\$x\\\\\\\\y/zarvelle\" --tray")},
        {"on: rewriting replaces the entry", Before::Text, entry_with_exec("/x/zarvelle"),
         Act::Write, "\"/opt/zv/zarvelle\" --tray", true, "\"/opt/zv/zarvelle\" --tray", ours},
        {"off: removing the value deletes the entry", Before::Text, ours, Act::Remove, "", true,
         std::nullopt, std::nullopt},
        {"off: removing what is not there succeeds", Before::None, "", Act::Remove, "", true,
         std::nullopt, std::nullopt},
        {"off: removing a key above the value deletes the entry", Before::Text, ours,
         Act::RemoveKey, "", true, std::nullopt, std::nullopt},
        {"a stale path reads back as it stands", Before::Text,
         entry_with_exec("/old/place/zarvelle --tray"), Act::Read, "", true,
         "\"/old/place/zarvelle\" --tray", entry_with_exec("/old/place/zarvelle --tray")},
        {"edited by hand: comments, spaces, other keys and groups, single quotes, a field code",
         Before::Text,
         "# mine\n[Desktop Entry]\nName[de]=Zarvelle\nType = Application\n"
         "Exec = '/opt/my zv/zarvelle' --tray %U\nX-GNOME-Autostart-Delay=5\n"
         "[Desktop Action x]\nExec=/bin/false\n",
         Act::Read, "", true, "\"/opt/my zv/zarvelle\" --tray", std::nullopt},
        {"edited by hand: escaped backslashes", Before::Text,
         entry_with_exec("\"/opt/a\\\\\\\\b/zv\" --tray"), Act::Read, "", true,
         "\"/opt/a\\b/zv\" --tray", std::nullopt},
        {"edited by hand: switched off in the session's start-up settings", Before::Text,
         "[Desktop Entry]\nType=Application\nExec=/opt/zv/zarvelle --tray\n"
         "X-GNOME-Autostart-enabled=false\n",
         Act::Read, "", true, std::nullopt, std::nullopt},
        {"edited by hand: hidden (deleted for this user)", Before::Text,
         "[Desktop Entry]\nType=Application\nExec=/opt/zv/zarvelle --tray\nHidden=true\n",
         Act::Read, "", true, std::nullopt, std::nullopt},
        {"edited by hand: an unterminated quote", Before::Text,
         entry_with_exec("\"/opt/zv/zarvelle --tray"), Act::Read, "", true, std::nullopt,
         std::nullopt},
        {"edited by hand: no Exec", Before::Text, "[Desktop Entry]\nType=Application\n", Act::Read,
         "", true, std::nullopt, std::nullopt},
        {"unreadable: no desktop entry", Before::Text, std::string("\x89PNG\r\n\x1a\n\0\0", 10),
         Act::Read, "", true, std::nullopt, std::nullopt},
        {"unreadable: a link to nowhere", Before::DanglingLink, "", Act::Read, "", true,
         std::nullopt, std::nullopt},
        {"unreadable: a folder in its place, and writing fails", Before::Folder, "", Act::Write,
         "\"/opt/zv/zarvelle\" --tray", false, std::nullopt, std::nullopt},
        {"a number cannot be a command", Before::None, "", Act::Write, "", false, std::nullopt,
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto dir = fresh_dir("autostart");
        const auto entry = dir / "config" / "autostart" / "zarvelle.desktop";
        std::filesystem::create_directories(entry.parent_path());
        if (c.before == Before::Text) std::ofstream(entry, std::ios::binary) << c.text;
        // A folder under the entry's own name cannot be replaced by a file, which makes the write
        // fail.
        if (c.before == Before::Folder) std::filesystem::create_directories(entry);
        if (c.before == Before::DanglingLink) std::filesystem::create_symlink(dir / "gone", entry);
        // Names the key, the value and the file that stands in for it; other values still go to
        // registry.json.
        FileRegistry reg(dir / "registry.json", AutostartValue{kRun, "Zarvelle", entry});
        // Stays in its initial, successful state for cases that only read, which is why those list
        // the act as succeeding.
        OsStatus done{};
        // An empty command in the table stands for writing a number. An Exec line cannot hold one,
        // so the write has to fail and create nothing.
        if (c.act == Act::Write && c.command.empty()) done = reg.write(kRun, "Zarvelle", 7u);
        if (c.act == Act::Write && !c.command.empty())
            done = reg.write(kRun, "Zarvelle", c.command);
        if (c.act == Act::Remove) done = reg.remove_value(kRun, "zarvelle");
        // Removes a key two levels above the value, in lower case. The entry has to go with it,
        // although it is not part of the stored tree.
        if (c.act == Act::RemoveKey) done = reg.remove_key("software\\microsoft\\windows");
        EXPECT_EQ(done.has_value(), c.act_succeeds);
        // The key is spelled in another case and with a trailing backslash, so the match has to
        // work on the normalised key and not on the text as given.
        const auto read =
            reg.read("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run\\", "Zarvelle");
        if (c.read_after) {
            ASSERT_TRUE(read);
            EXPECT_EQ(std::get<std::string>(*read), *c.read_after);
        } else {
            EXPECT_FALSE(read);
        }
        // With no expected text, absence is checked only where the entry was missing at the start
        // or has been removed. Entries that were merely read back, and the folder in the entry's
        // place, are not compared.
        if (c.file_after) {
            EXPECT_EQ(slurp(entry), *c.file_after);
        } else if (c.before == Before::None || c.act == Act::Remove || c.act == Act::RemoveKey) {
            // Looks at the name itself without following links, so a leftover dangling link would
            // count as present.
            EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(entry)));
        }
        // Nothing of the value is kept in the registry file, and no temporary file is left.
        EXPECT_EQ(slurp(dir / "registry.json").find("Zarvelle"), std::string::npos);
        for (const auto& e : std::filesystem::directory_iterator(entry.parent_path()))
            EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos);
        std::filesystem::remove_all(dir);
    }
}

TEST(FileRegistry, AutostartEntryIsOwnerOnlyAndOtherValuesStayInTheFile) {
    const auto dir = fresh_dir("autostart-modes");
    // Unlike in the table above, the autostart folder is not made beforehand; the write has to
    // create it.
    const auto entry = dir / "autostart" / "zarvelle.desktop";
    FileRegistry reg(dir / "registry.json", AutostartValue{kRun, "Zarvelle", entry});
    ASSERT_TRUE(reg.write(kRun, "Zarvelle", std::string("\"/opt/zv/zarvelle\" --tray")));
    // Same key, different name: only the exact pair of key and name is diverted to the desktop
    // entry.
    ASSERT_TRUE(reg.write(kRun, "Other", std::string("other")));
    struct stat st {};
    ASSERT_EQ(::stat(entry.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(reg.read(kRun, "Other"), RegistryValue(std::string("other")));
    // Looks for the quoted lower-case text, which is the stored value; the value's name is spelled
    // with a capital and would not match.
    EXPECT_NE(slurp(dir / "registry.json").find("\"other\""), std::string::npos);
    std::filesystem::remove_all(dir);
}

TEST(Autostart, ExecQuotingRoundTrips) {
    // Arguments that are hard to carry through: a literal "%f" must return as text and not vanish
    // as a field code, an empty argument needs quotes to survive, and the last one is full of
    // characters that the Exec format reserves.
    const std::vector<std::vector<std::string>> cases = {
        {"/opt/zv/zarvelle", "--tray"},
        {"/home/u/My Apps/zarvelle", "--tray"},
        {"/a/100%/b", "%f"},
        {"/a/\"q\"/`x`/$HOME/\\/z", "--tray"},
        {"/opt/Zärvelle/zarvelle", "", "--tray"},
        {"/a;b|c&d<e>f'g#h~i*j?k(l)m"},
    };
    for (const auto& argv : cases) {
        const auto exec = desktop_exec(argv);
        ASSERT_TRUE(exec) << argv[0];
        EXPECT_EQ(parse_desktop_exec(*exec), argv) << *exec;
    }
    EXPECT_FALSE(desktop_exec({"/a/b\nc"})) << "no line break in an entry";
    // Without a program there is no command to write, so an empty list gives no Exec text.
    EXPECT_FALSE(desktop_exec({}));
    EXPECT_EQ(split_run_command("\"/opt/zv/zarvelle\" --tray"),
              (std::vector<std::string>{"/opt/zv/zarvelle", "--tray"}));
    // Without quotes the program name ends at the first space, so a program path that contains
    // spaces has to be quoted to stay in one piece.
    EXPECT_EQ(split_run_command("/opt/zv/zarvelle --tray"),
              (std::vector<std::string>{"/opt/zv/zarvelle", "--tray"}));
    EXPECT_FALSE(split_run_command(""));
    // Reserved characters such as the dollar and the brackets may not stand outside quotes, so the
    // line is refused as a whole and not split into words.
    EXPECT_FALSE(parse_desktop_exec("/bin/zv $(rm -rf ~)"));
}

// ---- opening and revealing ----------------------------------------------------------------------

// An environment variable set for one test, restored after it.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : m_name(name) {
        // Saved before the change and as a copy, because setenv may invalidate the text that
        // getenv returned. No saved value means the variable was unset, and it is then unset again
        // rather than left empty.
        if (const char* old = std::getenv(name)) m_old = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (m_old) {
            ::setenv(m_name, m_old->c_str(), 1);
        } else {
            ::unsetenv(m_name);
        }
    }

private:
    // Only the pointer is kept, so the name must outlive the object; the callers here pass string
    // literals.
    const char* m_name;
    std::optional<std::string> m_old;
};

// A private session bus: Debian's dbus-daemon with a configuration that starts no services, so
// no real file manager can answer on it.
class PrivateBus {
public:
    explicit PrivateBus(const std::filesystem::path& dir) {
        const auto config = dir / "bus.conf";
        std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
                                 "Configuration 1.0//EN\"\n \"http://www.freedesktop.org/"
                                 "standards/dbus/1.0/busconfig.dtd\">\n<busconfig>\n"
                                 "<type>session</type>\n<listen>unix:path="
                              << (dir / "bus").string()
                              << "</listen>\n<auth>EXTERNAL</auth>\n<policy context=\"default\">"
                                 "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                 "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>\n"
                                 "</busconfig>\n";
        // Searches the real PATH, so the daemon has to be installed on the machine that runs the
        // tests.
        const auto daemon = find_program("dbus-daemon", std::getenv("PATH"));
        if (!daemon) {
            // Records a failure without leaving the test, since a constructor cannot use the fatal
            // checks. The address stays empty, and the tests stop on that themselves.
            ADD_FAILURE() << "dbus-daemon is not installed (Debian package dbus-daemon, "
                             "installed by scripts/setup)";
            return;
        }
        // Carries the daemon's first output line back. The parent closes its own write end before
        // reading, so a daemon that dies early shows up as end of file and not as a read that
        // never returns.
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The copy on descriptor 1 loses the close-on-exec flag and stays open in the daemon,
        // while both original ends close when it starts.
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        const std::string config_arg = "--config-file=" + config.string();
        // Staying in the foreground keeps the daemon under the process id that was spawned, so the
        // destructor can stop it. The address goes to descriptor 1, which is the pipe.
        std::vector<std::string> args = {*daemon, config_arg, "--nofork", "--print-address=1"};
        // These pointers lead into the strings of args, so args must not change until the spawn is
        // done. The list has to end with a null pointer.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&m_pid, daemon->c_str(), &actions, nullptr, argv.data(), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        // The daemon prints its address once it listens.
        char c;
        while (m_pid > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') m_address.push_back(c);
        ::close(out[0]);
        if (m_address.empty()) ADD_FAILURE() << "dbus-daemon gave no address";
    }
    ~PrivateBus() {
        // The guard matters: kill with a process id of -1 signals every process the user may
        // reach. The wait afterwards keeps the stopped daemon from staying behind as a zombie.
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
    }
    const std::string& address() const { return m_address; }

private:
    pid_t m_pid = -1;
    std::string m_address;
};

// A file manager on the bus: owns org.freedesktop.FileManager1 and records every ShowItems call.
class StandInFileManager {
public:
    struct Call {
        std::vector<std::string> uris;
        std::string startup_id;
    };

    explicit StandInFileManager(const std::string& address) {
        // A private context keeps this object's callbacks on its own thread and apart from GLib's
        // default context.
        m_context = g_main_context_new();
        m_loop = g_main_loop_new(m_context, FALSE);
        m_thread = std::thread([this, address] { run(address); });
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_state != State::Starting; });
    }
    ~StandInFileManager() {
        g_main_loop_quit(m_loop);
        // The thread uses the loop and the context until it returns, so both may be released only
        // after the join.
        m_thread.join();
        g_main_loop_unref(m_loop);
        g_main_context_unref(m_context);
    }
    // Needs no lock: the state changes once, and the constructor has already waited for that
    // change under the mutex.
    bool owns_the_name() const { return m_state == State::Serving; }
    // Hands out a copy made under the lock, since the serving thread may add a call at any moment.
    std::vector<Call> calls() {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }

private:
    enum class State { Starting, Serving, Failed };

    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                        gpointer self_ptr) {
        auto* self = static_cast<StandInFileManager*>(self_ptr);
        if (std::string_view(method) == "ShowItems") {
            Call call;
            GVariantIter* uris = nullptr;
            const gchar* startup = nullptr;
            // The array comes out as a newly allocated iterator that must be freed here. The
            // strings are borrowed from the parameters, so they are copied into the call before
            // this function ends.
            g_variant_get(params, "(as&s)", &uris, &startup);
            const gchar* uri = nullptr;
            while (g_variant_iter_loop(uris, "&s", &uri)) call.uris.emplace_back(uri);
            g_variant_iter_free(uris);
            call.startup_id = startup;
            // Held for the append and released before the reply goes out. As the call is stored
            // first, a caller that has received the reply is sure to find it in the list.
            std::lock_guard lock(self->m_mutex);
            self->m_calls.push_back(std::move(call));
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    void run(const std::string& address) {
        // Has to come before the connection and the registration: GIO delivers an object's method
        // calls to the context that was the thread's default when the object was registered.
        g_main_context_push_thread_default(m_context);
        GError* error = nullptr;
        // Opens a connection of its own to the given address instead of the process's shared
        // session bus. The message bus flag makes GIO send the greeting a bus demands before it
        // accepts other requests.
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        State state = State::Failed;
        guint registration = 0;
        GDBusNodeInfo* node = nullptr;
        if (bus) {
            node = g_dbus_node_info_new_for_xml(
                "<node><interface name='org.freedesktop.FileManager1'>"
                "<method name='ShowItems'><arg type='as' direction='in'/>"
                "<arg type='s' direction='in'/></method></interface></node>",
                nullptr);
            static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
            // The object is registered before the name is requested, so nobody can reach the name
            // while nothing answers behind it.
            registration = g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1",
                                                             node->interfaces[0], &vtable, this,
                                                             nullptr, nullptr);
            GVariant* owned = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "RequestName", g_variant_new("(su)", "org.freedesktop.FileManager1", 4u),
                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
            if (owned) {
                guint32 answer = 0;
                g_variant_get(owned, "(u)", &answer);
                // Any other answer leaves the state at Failed, and the test then stops on
                // owns_the_name.
                if (answer == 1) state = State::Serving;  // primary owner
                g_variant_unref(owned);
            }
        }
        g_clear_error(&error);
        {
            // Set under the mutex, so the waiting constructor cannot miss the change between its
            // check and its sleep.
            std::lock_guard lock(m_mutex);
            m_state = state;
        }
        m_changed.notify_all();
        // After a failure the loop is not entered; the thread goes straight to the clean-up, and
        // the destructor's join finds it finished.
        if (state == State::Serving) g_main_loop_run(m_loop);
        if (bus) {
            if (registration) g_dbus_connection_unregister_object(bus, registration);
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        // The registered interface belongs to this node, so the node is released after the object
        // has been unregistered.
        if (node) g_dbus_node_info_unref(node);
        g_main_context_pop_thread_default(m_context);
    }

    GMainContext* m_context = nullptr;
    GMainLoop* m_loop = nullptr;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    State m_state = State::Starting;
    // Filled on the serving thread and read by the test, in both cases under m_mutex.
    std::vector<Call> m_calls;
    std::thread m_thread;
};

// An opener on PATH in place of the desktop's xdg-open: it writes its file-creation mask and its
// arguments, a line each, into a pipe the test reads.
class StandInOpener {
public:
    // The script's folder goes to the front of PATH, so a search for xdg-open finds it before the
    // real one, while sh and other tools are still found further along.
    explicit StandInOpener(const std::filesystem::path& dir)
        : m_path("PATH", (dir / "bin").string() + ":" + std::getenv("PATH")),
          m_fifo_var("ZV_TEST_OPENER_FIFO", (dir / "opened").string()) {
        std::filesystem::create_directories(dir / "bin");
        const auto script = dir / "bin" / "xdg-open";
        // The braces send everything through one opening of the pipe. The printf format repeats
        // for each argument, so "a b" arrives as one line and two arguments as two, and a line
        // with a lone dot marks the end of the run.
        std::ofstream(script) << "#!/bin/sh\n{ umask; printf '%s\\n' \"$@\"; printf '.\\n'; } > "
                                 "\"$ZV_TEST_OPENER_FIFO\"\n";
        // The script can be started by name only if it is executable, and a newly written file is
        // not.
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        ::mkfifo((dir / "opened").c_str(), 0600);
        // Held open for writing too, so the read end never sees the opener's close as the end.
        m_fd = ::open((dir / "opened").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    }
    ~StandInOpener() {
        if (m_fd >= 0) ::close(m_fd);
    }
    // The next run's lines (its mask first), or none when it did not run within the limit.
    std::optional<std::vector<std::string>> next_run() {
        std::string text;
        // Reads until the text ends in a line that is just a dot. The character before the dot has
        // to be a line break, so an argument such as "shot." does not end the run early.
        while (text.size() < 2 || text.compare(text.size() - 2, 2, ".\n") != 0 ||
               (text.size() > 2 && text[text.size() - 3] != '\n')) {
            pollfd p{m_fd, POLLIN, 0};
            // The limit of 30 seconds applies to each wait for more data and starts anew after
            // each piece that arrives.
            if (::poll(&p, 1, 30'000) != 1) return std::nullopt;
            char buf[512];
            const ssize_t n = ::read(m_fd, buf, sizeof buf);
            if (n > 0) text.append(buf, static_cast<std::size_t>(n));
        }
        std::vector<std::string> lines;
        std::stringstream in(text);
        for (std::string line; std::getline(in, line) && line != ".";) lines.push_back(line);
        return lines;
    }

private:
    ScopedEnv m_path;
    ScopedEnv m_fifo_var;
    int m_fd = -1;
};

TEST(LinuxShellOps, RevealAsksTheFileManagerOnTheSessionBusWithExactUris) {
    const auto dir = fresh_dir("reveal-bus");
    PrivateBus bus(dir);
    ASSERT_FALSE(bus.address().empty());
    // Set before the first reveal, so the session bus that the shell code finds is the private
    // one.
    ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", bus.address());
    StandInOpener opener(dir);
    // Declared after the bus, so it is destroyed first and closes its connection while the daemon
    // is still running.
    StandInFileManager manager(bus.address());
    ASSERT_TRUE(manager.owns_the_name());

    LinuxShellOps shell(dir / "Trash");
    struct Case {
        const char* path;
        const char* uri;
    };
    // Characters outside ASCII are encoded byte by byte in UTF-8, so Ü becomes %C3%9C. The number
    // sign and the question mark must be encoded, or the rest of the name would read as a fragment
    // or a query.
    const Case cases[] = {
        {"/home/u/Pictures/Zarvelle/shot.png", "file:///home/u/Pictures/Zarvelle/shot.png"},
        {"/tmp/zv shot #1/Über 100%.png", "file:///tmp/zv%20shot%20%231/%C3%9Cber%20100%25.png"},
        {"/a/b?c&d=e;f'g\"h.png", "file:///a/b%3Fc%26d%3De%3Bf%27g%22h.png"},
    };
    for (const Case& c : cases) ASSERT_TRUE(shell.reveal(c.path)) << c.path;
    const auto calls = manager.calls();
    // One request per reveal, in order: a reveal that is repeated or sent elsewhere changes the
    // count.
    ASSERT_EQ(calls.size(), std::size(cases));
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].uris, std::vector<std::string>{cases[i].uri});
        EXPECT_EQ(calls[i].startup_id, "");
    }
    std::filesystem::remove_all(dir);
}

TEST(LinuxShellOps, RevealOpensTheFolderWhenNoFileManagerAnswers) {
    const auto dir = fresh_dir("reveal-fallback");
    PrivateBus bus(dir);
    ASSERT_FALSE(bus.address().empty());
    StandInOpener opener(dir);
    LinuxShellOps shell(dir / "Trash");
    {
        // A bus on which nobody owns the file manager's name.
        ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", bus.address());
        ASSERT_TRUE(shell.reveal("/home/u/Pictures/My Shots/shot 1.png"));
        const auto run = opener.next_run();
        ASSERT_TRUE(run);
        // The first line is the opener's mask and is skipped. The rest has to be one argument, the
        // parent folder, with its space intact.
        EXPECT_EQ(std::vector<std::string>(run->begin() + 1, run->end()),
                  std::vector<std::string>{"/home/u/Pictures/My Shots"});
    }
    {
        // No bus at all.
        ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string());
        // The address names a socket that does not exist, so connecting fails. That has to lead to
        // the folder as well and not to an error.
        ASSERT_TRUE(shell.reveal("/srv/a.png"));
        const auto run = opener.next_run();
        ASSERT_TRUE(run);
        EXPECT_EQ(std::vector<std::string>(run->begin() + 1, run->end()),
                  std::vector<std::string>{"/srv"});
    }
    std::filesystem::remove_all(dir);
}

TEST(LinuxShellOps, OpensWithTheDefaultHandlerAsOneArgumentWithTheUsersMask) {
    const auto dir = fresh_dir("open");
    StandInOpener opener(dir);
    // Plays the user's usual mask, which has to be in place before the next call records it. The
    // old value is kept because the mask belongs to the whole process.
    const mode_t before = ::umask(022);
    make_created_files_private();
    EXPECT_EQ(user_file_mask(), 022u);
    // A mask can be read only by setting one, and the call returns the previous value. Setting 077
    // again leaves the state as it should already be.
    const mode_t now = ::umask(077);
    EXPECT_EQ(now, 077u) << "the program's own files are owner-only";
    LinuxShellOps shell(dir / "Trash");
    // The second target holds a space and shell syntax. Both must reach the opener as plain text,
    // which shows that no shell takes the command line apart on the way.
    const std::string targets[] = {"/home/u/Pictures/My Shots", "https://example.org/a b?c=$(x)",
                                   "mailto:help@example.org"};
    for (const std::string& target : targets) {
        ASSERT_TRUE(shell.open(target)) << target;
        const auto run = opener.next_run();
        ASSERT_TRUE(run) << target;
        // The program starts with the user's own mask, with the target as its one argument.
        EXPECT_EQ(*run, (std::vector<std::string>{"0022", target}));
    }
    ::umask(before);
    std::filesystem::remove_all(dir);
}

// ---- file modes ---------------------------------------------------------------------------------

TEST(PrivateFiles, TightensATreeOfOurFilesWithoutFollowingLinks) {
    const auto dir = fresh_dir("tighten");
    const auto root = dir / "com.orrindale.zarvelle";
    std::filesystem::create_directories(root / "library" / "2026");
    // The files are made first and get their modes by chmod afterwards, because the process mask
    // would cut down any mode given at creation.
    std::ofstream(root / "config.json") << "{}";
    std::ofstream(root / "library" / "2026" / "shot.png") << "png";
    std::ofstream(dir / "outside.txt") << "not ours to change";
    ::chmod((root / "library").c_str(), 0755);
    ::chmod((root / "library" / "2026").c_str(), 0777);
    ::chmod((root / "config.json").c_str(), 0644);
    ::chmod((root / "library" / "2026" / "shot.png").c_str(), 0664);
    ::chmod((dir / "outside.txt").c_str(), 0644);
    // Changing a mode follows links, so a tree walk that did not skip this one would turn the
    // outside file's 0644 into 0600.
    std::filesystem::create_symlink(dir / "outside.txt", root / "link");
    ::chmod(root.c_str(), 0755);

    ASSERT_TRUE(tighten_private_tree(root));
    const auto mode = [](const std::filesystem::path& p) {
        struct stat st {};
        ::lstat(p.c_str(), &st);
        // Keeps the set-user, set-group and sticky bits as well, so the comparisons below also
        // require those to be clear.
        return st.st_mode & 07777;
    };
    // Folders end at 0700 because their owner needs the search bit to enter them; files end at
    // 0600.
    EXPECT_EQ(mode(root), 0700u);
    EXPECT_EQ(mode(root / "library"), 0700u);
    EXPECT_EQ(mode(root / "library" / "2026"), 0700u);
    EXPECT_EQ(mode(root / "config.json"), 0600u);
    EXPECT_EQ(mode(root / "library" / "2026" / "shot.png"), 0600u);
    EXPECT_EQ(mode(dir / "outside.txt"), 0644u) << "a link is not followed";
    // A tree that does not exist yet has nothing to tighten and counts as success.
    EXPECT_TRUE(tighten_private_tree(dir / "missing"));
    std::filesystem::remove_all(dir);
}

// ---- the operating system's name ----------------------------------------------------------------

TEST(OsRelease, NameAndVersionOfTheDistributionAndTheKernel) {
    struct Case {
        const char* name;
        const char* text;
        std::optional<std::string> expected;
    };
    // The pretty name wins when it is there and not empty; otherwise the name is used, followed by
    // the version if there is one. Values may be bare or in either kind of quotes, and in double
    // quotes a backslash before a quote or a dollar is removed. Lines without an equals sign are
    // passed over.
    const Case cases[] = {
        {"pretty name, quoted",
         "PRETTY_NAME=\"Debian GNU/Linux 13 (trixie)\"\nNAME=\"Debian GNU/Linux\"\n"
         "VERSION_ID=\"13\"\n",
         "Debian GNU/Linux 13 (trixie)"},
        {"name and version when there is no pretty name",
         "NAME=Fedora\nVERSION='41 (Workstation)'\n", "Fedora 41 (Workstation)"},
        {"name alone", "# comment\nNAME=\"Arch Linux\"\nID=arch\n", "Arch Linux"},
        {"escapes in double quotes", "PRETTY_NAME=\"My \\\"OS\\\" \\$1\"\n", "My \"OS\" $1"},
        {"no name", "ID=x\nbroken line\n", std::nullopt},
        {"an empty pretty name falls back", "PRETTY_NAME=\"\"\nNAME=Alpine\n", "Alpine"},
    };
    for (const Case& c : cases) EXPECT_EQ(os_release_name(c.text), c.expected) << c.name;
    EXPECT_EQ(os_description("Debian GNU/Linux 13 (trixie)", "Linux", "6.12.48-amd64"),
              "Debian GNU/Linux 13 (trixie) · Linux 6.12.48-amd64");
    // With no distribution name the separator goes too, leaving just the kernel's name and
    // release.
    EXPECT_EQ(os_description(std::nullopt, "Linux", "6.1.0"), "Linux 6.1.0");
    // Reads the machine that runs the test, so only what holds on any distribution is checked: the
    // kernel's name is part of the text.
    const std::string here = current_os_description();
    EXPECT_EQ(here.find("Windows"), std::string::npos);
    EXPECT_NE(here.find("Linux"), std::string::npos) << here;
}

}  // namespace
}  // namespace zv::platform::linux_os
