/*
 * Records sound through a PulseAudio client library that is loaded at run time. Opening a stream
 * resolves the library's entry points, connects to the server and wraps the connection in a stream
 * object. Its start launches a thread that reads pieces from the server and appends them to a
 * queue, and next_packet takes them from the front. The queue and the error text are shared
 * between the threads under one lock, and an atomic flag tells the reader to finish.
 */
#include "platform/linux/pulse_audio.h"

#include <dlfcn.h>
#include <pthread.h>
#include <pulse/error.h>
#include <pulse/simple.h>

#include <atomic>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace zv::platform::linux_os {

namespace {

constexpr std::uint32_t kRate = 48'000;
constexpr std::uint32_t kChannels = 2;
// Two channels of 16-bit samples make 2 * 2 = 4 bytes a frame. A piece is then 48000 / 100 = 480
// frames, or 1920 bytes.
constexpr std::uint32_t kFrameBytes = 4;
constexpr std::uint32_t kPieceFrames = kRate / 100;  // 10 ms

// PulseAudio's simple API, loaded by the first stream opened instead of linked: libpulse with the
// sound-file and codec libraries it depends on cost a few tens of milliseconds at every start,
// and most runs record no sound.
constexpr const char* kPulseLibrary = "libpulse-simple.so.0";

struct PulseApi {
    // decltype takes only the signature from the header and does not use the function, so these
    // lines create no link dependency.
    decltype(&::pa_simple_new) pa_simple_new = nullptr;
    decltype(&::pa_simple_read) pa_simple_read = nullptr;
    decltype(&::pa_simple_free) pa_simple_free = nullptr;
    decltype(&::pa_strerror) pa_strerror = nullptr;  // libpulse's, found through its dependency
};

// The library, loaded and resolved once for the whole process on the first call; an error whose
// text says why not on failure.
const core::Result<PulseApi>& pulse_library() {
    // The initializer of a local static runs once even when several threads arrive together. A
    // failure is kept as well, so loading is not tried again in this process.
    static const core::Result<PulseApi> loaded = []() -> core::Result<PulseApi> {
        void* lib = ::dlopen(kPulseLibrary, RTLD_NOW | RTLD_LOCAL);
        if (!lib) {
            const char* e = ::dlerror();
            std::string why(kPulseLibrary);
            why.append(": ").append(e ? e : "cannot be loaded");
            return core::fail_text(std::move(why));
        }
        PulseApi api{};
        const char* missing = nullptr;
        auto get = [&](auto& slot, const char* name) {
            void* sym = ::dlsym(lib, name);
            // The first name not found is the one reported; later look-ups still run but do not
            // overwrite it.
            if (!sym && !missing) missing = name;
            slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(sym);
        };
        get(api.pa_simple_new, "pa_simple_new");
        get(api.pa_simple_read, "pa_simple_read");
        get(api.pa_simple_free, "pa_simple_free");
        get(api.pa_strerror, "pa_strerror");
        if (missing) {
            ::dlclose(lib);
            return core::fail_text(std::string(missing) + " is missing from " + kPulseLibrary);
        }
        // On success the library is not closed, because the pointers are valid only while it stays
        // loaded.
        return api;
    }();
    return loaded;
}

// The entry points; only once pulse_library() succeeded (every stream was opened through them).
const PulseApi& pulse() { return *pulse_library(); }

struct SimpleDeleter {
    void operator()(pa_simple* s) const { pulse().pa_simple_free(s); }
};

class PulseStream final : public AudioStream {
public:
    explicit PulseStream(std::unique_ptr<pa_simple, SimpleDeleter> s) : m_simple(std::move(s)) {}
    // The reader uses the members, so it must be joined before they are destroyed. Destroying a
    // std::thread that is still joinable would also end the process.
    ~PulseStream() override { stop(); }

    const AudioDeviceFormat& format() const override { return m_format; }

    MediaStatus start() override {
        if (m_reader.joinable()) return {};
        m_stop = false;
        try {
            m_reader = std::thread([this] { read_loop(); });
        } catch (const std::system_error& e) {
            return core::fail_text(std::string(e.what()));
        }
        return {};
    }

    void stop() override {
        m_stop = true;
        // The flag is looked at between reads, so the join waits for the read in progress, about
        // 10 ms while the server delivers.
        if (m_reader.joinable()) m_reader.join();
    }

    MediaResult<std::optional<AudioPacket>> next_packet() override {
        std::lock_guard g(m_lock);
        // Packets queued before a failure are handed out first, and the error shows once the queue
        // is empty. An empty optional means that nothing is ready yet.
        if (m_packets.empty()) {
            if (m_error) return core::fail_text(*m_error);
            return std::optional<AudioPacket>{};
        }
        AudioPacket p = std::move(m_packets.front());
        m_packets.pop_front();
        return std::optional<AudioPacket>(std::move(p));
    }

private:
    void read_loop() {
        pthread_setname_np(pthread_self(), "zv-pulse-read");
        while (!m_stop) {
            AudioPacket p;
            p.frames = kPieceFrames;
            p.data.resize(std::size_t{kPieceFrames} * kFrameBytes);
            int error = 0;
            // Blocks until the whole piece has arrived. The lock is not held here, or next_packet
            // would have to wait for the server too.
            if (pulse().pa_simple_read(m_simple.get(), p.data.data(), p.data.size(), &error) < 0) {
                std::lock_guard g(m_lock);
                m_error = pulse().pa_strerror(error);
                return;
            }
            std::lock_guard g(m_lock);
            m_packets.push_back(std::move(p));
            while (m_packets.size() > kPulseMaxPackets) m_packets.pop_front();
        }
    }

    std::unique_ptr<pa_simple, SimpleDeleter> m_simple;
    AudioDeviceFormat m_format{kRate, kChannels, 16, kFrameBytes, SampleFormat::Int16};
    std::atomic<bool> m_stop{false};
    std::thread m_reader;
    std::mutex m_lock;
    std::deque<AudioPacket> m_packets;   // guarded by m_lock
    std::optional<std::string> m_error;  // guarded by m_lock
};

class PulseAudio final : public Audio {
public:
    MediaResult<std::unique_ptr<AudioStream>> open(AudioEndpoint endpoint) override {
        if (const auto& library = pulse_library(); !library)
            return std::unexpected(library.error());
        const bool system = endpoint == AudioEndpoint::SystemSound;
        const pa_sample_spec spec{PA_SAMPLE_S16LE, kRate, kChannels};
        pa_buffer_attr attr{};
        // All bits set leaves a field to the server's default. Only fragsize is chosen, 480 * 4 =
        // 1920 bytes, to match the pieces the reader asks for.
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = static_cast<std::uint32_t>(-1);
        attr.prebuf = static_cast<std::uint32_t>(-1);
        attr.minreq = static_cast<std::uint32_t>(-1);
        attr.fragsize = kPieceFrames * kFrameBytes;
        int error = 0;
        // A null device name means the default input, so only the monitor has to be named.
        pa_simple* s = pulse().pa_simple_new(
            nullptr, "Zarvelle", PA_STREAM_RECORD, system ? "@DEFAULT_MONITOR@" : nullptr,
            system ? "system sound" : "microphone", &spec, nullptr, &attr, &error);
        if (s == nullptr) return core::fail_text(std::string(pulse().pa_strerror(error)));
        return std::make_unique<PulseStream>(std::unique_ptr<pa_simple, SimpleDeleter>(s));
    }
};

}  // namespace

std::unique_ptr<Audio> make_pulse_audio() { return std::make_unique<PulseAudio>(); }

}  // namespace zv::platform::linux_os
