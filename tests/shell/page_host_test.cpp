// A window shown in the browser: the launch file is private and holds the address, the browser's
// command line never does; closing the window ends its browser, and a browser the user closed is
// reported. A stand-in browser script records what it was given.

#include "shell/page_host.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "shell/dialogs.h"
#include "shell/private_dir.h"
#include "shell/shell.h"

namespace zv::shell {
namespace {

namespace fs = std::filesystem;

// Reads until end of stream and gives an empty string if the file can't be opened. On a named pipe
// the open waits for a writer, and the read ends only when the last writer has closed its end.
std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The temporary stream is destroyed at the end of its statement, so the text is flushed and the
// file closed before anything runs it; Linux refuses to execute a file still open for writing.
void write_script(const fs::path& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all);
}

class PageHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps parallel test runs apart, and the counter separates tests within
        // one process.
        m_base = fs::temp_directory_path() / fmt::format("zv-host-{}-{}", ::getpid(), m_n++);
        fs::create_directories(m_base);
        m_dir = m_base / "private";
        ASSERT_TRUE(ensure_private_dir(m_dir));
    }
    // The error_code overload keeps a failed removal from throwing out of the teardown.
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(m_base, ec);
    }

    WindowInfo window(std::string label) const {
        WindowInfo w;
        w.label = std::move(label);
        w.page = "index.html";
        w.position = {40, 30};
        w.inner_width = 800;
        w.inner_height = 600;
        return w;
    }

    // Static because GoogleTest builds a new fixture object for each test; a plain member would
    // start at 0 every time.
    static inline int m_n = 0;
    fs::path m_base;
    fs::path m_dir;
};

