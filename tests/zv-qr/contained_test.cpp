#include "zv-qr/contained.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "code_images.h"
#include "zv-qr/reader.h"

namespace zv::qr {
namespace {

using namespace std::chrono_literals;
using test::canvas;
using test::paste;
using test::qr_image;

// A screenshot with one QR code whose first pixel tells the failing helper what to do.
core::Image shot_with(std::string_view payload, std::uint8_t first_grey) {
    core::Image img = canvas(300, 300);
    paste(img, qr_image(payload), 40, 40);
    std::uint8_t* p = img.pixel(0, 0);
    p[0] = p[1] = p[2] = first_grey;
    return img;
}

TEST(CodeReader, OneHelperServesEveryScan) {
    CodeReader reader(ZV_CODE_READER_PATH);
    EXPECT_EQ(reader.starts(), 0);  // nothing runs before the first scan
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(scan_image_codes(reader, shot_with("scan " + std::to_string(i), 200).view()),
                  std::vector<std::string>{"scan " + std::to_string(i)});
    const core::Image both = shot_with("both", 200);
    EXPECT_EQ(scan_codes_job(reader, both.view()).texts, std::vector<std::string>{"both"});
    EXPECT_EQ(reader.starts(), 1);
}

TEST(CodeReader, AHelperThatDiesOrThrowsCostsOnlyThatScan) {
    struct Case {
        const char* name;
        std::uint8_t trigger;
    };
    const Case cases[] = {{"aborts", 1}, {"throws", 3}};
    for (const Case& c : cases) {
        // A helper that dies is noticed when its socket closes, not at the deadline: the deadline
        // here is longer than the test may run, so only the closed socket can end the request.
        CodeReader reader(ZV_FAILING_READER_PATH, 24h);
        ASSERT_EQ(scan_image_codes(reader, shot_with("before", 200).view()),
                  std::vector<std::string>{"before"})
            << c.name;
        // The failing request gives nothing, and the program (this test) goes on.
        EXPECT_TRUE(scan_image_codes(reader, shot_with("lost", c.trigger).view()).empty())
            << c.name;
        EXPECT_TRUE(scan_codes_job(reader, shot_with("lost", c.trigger).view()).texts.empty())
            << c.name;
        // A new helper answers the next scan.
        EXPECT_EQ(scan_image_codes(reader, shot_with("after", 200).view()),
                  std::vector<std::string>{"after"})
            << c.name;
        EXPECT_GE(reader.starts(), 3) << c.name;
    }
}

TEST(CodeReader, AHelperThatNeverAnswersIsStoppedAtTheDeadline) {
    // The helper waits forever, so whatever the machine's load the deadline is what ends it.
    CodeReader reader(ZV_FAILING_READER_PATH, 300ms);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(scan_image_codes(reader, shot_with("hangs", 2).view()).empty());
    // Not before the deadline, and not for ever after it (a generous bound for a loaded machine).
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 30s);
    EXPECT_EQ(reader.starts(), 1);
    // The stopped helper is replaced by the next scan, and a scan that ran out of time is not
    // asked a second time: one more helper, not two.
    EXPECT_TRUE(scan_codes_job(reader, shot_with("hangs", 2).view()).texts.empty());
    EXPECT_EQ(reader.starts(), 2);
}

// A helper that was stopped, or that sleeps without answering, is noticed long before a deadline
// of a day: the scan gives nothing, and a new helper answers the next one.
TEST(CodeReader, AHelperThatStopsAnsweringIsReplacedWithoutWaitingForTheDeadline) {
    struct Case {
        const char* name;
        std::uint8_t trigger;
    };
    const Case cases[] = {{"stopped by a signal", 4}, {"asleep", 2}};
    for (const Case& c : cases) {
        CodeReader reader(ZV_FAILING_READER_PATH, 24h);
        EXPECT_TRUE(scan_image_codes(reader, shot_with("lost", c.trigger).view()).empty())
            << c.name;
        EXPECT_EQ(reader.starts(), 1) << c.name;
        EXPECT_EQ(scan_image_codes(reader, shot_with("after", 200).view()),
                  std::vector<std::string>{"after"})
            << c.name;
        EXPECT_EQ(reader.starts(), 2) << c.name;
    }
}

TEST(CodeReader, AMissingHelperGivesNoCodes) {
    CodeReader reader("/nonexistent/zv-code-reader");
    const core::Image img = shot_with("missing", 200);
    EXPECT_TRUE(scan_image_codes(reader, img.view()).empty());
    EXPECT_TRUE(scan_codes_job(reader, img.view()).codes.empty());
    EXPECT_EQ(reader.starts(), 0);
}

TEST(CodeReader, ScansFromSeveralThreadsTakeTurns) {
    CodeReader reader(ZV_CODE_READER_PATH);
    std::vector<std::vector<std::string>> got(4);
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                got[t] = scan_image_codes(reader, shot_with("t" + std::to_string(t), 200).view());
            });
    }
    for (int t = 0; t < 4; ++t)
        EXPECT_EQ(got[t], std::vector<std::string>{"t" + std::to_string(t)});
    EXPECT_EQ(reader.starts(), 1);
}

}  // namespace
}  // namespace zv::qr
