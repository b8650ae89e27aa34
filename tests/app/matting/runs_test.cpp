// Cut-out runs in the program's own child: the real runtime on a tiny model gives a new recent
// capture; each exit and each damaged asset gives its answer; a stand-in runtime that never ends
// is killed by a cancel or by the time limit (on the test's clock), and starts without loader
// variables.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <future>

#include "app/matting/matting.h"
#include "app/state.h"
#include "tests/app/fake_services.h"
#include "tests/support/onnx_model.h"
#include "tests/support/program.h"
#include "tests/support/test_support.h"
#include "zv-core/config/config.h"
#include "zv-core/locale.h"
#include "zv-core/png.h"

namespace {

namespace fs = std::filesystem;
using namespace zv::app;

// The build passes in both library paths as macros. A test picks its runtime by choosing which of
// the two is copied into the assets folder under the installed name.
const fs::path kOrtRuntime = ZV_ORT_LIBRARY;
const fs::path kStub = ZV_STUB_ORT;

// Makes a 64 by 64 picture. With a subject, columns 0 to 31 are white and the rest black: i = 31
// is white, i = 32 black, and i = 64 is column 0 of the next row, white again. Without a subject
// it is black all over, the input for the nothing-found answer.
std::vector<std::uint8_t> half_white_png(bool with_subject) {
    zv::core::Image image{64, 64, std::vector<std::uint8_t>(64 * 64 * 4, 0)};
    for (std::size_t i = 0; i < 64 * 64; ++i) {
        const bool white = with_subject && i % 64 < 32;
        for (int c = 0; c < 3; ++c) image.data[i * 4 + c] = white ? 255 : 0;
        // The input is opaque everywhere, so a transparent pixel in the result can only come from
        // the run.
        image.data[i * 4 + 3] = 255;
    }
    return *zv::core::encode_png(image.view(), true);
}

// The runs' clock: a local time of its own, and the steady clock's time that the test can move on.
struct RunClock final : zv::platform::Clock {
    // Atomic because the test thread moves it on while a run on another thread may be reading the
    // clock.
    std::atomic<std::int64_t> ahead_ns{0};
    // Real time goes on underneath, so a run that is left alone sees ordinary time pass, and
    // adding to ahead_ns makes it jump.
    zv::platform::Instant now() override {
        return zv::platform::Instant(
            zv::platform::Duration(std::chrono::steady_clock::now().time_since_epoch() +
                                   zv::platform::Duration(ahead_ns)));
    }
    std::int64_t unix_ms() override { return 0; }
    // A fixed moment; its 305 milliseconds are looked for in the stored capture.
    zv::platform::LocalTime local_time() override {
        return zv::platform::LocalTime{2026, 12, 15, 10, 11, 12, 305, 0};
    }
    // Returns at once, and make_queue gives no queue, so this clock is good only for being read.
    void sleep_until(zv::platform::Instant) override {}
    std::unique_ptr<zv::platform::EventQueue> make_queue() override { return nullptr; }
};

// Gives each test a scratch folder with a runtime and a model installed, and an asset table that
// matches the two files. The tests then damage a file, a row or a flag and look at the answer and
// at what is left on disk.
class MattingRuns : public ::testing::Test {
public:
    void SetUp() override {
        // Stops here with a hint, since copying a missing library below would throw instead.
        ASSERT_TRUE(fs::exists(kOrtRuntime)) << kOrtRuntime << " is missing: run scripts/setup";
        AppPaths paths;
        paths.config_path = dir.path() / "config.json";
        paths.library_dir = dir.path() / "library";
        state = std::make_shared<AppState>(paths, zv::core::default_config(),
                                           zv::core::load_catalogue("en"));
        env = std::make_unique<MattingEnv>(MattingEnv{.ai_dir = ai_data_dir(paths.library_dir),
                                                      .downloads = downloads,
                                                      .pages = pages,
                                                      .clock = clock,
                                                      .exe = zv::test::kProgramPath,
                                                      .state = *state});
        // The install helpers write straight into this folder, so it has to exist first.
        fs::create_directories(env->ai_dir);
        install_runtime(kOrtRuntime);
        install_model(zv::test::onnx::channel_mean_model(100.0f));
    }
    void install_runtime(const fs::path& library) {
        const fs::path at = env->ai_dir / "libonnxruntime.so.1.29.0";
        // copy_file without an overwrite option fails when the target exists, and the tests
        // install more than once into the same folder.
        fs::remove(at);
        fs::copy_file(library, at);
        row(0, at);
    }
    // The row is taken from the bytes just written, so even bytes that are no model match their
    // digest. A test that wants a mismatch has to change the file or the row afterwards.
    void install_model(const std::string& bytes) {
        const fs::path at = env->ai_dir / "birefnet-lite-de15b22.onnx";
        zv::test::write_file(at, bytes);
        row(1, at);
    }
    // Row 0 is the runtime and row 1 the model. Resizing to two keeps the other row as it was.
    // Digest and size are read from the file as it is now, so the file must already be in place
    // and readable.
    void row(std::size_t index, const fs::path& file) {
        env->assets.resize(2);
        env->assets[index] = {file.filename().string(), "http://127.0.0.1:9/unused",
                              *sha256_file_hex(file), fs::file_size(file)};
    }
    // A missing folder counts as empty: is_empty reports an error and gives false for it, which
    // the second test makes up for.
    bool work_is_empty() {
        std::error_code ec;
        return fs::is_empty(env->ai_dir / "work", ec) || !fs::exists(env->ai_dir / "work");
    }

