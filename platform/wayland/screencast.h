#pragma once
// The frame source of the desktops that stream their screen through the ScreenCast portal and
// PipeWire (GNOME, KDE), where the compositor offers no screen copy of its own.
//
// A moving capture opens one portal session for its whole length (`begin_stream`):
// CreateSession, SelectSources (the monitors, the pointer drawn in or not as the capture asks,
// persist mode 2 with the restore token kept from the last session, so that the desktop asks the
// user once), Start, OpenPipeWireRemote, then one PipeWire stream per stream the portal started,
// negotiating shared-memory buffers (MemFd and MemPtr, DMA-BUF mapped where it comes). A restore
// token the desktop no longer knows costs one question, never a failure: the desktop asks again,
// or, where it refuses the token, the session is asked for once more without it. The token the
// desktop answers is kept in `token_file`, beside the settings.
//
// PipeWire's loop thread keeps only each stream's newest buffer and gives the one before back at
// once, so late grabs take the newest picture and nothing queues. A grab converts that buffer
// once to opaque BGRA into the stream's reused picture (a buffer no grab takes is never
// converted) and cuts the rectangle asked for, each stream placed where the portal says its
// monitor lies. When the session ends without us (the desktop stopped it, the node went away),
// grabs fail with that reason until the capture ends; the last `end_stream` closes the session.
//
// Between moving captures the source does not stream: the display's stills go through the
// Screenshot portal.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/wayland/frame_source.h"
#include "platform/wayland/portal.h"

namespace zv::platform::wayland {

// What the portal's Start answered of one stream: its PipeWire node, and where its monitor lies
// on the desktop and how large it is there (absent for a window's stream).
struct CastStream {
    std::uint32_t node = 0;
    std::optional<Point> position;
    std::optional<Point> size;
};

// The streams of Start's results (a{sv} with "streams" a(ua{sv})); empty when there are none.
std::vector<CastStream> cast_streams_of(GVariant* results);

// The place on the desktop of a stream's pictures of `width` x `height` pixels: at its monitor's
// position (the desktop's origin for a window's stream), the picture's own size.
Rect cast_area(const CastStream& stream, std::uint32_t width, std::uint32_t height);

// The portal's cursor mode for a capture (1 hidden, 2 drawn into the picture) among the modes
// the desktop offers (a mask of them; 0 when it does not say).
std::uint32_t cast_cursor_mode(bool pointer, std::uint32_t available);

class ScreenCast final : public FrameSource {
public:
    // The desktop's ScreenCast portal; null when it offers none.
    static std::unique_ptr<ScreenCast> open(Portal& portal, std::filesystem::path token_file);
    ~ScreenCast() override;
    ScreenCast(const ScreenCast&) = delete;
    ScreenCast& operator=(const ScreenCast&) = delete;

    std::string_view road() const override { return "screencast"; }
    std::expected<void, GrabFailure> grab(Rect source, core::Image& dest, bool pointer) override;
    bool streaming() const override;
    std::expected<void, GrabFailure> begin_stream(bool pointer) override;
    void end_stream() override;
    bool stream_asks_user() const override;
    bool stream_ended() const override;

    // The loop's state of one session, and PipeWire's entry points (they need the private
    // parts).
    struct Session;
    struct Events;

private:
    ScreenCast(Portal& portal, std::filesystem::path token_file, std::uint32_t version,
               std::uint32_t cursor_modes);
    // Asks the portal for a session and starts its streams; the reason in the user's words when
    // the desktop refused, the user cancelled or PipeWire is not there.
    std::expected<std::unique_ptr<Session>, GrabFailure> start_session(bool pointer);
    std::expected<std::unique_ptr<Session>, GrabFailure> portal_session(
        bool pointer, const std::optional<std::string>& token);
    std::optional<std::string> stored_token() const;
    void store_token(const std::string& token) const;
    void close(std::unique_ptr<Session> session);

    Portal& m_portal;
    const std::filesystem::path m_token_file;
    const std::uint32_t m_version;
    const std::uint32_t m_cursor_modes;

    mutable std::mutex m_mutex;  // the session's opening, closing and users
    std::unique_ptr<Session> m_session;
    std::uint32_t m_users = 0;
};

}  // namespace zv::platform::wayland
