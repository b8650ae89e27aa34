#pragma once
// Gives the heaps' free memory back to the system once the program has been quiet for a while.
// The heap policy (main.cpp) keeps up to 8 MiB free at the top of each thread's heap, so that the
// rows and buffers of one page command are not handed back and faulted in again by the next; a
// program left alone after a burst of commands (the main window's first page, History paged
// through) held that memory for nothing. After each command or page request the trim waits for
// kHeapQuiet without another, then trims every heap once (malloc_trim); nothing runs while the
// program stays idle.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace zv::app {

inline constexpr std::chrono::milliseconds kHeapQuiet{3000};

class QuietTrim {
public:
    // `trim` runs on a thread of its own, `quiet` after the last activity of a burst.
    QuietTrim(std::chrono::milliseconds quiet, std::function<void()> trim);
    QuietTrim(const QuietTrim&) = delete;
    QuietTrim& operator=(const QuietTrim&) = delete;
    ~QuietTrim();

    // Some work was done: a trim follows once `quiet` has passed without more.
    void activity();

private:
    void run();

    std::chrono::milliseconds m_quiet;
    std::function<void()> m_trim;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_pending = false;
    bool m_stop = false;
    std::chrono::steady_clock::time_point m_last{};
    std::thread* m_thread = nullptr;
};

// The program's own: trims the process's heaps (malloc_trim) after kHeapQuiet.
void note_heap_activity();

}  // namespace zv::app
