#pragma once
// Running the third-party code reader where its abnormal failures cannot take the program down.
// The barcode library checks its own invariants with assertions that abort the process (two equal
// barcodes side by side in one row are enough), so a C++ guard cannot catch them. The reader runs
// in a small helper executable of ours, zv-code-reader, installed beside the program: started on
// the first request, kept for the next ones, and started again after it crashed, stopped answering
// or overran the time limit. Each request sends one grey plane over a socket and gets the decoded
// codes back.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "zv-qr/passes.h"

namespace zv::qr {

// A request that has not been answered after this long kills the helper and counts as failed.
inline constexpr std::chrono::milliseconds kReaderDeadline{60'000};
// A helper that stops answering sooner is noticed sooner: one stopped (by a signal or a tracer)
// for this long, or asleep without using the processor for the stall limit, is killed, and the
// request counts as timed out.
inline constexpr std::chrono::milliseconds kReaderStopNotice{1'000};
inline constexpr std::chrono::milliseconds kReaderStallLimit{3'000};

// The helper's file name, looked for in the folder of the running program.
inline constexpr std::string_view kReaderHelperName = "zv-code-reader";

// The helper beside the running executable (/proc/self/exe's folder).
std::string reader_helper_beside_program();

// One helper process, shared by every scan of the program. Requests are answered one at a time;
// callers on other threads wait for their turn.
class CodeReader {
public:
    explicit CodeReader(std::string helper_path,
                        std::chrono::milliseconds deadline = kReaderDeadline);
    ~CodeReader();
    CodeReader(const CodeReader&) = delete;
    CodeReader& operator=(const CodeReader&) = delete;

    enum class Failure { NotStarted, Crashed, TimedOut };
    // The codes the helper found in the plane (width x height bytes), or why there are none: it
    // could not be started, it crashed or answered garbage, or it overran the deadline. Each
    // failure is logged at error level under `what`, and the next request starts a new helper.
    std::expected<std::vector<RawCode>, Failure> read(std::string_view what,
                                                      const std::uint8_t* plane,
                                                      std::uint32_t width, std::uint32_t height,
                                                      const ReadOptions& options);

    // How many helpers have been started so far (the first one included).
    int starts() const;

private:
    bool start_locked();
    void stop_locked();

    const std::string m_path;
    const std::chrono::milliseconds m_deadline;
    mutable std::mutex m_mutex;
    pid_t m_pid = -1;
    int m_fd = -1;
    int m_starts = 0;
};

// The helper's side: answers requests arriving on `fd` with `read` until the other end closes.
// Returns the process's exit code.
using PlaneReader = std::function<std::vector<RawCode>(
    const std::uint8_t* plane, std::uint32_t width, std::uint32_t height, const ReadOptions&)>;
int serve_code_reader(int fd, const PlaneReader& read);

}  // namespace zv::qr
