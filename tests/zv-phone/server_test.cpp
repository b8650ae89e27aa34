#include "zv-phone/server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/zv-phone/phone_client.h"

namespace zv::phone {
namespace {

using test::Connection;
using test::Reply;
using test::round_trip;

const std::string kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";

struct Recorder {
    std::mutex lock;
    std::vector<PhoneUpload> uploads;
    UploadResult answer;
};

class PhoneServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        PhoneServerConfig config;
        config.key = kKey;
        config.page = "<!doctype html><title>page</title>";
        config.info = "{\"app\":\"Zarvelle\"}";
        config.bind_address = "127.0.0.1";
        config.clock = [this] { return now_ms.load(); };
        config.handler = [r = recorder](PhoneUpload upload) {
            std::lock_guard guard(r->lock);
            r->uploads.push_back(std::move(upload));
            return r->answer;
        };
        auto started = start_phone_server(0, std::move(config));
        ASSERT_TRUE(started) << core::format_core_error(started.error());
        server = std::move(*started);
        port = server.port();
    }

    std::string upload(std::string_view path, std::string_view body, std::string_view extra) {
        return fmt::format("POST {} HTTP/1.1\r\nHost: pc\r\n{}Content-Length: {}\r\n\r\n{}", path,
                           extra, body.size(), body);
    }
    std::string plain(std::string_view body, std::string_view extra = "") {
        return upload("/zv/v1/image", body,
                      fmt::format("Authorization: Bearer {}\r\n{}", kKey, extra));
    }

    std::atomic<std::int64_t> now_ms{1'700'000'000'000};
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    PhoneServer server;
    std::uint16_t port = 0;
};

std::string head_of_size(std::size_t total) {
    const std::string start = "GET / HTTP/1.1\r\nX-Pad: ";
    const std::string end = "\r\n\r\n";
    return start + std::string(total - start.size() - end.size(), 'p') + end;
}

std::string with_fields(int count) {
    std::string out = fmt::format("GET /zv/v1/hello HTTP/1.1\r\nX-ZV-Key: {}\r\n", kKey);
    for (int i = 1; i < count; ++i) out += fmt::format("X-F{}: v\r\n", i);
    return out + "\r\n";
}

