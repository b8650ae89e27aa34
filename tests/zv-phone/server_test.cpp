/*
 * Runs real phone servers on the loopback interface and checks their answers to raw HTTP requests,
 * byte for byte where it matters. Most tests use a fixture whose handler records uploads and whose
 * clock the test moves by hand; the others configure a server of their own, to hold uploads inside
 * the handler, shorten deadlines or restart on the same nonce file. Clients connect from different
 * 127.0.0.x addresses, because limits and slots are counted per source address. Handlers run while
 * the test thread is waiting or sending, so what they share with it is kept behind a mutex, and
 * the adjustable clocks are atomic.
 */
#include "zv-phone/server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "tests/zv-phone/phone_client.h"

namespace zv::phone {
namespace {

using test::Connection;
using test::Reply;
using test::round_trip;

const std::string kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
// The signature at the front is what lets this pass as an image. The upload route looks at the
// first bytes and hands the body on undecoded, so the text after the signature does no harm.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";

// Shared by the handler, which appends uploads and returns the answer, and the test, which reads
// them afterwards. Tests set the answer before they send a request and take the lock to look at
// the uploads.
struct Recorder {
    std::mutex lock;
    std::vector<PhoneUpload> uploads;
    UploadResult answer;
};

// Each test gets a fresh server with its own limits, nonces and recorder, so nothing counted in
// one test carries over to the next.
class PhoneServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        PhoneServerConfig config;
        config.key = kKey;
        config.page = "<!doctype html><title>page</title>";
        config.info = "{\"app\":\"Zarvelle\"}";
        config.bind_address = "127.0.0.1";
        // The server reads the time through this fixture. The clock member is declared before the
        // server and is therefore destroyed after it.
        config.clock = [this] { return now_ms.load(); };
        // The handler keeps its own reference to the recorder, so the recorder lives at least as
        // long as the handler.
        config.handler = [r = recorder](PhoneUpload upload) {
            std::lock_guard guard(r->lock);
            r->uploads.push_back(std::move(upload));
            return r->answer;
        };
        // Port 0 lets the system choose a free port, so that tests can run side by side; the real
        // number is asked for afterwards.
        auto started = start_phone_server(0, std::move(config));
        ASSERT_TRUE(started) << core::format_core_error(started.error());
        server = std::move(*started);
        port = server.port();
    }

    // The extra text goes in as whole field lines, each ending in CR LF, because Content-Length
    // follows it directly. The length is always that of the body, so requests with a false length
    // are written out by hand in the tests.
    std::string upload(std::string_view path, std::string_view body, std::string_view extra) {
        return fmt::format("POST {} HTTP/1.1\r\nHost: pc\r\n{}Content-Length: {}\r\n\r\n{}", path,
                           extra, body.size(), body);
    }
    // Sends the key as a bearer token, while other requests here use X-ZV-Key. Both forms are
    // accepted, and using both keeps both covered.
    std::string plain(std::string_view body, std::string_view extra = "") {
        return upload("/zv/v1/image", body,
                      fmt::format("Authorization: Bearer {}\r\n{}", kKey, extra));
    }

    // Time stands still unless a test moves it, so proofs and rate windows do not depend on how
    // fast the machine is.
    std::atomic<std::int64_t> now_ms{1'700'000'000'000};
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    PhoneServer server;
    std::uint16_t port = 0;
};

// The headers of a sealed upload: its time, nonce and the proof over both.
std::string sealed_headers(std::uint64_t t, const Bytes& nonce, std::string_view extra = "") {
    // The proof covers the nonce in its encoded form, exactly as it stands in the header; twelve
    // bytes become sixteen characters. The extra fields are not part of this proof.
    const std::string text = base64url_encode(nonce);
    return fmt::format("X-ZV-Time: {}\r\nX-ZV-Nonce: {}\r\nX-ZV-Proof: {}\r\n{}", t, text,
                       *compute_sealed_proof(kKey, t, text), extra);
}

// Pads one field so that the whole head, including the blank line, has exactly the given size. The
// fixed parts take 23 and 4 bytes, so a total of 16,384 needs 16,357 padding characters. A total
// below 27 would make the unsigned subtraction wrap.
std::string head_of_size(std::size_t total) {
    const std::string start = "GET / HTTP/1.1\r\nX-Pad: ";
    const std::string end = "\r\n\r\n";
    return start + std::string(total - start.size() - end.size(), 'p') + end;
}

