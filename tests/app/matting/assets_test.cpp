// Background removal's assets from a loopback server: both installed with progress, a digest
// mismatch or a short body deleting the temporary file, a cancel in the middle of the second
// asset, a cancel sent while nothing installs, the busy answers, removal and status.

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <random>

#include "app/matting/matting.h"
#include "platform/linux/clock.h"
#include "platform/linux/curl_http.h"
#include "tests/app/fake_services.h"
#include "tests/support/asset_server.h"
#include "tests/support/test_support.h"
#include "zv-core/config/config.h"
#include "zv-core/locale.h"

namespace {

namespace fs = std::filesystem;
using namespace zv::app;
using zv::test::AssetServer;

// The same seed gives the same bytes on every run, so a failure can be repeated. The cast keeps
// the low eight bits of each drawn number.
std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(rng());
    return out;
}

// The state a cut-out would be kept in (none is made here).
std::shared_ptr<AppState> scratch_state(const fs::path& root) {
    AppPaths paths;
    paths.config_path = root / "config.json";
    paths.library_dir = root / "library";
    return std::make_shared<AppState>(paths, zv::core::default_config(),
                                      zv::core::load_catalogue("en"));
}

class MattingAssets : public ::testing::Test {
protected:
    // Only the path is set; the folder itself is not created here, so a test that needs files in
    // it before an installation creates it first.
    void SetUp() override { env.ai_dir = dir.path() / "ai"; }
    // The two rows served by `server`, with the digests of `runtime` and `model`.
    void serve(AssetServer& server) {
        // The digests and sizes describe runtime and model whatever the server really sends, which
        // is how a test makes a download mismatch its row. The order matters too: assets[0] is the
        // runtime and assets[1] the model, fetched in that order.
        env.assets = {
            {"libonnxruntime.so.test", server.url("/ai/runtime"), sha(runtime), runtime.size()},
            {"model.onnx", server.url("/model"), sha(model), model.size()}};
    }
    std::string sha(const std::string& bytes) {
        // The digest is taken from a file, so the bytes are written out first. That file sits
        // beside the ai folder, not in it, and so stays out of leftovers() and the diskBytes
        // figure.
        const fs::path p = dir.path() / "hash-me";
        zv::test::write_file(p, bytes);
        return *sha256_file_hex(p);
    }
    std::vector<std::string> leftovers() {
        std::vector<std::string> out;
        std::error_code ec;
        // With the error code a folder that does not exist yields an empty list instead of an
        // exception.
        for (const auto& e : fs::directory_iterator(env.ai_dir, ec)) {
            const auto name = e.path().filename().string();
            if (name.ends_with(".part")) out.push_back(name);
        }
        return out;
    }
    // The progress events so far, done and total.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> seen() {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
        for (const auto& [name, payload] : pages.sent()) {
            // A progress event is the only kind an installation may send to the pages, so another
            // name fails the test here.
            EXPECT_EQ(name, kMattingProgressEvent);
            const auto json = nlohmann::json::parse(payload);
            out.emplace_back(json.at("done").get<std::uint64_t>(),
                             json.at("total").get<std::uint64_t>());
        }
        return out;
    }

    zv::test::ScratchDir dir{"zv-matting-assets"};
    std::shared_ptr<AppState> state = scratch_state(dir.path());
    HttpDownloader downloads{std::make_shared<zv::platform::linux_os::CurlHttpClient>()};
    RecordedPages pages;
    zv::platform::linux_os::LinuxClock clock;
    // Built from downloads, pages, clock and state, so it must stay declared after them: members
    // are initialised in declaration order.
    MattingEnv env{.downloads = downloads, .pages = pages, .clock = clock, .state = *state};
    // The sizes differ so that a byte count tells which asset is meant: 300,000 for the runtime,
    // 700,000 for the model, 1,000,000 for both.
    const std::string runtime = random_bytes(300'000, 1);
    const std::string model = random_bytes(700'000, 2);
};

TEST_F(MattingAssets, InstallsBothWithProgressThenHasNothingToFetch) {
    AssetServer server({{"/ai/runtime", runtime}, {"/model", model}});
    serve(server);
    fs::create_directories(env.ai_dir);
    // Three old files of three bytes make the 9 in diskBytes below. The two whose names begin with
    // a dot are swept by the installation; keep.part, without the dot, must survive it.
    for (const char* name : {".part", ".model.onnx.99.part", "keep.part"})
        zv::test::write_file(env.ai_dir / name, std::string_view("old"));
    const auto before = matting_status(env);
    EXPECT_EQ(before.dump(), R"({"installed":false,"installing":false,"running":false,)"
                             R"("downloadBytes":1000000,"diskBytes":9})");

    ASSERT_EQ(matting_install(env), nlohmann::json(nullptr));
    EXPECT_EQ(zv::test::read_text(env.ai_dir / "libonnxruntime.so.test"), runtime);
    EXPECT_EQ(zv::test::read_text(env.ai_dir / "model.onnx"), model);
    EXPECT_EQ(leftovers(), std::vector<std::string>{"keep.part"});
    const auto progress = seen();
    ASSERT_GE(progress.size(), 2u);
    EXPECT_GT(progress.front().first, 0u);  // the first piece reports at once
    EXPECT_EQ(progress.back(), std::make_pair(std::uint64_t{1'000'000}, std::uint64_t{1'000'000}));
    // The done count may repeat but not fall, and the total covers both assets from the first
    // event on, not the one being fetched.
    for (std::size_t i = 1; i < progress.size(); ++i) {
        EXPECT_LE(progress[i - 1].first, progress[i].first);
        EXPECT_EQ(progress[i].second, 1'000'000u);
    }
    // The 1,000,003 bytes are both assets and the three of keep.part.
    EXPECT_EQ(matting_status(env).dump(), R"({"installed":true,"installing":false,"running":false,)"
                                          R"("downloadBytes":0,"diskBytes":1000003})");

    // Everything in place: nothing is fetched and the one event is (0, 0).
    pages.clear();
    // The request count is taken before the second installation, so an equal count afterwards
    // shows that the server was not asked again.
    const auto asked = server.requests().size();
    ASSERT_EQ(matting_install(env), nlohmann::json(nullptr));
    EXPECT_EQ(server.requests().size(), asked);
    EXPECT_EQ(seen(), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 0}}));
}

