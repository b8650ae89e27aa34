// The download client against scripted servers on 127.0.0.1, plain and over TLS with a test
// certificate authority, through the real network stack (libcurl).

#include "zv-desktop/download_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/curl_http.h"
#include "tests/support/loopback_http.h"
#include "tests/support/test_support.h"

namespace zv::desktop {
namespace {

using namespace std::chrono_literals;
using platform::linux_os::CurlHttpClient;
using platform::linux_os::CurlHttpOptions;
using test::LoopbackHttpServer;
using test::LoopbackPeer;

// Each URL either splits into host, port, TLS flag and path, or is refused as a whole with
// nullopt.
TEST(SplitUrl, AcceptsHttpsAnywhereAndPlainHttpOnlyToTheLocalHost) {
    struct Case {
        const char* name;
        const char* url;
        std::optional<UrlParts> want;
    };
    // A missing port becomes 443 or 80 by scheme, and the path keeps its query and fragment
    // unchanged. Scheme and local host name are matched by exact case. A plus sign before the
    // digits is accepted but needs digits after it, and 65535 is the highest port.
    const Case cases[] = {
        {"no path asks for the root", "https://example.com",
         UrlParts{"example.com", 443, true, "/"}},
        {"query stays in the path", "https://a.b/x/y?q=1#f",
         UrlParts{"a.b", 443, true, "/x/y?q=1#f"}},
        {"explicit port", "https://a.b:8443/p", UrlParts{"a.b", 8443, true, "/p"}},
        {"plus before the port", "https://a.b:+8443/p", UrlParts{"a.b", 8443, true, "/p"}},
        {"http to 127.0.0.1", "http://127.0.0.1:8080/v", UrlParts{"127.0.0.1", 8080, false, "/v"}},
        {"http to localhost, port 80", "http://localhost", UrlParts{"localhost", 80, false, "/"}},
        {"bracketed IPv6 with a port", "https://[::1]:443/", UrlParts{"[::1]", 443, true, "/"}},
        {"http elsewhere", "http://example.com/", std::nullopt},
        {"http to LOCALHOST", "http://LOCALHOST/", std::nullopt},
        {"scheme in capitals", "HTTPS://example.com/", std::nullopt},
        {"other scheme", "ftp://example.com/", std::nullopt},
        {"user information", "https://u@example.com/", std::nullopt},
        {"colon without a port", "https://example.com:/", std::nullopt},
        {"port above 65535", "https://example.com:65536/", std::nullopt},
        {"lone plus", "https://example.com:+/", std::nullopt},
        {"minus before the port", "https://example.com:-1/", std::nullopt},
        {"bracketed IPv6 without a port", "https://[::1]/", std::nullopt},
        {"empty authority", "https:///x", std::nullopt},
        {"scheme alone", "https://", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(split_url(c.url), c.want) << c.name;
}

// The parameter selects plain HTTP (false) or TLS (true), so each TEST_P body runs once over
// either transport. Every run gets a new fixture, so the cancel flag starts lowered and the
// received data empty.
class Download : public ::testing::TestWithParam<bool> {
protected:
    Download()
        : m_certs(test::make_test_certificates(m_dir.path())),
          m_client(std::make_shared<CurlHttpClient>(CurlHttpOptions{m_certs.ca})) {}

    bool secure() const { return GetParam(); }
    // The certificate is handed over only in the TLS run; without one the server speaks plain
    // HTTP. The caller owns the server, and a server made inside a loop ends with its iteration.
    // Whatever the handler captures by reference must live longer than the server.
    std::unique_ptr<LoopbackHttpServer> serve(LoopbackHttpServer::Handler handler) {
        return std::make_unique<LoopbackHttpServer>(
            std::move(handler), secure() ? std::optional(m_certs) : std::nullopt);
    }
    // Downloads into `m_got`, recording the chunk sizes.
    HttpResult<std::uint64_t> get(const std::string& url, std::uint64_t expected,
                                  DownloadTimings timings = {}) {
        // m_cancel goes in by reference, so raising it during the transfer, even from the consumer
        // below, is seen by the running download.
        return http_get(
            *m_client, url, expected, m_cancel,
            [this](std::span<const std::uint8_t> chunk) -> HttpStep {
                // The span is only a view of the received bytes, so they are copied out before
                // returning.
                m_got.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
                m_chunks.push_back(chunk.size());
                // Raises the flag from within the first chunk's delivery, which places the cancel
                // exactly in the middle of the body.
                if (m_cancel_after_first) m_cancel = true;
                return {};
            },
            timings);
    }

    // The order of these members matters: the certificates are written into the directory, and the
    // client is then built with the path of their authority. Members are initialised in order of
    // declaration, whatever the constructor's list says.
    test::ScratchDir m_dir{"zv-http"};
    test::TestCertificates m_certs;
    // Shared, because fetch_in_memory hands the client to a worker that may still be waiting on it
    // after the caller has given up.
    std::shared_ptr<CurlHttpClient> m_client;
    std::atomic<bool> m_cancel{false};
    bool m_cancel_after_first = false;
    std::string m_got;
    std::vector<std::size_t> m_chunks;
};

// Makes a body in which lost, repeated or swapped pieces show up. The product alone would repeat
// every 256 bytes; i / 251 shifts each repetition. Byte 0 is 0, byte 1 is 239 (7919 mod 256), and
// byte 256 is 1 where the product alone would give 0 again.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7919 + i / 251) & 0xff);
    return s;
}

// The longest body is twelve times 256 KiB plus 17 bytes, so it needs at least 13 chunks and ends
// on a partial one. The empty body must succeed as well.
TEST_P(Download, BodiesOfEveryLengthArriveWholeInChunksOfAtMost256KiB) {
    for (const std::size_t n :
         {std::size_t{0}, std::size_t{5}, std::size_t{3 * 1024 * 1024 + 17}}) {
        const std::string body = pattern(n);
        auto server =
            serve([&](LoopbackPeer& peer, const std::string&) { peer.answer(200, body); });
        // The fixture is shared by the loop's iterations, so the previous body has to be cleared
        // first.
        m_got.clear();
        m_chunks.clear();
        const auto got = get(server->url("/file.bin"), n);
        ASSERT_TRUE(got) << n << ": " << got.error().text;
        EXPECT_EQ(*got, n);
        // Compared inside EXPECT_TRUE, so that a mismatch prints the length and not megabytes of
        // body.
        EXPECT_TRUE(m_got == body) << n;
        for (const auto size : m_chunks) EXPECT_LE(size, kDownloadReadChunk);
        const auto heads = server->requests();
        // One request per download: the size is learned from the answer itself, with no request
        // sent ahead to ask for it.
        ASSERT_EQ(heads.size(), 1u);
        EXPECT_NE(heads[0].find("GET /file.bin HTTP/1.1\r\n"), std::string::npos) << heads[0];
        EXPECT_NE(heads[0].find("User-Agent: Zarvelle\r\n"), std::string::npos) << heads[0];
        EXPECT_NE(heads[0].find("Accept: */*\r\n"), std::string::npos) << heads[0];
        EXPECT_EQ(heads[0].find("Cookie"), std::string::npos);
    }
}

// The status is judged apart from the size. The 404 has just the two bytes expected and the 500
// just the zero expected, yet both fail by their status.
TEST_P(Download, SizeRulesAndStatusFailures) {
    struct Case {
        const char* name;
        std::string reply;  // raw bytes, then the connection closes
        std::uint64_t expected;
        std::string want;  // "" for success
    };
    // With no Content-Length, only the closing of the connection marks the end of the body. A
    // short or overlong body can then be noticed only by counting bytes, while an announced 7
    // against a wanted 6 can be refused from the head.
    const std::string close_delimited = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
    const Case cases[] = {
        {"close-delimited body of the expected size", close_delimited + "abcdef", 6, ""},
        {"close-delimited body ending short", close_delimited + "abc", 6,
         "incomplete download (3 of 6)"},
        {"close-delimited body growing past the size", close_delimited + "abcdefg", 6,
         "response too large"},
        {"announced length differs from the expected one",
         "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nabcdefg", 6, "unexpected size 7 (want 6)"},
        {"peer closes before the announced length",
         "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nabc", 6, "incomplete download (3 of 6)"},
        {"not found", "HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nno", 2, "http 404"},
        {"server error", "HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n", 0, "http 500"},
        {"redirect without a place to go", "HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n", 0,
         "http 302"},
    };
    for (const auto& c : cases) {
        auto server = serve([&](LoopbackPeer& peer, const std::string&) { peer.send(c.reply); });
        const auto got = get(server->url("/x"), c.expected);
        if (c.want.empty()) {
            EXPECT_TRUE(got) << c.name << ": " << got.error().text;
        } else {
            // Success is turned into a word, so a download that should have failed gives a
            // readable mismatch.
            EXPECT_EQ(got ? std::string("success") : got.error().text, c.want) << c.name;
        }
    }
}

TEST_P(Download, TheConsumersRefusalEndsTheDownloadWithItsOwnText) {
    auto server = serve([](LoopbackPeer& peer, const std::string&) { peer.answer(200, "abc"); });
    // Calls http_get directly because the fixture's consumer accepts everything. The consumer's
    // error has to come back unchanged, not replaced by a read failure.
    const auto got = http_get(*m_client, server->url("/x"), 3, m_cancel,
                              [](std::span<const std::uint8_t>) -> HttpStep {
                                  return core::fail(core::CoreError::other("disk full"));
                              });
    EXPECT_EQ(got.error().text, "disk full");
}

TEST_P(Download, RedirectsAreFollowedByHandOnEveryHop) {
    // The first Location is relative to /start and resolves to /next?x=1, query included; the
    // second is an absolute path. The redirects announce a length of 0, which must not be held
    // against the expected 4.
    auto server = serve([](LoopbackPeer& peer, const std::string& path) {
        if (path == "/start") {
            peer.send("HTTP/1.1 302 Found\r\nLocation: next?x=1\r\nContent-Length: 0\r\n\r\n");
        } else if (path == "/next?x=1") {
            peer.send("HTTP/1.1 301 Moved\r\nLocation: /final\r\nContent-Length: 0\r\n\r\n");
        } else if (path == "/final") {
            peer.answer(200, "done");
        } else if (path == "/loop") {
            peer.send("HTTP/1.1 307 Again\r\nLocation: /loop\r\nContent-Length: 0\r\n\r\n");
        } else {
            peer.answer(404, "");
        }
    });
    const auto got = get(server->url("/start"), 4);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(m_got, "done");
    // One request each for /start, /next?x=1 and /final.
    EXPECT_EQ(server->requests().size(), 3u);

    const auto loop = get(server->url("/loop"), 4);
    EXPECT_EQ(loop.error().text, "too many redirects");
    // The three requests from before are still counted. The loop adds kMaxRedirects requests, the
    // first one included, so the answer to the last of them is no longer followed.
    EXPECT_EQ(server->requests().size(), 3u + kMaxRedirects);
}

// Over TLS, a redirect to plain HTTP ends the download with the redirect's own status, even when
// the target is the local host. Over plain HTTP the local target is allowed, while another host
// fails the same address rule that split_url applies.
TEST_P(Download, RedirectsToAddressesTheClientMayNotFetchAreRefused) {
    LoopbackHttpServer plain([](LoopbackPeer& peer, const std::string&) { peer.answer(200, "x"); });
    const std::string to_plain = plain.url("/file");
    auto server = serve([&](LoopbackPeer& peer, const std::string& path) {
        const std::string where = path == "/to-plain" ? to_plain : "http://example.com/file";
        peer.send("HTTP/1.1 302 Found\r\nLocation: " + where + "\r\nContent-Length: 0\r\n\r\n");
    });
    const auto downgrade = get(server->url("/to-plain"), 1);
    if (secure()) {
        EXPECT_EQ(downgrade.error().text, "http 302");
        // The refusal has to come before any contact, so the plain server must not have seen a
        // request.
        EXPECT_TRUE(plain.requests().empty());
    } else {
        EXPECT_TRUE(downgrade) << downgrade.error().text;
    }
    EXPECT_EQ(get(server->url("/elsewhere"), 1).error().text,
              secure() ? "http 302" : "unsupported url");
}

TEST_P(Download, CancelStopsMidWayAndIsFirstSeenAfterTheHead) {
    // Half of the announced 600000 bytes, after which the peer stays connected but silent. Only
    // the cancel can end such a download promptly.
    const std::string half(300'000, 'h');
    auto server = serve([&](LoopbackPeer& peer, const std::string& path) {
        if (path == "/missing") {
            peer.answer(404, "");
            return;
        }
        peer.send("HTTP/1.1 200 OK\r\nContent-Length: 600000\r\n\r\n" + half);
        peer.hang();
    });
    m_cancel_after_first = true;
    EXPECT_EQ(get(server->url("/big"), 600'000).error().text, "cancelled");
    EXPECT_FALSE(m_chunks.empty());

    // Raised before the start: the request still goes out and its head is examined.
    m_cancel = true;
    m_chunks.clear();
    // The missing file reports its status although the flag is already up, which shows that the
    // status is checked before the cancel. The next line has a good status, so there the cancel
    // wins before any chunk is delivered.
    EXPECT_EQ(get(server->url("/missing"), 0).error().text, "http 404");
    EXPECT_EQ(get(server->url("/big"), 600'000).error().text, "cancelled");
    EXPECT_TRUE(m_chunks.empty());
}

TEST_P(Download, AServerThatGoesSilentFailsAfterTheStepTimeOut) {
    auto server = serve([](LoopbackPeer& peer, const std::string& path) {
        if (path == "/body") peer.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
        peer.hang();
    });
    // The limit applies to each step of waiting. Silence before the head and silence after 3 of 10
    // body bytes give different texts, and both carry libcurl's time-out code, 28.
    EXPECT_EQ(get(server->url("/head"), 10, {200ms}).error().text, "no response (28)");
    EXPECT_EQ(get(server->url("/body"), 10, {200ms}).error().text, "read failed (28)");
}

// An announced 65 bytes is refused by its length, while a body of unannounced length is refused
// once the count passes 64. Exactly 64 bytes still fits.
TEST_P(Download, TheInMemoryRequestKeepsItsLimitAndNeverFollowsRedirects) {
    struct Case {
        const char* name;
        std::string reply;
        std::string want;  // the body, or the error text after "!"
    };
    const std::string limit_body(64, 'a');
    const Case cases[] = {
        {"body exactly at the limit", "HTTP/1.1 200 OK\r\nContent-Length: 64\r\n\r\n" + limit_body,
         limit_body},
        {"announced length above the limit",
         "HTTP/1.1 200 OK\r\nContent-Length: 65\r\n\r\n" + limit_body + "a", "!response too large"},
        {"close-delimited body one byte above the limit",
         "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + limit_body + "a", "!response too large"},
        {"close-delimited body", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n{}", "{}"},
        {"redirect", "HTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n",
         "!http 302"},
        {"not found", "HTTP/1.1 404 No\r\nContent-Length: 0\r\n\r\n", "!http 404"},
    };
    MemoryFetch fetch;
    fetch.limit = 64;
    for (const auto& c : cases) {
        auto server = serve([&](LoopbackPeer& peer, const std::string&) { peer.send(c.reply); });
        const auto got = fetch_in_memory(m_client, server->url("/version.json"), fetch);
        // Folds result and error into one string; the leading "!" keeps an error text from passing
        // for a body.
        const std::string seen =
            got ? std::string(got->begin(), got->end()) : "!" + got.error().text;
        EXPECT_EQ(seen, c.want) << c.name;
        const auto heads = server->requests();
        // Also covers the redirect case: a second request would mean that /x had been followed.
        ASSERT_EQ(heads.size(), 1u) << c.name;
        EXPECT_NE(heads[0].find("Accept: application/json\r\n"), std::string::npos);
    }
    // The address is refused by the same rule as for downloads to a consumer.
    EXPECT_EQ(fetch_in_memory(m_client, "http://example.com/version.json", fetch).error().text,
              "unsupported url");
}

TEST_P(Download, TheInMemoryRequestEndsAtItsDeadlineAndTheCallersWait) {
    auto server = serve([](LoopbackPeer& peer, const std::string& path) {
        if (path == "/trickle") {
            peer.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
            // A byte every 20 ms keeps each single step far below its time-out, so only the
            // overall deadline can stop this answer. The loop ends when the client has gone and
            // sending fails, or when wait returns false.
            while (peer.send("{") && peer.wait(20ms)) {
            }
            return;
        }
        peer.hang();
    });
    MemoryFetch fetch;
    // About 15 bytes arrive within the 300 ms deadline, so a limit of 1 MiB cannot be what ends
    // the request.
    fetch.limit = 1 << 20;
    fetch.step_timeout_ms = 10'000;
    fetch.deadline = 300ms;
    EXPECT_EQ(fetch_in_memory(m_client, server->url("/trickle"), fetch).error().text, "timed out");

    // A head that never comes: the caller stops waiting while the worker still waits.
    fetch.wait = 200ms;
    EXPECT_EQ(fetch_in_memory(m_client, server->url("/hang"), fetch).error().text, "timed out");
    // And the worker's own step time-out, when the caller waits long enough.
    fetch.step_timeout_ms = 200;
    fetch.wait = 20s;
    // Here the 200 ms step time-out comes before both the 300 ms deadline and the 20 s wait, so
    // its own text reaches the caller.
    EXPECT_EQ(fetch_in_memory(m_client, server->url("/hang"), fetch).error().text,
              "no response (28)");
}

// Adds the transport to each test's name, so a failure shows at once whether it was the Http or
// the Https run.
INSTANTIATE_TEST_SUITE_P(Transport, Download, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Https" : "Http"; });

TEST(DownloadCertificates, AServerTheSystemDoesNotTrustIsRefused) {
    test::ScratchDir dir("zv-http");
    // Two separate authorities in one directory; the prefixes "a" and "b" tell their files apart.
    const auto certs = test::make_test_certificates(dir.path(), "a");
    const auto other = test::make_test_certificates(dir.path(), "b");
    LoopbackHttpServer server([](LoopbackPeer& peer, const std::string&) { peer.answer(200, "x"); },
                              certs);
    std::atomic<bool> cancel{false};
    const auto ignore = [](std::span<const std::uint8_t>) -> HttpStep { return {}; };
    CurlHttpClient system_store;
    CurlHttpClient other_ca(CurlHttpOptions{other.ca});
    CurlHttpClient right_ca(CurlHttpOptions{certs.ca});
    // The log line names the stage and the check that refused the server.
    for (CurlHttpClient* untrusting : {&system_store, &other_ca}) {
        const std::string why =
            http_get(*untrusting, server.url("/x"), 1, cancel, ignore).error().text;
        EXPECT_TRUE(why.starts_with("secure connection failed (60): SSL certificate problem: "))
            << why;
    }
    EXPECT_TRUE(http_get(right_ca, server.url("/x"), 1, cancel, ignore));
    // The certificate has to be valid for the name localhost as well as for the numeric address.
    EXPECT_TRUE(http_get(right_ca, server.url("/x", "localhost"), 1, cancel, ignore));
}

}  // namespace
}  // namespace zv::desktop
