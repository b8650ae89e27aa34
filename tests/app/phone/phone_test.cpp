// The phone receiver in the running program, on 127.0.0.1: it follows the phone switch, the port
// and the language; a real client (curl, and a Node client for sealed uploads) reaches the page,
// the hello check and both upload routes, and an accepted image enters the pipeline as a phone
// capture, records its device and tells the pages; the phone commands answer the status, forget
// the devices and make a new key.

#include "app/phone/phone.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>

#include "app/app.h"
#include "app/phone/phone_commands.h"
#include "app/state.h"
#include "app/wiring.h"
#include "tests/app/app_fixture.h"
#include "tests/app/event_stream.h"
#include "tests/support/test_support.h"
#include "zv-core/png.h"
#include "zv-phone/auth.h"

namespace zv::app {
namespace {

using app_fixture::Fixture;
using nlohmann::json;

// One fixed key for the whole file: start() writes it into phone.json and the clients send it, so
// the tests can compare the running key, the stored key and the pairing link with a known value.
const std::string kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

// A port nobody listens on now.
std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves sin_port at 0, which asks the system to pick an unused port on
    // bind; getsockname then reads back the port it chose, and closing the socket frees it for the
    // receiver.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// status stays 0 when no HTTP answer arrived: curl then writes 000 as the code, and atoi turns
// that into 0. The check that a stopped receiver no longer listens rests on this.
struct Curl {
    int status = 0;
    std::string body;
};

// curl as a phone's client: no "Expect: 100-continue", from `from`, the status on the last line.
Curl curl(std::uint16_t port, const std::string& path, const std::string& options,
          const std::string& from = "127.0.0.1") {
    const auto run = zv::test::run_command(
        fmt::format("curl -sS --max-time 30 -H 'Expect:' --interface {} {} -w '\\n%{{http_code}}' "
                    "http://127.0.0.1:{}{}",
                    from, options, port, path));
    Curl out;
    // The last newline is the one the -w format adds, so newlines inside the body do no harm. For
    // the output {"ok":true}, newline, 200, nl is 11: the first 11 characters are the body and
    // atoi reads 200 from position 12.
    const auto nl = run.out.rfind('\n');
    if (nl == std::string::npos) return out;
    out.body = run.out.substr(0, nl);
    out.status = std::atoi(run.out.c_str() + nl + 1);
    return out;
}

class PhoneApp : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(zv::test::have_tool("curl")) << "curl is needed (scripts/setup installs it)";
        ::setenv(std::string(kPhoneAddressVariable).c_str(), "127.0.0.1", 1);
    }

    // Starts the program with the receiver switched on at `port`, with `key` in phone.json.
    void start(Fixture& f, std::uint16_t port, bool enabled = true, const std::string& key = kKey) {
        // The settings and phone.json both have to be on disk before f.setup() starts the program,
        // or the receiver would not come up with this port and key.
        auto config = app_fixture::settings_with_first_run_done();
        config.phone.enabled = enabled;
        config.phone.port = port;
        f.write_settings(config);
        const auto store = phone_store_path(f);
        std::filesystem::create_directories(store.parent_path());
        // An empty key leaves phone.json unwritten while its directory still exists, so the
        // program starts without a stored key.
        if (!key.empty())
            zv::test::write_file(store, fmt::format("{{\"key\":\"{}\",\"devices\":[]}}", key));
        f.setup();
    }
    static std::filesystem::path phone_store_path(Fixture& f) {
        return *f.backend->folders.path(platform::KnownFolder::LocalData) / std::string(kAppId) /
               "phone.json";
    }
    // Runs one phone command through a router of its own and waits for the answer. The commands
    // act on the running program's phone runtime, but the list of local addresses is fixed, so
    // hosts and link do not depend on the machine's network cards.
    static shell::Outcome call(Fixture& f, const std::string& command) {
        CommandTable table;
        auto env = std::make_shared<PhoneCommandEnv>(PhoneCommandEnv{
            .runtime = program_services(f.app).phone,
            .local_addresses = [] { return Ipv4List{0xC0A80114}; }});  // 192.168.1.20
        add_phone_commands(table, env);
        auto runtime = std::make_shared<shell::AsyncRuntime>(1);
        Router router(f.app, std::move(table), runtime);
        // A std::promise cannot be copied, so the responder shares it through a pointer; this also
        // keeps it alive for an answer given on the worker thread of the runtime.
        auto promise = std::make_shared<std::promise<shell::Outcome>>();
        auto future = promise->get_future();
        shell::Call c;
        c.window = "main";
        c.command = command;
        c.args = json::object();
        c.responder =
            shell::Responder([promise](shell::Outcome o) { promise->set_value(std::move(o)); });
        EXPECT_TRUE(router.invoke_handler(c));
        // Blocks until the command has answered, so a test can look at the store or the receiver
        // right after call() returns.
        return future.get();
    }
    // An outcome that holds an error becomes a null json here. A test that expects an error
    // therefore compares the Outcome itself, as the one for a key that cannot be stored does.
    static json status_of(const shell::Outcome& outcome) {
        if (!outcome) return json();
        return std::get<json>(*outcome);
    }
    // Loads the key through the store and not from rt.running, so the tests can tell a key that
    // was saved from one the receiver merely holds in memory.
    static std::string store_key(Fixture& f) {
        return program_services(f.app).phone.store.load().store.key;
    }
};