TEST_F(PageHostTest, LaunchFileIsPrivateAndArgumentsCarryNoSecret) {
    // The stand-in browser writes its arguments into a pipe, then stays open like a browser.
    const fs::path args_pipe = m_base / "args";
    // The pipe must exist before the script starts, or the shell's redirection would create an
    // ordinary file and the read below would no longer wait for the arguments.
    ASSERT_EQ(::mkfifo(args_pipe.c_str(), 0600), 0);
    const fs::path browser = m_base / "browser";
    // The redirection covers printf alone, so the pipe closes once the arguments are written and
    // the reader gets its end of file while the script lives on. With exec, sleep takes over the
    // shell's own process, so ending that process leaves no child behind.
    write_script(browser,
                 fmt::format("printf '%s\\n' \"$@\" > '{}'\nexec sleep 600\n", args_pipe.string()));
    std::promise<std::string> closed_by_user;
    ChromiumPageHost host(browser, m_dir,
                          [&](const std::string& label) { closed_by_user.set_value(label); });
    const std::string address = "http://127.0.0.1:5/session#label=main&secret=S3CR3T&to=%2Fx";
    ASSERT_TRUE(host.open(window("main"), address));
    const std::string recorded_text = read_file(args_pipe);  // until the browser has written all

    const fs::path launch = host.launch_file("main");
    struct stat st {};
    ASSERT_EQ(::stat(launch.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string page = read_file(launch);
    EXPECT_NE(page.find("location.replace(\"" + address + "\")"), std::string::npos);

    const auto args = host.browser_args(window("main"), launch);
    for (const auto& arg : args) EXPECT_EQ(arg.find("S3CR3T"), std::string::npos) << arg;
    EXPECT_EQ(args[1], "--app=file://" + launch.string());
    EXPECT_EQ(args[2], "--user-data-dir=" + (m_dir / "browser-main").string());
    EXPECT_EQ(args[3], "--window-size=800,600");
    EXPECT_EQ(args[4], "--window-position=40,30");

    host.close("main");  // ends the browser; not reported as closed by the user
    std::istringstream recorded(recorded_text);
    std::vector<std::string> lines;
    for (std::string line; std::getline(recorded, line);) lines.push_back(line);
    // In the script "$@" leaves out the program's own path, so the comparison starts at index 1.
    // Equality ties the checks on browser_args above to what the running process really received.
    EXPECT_EQ(lines, std::vector<std::string>(args.begin() + 1, args.end()));
    // A zero wait only polls: timeout means the callback has not set the promise.
    EXPECT_EQ(closed_by_user.get_future().wait_for(std::chrono::seconds(0)),
              std::future_status::timeout);
}

TEST_F(PageHostTest, BrowserClosedByTheUserIsReported) {
    const fs::path browser = m_base / "browser";
    write_script(browser, "exit 0\n");
    // Declared before the host so that it outlives it; the callback holds a reference to it.
    std::promise<std::string> closed;
    ChromiumPageHost host(browser, m_dir,
                          [&](const std::string& label) { closed.set_value(label); });
    ASSERT_TRUE(host.open(window("editor"), "http://127.0.0.1:5/session"));
    // Blocks until the callback has delivered the label, so the test needs no guess at how long
    // the script takes to exit.
    EXPECT_EQ(closed.get_future().get(), "editor");
}

// The program's own road in a real browser: the shell writes the launch file, Chromium opens it,
// the entry document trades the secret for the session and the page calls a command as its
// window. Headless, so no display is needed; everything else is what a window does.
TEST_F(PageHostTest, ChromiumWindowJoinsTheSessionFromItsLaunchFile) {
    const fs::path chromium = "/usr/bin/chromium";
    ASSERT_EQ(::access(chromium.c_str(), X_OK), 0)
        << "Chromium is needed (Debian package chromium, see scripts/apt-packages.txt)";
    const fs::path browser = m_base / "browser";
    // The wrapper puts its own flags ahead of those the host passes; the quoted "$@" keeps each
    // argument whole, even one with spaces.
    write_script(browser,
                 fmt::format("exec '{}' --headless=new --disable-gpu \"$@\"\n", chromium.string()));
    // The script is a module because it uses await at top level. It takes the label from
    // sessionStorage, so the expected value arrives only if the entry document stored it there
    // first.
    static constexpr std::string_view kProbe = R"(<!doctype html><script type="module">
const label = sessionStorage.getItem('zv-label');
await fetch('/ipc/joined', { method: 'POST', body: '{}',
  headers: { 'x-zv-label': label, 'content-type': 'application/json' } });
</script>)";
    ShellOptions options;
    options.pages = {EmbeddedFile{"probe.html", kProbe}};
    options.display = true;
    options.browser = browser;
    options.private_dir = m_dir;
    auto shell = Shell::create(std::move(options));
    ASSERT_TRUE(shell) << core::format_core_error(shell.error());
    std::promise<std::string> joined;
    std::once_flag once;
    (*shell)->set_invoke_handler([&](Call& call) {
        if (call.command != "joined") return false;
        // A promise accepts one value and throws on a second, so a repeated call from the page
        // must not reach set_value again.
        std::call_once(once, [&] { joined.set_value(call.window); });
        call.responder.resolve(nullptr);
        return true;
    });
    WindowSpec spec;
    spec.label = "main";
    spec.page = "probe.html";
    // The window is created after the handler is set, so the page's first call already finds it.
    ASSERT_TRUE((*shell)->create_window(spec));
    auto joined_label = joined.get_future();
    // The bounded wait comes before get(), which would otherwise hang forever if the page never
    // called.
    ASSERT_EQ(joined_label.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the window never called a command; see the browser's lines in the log";
    EXPECT_EQ(joined_label.get(), "main");
}

TEST(LaunchPage, AddressCannotEscapeTheScript) {
    const std::string page = launch_page("http://127.0.0.1:5/x#</script><script>alert(1)");
    EXPECT_EQ(page.find("</script><script>"), std::string::npos);
    EXPECT_NE(page.find("\\u003c/script>"), std::string::npos);
    EXPECT_EQ(label_file_name("main"), "main");
    // Dots, the slash and the space become %2E, %2F and %20 while letters stay, so a label yields
    // a single file name and cannot climb out of its directory.
    EXPECT_EQ(label_file_name("../a b"), "%2E%2E%2Fa%20b");
}

TEST_F(PageHostTest, DesktopDialogToolAnswers) {
    const fs::path tool = m_base / "zenity";
    const fs::path args_file = m_base / "dialog-args";
    // One script plays three dialogs: saving exits with 1 like a cancel, a question exits with 0
    // like a yes, and anything else prints two paths. Each run overwrites the argument file, so it
    // holds the latest call only.
    write_script(tool, fmt::format("printf '%s\\n' \"$@\" > '{}'\n"
                                   "case \"$*\" in *--save*) exit 1;; *--question*) exit 0;; esac\n"
                                   "printf '/a b/one.png\\n/two.png\\n'\n",
                                   args_file.string()));
    ToolDialogs dialogs(tool);
    FileDialogOptions open;
    open.title = "Open image";
    open.multiple = true;
    open.filters = {{"Images", {"png", "jpg"}}};
    // The space in the first path shows that the output is split at newlines alone, matching the
    // separator argument checked next.
    EXPECT_EQ(dialogs.open(open), (std::vector<std::string>{"/a b/one.png", "/two.png"}));
    EXPECT_EQ(dialogs.open_args(open),
              (std::vector<std::string>{tool.string(), "--file-selection", "--separator=\n",
                                        "--title=Open image", "--multiple",
                                        "--file-filter=Images | *.png *.jpg"}));
    EXPECT_EQ(dialogs.save({}), std::nullopt);  // cancelled
    EXPECT_TRUE(
        dialogs.message({"Zarvelle", "Delete?", MessageLevel::Warning, MessageButtons::YesNo}));
    EXPECT_NE(read_file(args_file).find("--text=Delete?"), std::string::npos);
    // A tool that cannot be started counts as a no, so a question is never taken as confirmed.
    EXPECT_FALSE(ToolDialogs(m_base / "missing").message({"t", "x"}));
}

// Scripted answers are used up in order, one per call; after that, file dialogs report a cancel
// and messages a no.
TEST(ScriptedDialogs, AnswersInOrderAndRecordsQuestions) {
    ScriptedDialogs dialogs;
    dialogs.answer_save("/tmp/out.png");
    dialogs.answer_message(true);
    EXPECT_EQ(dialogs.save({"Save"}), "/tmp/out.png");
    EXPECT_EQ(dialogs.save({"Again"}), std::nullopt);  // unscripted: cancelled
    EXPECT_TRUE(dialogs.message({"t", "Sure?"}));
    EXPECT_FALSE(dialogs.message({"t", "Really?"}));
    EXPECT_EQ(dialogs.open({}), std::nullopt);
    const auto asked = dialogs.questions();
    // Unscripted calls are recorded too, in one list across all kinds: two saves, two messages and
    // one open, so index 3 is the second message.
    ASSERT_EQ(asked.size(), 5u);
    EXPECT_EQ(asked[1].file.title, "Again");
    EXPECT_EQ(asked[3].box.text, "Really?");
    EXPECT_EQ(asked[4].kind, ScriptedDialogs::Question::Kind::Open);
}

}  // namespace
}  // namespace zv::shell
