// Where the phone receiver listens, on the user's road: the program as the README starts it, in a
// network namespace of this test's own (so the machine's real addresses and ports do not count),
// once with an address on a private network and once with none. The receiver listens only on
// the address the phone page shows, as `ss -ltn` lists the listening sockets; with no private
// address it does not listen, and the page says there is no network.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/program.h"
#include "tests/support/test_support.h"

namespace zv::app {
namespace {

using namespace std::chrono_literals;

constexpr int kPhonePort = 47123;

// The local addresses of the sockets listening on the port, as `ss -ltn` lists them.
std::vector<std::string> listeners_on(int port) {
    const auto r = zv::test::run_command(fmt::format("ss -Hltn 'sport = :{}'", port));
    std::vector<std::string> out;
    std::istringstream lines(r.out);
    std::string state, recv_q, send_q, local, peer;
    while (lines >> state >> recv_q >> send_q >> local >> peer) out.push_back(local);
    return out;
}

TEST(PhoneListenRoad, TheReceiverListensOnlyOnTheAddressItShowsAndNowhereWithoutOne) {
    ASSERT_TRUE(zv::test::have_tool("ss")) << "ss is needed (Debian iproute2)";
    ASSERT_TRUE(zv::test::have_tool("ip")) << "ip is needed (Debian iproute2)";
    struct Case {
        const char* name;
        const char* address;  // the machine's private address; none: only the loopback
    };
    const Case cases[] = {{"a private network", "192.168.77.5"}, {"no private network", nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A network of this test's own for this thread and what it starts.
        if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no network namespace can be made here";
        ASSERT_EQ(zv::test::run_command("ip link set lo up").status, 0);
        if (c.address) {
            // The address sits on the loopback with the default route through it: the program's
            // probes of the network leave from it, as from a LAN card's.
            ASSERT_EQ(zv::test::run_command(fmt::format("ip addr add {}/24 dev lo && ip route add "
                                                        "default dev lo src {}",
                                                        c.address, c.address))
                          .status,
                      0);
        }
        zv::test::Program program;
        program.write_config(fmt::format(R"({{"state": {{"firstRunDone": true}},)"
                                         R"( "phone": {{"enabled": true, "port": {}}}}})",
                                         kPhonePort));
        ASSERT_TRUE(program.start({.args = {"--tray"}, .test_transport = true})) << program.error();
        const std::string first = program.invoke_when_ready("phone_status");
        const auto status = nlohmann::json::parse(first, nullptr, false);
        ASSERT_TRUE(status.is_object()) << first;
        if (c.address) {
            ASSERT_EQ(status.value("running", false), true) << first;
            const std::string shown = fmt::format("http://{}:{}", c.address, kPhonePort);
            EXPECT_EQ(status["hosts"], nlohmann::json::array({shown})) << first;
            EXPECT_NE(status.value("link", std::string()).find(c.address), std::string::npos);
            EXPECT_EQ(listeners_on(kPhonePort),
                      std::vector<std::string>{fmt::format("{}:{}", c.address, kPhonePort)});
        } else {
            EXPECT_EQ(status.value("running", true), false) << first;
            EXPECT_EQ(status["error"], "phone.noNetwork") << first;
            EXPECT_TRUE(status["hosts"].empty()) << first;
            EXPECT_TRUE(listeners_on(kPhonePort).empty());
            EXPECT_NE(program.log_text().find("no address on a private network; not listening"),
                      std::string::npos)
                << program.log_text();
        }
        EXPECT_EQ(program.stop(), 0);
    }
}

}  // namespace
}  // namespace zv::app