TEST_F(PhoneApp, FollowsTheSwitchThePortAndTheLanguage) {
    Fixture f("phone-life");
    const std::uint16_t port = free_port();
    start(f, port);
    PhoneRuntime& rt = program_services(f.app).phone;
    {
        // running is read under receiver_lock, and the block ends before the requests and restarts
        // below, so the test does not hold the lock across them.
        std::lock_guard guard(rt.receiver_lock);
        ASSERT_TRUE(rt.running);
        EXPECT_EQ(rt.running->server.port(), port);
        EXPECT_EQ(rt.running->key, kKey) << "the stored key is used as it stands";
    }
    // The page is served without a key, while the hello check below needs one.
    const Curl page = curl(port, "/", "");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<html lang=\"en\">"), std::string::npos);
    const Curl hello = curl(port, "/zv/v1/hello", "-H 'Authorization: Bearer " + kKey + "'");
    EXPECT_EQ(hello.status, 200);
    const json info = json::parse(hello.body);
    EXPECT_EQ(info["app"], "Zarvelle");
    // 64 MiB: 64 * 1024 * 1024 = 67108864.
    EXPECT_EQ(info["maxBytes"], 67108864);
    EXPECT_EQ(info["protocol"], 1);
    EXPECT_EQ(info["version"], "0.4.9");
    // The key may come as a Bearer token or in X-ZV-Key; a wrong one gets 401.
    EXPECT_EQ(curl(port, "/zv/v1/hello", "-H 'X-ZV-Key: nope'").status, 401);

    // Each start of the receiver logs this line once, so its count tells restarts apart from calls
    // that change nothing: 1 after the start, still 1 after a repeated start, 2 after the change
    // of language.
    const std::string listening = fmt::format("phone receiver listening on port {}", port);
    EXPECT_EQ(app_fixture::count_of(f.new_log(), listening), 1u);
    start_phone_receiver(program_services(f.app).phone);  // nothing changed: nothing happens
    EXPECT_EQ(app_fixture::count_of(f.new_log(), listening), 1u);

    auto config = config_snapshot(app_state(f.app));
    config.general.language = "de";
    ASSERT_TRUE(apply_settings(f.app, config));
    EXPECT_EQ(app_fixture::count_of(f.new_log(), listening), 2u)
        << "the language restarts the receiver";
    EXPECT_NE(curl(port, "/", "").body.find("<html lang=\"de\">"), std::string::npos);

    // config still carries the language "de" from the step before, so the switch is the only
    // setting that changes here.
    config.phone.enabled = false;
    ASSERT_TRUE(apply_settings(f.app, config));
    EXPECT_EQ(app_fixture::count_of(f.new_log(), "phone receiver stopped"), 1u);
    EXPECT_FALSE(rt.running);
    EXPECT_EQ(curl(port, "/", "").status, 0) << "nothing listens any more";
    const json off = status_of(call(f, "phone_status"));
    EXPECT_EQ(off["enabled"], false);
    EXPECT_EQ(off["running"], false);
    EXPECT_TRUE(off["port"].is_null());
    // Being switched off is not an error: the port and the error are both null, unlike a busy
    // port, which sets an error word.
    EXPECT_TRUE(off["error"].is_null());
}

