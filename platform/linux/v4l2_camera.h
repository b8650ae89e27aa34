#pragma once
// The user's camera on Video4Linux2, read through FFmpeg's device library: the cameras are
// listed from the kernel's video4linux class folder, the first one is opened at 640 x 480 and
// 30 pictures a second (the driver may answer with the nearest size it has), and every picture
// is converted to 32-bit blue, green, red, alpha, rows top-down.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/camera.h"

namespace zv::platform::linux_os {

inline constexpr std::uint32_t kCameraWidth = 640;
inline constexpr std::uint32_t kCameraHeight = 480;
inline constexpr std::uint32_t kCameraRate = 30;
// The largest picture a camera may deliver (3840 x 2160); a larger one is refused.
inline constexpr std::uint64_t kMaxCameraPixels = 8'294'400;

// One video capture device: its device node and the name the driver gives it.
struct CameraDevice {
    std::filesystem::path node;  // /dev/videoN
    std::string name;
    bool operator==(const CameraDevice&) const = default;
};

// The cameras under `class_dir` (normally /sys/class/video4linux), in the order of their
// numbers: each "videoN" entry whose "index" is 0 (a device's further nodes carry its metadata,
// not its pictures), named by its "name" file, with its node under `dev_dir`.
std::vector<CameraDevice> list_cameras(
    const std::filesystem::path& class_dir = "/sys/class/video4linux",
    const std::filesystem::path& dev_dir = "/dev");

class V4l2Camera final : public Camera {
public:
    explicit V4l2Camera(std::filesystem::path class_dir = "/sys/class/video4linux",
                        std::filesystem::path dev_dir = "/dev")
        : m_class_dir(std::move(class_dir)), m_dev_dir(std::move(dev_dir)) {}
    MediaResult<std::unique_ptr<CameraStream>> open_first() override;
    // Opens one device node: a node that is no camera, busy or gone answers the system's text.
    static MediaResult<std::unique_ptr<CameraStream>> open(const CameraDevice& device);

private:
    std::filesystem::path m_class_dir;
    std::filesystem::path m_dev_dir;
};

}  // namespace zv::platform::linux_os
