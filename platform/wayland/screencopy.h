#pragma once
// The frame source of the wlroots compositors (sway, Hyprland, river, labwc, Wayfire): their
// screen copy (zwlr_screencopy_manager_v1) writes an output's pixels into a shared-memory buffer
// of ours. A lone grab asks for one copy and waits for it. While a moving capture (a recording, a
// GIF, a scrolling or interval capture) holds the stream open, grabs that follow one another
// within a second start a stream that asks the compositor for the next copy only once the output
// changed, so that a still screen costs nothing and a grab takes the newest copy at once,
// converted then (a copy no grab takes is never converted). A still capture always waits for a
// copy of its own: the stream's newest copy may be older than the screen by the compositor's
// next frame (the overlay just gone, a window just drawn). Each
// output keeps three buffers (the lone copy's and the stream's two, in turn), reused while the
// compositor's format and size stay, and one converted picture.
//
// Its events are read on a queue of its own by its own thread ("zv-screencopy"), beside the
// connection's event thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/wayland/connection.h"
#include "platform/wayland/frame_source.h"

struct zwlr_screencopy_manager_v1;

namespace zv::platform::wayland {

class Screencopy final : public FrameSource {
public:
    // The compositor's screen copy; null when it offers none (or the thread cannot start).
    static std::unique_ptr<Screencopy> open(WaylandConnection& conn);
    ~Screencopy() override;
    Screencopy(const Screencopy&) = delete;
    Screencopy& operator=(const Screencopy&) = delete;

    std::string_view road() const override { return "screencopy"; }
    std::expected<void, GrabFailure> grab(Rect source, core::Image& dest, bool pointer) override;
    std::expected<void, GrabFailure> begin_stream(bool pointer) override;
    void end_stream() override;

    // One shared-memory buffer the compositor copies into, and the frame requests of one output.
    struct Shm;
    struct Stream;
    struct Frame;
    // The frame listener's entry points (they need the private parts).
    struct Events;

private:
    explicit Screencopy(WaylandConnection& conn);
    void run_events();
    // Sends a copy request for `stream` (the lone copy, or the stream's next); m_mutex held.
    Frame* request(Stream& stream, bool live, int buffer);
    std::uint32_t transform_of(std::uint32_t output) const;
    Stream& stream_of(std::uint32_t output);
    // The output's picture as it is now, with or without the pointer; m_mutex held (waits on it).
    std::expected<void, GrabFailure> picture_now(Stream& stream, bool pointer,
                                                 std::unique_lock<std::mutex>& lock);
    void finish(Frame& frame, bool ready);

    WaylandConnection& m_conn;
    wl_event_queue* m_queue = nullptr;
    wl_display* m_display_wrapper = nullptr;
    wl_registry* m_registry = nullptr;
    wl_shm* m_shm = nullptr;  // the connection's, wrapped onto our queue
    ::zwlr_screencopy_manager_v1* m_manager = nullptr;
    std::uint32_t m_version = 0;

    std::mutex m_mutex;  // everything below, and every dispatch of our queue
    std::condition_variable m_changed;
    std::vector<std::unique_ptr<Stream>> m_streams;
    std::list<std::unique_ptr<Frame>> m_frames;
    int m_moving = 0;  // the moving captures holding the stream open

    int m_wake[2] = {-1, -1};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace zv::platform::wayland