TEST_F(PhoneApp, UploadsReachThePipelineAsPhoneCaptures) {
    Fixture f("phone-upload");
    const std::uint16_t port = free_port();
    start(f, port);
    // The event stream is opened before the first upload, so the phone:received event cannot be
    // missed. until() gives the payload as JSON text, which is why the expected names carry their
    // own quotes.
    testing::EventStream page(*f.app, "main");
    zv::test::ScratchDir dir;

    // A plain upload of a PNG, by curl, with the name percent-encoded.
    core::Image image{3, 2, std::vector<std::uint8_t>(24, 200)};
    // The pixel buffer holds 3 * 2 pixels of 4 bytes each, which makes the 24 bytes above.
    const auto png = core::encode_png(image.view(), false);
    ASSERT_TRUE(png);
    zv::test::write_file(dir.path() / "shot.png", *png);
    // The device header is cleaned on arrival: the outer spaces go and the semicolon becomes a
    // space, so the event, the capture source and the device list all say "My Phone".
    const Curl plain =
        curl(port, "/zv/v1/image",
             fmt::format("-H 'Authorization: Bearer {}' -H 'X-ZV-Name: my%20shot.png' "
                         "-H 'X-ZV-Device:  My;Phone ' --data-binary @{}",
                         kKey, zv::test::quote(dir.path() / "shot.png")));
    EXPECT_EQ(plain.status, 200);
    EXPECT_EQ(plain.body, "{\"ok\":true}");
    EXPECT_EQ(page.until("phone:received"), "\"My Phone\"");
    auto capture = newest_capture(app_state(f.app));
    ASSERT_TRUE(capture);
    EXPECT_EQ(capture->source, core::CaptureSource::phone("My Phone"));
    EXPECT_EQ(capture->width, 3u);
    {
        // The notice has a lock of its own within the capture, held here just for the comparison.
        std::lock_guard guard(capture->notice_lock);
        EXPECT_EQ(capture->notice, "phone.received:My Phone");
    }

    // A sealed JPEG from the Node client, stored turned (orientation 6): upright on arrival.
    const auto jpeg = dir.path() / "photo.jpg";
    // With -n exiftool takes 6 as the raw orientation value, a quarter turn. The stored pixels are
    // 40 by 20, so the upright capture has to be 20 wide and 40 high.
    const auto made = zv::test::run_command(
        "convert -size 40x20 xc:red " + zv::test::quote(jpeg) +
        " && exiftool -q -overwrite_original -n -Orientation=6 " + zv::test::quote(jpeg));
    ASSERT_EQ(made.status, 0) << made.out;
    const std::string client = std::string(ZV_TEST_DATA_DIR) + "/phone_client.mjs";
    const auto sealed =
        zv::test::run_command(fmt::format("node {} sealed {} {} {} 'photo%201.jpg' Pixel", client,
                                          port, kKey, zv::test::quote(jpeg)));
    EXPECT_EQ(sealed.out, "200 {\"ok\":true}\n");
    EXPECT_EQ(page.until("phone:received"), "\"Pixel\"");
    capture = newest_capture(app_state(f.app));
    ASSERT_TRUE(capture);
    EXPECT_EQ(capture->width, 20u);
    EXPECT_EQ(capture->height, 40u);

    // The same seal twice: refused as replayed; the proof opens hello.
    const auto t = std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count());
    // The time and the nonce are given on the command line, so each run of this command sends the
    // same pair; the first is accepted and the later ones get 409.
    const std::string once = fmt::format("node {} sealed {} {} {} '' Pixel {} AAAAAAAAAAAAAAAA",
                                         client, port, kKey, zv::test::quote(jpeg), t);
    EXPECT_EQ(zv::test::run_command(once).out, "200 {\"ok\":true}\n");
    EXPECT_EQ(zv::test::run_command(once).out, "409 {\"error\":\"replayed\"}\n");
    // A restart that keeps the key keeps the replay cache.
    auto config = config_snapshot(app_state(f.app));
    // The language is changed only to force a restart; the key stays the same, and the repeated
    // upload must still be refused after it.
    config.general.language = "fr";
    ASSERT_TRUE(apply_settings(f.app, config));
    EXPECT_EQ(zv::test::run_command(once).out, "409 {\"error\":\"replayed\"}\n");
    // So does the next run of the program: the nonces are kept beside "phone.json".
    phone::ReplayGuard next_run(
        phone::phone_nonces_path(program_services(f.app).phone.store.path()));
    // Both time arguments are the upload's own time, so the nonce alone decides: the used one is
    // refused, and the one that differs in its last letter is accepted.
    EXPECT_FALSE(next_run.would_accept("AAAAAAAAAAAAAAAA", std::stoull(t), std::stoll(t)));
    EXPECT_TRUE(next_run.would_accept("AAAAAAAAAAAAAAAB", std::stoull(t), std::stoll(t)));
    const auto hello =
        zv::test::run_command(fmt::format("node {} hello {} {}", client, port, kKey));
    EXPECT_TRUE(hello.out.starts_with("200 {\"app\":\"Zarvelle\"")) << hello.out;

    // Undecodable bytes: 415 and no device recorded for them.
    EXPECT_EQ(curl(port, "/zv/v1/image",
                   fmt::format("-H 'X-ZV-Key: {}' -H 'X-ZV-Device: Broken' --data-binary "
                               "$'\\xff\\xd8\\xff\\x00junk'",
                               kKey))
                  .status,
              415);
    const phone::Store store = program_services(f.app).phone.store.load().store;
    ASSERT_EQ(store.devices.size(), 2u);
    EXPECT_EQ(store.devices[0].name, "Pixel");
    // Two uploads count for Pixel: the photo and the first run of the repeated seal. The replays
    // answered with 409 add nothing. Pixel stands first although My Phone uploaded earlier.
    EXPECT_EQ(store.devices[0].count, 2u);
    EXPECT_EQ(store.devices[1].name, "My Phone");
    EXPECT_EQ(store.key, kKey);
}

