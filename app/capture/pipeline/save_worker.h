#pragma once
// The background save worker "zv-save": the automatic saves of WebP and AVIF captures, the slow
// encoders, run here one after another in the order they were queued, so the post-capture
// pipeline goes on without waiting. For each job the worker saves the capture (at most once),
// records the saved path in the capture's history row, tells an open preview to reload and emits
// "capture:done" again, with the path or, after a failed save, with the error's key as notice.
//
// The queue is an unbounded channel with many senders and the worker as its one receiver. The
// process's queue and worker are started on the first job and run detached until the process
// ends; they get no stop request.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "app/capture/pipeline/save.h"
#include "app/state.h"
#include "zv-core/config/config.h"

namespace zv::app {

// One queued save. The job holds no copy of the pixels: only a reference on the capture record,
// the settings snapshot the pipeline took when it started on the capture, and the environment.
struct SaveJob {
    std::shared_ptr<const CaptureEnv> env;
    std::shared_ptr<StoredCapture> capture;
    core::Config config;
};

namespace detail {
struct SaveChannelCore {
    std::mutex lock;
    std::condition_variable ready;
    std::deque<SaveJob> jobs;    // guarded by lock
    std::size_t senders = 0;     // guarded by lock
    bool receiver_gone = false;  // guarded by lock
};
}  // namespace detail

// A sending end; copies count as further senders (a moved-from sender counts no more and must
// not be used).
class SaveSender {
public:
    explicit SaveSender(std::shared_ptr<detail::SaveChannelCore> core);
    SaveSender(const SaveSender& other);
    SaveSender(SaveSender&& other) noexcept = default;
    SaveSender& operator=(const SaveSender&) = delete;
    ~SaveSender();
    // Queues the job without waiting for room; answers it back when the receiver is gone.
    std::optional<SaveJob> send(SaveJob job) const;

private:
    std::shared_ptr<detail::SaveChannelCore> m_core;
};

// The receiving end; destroying it makes every later send hand its job back.
class SaveReceiver {
public:
    explicit SaveReceiver(std::shared_ptr<detail::SaveChannelCore> core);
    SaveReceiver(SaveReceiver&& other) noexcept = default;
    SaveReceiver(const SaveReceiver&) = delete;
    ~SaveReceiver();
    // Waits without a time-out for the next job; none once every sender is gone and the queue
    // is empty.
    std::optional<SaveJob> receive();

private:
    std::shared_ptr<detail::SaveChannelCore> m_core;
};

struct SaveChannel {
    SaveSender sender;
    SaveReceiver receiver;
};
SaveChannel make_save_channel();

// What the worker does with one job: save, record the path in the history row when this call
// wrote the file, "preview:show" with "id={}", then "capture:done".
void handle_save_job(SaveJob job);

// The body of "zv-save": handles every job in queue order; returns when every sender is gone.
void save_worker(SaveReceiver receiver);

// Starts the process's queue and "zv-save" once (later calls do nothing). A thread the system
// refuses to start ends the program with "spawn save thread" and the system's error.
void start_save_worker();

// Queues the job on the process's worker, starting it on first use. Answers the job back only
// when the worker has ended; the caller then saves on its own thread.
std::optional<SaveJob> queue_background_save(SaveJob job);

}  // namespace zv::app
