// The camera on Video4Linux2: the list read from a fixture of the kernel's video4linux folder,
// and the ways a camera fails to open (none there, a node that is gone, a node that is no
// camera), each reaching the webcam thread as a refusal. No camera exists on the test machines,
// so a delivering camera is tried only through the webcam thread's seam (tests/zv-media).

#include "platform/linux/v4l2_camera.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "tests/support/test_support.h"
#include "zv-media/webcam.h"

namespace zv::platform::linux_os {
namespace {

namespace fs = std::filesystem;

// One entry of the class folder: a folder "videoN" with its attribute files (none: left out).
struct Node {
    std::string entry;
    std::optional<std::string> name;
    std::optional<std::string> index;
};

void make_tree(const fs::path& root, const std::vector<Node>& nodes) {
    fs::create_directories(root);
    for (const auto& n : nodes) {
        fs::create_directories(root / n.entry);
        if (n.name) test::write_file(root / n.entry / "name", *n.name);
        if (n.index) test::write_file(root / n.entry / "index", *n.index);
    }
}

TEST(V4l2Camera, ListsTheCaptureNodesInNumberOrderWithTheirNames) {
    struct Case {
        const char* what;
        std::vector<Node> nodes;
        std::vector<CameraDevice> expected;
    };
    // clang-format off
    const Case cases[] = {
        {"no folder at all", {}, {}},
        {"a laptop camera with its metadata node",
         {{"video0", "Integrated Camera: Integrated C\n", "0\n"},
          {"video1", "Integrated Camera: Integrated C\n", "1\n"}},
         {{"/dev/video0", "Integrated Camera: Integrated C"}}},
        {"numbers sorted as numbers, not as text",
         {{"video10", "USB Camera\n", "0\n"},
          {"video2", "HD Webcam C270\n", "0\n"},
          {"video11", "USB Camera\n", "1\n"}},
         {{"/dev/video2", "HD Webcam C270"}, {"/dev/video10", "USB Camera"}}},
        {"an old driver without index or name files",
         {{"video3", std::nullopt, std::nullopt}},
         {{"/dev/video3", "video3"}}},
        {"other devices of the class are not cameras",
         {{"vbi0", "Tuner\n", "0\n"}, {"radio0", "Radio\n", "0\n"}, {"videox", "X\n", "0\n"},
          {"video", "Y\n", "0\n"}, {"video4", "Capture card\n", "0\n"}},
         {{"/dev/video4", "Capture card"}}},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::ScratchDir dir("zv-v4l2");
        const fs::path root = dir.path() / "video4linux";
        if (!c.nodes.empty()) make_tree(root, c.nodes);
        EXPECT_EQ(list_cameras(root, "/dev"), c.expected);
    }
}

// Runs the webcam thread against `camera` and answers its start reply.
std::optional<bool> webcam_answer(Camera& camera) {
    auto [reply, waiter] = media::WebcamReply::make();
    auto sender = std::make_shared<media::WebcamReply::Sender>(std::move(reply));
    auto slot = std::make_shared<media::WebcamSlot>();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    media::webcam_thread(&camera, sender, slot, stop);
    sender.reset();
    return waiter.wait(std::chrono::seconds(30));
}

TEST(V4l2Camera, EveryWayOfNotOpeningIsARefusalWithItsReason) {
    test::ScratchDir dir("zv-v4l2");
    const fs::path root = dir.path() / "video4linux";
    const fs::path dev = dir.path() / "dev";
    fs::create_directories(dev);
    {
        SCOPED_TRACE("no camera");
        make_tree(root, {});
        V4l2Camera camera(root, dev);
        const auto opened = camera.open_first();
        ASSERT_FALSE(opened);
        EXPECT_EQ(core::format_core_error(opened.error()), "no camera found in " + root.string());
        EXPECT_EQ(webcam_answer(camera), false);
    }
    {
        SCOPED_TRACE("a listed camera whose node has gone (unplugged)");
        make_tree(root, {{"video0", "Gone Cam\n", "0\n"}});
        V4l2Camera camera(root, dev);
        const auto opened = camera.open_first();
        ASSERT_FALSE(opened);
        EXPECT_NE(opened.error().text.find("Gone Cam (" + (dev / "video0").string() + "): "),
                  std::string::npos)
            << core::format_core_error(opened.error());
        EXPECT_NE(opened.error().text.find("No such file or directory"), std::string::npos)
            << core::format_core_error(opened.error());
        EXPECT_EQ(webcam_answer(camera), false);
    }
    {
        SCOPED_TRACE("a node that is no camera");
        test::write_file(dev / "video0", "not a device");
        V4l2Camera camera(root, dev);
        const auto opened = camera.open_first();
        ASSERT_FALSE(opened);
        EXPECT_TRUE(opened.error().text.starts_with("Gone Cam ("))
            << core::format_core_error(opened.error());
        EXPECT_EQ(webcam_answer(camera), false);
    }
}

}  // namespace
}  // namespace zv::platform::linux_os
