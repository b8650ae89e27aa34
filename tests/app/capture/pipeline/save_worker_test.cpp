// The background save worker: its channel, what it does with each job (the file, the history
// row, "preview:show" and "capture:done"), the job's own settings, queue order, and the process's
// "zv-save" thread.

#include "app/capture/pipeline/save_worker.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/app/capture/pipeline/postprocess_scene.h"
#include "zv-history/record.h"

namespace zv::app::test {
namespace {

// Makes a small region capture and remembers it in the state. It gets no history entry; tests that
// need a row call record afterwards.
std::shared_ptr<StoredCapture> stored(PipelineScene& s, std::uint8_t seed) {
    auto c = std::make_shared<StoredCapture>();
    c->id = take_capture_id(*s.state);
    const core::Image image = test_picture(16, 12, seed);
    c->png = *core::encode_png(image.view(), false);
    c->width = 16;
    c->height = 12;
    c->source = core::CaptureSource::region();
    c->time = s.clock.local_time();
    remember_capture(*s.state, c);
    return c;
}

// Records the capture in the history as the pipeline does and keeps the row's id.
void record(PipelineScene& s, StoredCapture& c) {
    // The row is made from the pixels decoded from the stored PNG, so history and capture show the
    // same picture.
    const core::Image image = *core::decode_png(c.png, core::kMaxPngPixels);
    history::NewCapture row;
    row.local_time = "2026-01-01 00:00:00";
    row.source = "region";
    auto item = s.state->history.access([&](history::HistoryLibrary& lib) {
        return history::insert_capture(lib, image.view(), c.png, row);
    });
    // ASSERT returns from this helper only, so after a failure the calling test goes on with
    // history_id unset.
    ASSERT_TRUE(item.has_value());
    // history_id is written under the capture's history_lock, as a save worker on another thread
    // may be using the same capture.
    std::lock_guard guard(c.history_lock);
    c.history_id = item->item.id;
}

// These settings differ from the scene's own, so a file name tells which were used:
// "Shot_region.webp" comes from here, "Shot_region.png" from s.settings().
core::Config webp_settings(PipelineScene& s) {
    core::Config config = s.settings();
    config.output.image.format = core::ImageFormat::Webp;
    config.output.file_pattern = "Shot_{mode}";
    return config;
}

// The job takes its config by value. Later changes to the state's settings therefore cannot reach
// it.
SaveJob job(PipelineScene& s, std::shared_ptr<StoredCapture> c, core::Config config) {
    return SaveJob{s.capture_env, std::move(c), std::move(config)};
}

TEST(SaveChannel, HandsJobsBackOnceTheReceiverIsGoneAndEndsWithTheLastSender) {
    PipelineScene s("channel");
    {
        SaveChannel channel = make_save_channel();
        { SaveReceiver gone = std::move(channel.receiver); }
        // send answers empty when the job was queued. With the receiver destroyed it hands the job
        // back, capture included, so the caller still owns the work.
        auto back = channel.sender.send(job(s, stored(s, 1), s.settings()));
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->capture->id, 1u);
    }
    // The worker drains what was queued and returns when no sender is left.
    SaveChannel channel = make_save_channel();
    // Held in an optional so that the sender can be destroyed at a chosen moment, before the end
    // of the test.
    std::optional<SaveSender> sender(std::move(channel.sender));
    SaveReceiver receiver(std::move(channel.receiver));
    auto first = stored(s, 2);
    auto second = stored(s, 3);
    EXPECT_FALSE(sender->send(job(s, first, webp_settings(s))).has_value());
    {
        // A copied sender feeds the same channel. Its end at the closing brace must not close the
        // channel, as the first sender is still alive.
        SaveSender extra = *sender;
        EXPECT_FALSE(extra.send(job(s, second, webp_settings(s))).has_value());
    }
    // Both jobs are queued before the worker starts. The lambda is mutable because the receiver is
    // moved on out of its capture.
    std::thread worker([r = std::move(receiver)]() mutable { save_worker(std::move(r)); });
    // This must come before the join: while a sender lives the worker waits for more jobs, and the
    // join would never return.
    sender.reset();
    worker.join();
    EXPECT_TRUE(saved_file(*first).has_value());
    EXPECT_TRUE(saved_file(*second).has_value());
}

TEST(SaveWorker, JobSavesRecordsThePathAndAnnouncesIt) {
    PipelineScene s("job");
    auto capture = stored(s, 4);
    record(s, *capture);
    // The job is handled on the test's own thread, so its effects can be read as soon as the call
    // returns.
    handle_save_job(job(s, capture, webp_settings(s)));

    EXPECT_EQ(s.saved_names(), std::vector<std::string>{"Shot_region.webp"});
    const auto rows = s.rows();
    ASSERT_EQ(rows.size(), 1u);
    // The history row keeps the full path, while the event's savedName is the file name alone.
    EXPECT_EQ(rows[0].saved_path, (s.save_dir() / "Shot_region.webp").string());
    EXPECT_EQ(s.event_names(), (std::vector<std::string>{"preview:show", "capture:done"}));
    EXPECT_EQ(s.events[0].payload, fmt::format("id={}", capture->id));
    const auto done = s.done();
    EXPECT_EQ(done[0]["savedName"], "Shot_region.webp");
    EXPECT_EQ(done[0]["historyId"], rows[0].id);
}

TEST(SaveWorker, EdgeCases) {
    {
        SCOPED_TRACE("saved by hand before the worker: no second file, no history update");
        PipelineScene s("by-hand");
        auto capture = stored(s, 5);
        record(s, *capture);
        // Saved with the scene's PNG settings, so the worker's WebP settings would show up as a
        // second file if it saved again.
        auto by_hand = save_capture(*s.capture_env, s.settings(), *capture, false);
        ASSERT_TRUE(by_hand.has_value());
        handle_save_job(job(s, capture, webp_settings(s)));
        EXPECT_EQ(s.saved_names(), std::vector<std::string>{"Shot_region.png"});
        // The worker fills in the row's path only when it wrote the file itself; here it found one
        // already recorded.
        EXPECT_FALSE(s.rows().at(0).saved_path.has_value());
        EXPECT_EQ(s.event_names(), (std::vector<std::string>{"preview:show", "capture:done"}));
        EXPECT_EQ(s.done()[0]["savedName"], "Shot_region.png");
    }
    {
        SCOPED_TRACE("no history entry: saved, both events, no history opened");
        PipelineScene s("no-history");
        auto capture = stored(s, 6);
        handle_save_job(job(s, capture, webp_settings(s)));
        EXPECT_EQ(s.saved_names(), std::vector<std::string>{"Shot_region.webp"});
        EXPECT_FALSE(s.state->history.is_open());
        EXPECT_EQ(s.event_names(), (std::vector<std::string>{"preview:show", "capture:done"}));
    }
    {
        SCOPED_TRACE("failed save replaces the notice with the error's key");
        PipelineScene s("failed");
        auto capture = stored(s, 7);
        capture->notice = "scroll.noMovement";
        core::Config config = webp_settings(s);
        // A relative folder fails the path check, which makes the save fail without touching the
        // disk.
        config.output.save_dir = "not/absolute";
        handle_save_job(job(s, capture, config));
        EXPECT_TRUE(s.saved_names().empty());
        const auto done = s.done();
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0]["notice"], "error.save");
        EXPECT_TRUE(done[0]["savedPath"].is_null());
        EXPECT_NE(pipeline_log().find("[zarvelle_lib::export] background save failed: could not "
                                      "save file: not/absolute"),
                  std::string::npos);
    }
    {
        SCOPED_TRACE("settings changed after the capture: the job's snapshot counts");
        PipelineScene s("snapshot");
        auto capture = stored(s, 8);
        // The snapshot is copied before the change below, as for a capture taken under the old
        // settings.
        const core::Config snapshot = webp_settings(s);
        {
            // The settings are changed under the exclusive lock, and the scope releases it before
            // the job runs on this same thread.
            std::unique_lock guard(s.state->config_lock);
            s.state->config.output.image.format = core::ImageFormat::Jpeg;
            s.state->config.output.file_pattern = "Changed";
            s.state->config.output.save_dir = (s.root / "elsewhere").string();
        }
        handle_save_job(job(s, capture, snapshot));
        EXPECT_EQ(s.saved_names(), std::vector<std::string>{"Shot_region.webp"});
        EXPECT_FALSE(fs::exists(s.root / "elsewhere"));
    }
}

