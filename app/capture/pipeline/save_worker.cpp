/*
 * Takes capture saves off the calling thread through a queue whose jobs, sender count and receiver
 * flag sit behind one mutex. Senders push at the back and wake the receiver, which pops from the
 * front and learns from a sender count of zero that nothing more will come. A process-wide slot
 * starts the detached thread with the first job and keeps its sender. Each job saves its capture,
 * then updates the history row if a new file was written, and last tells the preview and the
 * pages.
 */
#include "app/capture/pipeline/save_worker.h"

#include <fmt/format.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <thread>

#include "zv-core/log_targets.h"
#include "zv-core/logger.h"
#include "zv-history/items.h"

namespace zv::app {

namespace {

// The process's sending end: filled on first use, never emptied. Every send happens under the
// slot's mutex.
struct SaveSlot {
    std::once_flag started;
    std::mutex lock;
    std::optional<SaveSender> sender;  // guarded by lock
};

SaveSlot& save_slot() {
    // A plain static object would be destroyed at exit, taking the sender with it while other
    // threads may still be queuing.
    static SaveSlot* slot = new SaveSlot();  // lives as long as the detached worker
    return *slot;
}

}  // namespace

// ---- the channel ---------------------------------------------------------------------------

SaveSender::SaveSender(std::shared_ptr<detail::SaveChannelCore> core) : m_core(std::move(core)) {
    std::lock_guard lock(m_core->lock);
    ++m_core->senders;
}

// Copies are counted by hand: a defaulted copy would share the core without raising `senders`, and
// the count would reach zero while a sender is still in use.
SaveSender::SaveSender(const SaveSender& other) : m_core(other.m_core) {
    std::lock_guard lock(m_core->lock);
    ++m_core->senders;
}

SaveSender::~SaveSender() {
    if (!m_core) return;  // moved from
    bool last = false;
    {
        std::lock_guard lock(m_core->lock);
        last = --m_core->senders == 0;
    }
    // Only the last sender has to wake the receiver, since the wait condition doesn't change while
    // others remain. `m_core` still holds the core here, so notifying after the unlock is fine.
    if (last) m_core->ready.notify_all();
}

std::optional<SaveJob> SaveSender::send(SaveJob job) const {
    {
        std::lock_guard lock(m_core->lock);
        if (m_core->receiver_gone) return job;
        m_core->jobs.push_back(std::move(job));
    }
    // Notified after the unlock, so the woken receiver doesn't run straight into a held mutex.
    m_core->ready.notify_one();
    return std::nullopt;
}

SaveReceiver::SaveReceiver(std::shared_ptr<detail::SaveChannelCore> core)
    : m_core(std::move(core)) {}

SaveReceiver::~SaveReceiver() {
    if (!m_core) return;  // moved from
    // Declared outside the locked block so that the leftover jobs are destroyed after the unlock;
    // their destructors may release the last share of a capture.
    std::deque<SaveJob> dropped;
    {
        std::lock_guard lock(m_core->lock);
        m_core->receiver_gone = true;
        dropped.swap(m_core->jobs);
    }
}

std::optional<SaveJob> SaveReceiver::receive() {
    std::unique_lock lock(m_core->lock);
    m_core->ready.wait(lock, [&] { return !m_core->jobs.empty() || m_core->senders == 0; });
    // An empty queue at this point means that the senders are gone. Waiting jobs are handed out
    // first: with two jobs queued and no sender left, two calls give a job and the third gives
    // none.
    if (m_core->jobs.empty()) return std::nullopt;
    SaveJob job = std::move(m_core->jobs.front());
    m_core->jobs.pop_front();
    return job;
}

SaveChannel make_save_channel() {
    auto core = std::make_shared<detail::SaveChannelCore>();
    return SaveChannel{SaveSender(core), SaveReceiver(core)};
}

// ---- one job -------------------------------------------------------------------------------

void handle_save_job(SaveJob job) {
    const CaptureEnv& env = *job.env;
    StoredCapture& capture = *job.capture;
    // The file on disk isn't checked again. If the capture was saved in the meantime,
    // `written_now` is false and the history row is left alone.
    auto saved = save_capture(env, job.config, capture, false);
    if (!saved) {
        core::log_warn(core::log_target::kAppExport, "background save failed: {}",
                       core::escape_log_text(core::format_core_error(saved.error())));
        std::lock_guard lock(capture.notice_lock);
        capture.notice = core::error_key(saved.error());
    } else if (saved->written_now) {
        // Lock order: the capture's history lock, then the history slot's (inside access).
        std::lock_guard history_lock(capture.history_lock);
        if (capture.history_id) {
            const std::string path = saved->file.path.string();
            const std::int64_t id = *capture.history_id;
            // The slot logs its own failures; the file stays saved either way.
            (void)env.state->history.access([&](history::HistoryLibrary& library) {
                return history::set_saved_path(library, id, path);
            });
        }
    }
    // Reached after a failed save as well, so the pages also learn of the notice set above.
    env.pages.update_preview(fmt::format("id={}", capture.id));
    emit_capture_done(env, capture);
}

void save_worker(SaveReceiver receiver) {
    while (auto job = receiver.receive()) {
        // The try block sits inside the loop so that an exception costs just its own job; one that
        // left the thread's function would end the process.
        try {
            handle_save_job(std::move(*job));
        } catch (...) {
            core::log_error(
                core::log_target::kAppExport, "background save: {}",
                core::escape_log_text(core::exception_message(std::current_exception())));
        }
    }
}

// ---- the process's worker ------------------------------------------------------------------

void start_save_worker() {
    SaveSlot& slot = save_slot();
    // Callers that arrive during the first start wait here until it is complete, so the sender is
    // in place whenever this function returns. `queue_background_save` relies on that when it
    // dereferences `slot.sender`.
    std::call_once(slot.started, [&] {
        SaveChannel channel = make_save_channel();
        try {
            std::thread thread([receiver = std::move(channel.receiver)]() mutable {
                ::pthread_setname_np(::pthread_self(), "zv-save");
                save_worker(std::move(receiver));
            });
            thread.detach();
        } catch (const std::system_error& e) {
            core::log_error(core::log_target::kAppExport, "spawn save thread: {}", e.what());
            // Flushed by hand because `std::abort` runs no destructors or exit handlers.
            core::log_flush();
            std::fprintf(stderr, "spawn save thread: %s\n", e.what());
            std::abort();
        }
        std::lock_guard lock(slot.lock);
        slot.sender.emplace(std::move(channel.sender));  // the only sender from here on
    });
}

std::optional<SaveJob> queue_background_save(SaveJob job) {
    start_save_worker();
    SaveSlot& slot = save_slot();
    std::lock_guard lock(slot.lock);
    return slot.sender->send(std::move(job));
}

}  // namespace zv::app
