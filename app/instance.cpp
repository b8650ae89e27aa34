/*
 * Repeats a single-instance start while it answers Alone, and writes the entry address into a new
 * private file. The two functions share no state. The waiting goes through the clock it is given,
 * for both measuring and sleeping, so a simulated clock can drive it.
 */
#include "app/instance.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "zv-core/log_targets.h"
#include "zv-core/logger.h"

namespace zv::app {
namespace {

namespace target = core::log_target;

}  // namespace

core::Result<shell::SingleInstance::Start> start_single_instance(
    const std::function<core::Result<shell::SingleInstance::Start>()>& attempt,
    platform::Clock& clock) {
    using Role = shell::SingleInstance::Role;
    // With instant attempts and exact sleeps the tries fall at 0, 50, 100 ms and so on, and the
    // one at 10 000 ms is the last.
    const platform::Instant begun = clock.now();
    for (;;) {
        auto started = attempt();
        // An error ends the wait like a settled role does; only Alone is tried again.
        if (!started || started->role != Role::Alone) {
            const auto waited = clock.now() - begun;
            if (waited > kInstanceWaitReport) {
                core::log_info(
                    target::kApp, "waited {} ms for the starting instance",
                    std::chrono::duration_cast<std::chrono::milliseconds>(waited).count());
            }
            return started;
        }
        if (clock.now() - begun >= kInstanceWaitLimit) {
            core::log_warn(target::kApp,
                           "another instance holds the lock but never became ready (10 s)");
            // The caller gets the Alone start itself, not an error, and has to handle that role.
            return started;
        }
        clock.sleep_for(kInstanceWaitPoll);
    }
}

core::Status write_entry_file(const std::filesystem::path& file, std::string_view address) {
    // Only into a private folder, and only as a new file: the address carries the secret.
    const auto folder = file.parent_path();
    if (folder.empty() || !file.is_absolute())
        return core::fail(core::CoreError::other("the entry file must be an absolute path"));
    // lstat does not follow a link, so a link in the folder's place fails the directory test. Mode
    // 0700 passes; 0750 leaves 050 under the mask and is refused.
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) return core::fail(core::CoreError::from_errno(errno));
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0)
        return core::fail(core::CoreError::other("the entry file's folder is not private"));
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return core::fail(core::CoreError::from_errno(errno));
    std::string text(address);
    text.push_back('\n');
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // close and unlink may overwrite errno, so it is saved before the partial file is
            // removed.
            const int err = errno;
            ::close(fd);
            ::unlink(file.c_str());
            return core::fail(core::CoreError::from_errno(err));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) return core::fail(core::CoreError::from_errno(errno));
    return {};
}

}  // namespace zv::app