    zv::test::ScratchDir dir{"zv-matting-runs"};
    std::shared_ptr<AppState> state;
    // Nothing is downloaded and no page hears of a run.
    HttpDownloader downloads{nullptr};
    RecordedPages pages;
    RunClock clock;
    // Declared last, so it is destroyed first, while the clock it refers to still exists.
    std::unique_ptr<MattingEnv> env;
};

TEST_F(MattingRuns, ACutOutBecomesANewRecentCapture) {
    const auto id = matting_cutout(*env, half_white_png(true));
    ASSERT_TRUE(id.has_value()) << id.error();
    const auto capture = find_recent_capture(*state, *id);
    ASSERT_TRUE(capture);
    EXPECT_EQ(capture->width, 64u);
    EXPECT_EQ(capture->height, 64u);
    // Comes from RunClock, which shows that the capture is stamped with the environment's clock.
    EXPECT_EQ(capture->time.millisecond, 305);
    const auto image = zv::core::decode_png(capture->png, 10'000);
    ASSERT_TRUE(image.has_value());
    // The corner in the white half stays opaque, and the opposite corner, in the black half, has
    // become transparent.
    EXPECT_EQ(image->pixel(0, 0)[3], 255);
    EXPECT_EQ(image->pixel(63, 63)[3], 0);
    EXPECT_TRUE(work_is_empty());
    EXPECT_FALSE(env->flags->running.load());
    // The next one gets the next identifier.
    const auto next = matting_cutout(*env, half_white_png(true));
    ASSERT_TRUE(next.has_value()) << next.error();
    EXPECT_EQ(*next, *id + 1);
}

// Each way a run can end short, and what it leaves of the assets.
TEST_F(MattingRuns, EachEndingHasItsAnswer) {
    // Two cases install these same bytes. With a matching digest the answer is a failure and the
    // model stays; with another digest it is "not installed" and the model is removed.
    const std::string broken = "not a model";
    const struct {
        const char* name;
        std::function<void(MattingRuns&)> arrange;
        std::vector<std::uint8_t> body;
        std::string answer;
        // Whether each file is still in the folder after the run. For the missing model this is
        // false because the case itself deleted it.
        bool runtime_kept, model_kept;
    } kCases[] = {
        {"nothing-found", [](MattingRuns&) {}, half_white_png(false), "matting.nothingFound", true,
         true},
        {"empty-body", [](MattingRuns&) {}, {}, "matting.failed", true, true},
        {"model-without-output-image",
         [](MattingRuns& t) { t.install_model(zv::test::onnx::channel_mean_model(1.0f, "mask")); },
         half_white_png(true), "matting.failed", true, true},
        {"runtime-of-the-right-size-but-wrong-bytes",
         [](MattingRuns& t) {
             const fs::path at = t.env->ai_dir / "libonnxruntime.so.1.29.0";
             // Opening for both reading and writing does not truncate, so one byte changes in
             // place and the size still agrees with the row. Only the digest can tell the
             // difference.
             std::fstream f(at, std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(4096);
             f.put('\x5a');
         },
         half_white_png(true), "matting.notInstalled", false, true},
        {"model-that-fails-and-matches-its-digest",
         [&](MattingRuns& t) { t.install_model(broken); }, half_white_png(true), "matting.failed",
         true, true},
        {"model-that-fails-and-lost-its-digest",
         [&](MattingRuns& t) {
             t.install_model(broken);
             // Has to follow install_model, which writes the matching digest into this row.
             t.env->assets[1].sha256 = std::string(64, '0');
         },
         half_white_png(true), "matting.notInstalled", true, false},
        {"while-installing", [](MattingRuns& t) { t.env->flags->installing = true; },
         half_white_png(true), "matting.notInstalled", true, true},
        {"model-missing",
         [](MattingRuns& t) { fs::remove(t.env->ai_dir / "birefnet-lite-de15b22.onnx"); },
         half_white_png(true), "matting.notInstalled", true, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // The cases share one environment, and an earlier one may have set the flag, changed a
        // file or lost it, so everything is put back first.
        env->flags->installing = false;
        install_runtime(kOrtRuntime);
        install_model(zv::test::onnx::channel_mean_model(100.0f));
        // Runs after the reinstall, which would otherwise undo the damage.
        c.arrange(*this);
        EXPECT_EQ(matting_cutout(*env, c.body), std::unexpected(c.answer));
        EXPECT_EQ(fs::exists(env->ai_dir / "libonnxruntime.so.1.29.0"), c.runtime_kept);
        EXPECT_EQ(fs::exists(env->ai_dir / "birefnet-lite-de15b22.onnx"), c.model_kept);
        EXPECT_TRUE(work_is_empty());
        EXPECT_FALSE(env->flags->running.load());
    }
    // None of the endings above may leave a capture behind.
    EXPECT_EQ(newest_capture(*state), nullptr);
}

// The stand-in runtime reports through a FIFO once the child runs it, then never returns.
class StuckRuns : public MattingRuns {
protected:
    // The variables are set in the test's own process, where a child would inherit them unless
    // they are taken out. The loader reads them when a program starts, so the running test is not
    // affected.
    void SetUp() override {
        MattingRuns::SetUp();
        install_runtime(kStub);
        fifo = dir.path() / "stub.fifo";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        ::setenv("ZV_STUB_ORT_FIFO", fifo.c_str(), 1);
        ::setenv("LD_PRELOAD", "/nonexistent/zv-preload.so", 1);
        ::setenv("LD_AUDIT", "/nonexistent/zv-audit.so", 1);
    }
    // The environment belongs to the whole process, so children of later tests would get these
    // variables too.
    void TearDown() override {
        ::unsetenv("LD_PRELOAD");
        ::unsetenv("LD_AUDIT");
        ::unsetenv("ZV_STUB_ORT_FIFO");
    }
    // The line the stand-in writes once it runs.
    std::string wait_for_child() {
        // Blocks until the child opens the other end, so the run must already be under way on
        // another thread. The child closes its end after one line, which ends the read loop
        // although the child lives on.
        const int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
        std::string line;
        char buf[256];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) line.append(buf, static_cast<std::size_t>(n));
        ::close(fd);
        return line;
    }
    // Skips "pid=", and stoi stops at the space: "pid=1234 preload=-" gives 1234.
    static pid_t pid_of(const std::string& line) { return std::stoi(line.substr(4)); }
    fs::path fifo;
};

TEST_F(StuckRuns, ACancelKillsTheChildAndOthersAreRefusedMeanwhile) {
    // A cancel sent before the run has no effect on it.
    matting_cutout_cancel(*env);
    // The call returns only when the run is over, so it needs a thread of its own while this one
    // acts on it.
    auto run = std::async(std::launch::async,
                          [this] { return matting_cutout(*env, half_white_png(true)); });
    const std::string line = wait_for_child();
    // Everything after the pid: both loader variables are unset in the child although SetUp set
    // them here.
    EXPECT_EQ(line.substr(line.find(' ')), " preload=- audit=-\n");
    EXPECT_EQ(matting_cutout(*env, half_white_png(true)),
              std::unexpected(std::string("matting.busy")));
    EXPECT_EQ(matting_status(*env)["running"], true);
    EXPECT_EQ(matting_remove(*env), std::unexpected(std::string("matting.busy")));
    matting_cutout_cancel(*env);
    EXPECT_EQ(run.get(), std::unexpected(std::string("matting.cancelled")));
    // Signal 0 delivers nothing and only asks whether the process exists. ESRCH means that the
    // child was reaped as well as killed, since a zombie would still be found.
    EXPECT_EQ(::kill(pid_of(line), 0), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_FALSE(env->flags->running.load());
    // A flag left set could cancel the next run.
    EXPECT_FALSE(env->flags->cutout_cancel.load());
    EXPECT_TRUE(work_is_empty());
}

// The run's clock is the test's: it jumps past 300 s once the child runs.
TEST_F(StuckRuns, TheTimeLimitKillsTheChildAsAFailure) {
    auto run = std::async(std::launch::async,
                          [this] { return matting_cutout(*env, half_white_png(true)); });
    // The clock may jump only after the run has taken its start time; moved earlier, the jump
    // would be part of the start and no time would seem to have passed.
    const std::string line = wait_for_child();
    EXPECT_EQ(matting_status(*env)["running"], true);
    // In nanoseconds, 300 s and one more, so the limit is passed however little real time has gone
    // by.
    clock.ahead_ns += 300'000'000'001;
    EXPECT_EQ(run.get(), std::unexpected(std::string("matting.failed")));
    EXPECT_EQ(::kill(pid_of(line), 0), -1);
    EXPECT_TRUE(work_is_empty());
}

}  // namespace