TEST_F(PhoneServerTest, AnswersMalformedHeadsAndRoutesByExactMethodAndPath) {
    struct Case {
        const char* name;
        std::string request;
        int status;
        std::string body;  // empty: not checked
    };
    const Case kCases[] = {
        {"page", "GET / HTTP/1.1\r\n\r\n", 200, "<!doctype html><title>page</title>"},
        {"page by LF-only lines", "GET /index.html HTTP/1.0\nHost: x\n\n", 200, ""},
        {"page after leading blank lines", "\r\n\r\nGET / HTTP/1.1\r\n\r\n", 200, ""},
        {"page with a query", "GET /index.html?x=1 HTTP/1.1\r\n\r\n", 200, ""},
        {"48 fields", with_fields(48), 200, "{\"app\":\"Zarvelle\"}"},
        {"49 fields", with_fields(49), 400, "{\"error\":\"bad_request\"}"},
        {"head of 16,383 bytes", head_of_size(16'383), 200, ""},
        {"head of 16,384 bytes", head_of_size(16'384), 200, ""},
        {"head of 16,385 bytes", head_of_size(16'385), 400, "{\"error\":\"bad_request\"}"},
        {"invalid UTF-8 target", "GET /\xc3\x28 HTTP/1.1\r\n\r\n", 400, ""},
        {"HTTP/2.0", "GET / HTTP/2.0\r\n\r\n", 400, ""},
        {"end of stream mid-head", "GET / HTTP/1.1\r\nHost: x\r\n", 400, ""},
        {"nothing sent", "", 400, ""},
        {"other case path", "GET /Index.html HTTP/1.1\r\n\r\n", 404, "{\"error\":\"not_found\"}"},
        {"HEAD of the page", "HEAD / HTTP/1.1\r\n\r\n", 404, ""},
        {"GET of the upload route", "GET /zv/v1/image HTTP/1.1\r\n\r\n", 404, ""},
        {"hello without key", "GET /zv/v1/hello HTTP/1.1\r\n\r\n", 401,
         "{\"error\":\"unauthorized\"}"},
        {"hello by bearer key",
         fmt::format("GET /zv/v1/hello HTTP/1.1\r\nAuthorization: Bearer {}\r\n\r\n", kKey), 200,
         "{\"app\":\"Zarvelle\"}"},
        {"hello by lower-case bearer",
         fmt::format("GET /zv/v1/hello HTTP/1.1\r\nAuthorization: bearer {}\r\n\r\n", kKey), 401,
         ""},
        {"hello by proof",
         fmt::format("GET /zv/v1/hello HTTP/1.1\r\nX-ZV-Time: {}\r\nX-ZV-Proof: {}\r\n\r\n",
                     now_ms.load() - 5000,
                     *compute_phone_proof(kKey, static_cast<std::uint64_t>(now_ms.load() - 5000))),
         200, ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const Reply r = round_trip(port, c.request);
        EXPECT_EQ(r.status, c.status) << r.head;
        if (!c.body.empty()) {
            EXPECT_EQ(r.body, c.body);
        }
    }
}

TEST_F(PhoneServerTest, EveryResponseCarriesTheFixedHead) {
    const Reply r = round_trip(port, "GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(r.head,
              "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 34\r\n"
              "Connection: close\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
              "Referrer-Policy: no-referrer\r\nContent-Security-Policy: default-src 'none'; "
              "script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src blob: data:; "
              "connect-src 'self'; form-action 'none'; frame-ancestors 'none'; base-uri 'none'");
    const Reply busy = round_trip(port, "GET /nowhere HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(
        busy.head.starts_with("HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\n"));
}

TEST_F(PhoneServerTest, ChecksUploadsInTheirOrder) {
    recorder->answer = {};
    struct Case {
        const char* name;
        std::string request;
        int status;
        std::string body;
    };
    const Case kCases[] = {
        {"no key", upload("/zv/v1/image", kPng, ""), 401, "{\"error\":\"unauthorized\"}"},
        {"no key beats transfer-encoding",
         fmt::format("POST /zv/v1/image HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"), 401, ""},
        {"transfer-encoding with key",
         fmt::format("POST /zv/v1/image HTTP/1.1\r\nX-ZV-Key: {}\r\nTransfer-Encoding: x\r\n\r\n",
                     kKey),
         411, "{\"error\":\"length_required\"}"},
        {"no content-length",
         fmt::format("POST /zv/v1/image HTTP/1.1\r\nX-ZV-Key: {}\r\n\r\n", kKey), 411, ""},
        {"content-length -1",
         fmt::format("POST /zv/v1/image HTTP/1.1\r\nX-ZV-Key: {}\r\nContent-Length: -1\r\n\r\n",
                     kKey),
         411, ""},
        {"content-length not a number",
         fmt::format("POST /zv/v1/image HTTP/1.1\r\nX-ZV-Key: {}\r\nContent-Length: 1x\r\n\r\n",
                     kKey),
         411, ""},
        {"content-length 0",
         fmt::format("POST /zv/v1/image HTTP/1.1\r\nX-ZV-Key: {}\r\nContent-Length: 0\r\n\r\n",
                     kKey),
         400, "{\"error\":\"bad_request\"}"},
        {"content-length above 64 MiB",
         fmt::format(
             "POST /zv/v1/image HTTP/1.1\r\nX-ZV-Key: {}\r\nContent-Length: 67108865\r\n\r\n",
             kKey),
         413, "{\"error\":\"too_large\"}"},
        {"more bytes with the head than declared",
         fmt::format("POST /zv/v1/image HTTP/1.1\r\nX-ZV-Key: {}\r\nContent-Length: 2\r\n\r\nabc",
                     kKey),
         400, "{\"error\":\"bad_request\"}"},
        {"body cut short",
         fmt::format("POST /zv/v1/image HTTP/1.1\r\nX-ZV-Key: {}\r\nContent-Length: 20\r\n\r\nab",
                     kKey),
         400, "{\"error\":\"incomplete\"}"},
        {"two bytes", plain("ab"), 415, "{\"error\":\"unsupported\"}"},
        {"plus sign in content-length",
         fmt::format("POST /zv/v1/image HTTP/1.1\r\nX-ZV-Key: {}\r\nContent-Length: +{}\r\n\r\n{}",
                     kKey, kPng.size(), kPng),
         200, "{\"ok\":true}"},
        {"jpeg start", plain("\xff\xd8\xff garbage"), 200, "{\"ok\":true}"},
        {"sealed without time", upload("/zv/v1/sealed", kPng, "X-ZV-Nonce: AAAAAAAAAAAAAAAA\r\n"),
         401, ""},
        {"sealed without nonce", upload("/zv/v1/sealed", kPng, "X-ZV-Time: 5\r\n"), 401, ""},
        {"sealed that does not open",
         upload("/zv/v1/sealed", kPng + std::string(16, 'x'),
                fmt::format("X-ZV-Time: {}\r\nX-ZV-Nonce: AAAAAAAAAAAAAAAA\r\n", now_ms.load())),
         401, "{\"error\":\"unauthorized\"}"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const Reply r = round_trip(port, c.request);
        EXPECT_EQ(r.status, c.status) << r.head;
        if (!c.body.empty()) {
            EXPECT_EQ(r.body, c.body);
        }
    }
    std::lock_guard guard(recorder->lock);
    EXPECT_EQ(recorder->uploads.size(), 2u) << "only the two accepted images reach the handler";
}

TEST_F(PhoneServerTest, HandsTheDecodedNamesAndTheAnswerOfTheHandler) {
    recorder->answer = std::unexpected(UploadFailure{503, "disabled"});
    const Reply r =
        round_trip(port, plain(kPng, "X-ZV-Name: %E2%9C%93a.jpg\r\nX-ZV-Device:  My%3APhone \r\n"),
                   "127.0.0.9");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "{\"error\":\"disabled\"}");
    std::lock_guard guard(recorder->lock);
    ASSERT_EQ(recorder->uploads.size(), 1u);
    const PhoneUpload& u = recorder->uploads[0];
    EXPECT_EQ(std::string(u.bytes.begin(), u.bytes.end()), kPng);
    EXPECT_EQ(u.name,
              "\xe2\x9c\x93"
              "a.jpg");
    EXPECT_EQ(u.device, "MyPhone");
    EXPECT_EQ(u.peer, "127.0.0.9");
}

TEST_F(PhoneServerTest, AssemblesABodyThatArrivesPartlyWithTheHead) {
    recorder->answer = {};
    const std::string body = kPng + std::string(200'000, 'z');
    Connection c(port);
    ASSERT_TRUE(
        c.send(fmt::format("POST /zv/v1/image HTTP/1.1\r\nX-ZV-Key: {}\r\nContent-Length: "
                           "{}\r\n\r\n{}",
                           kKey, body.size(), body.substr(0, 10))));
    ASSERT_TRUE(c.send(body.substr(10)));
    const Reply r = c.read_reply();
    EXPECT_EQ(r.status, 200);
    std::lock_guard guard(recorder->lock);
    ASSERT_EQ(recorder->uploads.size(), 1u);
    EXPECT_EQ(std::string(recorder->uploads[0].bytes.begin(), recorder->uploads[0].bytes.end()),
              body);
}

TEST_F(PhoneServerTest, SealedUploadsOpenOnceAndReplaysAreRefused) {
    recorder->answer = {};
    const Bytes nonce(12, 0x42);
    const auto t = static_cast<std::uint64_t>(now_ms - 1000);
    auto sealed = seal_phone_upload(kKey, nonce, t, "shot%20one.png", "Pixel", as_bytes(kPng));
    ASSERT_TRUE(sealed);
    const std::string body(sealed->begin(), sealed->end());
    const std::string headers = fmt::format(
        "X-ZV-Time: {}\r\nX-ZV-Nonce: {}\r\nX-ZV-Name: shot%20one.png\r\nX-ZV-Device: Pixel\r\n", t,
        base64url_encode(nonce));
    const std::string request = upload("/zv/v1/sealed", body, headers);
    EXPECT_EQ(round_trip(port, request).status, 200);
    EXPECT_EQ(round_trip(port, request).status, 409);
    // The same seal with the name sent decoded does not open.
    const std::string renamed = upload(
        "/zv/v1/sealed", body,
        fmt::format("X-ZV-Time: {}\r\nX-ZV-Nonce: {}\r\nX-ZV-Name: shot one.png\r\nX-ZV-Device: "
                    "Pixel\r\n",
                    t, base64url_encode(nonce)));
    EXPECT_EQ(round_trip(port, renamed).status, 401);
    // Sealed 25 minutes ago with a fresh nonce: refused by its time.
    const Bytes old_nonce(12, 0x43);
    const auto old_t = static_cast<std::uint64_t>(now_ms - 25 * 60'000);
    auto old = seal_phone_upload(kKey, old_nonce, old_t, "", "", as_bytes(kPng));
    const Reply late =
        round_trip(port, upload("/zv/v1/sealed", std::string(old->begin(), old->end()),
                                fmt::format("X-ZV-Time: {}\r\nX-ZV-Nonce: {}\r\n", old_t,
                                            base64url_encode(old_nonce))));
    EXPECT_EQ(late.status, 409);
    EXPECT_EQ(late.body, "{\"error\":\"replayed\"}");
    std::lock_guard guard(recorder->lock);
    ASSERT_EQ(recorder->uploads.size(), 1u);
    EXPECT_EQ(recorder->uploads[0].name, "shot one.png");
    EXPECT_EQ(std::string(recorder->uploads[0].bytes.begin(), recorder->uploads[0].bytes.end()),
              kPng);
}

TEST_F(PhoneServerTest, LimitsUploadsPerSourceAddress) {
    // Refused requests count too: 60 two-byte bodies are each refused as unsupported.
    for (int i = 0; i < 60; ++i)
        ASSERT_EQ(round_trip(port, plain("ab"), "127.0.0.2").status, 415) << i;
    EXPECT_EQ(round_trip(port, plain(kPng), "127.0.0.2").body, "{\"error\":\"too_many\"}");
    EXPECT_EQ(round_trip(port, plain(kPng), "127.0.0.3").status, 200) << "another address";
    EXPECT_EQ(round_trip(port, "GET / HTTP/1.1\r\n\r\n", "127.0.0.2").status, 200)
        << "the page is not counted";
    // Refused requests do not prolong the wait: a minute after the first ones the window is free.
    now_ms += 60'000;
    EXPECT_EQ(round_trip(port, plain(kPng), "127.0.0.2").status, 200);
}

TEST_F(PhoneServerTest, SixRequestsInProgressMakeTheSeventhBusy) {
    // Six uploads held inside the handler until released.
    struct Gate {
        std::mutex lock;
        std::condition_variable changed;
        int inside = 0;
        bool open = false;
    };
    auto gate = std::make_shared<Gate>();
    PhoneServerConfig config;
    config.key = kKey;
    config.bind_address = "127.0.0.1";
    config.handler = [gate](PhoneUpload) -> UploadResult {
        std::unique_lock guard(gate->lock);
        ++gate->inside;
        gate->changed.notify_all();
        gate->changed.wait(guard, [&] { return gate->open; });
        return {};
    };
    auto held = start_phone_server(0, std::move(config));
    ASSERT_TRUE(held);
    std::vector<std::unique_ptr<Connection>> six;
    for (int i = 0; i < 6; ++i) {
        six.push_back(std::make_unique<Connection>(held->port()));
        ASSERT_TRUE(six.back()->send(plain(kPng)));
    }
    {
        std::unique_lock guard(gate->lock);
        gate->changed.wait(guard, [&] { return gate->inside == 6; });
    }
    const Reply seventh = round_trip(held->port(), "GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(seventh.status, 503);
    EXPECT_EQ(seventh.body, "{\"error\":\"busy\"}");
    {
        std::lock_guard guard(gate->lock);
        gate->open = true;
    }
    gate->changed.notify_all();
    for (auto& c : six) EXPECT_EQ(c->read_reply().status, 200);
}

TEST_F(PhoneServerTest, RefusedUploadsAreAnsweredNotReset) {
    // The peer goes on sending its body after the head; the answer must still reach it.
    const std::string body(1 << 20, 'x');
    struct Case {
        const char* name;
        std::string head;
        int status;
    };
    const Case kCases[] = {
        {"no key",
         fmt::format("POST /zv/v1/image HTTP/1.1\r\nContent-Length: {}\r\n\r\n", body.size()), 401},
        {"too large",
         fmt::format(
             "POST /zv/v1/image HTTP/1.1\r\nX-ZV-Key: {}\r\nContent-Length: 104857600\r\n\r\n",
             kKey),
         413},
        {"transfer-encoding",
         fmt::format(
             "POST /zv/v1/image HTTP/1.1\r\nX-ZV-Key: {}\r\nTransfer-Encoding: chunked\r\n\r\n",
             kKey),
         411},
        {"wrong path", "POST /upload HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n", 404},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        Connection conn(port);
        ASSERT_TRUE(conn.send(c.head));
        EXPECT_TRUE(conn.send(body)) << "the server reads on after answering";
        conn.end_sending();
        const Reply r = conn.read_reply();
        EXPECT_EQ(r.status, c.status);
        EXPECT_FALSE(r.reset);
    }
}

TEST(PhoneServerDeadlines, SlowPeersLoseTheirSlotsAtTheHeadDeadline) {
    PhoneServerConfig config;
    config.key = kKey;
    config.page = "page";
    config.bind_address = "127.0.0.1";
    // Well below the time-out of a single read, which a byte every 50 ms never reaches.
    config.head_deadline_ms = 400;
    auto server = start_phone_server(0, std::move(config));
    ASSERT_TRUE(server);
    std::vector<std::unique_ptr<Connection>> slow;
    for (int i = 0; i < 6; ++i) {
        slow.push_back(std::make_unique<Connection>(server->port()));
        ASSERT_TRUE(slow.back()->send("GET / HTTP/1.1\r\n"));
    }
    // Each peer sends one more byte of a field whenever 50 ms pass without an answer.
    std::vector<Reply> replies(6);
    std::vector<bool> done(6, false);
    for (int round = 0; round < 400 && std::count(done.begin(), done.end(), true) < 6; ++round) {
        for (int i = 0; i < 6; ++i) {
            if (done[i]) continue;
            if (slow[i]->readable(50 / 6 + 1)) {
                replies[i] = slow[i]->read_reply();
                done[i] = true;
            } else {
                (void)slow[i]->send("x");
            }
        }
    }
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(done[i]);
        EXPECT_EQ(replies[i].status, 400);
    }
    EXPECT_EQ(round_trip(server->port(), "GET / HTTP/1.1\r\n\r\n").body, "page");
}

TEST_F(PhoneServerTest, StopsAndTheSamePortBindsAgainAtOnce) {
    ASSERT_EQ(round_trip(port, "GET / HTTP/1.1\r\n\r\n").status, 200);
    stop_phone_server(server);
    EXPECT_FALSE(server.running());
    EXPECT_FALSE(Connection(port).connected()) << "the listener is closed";
    PhoneServerConfig config;
    config.key = kKey;
    config.page = "again";
    config.bind_address = "127.0.0.1";
    auto again = start_phone_server(port, std::move(config));
    ASSERT_TRUE(again) << core::format_core_error(again.error());
    EXPECT_EQ(again->port(), port);
    EXPECT_EQ(round_trip(port, "GET / HTTP/1.1\r\n\r\n").body, "again");
}

TEST(PhoneServerPorts, FallsBackToTheNinePortsAboveAndFailsWhenAllTenAreTaken) {
    // Ten consecutive ports held by listeners of the test.
    std::vector<std::unique_ptr<PhoneServer>> held;
    std::uint16_t base = 0;
    for (int attempt = 0; attempt < 20 && held.size() < 10; ++attempt) {
        held.clear();
        PhoneServerConfig first;
        first.bind_address = "127.0.0.1";
        auto s = start_phone_server(0, std::move(first));
        ASSERT_TRUE(s);
        base = s->port();
        if (base > 65'000) continue;
        held.push_back(std::make_unique<PhoneServer>(std::move(*s)));
        for (std::uint16_t p = base + 1; p < base + 10; ++p) {
            PhoneServerConfig more;
            more.bind_address = "127.0.0.1";
            auto next = start_phone_server(p, std::move(more));
            if (!next || next->port() != p) break;
            held.push_back(std::make_unique<PhoneServer>(std::move(*next)));
        }
    }
    ASSERT_EQ(held.size(), 10u);
    PhoneServerConfig config;
    config.bind_address = "127.0.0.1";
    auto none = start_phone_server(base, config);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().io, std::error_code(EADDRINUSE, std::generic_category()));
    held[4].reset();
    auto fallback = start_phone_server(base, config);
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->port(), base + 4);
}

TEST(PeerFilter, ServesOnlyPrivateLoopbackAndLinkLocalAddresses) {
    struct Case {
        const char* address;
        bool local;
    };
    const Case kCases[] = {
        {"8.8.8.8", false},
        {"192.168.1.20", true},
        {"10.0.0.5", true},
        {"172.31.255.1", true},
        {"172.32.0.1", false},
        {"172.15.255.255", false},
        {"169.254.3.4", true},
        {"127.0.0.1", true},
        {"127.9.9.9", true},
        {"11.0.0.1", false},
        {"::1", true},
        {"fc00::1", true},
        {"fdff::1", true},
        {"fe80::1", true},
        {"febf::1", true},
        {"fec0::1", false},
        {"2001:db8::1", false},
        {"::ffff:192.168.0.1", true},
        {"::ffff:8.8.8.8", false},
        {"not an address", false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(is_local_peer(c.address), c.local);
    }
}

}  // namespace
}  // namespace zv::phone