TEST(SaveWorker, ProcessWorkerSavesQueuedJobsInOrderOnZvSave) {
    PipelineScene s("order");
    std::vector<std::shared_ptr<StoredCapture>> captures;
    core::Config config = webp_settings(s);
    // All three jobs want the same name, so the numbers added to it show the order in which they
    // were saved.
    config.output.file_pattern = "Shot";
    for (std::uint8_t i = 0; i < 3; ++i) captures.push_back(stored(s, 10 + i));
    for (const auto& c : captures) EXPECT_FALSE(queue_background_save(job(s, c, config)));
    // The jobs run on another thread, so the test has to wait for all three events before it looks
    // at the results.
    ASSERT_TRUE(s.wait_for_done(3));
    const auto done = s.done();
    ASSERT_EQ(done.size(), 3u);
    const char* names[] = {"Shot.webp", "Shot_1.webp", "Shot_2.webp"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(done[i]["id"], captures[i]->id);
        EXPECT_EQ(done[i]["savedName"], names[i]);
    }
    // The thread names are filled in from the worker's thread, so they are read under the scene's
    // lock.
    std::lock_guard guard(s.lock);
    EXPECT_EQ(s.event_threads, std::vector<std::string>(3, "zv-save"));
}

}  // namespace
}  // namespace zv::app::test