std::string with_fields(int count) {
    std::string out = fmt::format("GET /zv/v1/hello HTTP/1.1\r\nX-ZV-Key: {}\r\n", kKey);
    // The key is itself the first field, so counting starts at 1: a count of 48 gives the key and
    // 47 fillers.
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
    // The table pins both sides of each limit: 48 fields and a head of 16,384 bytes pass, one more
    // of either is a bad request. Paths and the word Bearer are compared with their case, while a
    // query after the path is ignored. The last case proves the key by a time five seconds behind
    // the clock instead of sending it.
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
        // The client stops sending after the request. That is what ends the incomplete and empty
        // heads at once, instead of leaving the server to wait for more.
        const Reply r = round_trip(port, c.request);
        EXPECT_EQ(r.status, c.status) << r.head;
        if (!c.body.empty()) {
            EXPECT_EQ(r.body, c.body);
        }
    }
}

TEST_F(PhoneServerTest, EveryResponseCarriesTheFixedHead) {
    const Reply r = round_trip(port, "GET / HTTP/1.1\r\n\r\n");
    // The whole head is compared, so an added, dropped or reordered field fails the test. The page
    // is 34 bytes long, and the client has already cut off the blank line that ends the head.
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
    // Several requests have more than one fault, and the status shows which check comes first. A
    // missing key wins over a transfer encoding, and that wins over the length. Only then do zero,
    // the limit of 67,108,864 bytes, a mismatch with the body and the image type count. In the
    // last case the body would not open either, but the time, 660,000 ms ahead, is judged first
    // and gives 409 instead of 401.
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
        {"sealed without a proof",
         upload("/zv/v1/sealed", kPng + std::string(16, 'x'),
                fmt::format("X-ZV-Time: {}\r\nX-ZV-Nonce: AAAAAAAAAAAAAAAA\r\n", now_ms.load())),
         401, "{\"error\":\"unauthorized\"}"},
        {"sealed with the hello proof of its time",
         upload("/zv/v1/sealed", kPng + std::string(16, 'x'),
                fmt::format("X-ZV-Time: {0}\r\nX-ZV-Nonce: AAAAAAAAAAAAAAAA\r\nX-ZV-Proof: {1}\r\n",
                            now_ms.load(),
                            *compute_phone_proof(kKey, static_cast<std::uint64_t>(now_ms.load())))),
         401, ""},
        {"sealed with the proof of another nonce",
         upload("/zv/v1/sealed", kPng + std::string(16, 'x'),
                fmt::format("X-ZV-Time: {0}\r\nX-ZV-Nonce: AAAAAAAAAAAAAAAA\r\nX-ZV-Proof: {1}\r\n",
                            now_ms.load(),
                            *compute_sealed_proof(kKey, static_cast<std::uint64_t>(now_ms.load()),
                                                  "AAAAAAAAAAAAAAAB"))),
         401, ""},
        {"sealed with a proof whose body does not open",
         upload("/zv/v1/sealed", kPng + std::string(16, 'x'),
                sealed_headers(static_cast<std::uint64_t>(now_ms.load()), Bytes(12, 0x11))),
         401, "{\"error\":\"unauthorized\"}"},
        {"sealed with a proof, 11 minutes ahead of the clock",
         upload(
             "/zv/v1/sealed", kPng + std::string(16, 'x'),
             sealed_headers(static_cast<std::uint64_t>(now_ms.load() + 660'000), Bytes(12, 0x12))),
         409, "{\"error\":\"replayed\"}"},
    };
    // All requests come from one address while the clock stands still, so they share one rate
    // window. A table that grows to more than sixty counted uploads would start to get 429
    // answers.
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const Reply r = round_trip(port, c.request);
        EXPECT_EQ(r.status, c.status) << r.head;
        if (!c.body.empty()) {
            EXPECT_EQ(r.body, c.body);
        }
    }
    std::lock_guard guard(recorder->lock);
    // These are the upload with a plus sign in its length and the one that begins like a JPEG.
    EXPECT_EQ(recorder->uploads.size(), 2u) << "only the two accepted images reach the handler";
}

TEST_F(PhoneServerTest, HandsTheDecodedNamesAndTheAnswerOfTheHandler) {
    // A failure returned by the handler becomes the response: its number is the status and its
    // text the error field.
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
    // The literal is split because a hexadecimal escape takes as many hex digits as follow: the a
    // of a.jpg would otherwise be read as part of it.
    EXPECT_EQ(u.name,
              "\xe2\x9c\x93"
              "a.jpg");
    // The blanks around the value are trimmed, %3A is decoded to a colon, and the colon is then
    // dropped from the device name.
    EXPECT_EQ(u.device, "MyPhone");
    EXPECT_EQ(u.peer, "127.0.0.9");
}

TEST_F(PhoneServerTest, AssemblesABodyThatArrivesPartlyWithTheHead) {
    recorder->answer = {};
    // 200,014 bytes are far more than one read is likely to return, so the body has to be put
    // together from several.
    const std::string body = kPng + std::string(200'000, 'z');
    Connection c(port);
    ASSERT_TRUE(
        c.send(fmt::format("POST /zv/v1/image HTTP/1.1\r\nX-ZV-Key: {}\r\nContent-Length: "
                           "{}\r\n\r\n{}",
                           kKey, body.size(), body.substr(0, 10))));
    // The client does not end its sending side here, so the server must recognise the end of the
    // body by its declared length alone.
    ASSERT_TRUE(c.send(body.substr(10)));
    const Reply r = c.read_reply();
    EXPECT_EQ(r.status, 200);
    std::lock_guard guard(recorder->lock);
    ASSERT_EQ(recorder->uploads.size(), 1u);
    EXPECT_EQ(std::string(recorder->uploads[0].bytes.begin(), recorder->uploads[0].bytes.end()),
              body);
}

TEST_F(PhoneServerTest, ASealedBodyIsOpenedAsItArrivesAndOnlyAWholeTagLetsItThrough) {
    recorder->answer = {};
    const std::string image = kPng + std::string(700'000, 'q');
    const auto t = static_cast<std::uint64_t>(now_ms.load());
    struct Case {
        const char* name;
        std::uint8_t nonce;
        std::size_t flip;  // the body byte turned over; npos: none
        int status;
    };
    // The flip positions pick the two parts of a sealed body. Offset 350,000 lies in the encrypted
    // image, and seven bytes past the image's size lies in the tag appended to it. Each case has
    // its own nonce, so a refusal cannot come from a repeated one.
    const Case kCases[] = {
        {"whole", 1, std::string::npos, 200},
        {"a byte of the ciphertext turned over", 2, 350'000, 401},
        {"a byte of the tag turned over", 3, image.size() + 7, 401},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const Bytes nonce(12, c.nonce);
        auto sealed = seal_phone_upload(kKey, nonce, t, "", "", as_bytes(image));
        std::string body(sealed->begin(), sealed->end());
        // Turns over a single bit, which leaves the length and everything else as it was.
        if (c.flip != std::string::npos) body[c.flip] = static_cast<char>(body[c.flip] ^ 0x20);
        Connection conn(port);
        // Some of the body with the head, then pieces whose last one splits the tag.
        ASSERT_TRUE(
            conn.send(fmt::format("POST /zv/v1/sealed HTTP/1.1\r\n{}Content-Length: {}\r\n\r\n{}",
                                  sealed_headers(t, nonce), body.size(), body.substr(0, 100))));
        for (std::size_t at = 100; at < body.size();) {
            // Pieces of at most 65,521 bytes are sent until nine bytes remain. Then n is 0 and
            // those nine go out as the last piece, so the tag always arrives in two parts. The
            // subtraction cannot wrap, as the body is far longer than the 109 bytes it needs.
            const std::size_t n = std::min<std::size_t>(body.size() - 9 - at, 65'521);
            ASSERT_TRUE(conn.send(body.substr(at, n == 0 ? 9 : n)));
            at += n == 0 ? 9 : n;
        }
        EXPECT_EQ(conn.read_reply().status, c.status);
    }
    std::lock_guard guard(recorder->lock);
    // The altered bodies were refused only after most of them had arrived, yet nothing of them may
    // have reached the handler.
    ASSERT_EQ(recorder->uploads.size(), 1u);
    EXPECT_EQ(std::string(recorder->uploads[0].bytes.begin(), recorder->uploads[0].bytes.end()),
              image);
}

TEST_F(PhoneServerTest, SealedUploadsOpenOnceAndReplaysAreRefused) {
    recorder->answer = {};
    const Bytes nonce(12, 0x42);
    const auto t = static_cast<std::uint64_t>(now_ms - 1000);
    // The name is sealed in the percent-encoded form in which it travels in the header. Both sides
    // must use the same text, even though the handler later gets the decoded one.
    auto sealed = seal_phone_upload(kKey, nonce, t, "shot%20one.png", "Pixel", as_bytes(kPng));
    ASSERT_TRUE(sealed);
    const std::string body(sealed->begin(), sealed->end());
    const std::string headers =
        sealed_headers(t, nonce, "X-ZV-Name: shot%20one.png\r\nX-ZV-Device: Pixel\r\n");
    const std::string request = upload("/zv/v1/sealed", body, headers);
    // The very same bytes are sent twice: the first use of the nonce is accepted, the second is a
    // replay.
    EXPECT_EQ(round_trip(port, request).status, 200);
    EXPECT_EQ(round_trip(port, request).status, 409);
    // The same seal with the name sent decoded does not open.
    const Bytes other_nonce(12, 0x44);
    // A nonce of its own makes sure that the refusal below comes from the changed name and not
    // from the replay check, which would answer 409.
    auto resealed =
        seal_phone_upload(kKey, other_nonce, t, "shot%20one.png", "Pixel", as_bytes(kPng));
    const std::string renamed =
        upload("/zv/v1/sealed", std::string(resealed->begin(), resealed->end()),
               sealed_headers(t, other_nonce, "X-ZV-Name: shot one.png\r\nX-ZV-Device: Pixel\r\n"));
    EXPECT_EQ(round_trip(port, renamed).status, 401);
    // Sealed 25 minutes ago with a fresh nonce: refused by its time.
    const Bytes old_nonce(12, 0x43);
    // The nonce is new and the seal is valid, so only the age of 1,500,000 ms can be the reason
    // for the refusal.
    const auto old_t = static_cast<std::uint64_t>(now_ms - 25 * 60'000);
    auto old = seal_phone_upload(kKey, old_nonce, old_t, "", "", as_bytes(kPng));
    const Reply late =
        round_trip(port, upload("/zv/v1/sealed", std::string(old->begin(), old->end()),
                                sealed_headers(old_t, old_nonce)));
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
    // This upload is valid in itself, so only the sixty before it can be why it is turned away.
    EXPECT_EQ(round_trip(port, plain(kPng), "127.0.0.2").body, "{\"error\":\"too_many\"}");
    EXPECT_EQ(round_trip(port, plain(kPng), "127.0.0.3").status, 200) << "another address";
    EXPECT_EQ(round_trip(port, "GET / HTTP/1.1\r\n\r\n", "127.0.0.2").status, 200)
        << "the page is not counted";
    // Refused requests do not prolong the wait: a minute after the first ones the window is free.
    now_ms += 60'000;
    EXPECT_EQ(round_trip(port, plain(kPng), "127.0.0.2").status, 200);
}

// Uploads held inside the handler until the gate opens.
struct Gate {
    // The handler of held_server counts itself in and then waits on the same condition variable
    // the test uses. This lets a test know for certain how many uploads occupy a slot before it
    // goes on.
    std::mutex lock;
    std::condition_variable changed;
    int inside = 0;
    bool open = false;

    void wait_inside(int n) {
        std::unique_lock guard(lock);
        // The count only grows and is compared for equality, so callers must wait for the exact
        // number of uploads sent so far; a count already passed would block for good.
        changed.wait(guard, [&] { return inside == n; });
    }
    void release() {
        {
            // The flag is set under the lock so that a handler about to wait cannot miss it, and
            // the lock is released before the wake-up so that woken handlers can take it at once.
            // The gate never closes again, so later uploads pass straight through.
            std::lock_guard guard(lock);
            open = true;
        }
        changed.notify_all();
    }
};

PhoneServer held_server(const std::shared_ptr<Gate>& gate, std::int64_t body_deadline_ms = 0) {
    PhoneServerConfig config;
    config.key = kKey;
    config.page = "page";
    config.bind_address = "127.0.0.1";
    // Zero keeps the configuration's own default deadline.
    if (body_deadline_ms > 0) config.body_deadline_ms = body_deadline_ms;
    config.handler = [gate](PhoneUpload) -> UploadResult {
        std::unique_lock guard(gate->lock);
        ++gate->inside;
        gate->changed.notify_all();
        // Waiting gives up the lock, which lets further uploads enter and count themselves while
        // this one is held.
        gate->changed.wait(guard, [&] { return gate->open; });
        return {};
    };
    auto server = start_phone_server(0, std::move(config));
    EXPECT_TRUE(server);
    return std::move(*server);
}

std::string plain_upload(std::string_view body) {
    return fmt::format("POST /zv/v1/image HTTP/1.1\r\nX-ZV-Key: {}\r\nContent-Length: {}\r\n\r\n{}",
                       kKey, body.size(), body);
}

TEST(PhoneServerSlots, EachAddressHoldsTwoOfTheSixUploadSlots) {
    auto gate = std::make_shared<Gate>();
    PhoneServer server = held_server(gate);
    // Two uploads from one address are inside the handler; its third is busy, another
    // address's is not.
    std::vector<std::unique_ptr<Connection>> held;
    for (int i = 0; i < 2; ++i) {
        held.push_back(std::make_unique<Connection>(server.port(), "127.0.0.21"));
        ASSERT_TRUE(held.back()->send(plain_upload(kPng)));
    }
    // Sending returns before the server has dealt with the request. Without this wait the third
    // upload might arrive first and take a slot itself.
    gate->wait_inside(2);
    const Reply third = round_trip(server.port(), plain_upload(kPng), "127.0.0.21");
    EXPECT_EQ(third.status, 503);
    EXPECT_EQ(third.body, "{\"error\":\"busy\"}");
    for (const char* from : {"127.0.0.22", "127.0.0.22", "127.0.0.23", "127.0.0.23"}) {
        held.push_back(std::make_unique<Connection>(server.port(), from));
        ASSERT_TRUE(held.back()->send(plain_upload(kPng)));
    }
    // Two each from three addresses make six, so no address is over its own share and the next
    // refusal can only come from the total.
    gate->wait_inside(6);
    // All six taken: a seventh upload is busy, while the page and hello are still answered.
    EXPECT_EQ(round_trip(server.port(), plain_upload(kPng), "127.0.0.24").status, 503);
    EXPECT_EQ(round_trip(server.port(), "GET / HTTP/1.1\r\n\r\n", "127.0.0.24").body, "page");
    EXPECT_EQ(round_trip(server.port(),
                         fmt::format("GET /zv/v1/hello HTTP/1.1\r\nX-ZV-Key: {}\r\n\r\n", kKey),
                         "127.0.0.24")
                  .status,
              200);
    // The gate must open before the replies are read, since the handlers hold them back until
    // then.
    gate->release();
    for (auto& c : held) EXPECT_EQ(c->read_reply().status, 200);
    EXPECT_EQ(round_trip(server.port(), plain_upload(kPng), "127.0.0.21").status, 200)
        << "the slots are given back";
}

TEST(PhoneServerSlots, ABodyThatFallsBehindTheLeastRateLosesItsSlot) {
    auto gate = std::make_shared<Gate>();
    // No server exists yet, so the flag can be set without the lock. With the gate open the
    // handler holds nothing back, and only the stalled bodies occupy slots.
    gate->open = true;
    PhoneServer server = held_server(gate, 300);
    // Two keyed uploads that declare a megabyte and stop after the first bytes.
    std::vector<std::unique_ptr<Connection>> stalled;
    // Two uploads use up all that one address may hold. The final upload comes from the same
    // address, so its success shows that the slots were returned.
    for (int i = 0; i < 2; ++i) {
        stalled.push_back(std::make_unique<Connection>(server.port(), "127.0.0.31"));
        ASSERT_TRUE(stalled.back()->send(
            fmt::format("POST /zv/v1/image HTTP/1.1\r\nX-ZV-Key: {}\r\nContent-Length: "
                        "1048576\r\n\r\n{}",
                        kKey, kPng)));
    }
    for (auto& c : stalled) {
        const Reply r = c->read_reply();
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, "{\"error\":\"incomplete\"}");
    }
    EXPECT_EQ(round_trip(server.port(), plain_upload(kPng), "127.0.0.31").status, 200);
}

TEST(PhoneServerAttacks, APairedPhoneUploadsWhileHostilePeersHoldWhatTheyCan) {
    auto recorder = std::make_shared<Recorder>();
    PhoneServerConfig config;
    config.key = kKey;
    config.page = "page";
    config.bind_address = "127.0.0.1";
    config.handler = [recorder](PhoneUpload upload) -> UploadResult {
        std::lock_guard guard(recorder->lock);
        recorder->uploads.push_back(std::move(upload));
        return {};
    };
    // Far beyond what the test takes however loaded the machine: what is held stays held.
    config.head_deadline_ms = 600'000;
    config.body_deadline_ms = 600'000;
    auto started = start_phone_server(0, std::move(config));
    ASSERT_TRUE(started);
    const std::uint16_t port = started->port();
    // This configuration sets no clock, so the proofs are made with the system time.
    const auto now =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
    // Exactly the largest length accepted, 64 MiB. It is never sent in full, so a request that
    // passes the checks keeps its slot while waiting for the rest.
    const std::string big = "Content-Length: 67108864\r\n\r\n";
    enum class Expect { Evicted, Unanswered, Answered };
    struct Peer {
        const char* name;
        const char* from;
        std::string first;  // sent on connecting
        bool trickles;      // one more byte at every tick
        int connections;
        // What the server did with each connection, by its order of opening.
        std::vector<std::pair<Expect, int>> outcome;  // (what, status) runs, in order
    };
    // Every peer has its own address, so its limits do not mix with those of the others. Of twelve
    // connections without a finished head the four oldest are closed and eight stay. Of three
    // keyed uploads two hold the address's slots and the third is told that the server is busy.
    // Requests without a valid key or proof are answered from their head, without waiting for the
    // body.
    std::vector<Peer> peers = {
        {"silent, no key",
         "127.0.0.41",
         "",
         false,
         12,
         {{Expect::Evicted, 4}, {Expect::Unanswered, 8}}},
        {"trickling head, no key",
         "127.0.0.42",
         "POST /zv/v1/sealed HTTP/1.1\r\nX-Pad: ",
         true,
         12,
         {{Expect::Evicted, 4}, {Expect::Unanswered, 8}}},
        {"sealed without a proof, body held back",
         "127.0.0.43",
         fmt::format(
             "POST /zv/v1/sealed HTTP/1.1\r\nX-ZV-Time: {}\r\nX-ZV-Nonce: AAAAAAAAAAAAAAAA\r\n{}",
             now, big),
         false,
         8,
         {{Expect::Answered, 401}}},
        {"sealed with a forged proof, body trickling",
         "127.0.0.44",
         fmt::format("POST /zv/v1/sealed HTTP/1.1\r\nX-ZV-Time: {}\r\nX-ZV-Nonce: "
                     "AAAAAAAAAAAAAAAA\r\nX-ZV-Proof: {}\r\n{}",
                     now, std::string(43, 'A'), big),
         true,
         8,
         {{Expect::Answered, 401}}},
        {"plain without the key, body trickling",
         "127.0.0.45",
         "POST /zv/v1/image HTTP/1.1\r\n" + big,
         true,
         8,
         {{Expect::Answered, 401}}},
        {"keyed, body trickling",
         "127.0.0.46",
         fmt::format("POST /zv/v1/image HTTP/1.1\r\nX-ZV-Key: {}\r\n{}", kKey, big),
         true,
         3,
         {{Expect::Unanswered, 2}, {Expect::Answered, 503}}},
        {"keyed, silent after the head",
         "127.0.0.47",
         fmt::format("POST /zv/v1/image HTTP/1.1\r\nX-ZV-Key: {}\r\n{}", kKey, big),
         false,
         3,
         {{Expect::Unanswered, 2}, {Expect::Answered, 503}}},
        {"hello with a wrong key",
         "127.0.0.48",
         fmt::format("GET /zv/v1/hello HTTP/1.1\r\nX-ZV-Key: {}\r\n\r\n", std::string(43, 'B')),
         false,
         8,
         {{Expect::Answered, 401}}},
    };
    std::vector<std::vector<std::unique_ptr<Connection>>> open(peers.size());
    for (std::size_t p = 0; p < peers.size(); ++p) {
        for (int i = 0; i < peers[p].connections; ++i) {
            auto c = std::make_unique<Connection>(port, peers[p].from);
            ASSERT_TRUE(c->connected());
            // The result is ignored, because the server may already have answered or closed some
            // of these connections; that is checked at the end.
            if (!peers[p].first.empty()) (void)c->send(peers[p].first);
            open[p].push_back(std::move(c));
        }
    }
    // Sends one byte on every trickling connection, which keeps those peers active while the phone
    // uploads. Sending on a connection that the server has closed merely fails.
    const auto tick = [&] {
        for (std::size_t p = 0; p < peers.size(); ++p)
            if (peers[p].trickles)
                for (auto& c : open[p]) (void)c->send("x");
    };

    // The paired phone, from its own address: plain and sealed uploads, one after another.
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        tick();
        std::string request;
        if (i % 2 == 0) {
            request = plain_upload(kPng);
        } else {
            // The loop index fills the nonce, so that every sealed upload has its own and none is
            // taken for a replay.
            const Bytes nonce(12, static_cast<std::uint8_t>(i));
            auto sealed = seal_phone_upload(kKey, nonce, now, "", "Pixel", as_bytes(kPng));
            request = fmt::format("POST /zv/v1/sealed HTTP/1.1\r\n{}Content-Length: {}\r\n\r\n{}",
                                  sealed_headers(now, nonce, "X-ZV-Device: Pixel\r\n"),
                                  sealed->size(), std::string(sealed->begin(), sealed->end()));
        }
        const Reply r = round_trip(port, request, "127.0.0.2");
        EXPECT_EQ(r.status, 200) << r.body;
    }
    tick();

    for (std::size_t p = 0; p < peers.size(); ++p) {
        SCOPED_TRACE(peers[p].name);
        // The position carries on from one run to the next: after four evicted connections, 0 to
        // 3, the unanswered ones begin at 4.
        std::size_t at = 0;
        for (const auto& [what, n] : peers[p].outcome) {
            for (int k = 0; k < (what == Expect::Answered ? peers[p].connections - int(at) : n);
                 ++k, ++at) {
                SCOPED_TRACE(at);
                Connection& c = *open[p][at];
                if (what == Expect::Unanswered) {
                    // A wait of zero asks only about this moment. Data or a closed connection
                    // would both count as readable, so false means that the server has done
                    // neither.
                    EXPECT_FALSE(c.readable(0)) << "still held, unanswered";
                    continue;
                }
                ASSERT_TRUE(c.readable(30'000));
                const Reply r = c.read_reply();
                if (what == Expect::Evicted) {
                    EXPECT_EQ(r.status, 0) << "closed without an answer: " << r.head;
                } else {
                    EXPECT_EQ(r.status, n) << r.body;
                }
            }
        }
    }
    std::lock_guard guard(recorder->lock);
    // Ten uploads, all from the phone's address, mean that none of the other peers got anything as
    // far as the handler.
    EXPECT_EQ(recorder->uploads.size(), 10u);
    for (const auto& u : recorder->uploads) EXPECT_EQ(u.peer, "127.0.0.2");
}

TEST(PhoneServerAttacks, HelloGuessesFromOneAddressAreLimited) {
    // Declared before the server, whose clock holds a reference to it, so that it is destroyed
    // after the server.
    std::atomic<std::int64_t> now{1'700'000'000'000};
    PhoneServerConfig config;
    config.key = kKey;
    config.info = "{}";
    config.bind_address = "127.0.0.1";
    config.clock = [&now] { return now.load(); };
    auto server = start_phone_server(0, std::move(config));
    ASSERT_TRUE(server);
    const std::string wrong =
        fmt::format("GET /zv/v1/hello HTTP/1.1\r\nX-ZV-Key: {}\r\n\r\n", std::string(43, 'B'));
    const std::string right =
        fmt::format("GET /zv/v1/hello HTTP/1.1\r\nX-ZV-Key: {}\r\n\r\n", kKey);
    EXPECT_EQ(round_trip(server->port(), right, "127.0.0.51").status, 200);
    // Uses up the failures allowed to one address. After that even the right key gets 429, so
    // further guessing learns nothing from the answers; other addresses and the page are not
    // affected.
    for (std::size_t i = 0; i < kHelloFailureLimit; ++i)
        ASSERT_EQ(round_trip(server->port(), wrong, "127.0.0.51").status, 401) << i;
    const Reply limited = round_trip(server->port(), right, "127.0.0.51");
    EXPECT_EQ(limited.status, 429);
    EXPECT_EQ(limited.body, "{\"error\":\"too_many\"}");
    EXPECT_EQ(round_trip(server->port(), right, "127.0.0.52").status, 200) << "another address";
    EXPECT_EQ(round_trip(server->port(), "GET / HTTP/1.1\r\n\r\n", "127.0.0.51").status, 200);
    // Moving the clock by the length of the window is enough to let the address in again.
    now += kRateWindowMs;
    EXPECT_EQ(round_trip(server->port(), right, "127.0.0.51").status, 200);
}

TEST(PhoneServerReplay, ANonceSeenBeforeTheProgramRestartedIsStillRefused) {
    zv::test::ScratchDir dir;
    const auto file = dir.path() / "phone-nonces.txt";
    const auto now =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
    const Bytes nonce(12, 0x61);
    auto sealed = seal_phone_upload(kKey, nonce, now, "", "", as_bytes(kPng));
    // The request is built once and sent to both servers, so the second one sees the same nonce,
    // time and proof.
    const std::string request = fmt::format(
        "POST /zv/v1/sealed HTTP/1.1\r\n{}Content-Length: {}\r\n\r\n{}", sealed_headers(now, nonce),
        sealed->size(), std::string(sealed->begin(), sealed->end()));
    const auto start = [&] {
        PhoneServerConfig config;
        config.key = kKey;
        config.bind_address = "127.0.0.1";
        config.handler = [](PhoneUpload) -> UploadResult { return {}; };
        // A fresh guard, as a new run of the program makes it, on the same file.
        config.replay = std::make_shared<ReplayGuard>(file);
        auto server = start_phone_server(0, std::move(config));
        EXPECT_TRUE(server);
        return std::move(*server);
    };
    {
        // The inner block ends the first server and its guard before the second starts. The two
        // share nothing but the file, so the later refusal must come from what was written there.
        PhoneServer first = start();
        EXPECT_EQ(round_trip(first.port(), request).status, 200);
    }
    PhoneServer second = start();
    const Reply again = round_trip(second.port(), request);
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.body, "{\"error\":\"replayed\"}");
    // A damaged file is read as far as it holds lines of the form it writes.
    { std::ofstream(file, std::ios::app) << "junk\n-5 AAAA\n12 not*base64\n"; }
    ReplayGuard reread(file);
    const NonceCache cache = reread.snapshot();
    // The one valid entry survives the damage, and the refused replay has not added a second.
    ASSERT_EQ(cache.entries.size(), 1u);
    EXPECT_EQ(cache.entries[0].nonce, base64url_encode(nonce));
}

TEST_F(PhoneServerTest, RefusedUploadsAreAnsweredNotReset) {
    // The peer goes on sending its body after the head; the answer must still reach it.
    const std::string body(1 << 20, 'x');
    struct Case {
        const char* name;
        std::string head;
        int status;
    };
    // In each case the head alone settles the answer, while a megabyte of body is still to come.
    // The length of 104,857,600 is 100 MiB and over the limit; the request with a transfer
    // encoding declares no length at all.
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
        // Closing a socket with unread data makes TCP send a reset, which can destroy an answer
        // the peer has not read yet. The server therefore has to keep reading until the client is
        // done.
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
    // These heads lack the blank line that would end them, so only the deadline can finish the
    // requests.
    for (int i = 0; i < 6; ++i) {
        slow.push_back(std::make_unique<Connection>(server->port()));
        ASSERT_TRUE(slow.back()->send("GET / HTTP/1.1\r\n"));
    }
    // Each peer sends one more byte of a field whenever 50 ms pass without an answer.
    std::vector<Reply> replies(6);
    std::vector<bool> done(6, false);
    // Each peer is waited for at most 50 / 6 + 1 = 9 ms per round, so a round takes about 54 ms
    // and a peer sends a byte about that often. The cap of 400 rounds ends the test after some 22
    // seconds if the answers never come.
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
    // One finished exchange comes first, because its connection may linger in the system after the
    // close and could keep the port from being bound again.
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
    // The start may fall back to a higher port, so success alone would not show that the old one
    // was free.
    EXPECT_EQ(again->port(), port);
    EXPECT_EQ(round_trip(port, "GET / HTTP/1.1\r\n\r\n").body, "again");
}

TEST(PhoneServerPorts, FallsBackToTheNinePortsAboveAndFailsWhenAllTenAreTaken) {
    // Ten consecutive ports held by listeners of the test.
    std::vector<std::unique_ptr<PhoneServer>> held;
    std::uint16_t base = 0;
    // The nine ports after a random one may be in use by others. In that case the new server lands
    // on another port or fails, the run is given up and the next attempt starts afresh; clearing
    // the list closes the listeners gathered so far.
    for (int attempt = 0; attempt < 20 && held.size() < 10; ++attempt) {
        held.clear();
        PhoneServerConfig first;
        first.bind_address = "127.0.0.1";
        auto s = start_phone_server(0, std::move(first));
        ASSERT_TRUE(s);
        base = s->port();
        // Leaves room for the ports above the base, which must not run past 65,535.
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
    // The configuration is passed as a copy, since the second start below needs it again.
    auto none = start_phone_server(base, config);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().io, std::error_code(EADDRINUSE, std::generic_category()));
    // Frees the port four above the base. It is the only free one of the ten, so the next start
    // must pass over four taken ports to reach it.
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
    // Most entries sit at the edge of a range: 172.16 to 172.31 is private, so 172.15 and 172.32
    // are not, and link-local IPv6 ends at febf, just before fec0. An IPv4 address mapped into
    // IPv6 is judged by the IPv4 address it contains. Text that is no address counts as not local.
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