// A model whose bytes do not have the table's digest, or that ends short, is deleted with its
// temporary file; the runtime fetched before it stays, and the next run fetches the model only.
TEST_F(MattingAssets, ABadDownloadLeavesNoFileBehind) {
    const struct {
        const char* name;
        // The first body has the right length, so only its digest can give it away. The second is
        // a true beginning of the model, 500,000 of its 700,000 bytes.
        std::string served;
    } kCases[] = {{"wrong-digest", random_bytes(700'000, 3)}, {"short", model.substr(0, 500'000)}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty folder; otherwise the second would find the runtime
        // already installed by the first and not exercise its download.
        fs::remove_all(env.ai_dir);
        AssetServer server({{"/ai/runtime", runtime}, {"/model", c.served}});
        serve(server);
        EXPECT_EQ(matting_install(env), std::unexpected(std::string("matting.downloadFailed")));
        EXPECT_TRUE(is_asset_installed(env.ai_dir, env.assets[0]));
        EXPECT_FALSE(fs::exists(env.ai_dir / "model.onnx"));
        EXPECT_TRUE(leftovers().empty());
        // The runtime's 300,000 bytes are no longer counted, which leaves the model's 700,000.
        EXPECT_EQ(matting_status(env)["downloadBytes"], 700'000u);
        // The flag has to be cleared on the failing path as well, or later installations would be
        // refused as busy.
        EXPECT_FALSE(env.flags->installing.load());
    }
}

TEST_F(MattingAssets, CancelInTheMiddleOfTheSecondAssetKeepsTheFirst) {
    AssetServer server({{"/ai/runtime", runtime}, {"/model", model}});
    serve(server);
    // Set before the installation starts, so the model's reply cannot finish before the cancel is
    // sent.
    server.hold("/model", 65'536);
    // The async policy forces a second thread. A deferred call would not start until get(), and
    // wait_held() would wait for a request that never comes.
    auto install = std::async(std::launch::async, [this] { return matting_install(env); });
    // The model is the second asset, so once its reply is held the runtime is already in place.
    server.wait_held();
    EXPECT_EQ(matting_status(env)["installing"], true);
    // Another installation meanwhile is refused and changes nothing.
    EXPECT_EQ(matting_install(env), std::unexpected(std::string("matting.busy")));
    // Removal during a download answers with a key of its own, different from the one for a second
    // installation.
    EXPECT_EQ(matting_remove(env), std::unexpected(std::string("matting.busyDownloading")));
    // The cancel comes before the release: the other way round, the rest of the body could arrive
    // and the installation succeed.
    matting_cancel(env);
    server.release();
    EXPECT_EQ(install.get(), std::unexpected(std::string("matting.cancelled")));
    EXPECT_TRUE(is_asset_installed(env.ai_dir, env.assets[0]));
    EXPECT_FALSE(fs::exists(env.ai_dir / "model.onnx"));
    EXPECT_TRUE(leftovers().empty());
    EXPECT_FALSE(env.flags->installing.load());
    // A cancel flag left set could stop the next installation, which is run below.
    EXPECT_FALSE(env.flags->download_cancel.load());
    // The next installation fetches the model alone and completes.
    ASSERT_EQ(matting_install(env), nlohmann::json(nullptr));
    EXPECT_EQ(server.requests().back(), "/model");
    EXPECT_EQ(zv::test::read_text(env.ai_dir / "model.onnx"), model);
}

TEST_F(MattingAssets, ACancelSentWhileNothingInstallsIsIgnored) {
    AssetServer server({{"/ai/runtime", runtime}, {"/model", model}});
    serve(server);
    // No installation is under way to consume the flag, so it must stay clear, and the
    // installation that follows must run to its end.
    matting_cancel(env);
    EXPECT_FALSE(env.flags->download_cancel.load());
    ASSERT_EQ(matting_install(env), nlohmann::json(nullptr));
    EXPECT_TRUE(is_asset_installed(env.ai_dir, env.assets[1]));
}

TEST_F(MattingAssets, RemovalDeletesAssetsAndLeftoversUnlessBusy) {
    AssetServer server({{"/ai/runtime", runtime}, {"/model", model}});
    serve(server);
    ASSERT_EQ(matting_install(env), nlohmann::json(nullptr));
    // A folder and a hidden leftover are added so that removal has more to clear than the two
    // assets; diskBytes of 0 afterwards covers them as well.
    fs::create_directories(env.ai_dir / "work");
    zv::test::write_file(env.ai_dir / ".x.part", std::string_view("x"));
    // Set by hand, so the refusal is tested without a cut-out run. The key is matting.busy here,
    // not the one given while downloading.
    env.flags->running = true;
    EXPECT_EQ(matting_remove(env), std::unexpected(std::string("matting.busy")));
    EXPECT_TRUE(is_asset_installed(env.ai_dir, env.assets[0]));
    env.flags->running = false;
    ASSERT_EQ(matting_remove(env), nlohmann::json(nullptr));
    EXPECT_EQ(matting_status(env).dump(), R"({"installed":false,"installing":false,)"
                                          R"("running":false,"downloadBytes":1000000,)"
                                          R"("diskBytes":0})");
    EXPECT_FALSE(fs::exists(env.ai_dir / "work"));
    // A runtime one byte short counts as missing and is fetched again over it.
    ASSERT_EQ(matting_install(env), nlohmann::json(nullptr));
    // The file now has 299,999 bytes against the row's 300,000. The status asks for the full
    // 300,000 again, not for the one missing byte.
    zv::test::write_file(env.ai_dir / "libonnxruntime.so.test", runtime.substr(1));
    EXPECT_EQ(matting_status(env)["downloadBytes"], 300'000u);
    ASSERT_EQ(matting_install(env), nlohmann::json(nullptr));
    EXPECT_EQ(zv::test::read_text(env.ai_dir / "libonnxruntime.so.test"), runtime);
}

TEST(MattingFolders, AiFolderSitsBesideTheLibrary) {
    EXPECT_EQ(ai_data_dir("/home/u/.local/share/z/library"), fs::path("/home/u/.local/share/z/ai"));
    // A relative path of one part has no parent to put the folder in, so ai goes inside it.
    EXPECT_EQ(ai_data_dir("library"), fs::path("library/ai"));
    // The bytes 0x00 and 0x0f check that leading zeros are kept: four bytes must give eight
    // lower-case digits.
    const std::uint8_t digest[] = {0x00, 0x0f, 0xa5, 0xff};
    EXPECT_EQ(digest_hex(digest), "000fa5ff");
}

}  // namespace