TEST_F(PhoneApp, StatusForgetAndNewKey) {
    Fixture f("phone-commands");
    const std::uint16_t port = free_port();
    start(f, port);
    const json status = status_of(call(f, "phone_status"));
    EXPECT_EQ(status["enabled"], true);
    EXPECT_EQ(status["running"], true);
    EXPECT_EQ(status["port"], port);
    EXPECT_EQ(status["hosts"], json::array({fmt::format("http://192.168.1.20:{}", port)}));
    const std::string link = status["link"];
    // The pairing data follows the "#", a part of the address that browsers do not send to the web
    // server, so the key in k= stays on the phone's side.
    EXPECT_EQ(link, fmt::format("{}#v=1&h=192.168.1.20&p={}&k={}&n={}", kPairingPageBase, port,
                                kKey, percent_encode(pc_name())));
    EXPECT_TRUE(status["qrSvg"].get<std::string>().starts_with("<svg"));
    EXPECT_TRUE(status["error"].is_null());
    EXPECT_EQ(status["pcName"], pc_name());
    // A name kept from before bidirectional controls were dropped is shown without them.
    ASSERT_TRUE(program_services(f.app).phone.store.update([](phone::LoadedStore& loaded) {
        // The three bytes are U+202E, the right-to-left override, in UTF-8. Writing straight to
        // the store skips the cleaning an upload would get, so it is the status command that has
        // to drop them.
        loaded.store.devices.push_back({"Pixel\xe2\x80\xaegnp.exe", 5, 1});
        return true;
    }));
    EXPECT_EQ(status_of(call(f, "phone_status"))["devices"][0]["name"], "Pixelgnp.exe");

    // Forgetting with the file gone: the running key is written back, so the link stays.
    ASSERT_EQ(curl(port, "/zv/v1/image",
                   fmt::format("-H 'X-ZV-Key: {}' -H 'X-ZV-Device: A' --data-binary ab", kKey))
                  .status,
              415);
    // The 415 above shows that the key was accepted and only the bytes were refused. With the file
    // removed, the running receiver is the one place that still has the key, and forgetting must
    // not replace it.
    std::filesystem::remove(phone_store_path(f));
    const json forgot = status_of(call(f, "phone_forget_devices"));
    EXPECT_EQ(forgot["devices"], json::array());
    EXPECT_EQ(forgot["link"], link);
    EXPECT_EQ(store_key(f), kKey);

    // A new key: the old one stops working at once, the link carries the new one.
    const json renewed = status_of(call(f, "phone_new_key"));
    // The new key is read from the store and then looked for in the link and tried on the
    // receiver, so all three have to agree.
    const std::string key = store_key(f);
    EXPECT_TRUE(phone::is_valid_pairing_key(key));
    EXPECT_NE(key, kKey);
    EXPECT_NE(renewed["link"].get<std::string>().find("&k=" + key + "&"), std::string::npos);
    EXPECT_EQ(curl(port, "/zv/v1/hello", "-H 'X-ZV-Key: " + kKey + "'").status, 401);
    EXPECT_EQ(curl(port, "/zv/v1/hello", "-H 'X-ZV-Key: " + key + "'").status, 200);

    // A new key that cannot be stored is reported, and the receiver keeps the key it has.
    const auto store = phone_store_path(f);
    std::filesystem::remove(store);
    // A directory with an entry in it now sits at the path of phone.json, so no file can be
    // written there or renamed over it, and saving the key must fail.
    std::filesystem::create_directories(store / "in-the-way");
    EXPECT_EQ(call(f, "phone_new_key"), std::unexpected(std::string("error.save")));
    EXPECT_EQ(curl(port, "/zv/v1/hello", "-H 'X-ZV-Key: " + key + "'").status, 200);
}

