#include "app/heap_trim.h"

#include <malloc.h>
#include <pthread.h>

#include <system_error>
#include <utility>

namespace zv::app {

QuietTrim::QuietTrim(std::chrono::milliseconds quiet, std::function<void()> trim)
    : m_quiet(quiet), m_trim(std::move(trim)) {}

QuietTrim::~QuietTrim() {
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    if (m_thread) {
        m_thread->join();
        delete m_thread;
    }
}

void QuietTrim::activity() {
    {
        std::lock_guard lock(m_mutex);
        m_last = std::chrono::steady_clock::now();
        if (m_pending) return;  // the waiting thread finds the later time when it wakes
        m_pending = true;
        // Started at the first activity, so a program that never has any runs no such thread.
        if (!m_thread) {
            try {
                m_thread = new std::thread([this] { run(); });
            } catch (const std::system_error&) {
                m_pending = false;
                return;
            }
        }
    }
    m_wake.notify_all();
}

void QuietTrim::run() {
    pthread_setname_np(pthread_self(), "zv-heap-trim");
    std::unique_lock lock(m_mutex);
    while (!m_stop) {
        m_wake.wait(lock, [this] { return m_pending || m_stop; });
        // Until `quiet` has passed since the latest activity (a later one moves that on).
        while (!m_stop && std::chrono::steady_clock::now() < m_last + m_quiet)
            m_wake.wait_until(lock, m_last + m_quiet);
        if (m_stop) break;
        m_pending = false;
        lock.unlock();
        m_trim();
        lock.lock();
    }
}

void note_heap_activity() {
    // Made once and never destroyed: its thread may be waiting when the program ends.
    static QuietTrim* const trim = new QuietTrim(kHeapQuiet, [] { (void)malloc_trim(0); });
    trim->activity();
}

}  // namespace zv::app