TEST_F(PhoneApp, ABusyPortIsReportedAndTheDisabledReceiverTakesNothing) {
    // The ten ports the receiver tries, all taken. They are looked for below the range the
    // system hands out for connections, where a busy machine's many short connections (and their
    // closing ports) do not break up a run of ten free ports.
    std::vector<phone::PhoneServer> taken;
    std::uint16_t base = 0;
    std::mt19937 pick(std::random_device{}());
    // Both ends are included, so the highest run is 32000 to 32009, still below 32768, where Linux
    // starts its range for outgoing connections by default.
    std::uniform_int_distribution<int> below_ephemeral(20'000, 32'000);
    for (int attempt = 0; attempt < 50 && taken.size() < 10; ++attempt) {
        // Drops the servers of a failed attempt, which frees their ports before a new base is
        // drawn. The loop ends once ten ports in a row are held, or after 50 attempts.
        taken.clear();
        base = static_cast<std::uint16_t>(below_ephemeral(pick));
        for (std::uint16_t p = base; p < base + 10; ++p) {
            phone::PhoneServerConfig c;
            c.bind_address = "127.0.0.1";
            auto s = phone::start_phone_server(p, c);
            // The server moves on to a following port when the one asked for is taken, so a
            // different port() means that p was busy and the run has a gap.
            if (!s || s->port() != p) break;
            taken.push_back(std::move(*s));
        }
    }
    ASSERT_EQ(taken.size(), 10u);
    Fixture f("phone-busy");
    start(f, base);
    const json busy = status_of(call(f, "phone_status"));
    EXPECT_EQ(busy["running"], false);
    EXPECT_EQ(busy["error"], "phone.portBusy");
    // No link is offered without a running receiver, since a phone could not reach anything
    // through it.
    EXPECT_TRUE(busy["link"].is_null());
    EXPECT_NE(f.new_log().find("phone receiver: io error: "), std::string::npos);

    Fixture g("phone-off");
    start(g, free_port(), false);
    const auto before = zv::test::read_text(phone_store_path(g));
    // Called directly, because a receiver that is switched off has no port to send the upload to.
    // The handler itself must refuse with 503 and leave the store as it was.
    const auto refused = handle_phone_upload(program_services(g.app).phone,
                                             {{0x89, 'P', 'N', 'G'}, "a", "b", "127.0.0.1"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 503);
    EXPECT_EQ(refused.error().word, "disabled");
    EXPECT_EQ(zv::test::read_text(phone_store_path(g)), before) << "phone.json is not touched";
}

TEST(PhoneHosts, OffersPrivateAddressesInTheirOrderOnce) {
    const auto ip = [](const char* text) {
        in_addr a{};
        inet_pton(AF_INET, text, &a);
        return ntohl(a.s_addr);
    };
    struct Case {
        const char* name;
        std::vector<const char*> probes;
        std::vector<const char*> hosts;
    };
    const Case kCases[] = {
        {"one adapter",
         {"192.168.1.20", "192.168.1.20", "192.168.1.20", "192.168.1.20"},
         {"192.168.1.20"}},
        {"192.168 before 10",
         {"192.168.1.20", "192.168.1.20", "10.8.0.2", "192.168.1.20"},
         {"192.168.1.20", "10.8.0.2"}},
        {"stable within a group",
         {"192.168.0.7", "192.168.5.1", "192.168.0.7", "192.168.0.7"},
         {"192.168.0.7", "192.168.5.1"}},
        {"172.16 to 172.31 last",
         {"172.20.0.1", "10.1.1.1", "192.168.9.9"},
         {"192.168.9.9", "10.1.1.1", "172.20.0.1"}},
        {"public, loopback, link-local and 172.32 dropped",
         {"8.8.4.4", "127.0.0.1", "169.254.3.4", "172.32.0.1", "100.64.0.1"},
         {}},
        {"at most four",
         {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5"},
         {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        Ipv4List in, want;
        for (const char* p : c.probes) in.push_back(ip(p));
        for (const char* h : c.hosts) want.push_back(ip(h));
        EXPECT_EQ(select_phone_hosts(in), want);
    }
    EXPECT_EQ(percent_encode("MY-PC"), "MY-PC");
    EXPECT_EQ(percent_encode("Work PC"), "Work%20PC");
    // Each byte of the UTF-8 text is encoded by itself, so the one letter é gives %C3%A9, while
    // "~" stays as it is.
    EXPECT_EQ(percent_encode("Caf\xc3\xa9~"), "Caf%C3%A9~");
    // Several hosts share one h= field, joined by commas in the order given.
    EXPECT_EQ(
        build_pairing_link({ip("192.168.1.20"), ip("10.8.0.2")}, 47124, "K", "Work PC"),
        std::string(kPairingPageBase) + "#v=1&h=192.168.1.20,10.8.0.2&p=47124&k=K&n=Work%20PC");
}

TEST(PhoneNames, CleanTheDeviceAndThePcName) {
    EXPECT_EQ(clean_device_name("  My;Phone  "), "My Phone");
    // A name with nothing left after cleaning falls back to "Phone"; names longer than 40
    // characters are cut to 40.
    EXPECT_EQ(clean_device_name("::**"), "Phone");
    EXPECT_EQ(clean_device_name(std::string(50, 'x')), std::string(40, 'x'));
    // A right-to-left override would show "Pixel" + "gnp.exe" as "Pixelexe.png".
    EXPECT_EQ(clean_device_name("Pixel\xe2\x80\xaegnp.exe"), "Pixelgnp.exe");
    // These bytes are U+2066 and U+200F, two more invisible direction controls; once they are
    // dropped the name is empty and the fallback applies.
    EXPECT_EQ(clean_device_name("\xe2\x81\xa6\xe2\x80\x8f"), "Phone");
    ::setenv("COMPUTERNAME", " Work:PC ", 1);
    // In the PC name the colon is removed without a space in its place, unlike the semicolon in a
    // device name.
    EXPECT_EQ(pc_name(), "WorkPC");
    ::setenv("COMPUTERNAME", "||", 1);
    EXPECT_EQ(pc_name(), "PC");
    ::setenv("COMPUTERNAME", std::string(45, 'n').c_str(), 1);
    EXPECT_EQ(pc_name(), std::string(40, 'n'));
    ::unsetenv("COMPUTERNAME");
    EXPECT_FALSE(pc_name().empty()) << "the host name stands in";
    // The quotes inside the name have to be escaped for the text to stay valid JSON; the keys come
    // in alphabetical order.
    EXPECT_EQ(
        build_phone_info("A \"PC\""),
        "{\"app\":\"Zarvelle\",\"maxBytes\":67108864,\"name\":\"A \\\"PC\\\"\",\"protocol\":1,"
        "\"version\":\"0.4.9\"}");
}

}  // namespace
}  // namespace zv::app
