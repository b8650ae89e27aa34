// The shell refuses every request that does not show the session secret, our own Host, no
// foreign origin and a bounded body; a refused request never reaches a command, the scheme or a
// page, and the secret never appears in the log.

#include "shell/security.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "raw_http.h"
#include "shell/shell.h"
#include "zv-core/logger.h"

namespace zv::shell {
namespace {

using raw_http::raw_request;

// Each byte of the secret becomes two lowercase hex digits, so the text is twice kSecretBytes
// long. Two secrets made in a row must differ, which a fixed or reused value would fail.
TEST(SessionSecret, IsLongRandomHex) {
    auto a = make_session_secret();
    auto b = make_session_secret();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), kSecretBytes * 2);
    EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(*a, *b);
}

// Only the results are checked here, not the timing. A shared prefix is not enough: "abc" and
// "abcd" differ by length alone, and an empty text equals only another empty one.
TEST(SessionSecret, ConstantTimeEquality) {
    EXPECT_TRUE(constant_time_equal("abc", "abc"));
    EXPECT_FALSE(constant_time_equal("abc", "abd"));
    EXPECT_FALSE(constant_time_equal("abc", "abcd"));
    EXPECT_FALSE(constant_time_equal("", "a"));
    EXPECT_TRUE(constant_time_equal("", ""));
}

// The name must match a whole cookie name: "xzv-session=1" ends in the wanted name yet gives
// nothing. A name without "=" counts as absent, not as an empty value, so callers can tell the two
// apart.
TEST(SessionSecret, CookieValues) {
    EXPECT_EQ(cookie_value("a=1; zv-session=xyz; b=2", "zv-session"), "xyz");
    EXPECT_EQ(cookie_value("zv-session=xyz", "zv-session"), "xyz");
    EXPECT_EQ(cookie_value("xzv-session=1", "zv-session"), std::nullopt);
    EXPECT_EQ(cookie_value("zv-session", "zv-session"), std::nullopt);
    EXPECT_EQ(cookie_value("", "zv-session"), std::nullopt);
}

TEST(RequestRules, FirstBrokenRuleDecides) {
    // In order: the expected Host, our own origin, the secret, the largest body in bytes, and
    // whether the route needs the secret.
    const RequestRules rules{"127.0.0.1:5000", "http://127.0.0.1:5000", "s3cret", 100, true};
    struct Case {
        const char* name;
        // The fields are filled by position: method, Host, Origin, Sec-Fetch-Site, secret header,
        // Cookie header, Content-Length, Transfer-Encoding. An empty pair of braces means the
        // request did not send that header, which is not the same as sending a wrong value.
        RequestFacts facts;
        Refusal expected;
    };
    // This cookie is enough alone, but not beside a wrong secret header: when the header is
    // present it decides, and the cookie is no fallback.
    const std::string good_cookie = "zv-session=s3cret";
    // Each refused row breaks one rule and keeps the others, so the expected refusal can come from
    // that rule alone. The limit is inclusive: with 100 allowed, "100" passes and "101" is too
    // large. A length that is no plain number ("1e3") or does not fit an integer is refused as too
    // large, not read as zero. A GET needs no length, a POST does. An absent Origin passes, while
    // the literal text "null" is foreign.
    const Case cases[] = {
        {"header secret",
         {"POST", "127.0.0.1:5000", {}, {}, "s3cret", {}, "10", {}},
         Refusal::None},
        {"cookie secret",
         {"GET", "127.0.0.1:5000", {}, {}, {}, good_cookie, {}, {}},
         Refusal::None},
        {"own origin",
         {"POST", "127.0.0.1:5000", "http://127.0.0.1:5000", "same-origin", "s3cret", {}, "0", {}},
         Refusal::None},
        {"opened by the user",
         {"GET", "127.0.0.1:5000", {}, "none", "s3cret", {}, {}, {}},
         Refusal::None},
        {"no host", {"GET", {}, {}, {}, "s3cret", {}, {}, {}}, Refusal::WrongHost},
        {"other port", {"GET", "127.0.0.1:5001", {}, {}, "s3cret", {}, {}, {}}, Refusal::WrongHost},
        {"name instead of address",
         {"GET", "localhost:5000", {}, {}, "s3cret", {}, {}, {}},
         Refusal::WrongHost},
        {"foreign origin",
         {"POST", "127.0.0.1:5000", "http://evil.example", {}, "s3cret", {}, "0", {}},
         Refusal::ForeignOrigin},
        {"null origin",
         {"POST", "127.0.0.1:5000", "null", {}, "s3cret", {}, "0", {}},
         Refusal::ForeignOrigin},
        {"same site is foreign",
         {"GET", "127.0.0.1:5000", {}, "same-site", "s3cret", {}, {}, {}},
         Refusal::ForeignOrigin},
        {"no secret", {"GET", "127.0.0.1:5000", {}, {}, {}, {}, {}, {}}, Refusal::NoSecret},
        {"wrong secret",
         {"GET", "127.0.0.1:5000", {}, {}, "s3creT", {}, {}, {}},
         Refusal::NoSecret},
        {"wrong header beats good cookie",
         {"GET", "127.0.0.1:5000", {}, {}, "nope", good_cookie, {}, {}},
         Refusal::NoSecret},
        {"post without length",
         {"POST", "127.0.0.1:5000", {}, {}, "s3cret", {}, {}, {}},
         Refusal::NoLength},
        {"chunked body",
         {"POST", "127.0.0.1:5000", {}, {}, "s3cret", {}, {}, "chunked"},
         Refusal::NoLength},
        {"body at the limit",
         {"POST", "127.0.0.1:5000", {}, {}, "s3cret", {}, "100", {}},
         Refusal::None},
        {"body above the limit",
         {"POST", "127.0.0.1:5000", {}, {}, "s3cret", {}, "101", {}},
         Refusal::TooLarge},
        {"unreadable length",
         {"POST", "127.0.0.1:5000", {}, {}, "s3cret", {}, "1e3", {}},
         Refusal::TooLarge},
        {"huge length",
         {"POST", "127.0.0.1:5000", {}, {}, "s3cret", {}, "99999999999999999999999", {}},
         Refusal::TooLarge},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(check_request(c.facts, rules), c.expected) << c.name;
    }
}

TEST(RequestRules, EntryDocumentOpensFromAnyNavigation) {
    // A window's launch file is a file:// page that moves on to the entry document; the browser
    // calls that navigation "cross-site". The entry document holds nothing, so only its host is
    // checked; every route that needs the secret still refuses foreign fetches.
    RequestRules open{"127.0.0.1:5000", "http://127.0.0.1:5000", "s3cret", 100, false};
    // The two sets of rules differ in needs_secret alone, so any difference between the two
    // expected columns comes from that flag.
    RequestRules guarded = open;
    guarded.needs_secret = true;
    struct Case {
        const char* name;
        RequestFacts facts;
        Refusal open_route;
        Refusal guarded_route;
    };
    // These rows also fix the order of the checks. The launch file's request has both a foreign
    // site and no secret, and the guarded route answers ForeignOrigin, so the origin is judged
    // before the secret. The last row breaks all three rules and gets WrongHost, so the host is
    // judged first, and on the open route as well.
    const Case cases[] = {
        {"from the launch file",
         {"GET", "127.0.0.1:5000", {}, "cross-site", {}, {}, {}, {}},
         Refusal::None,
         Refusal::ForeignOrigin},
        {"typed by the user",
         {"GET", "127.0.0.1:5000", {}, "none", {}, {}, {}, {}},
         Refusal::None,
         Refusal::NoSecret},
        {"another port of this machine",
         {"GET", "127.0.0.1:5000", {}, "same-site", {}, {}, {}, {}},
         Refusal::None,
         Refusal::ForeignOrigin},
        {"rebinding name",
         {"GET", "evil.example:5000", {}, "cross-site", {}, {}, {}, {}},
         Refusal::WrongHost,
         Refusal::WrongHost},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(check_request(c.facts, open), c.open_route) << c.name;
        EXPECT_EQ(check_request(c.facts, guarded), c.guarded_route) << c.name;
    }
}

// A live shell on loopback with a command handler and a scheme handler that count what reaches
// them.
class ShellRefusals : public ::testing::Test {
protected:
    // Kept small so that a body one byte over the limit is cheap to send. SetUp hands it to the
    // shell and the refusal cases build their oversized body from it, so the two stay in step.
    static constexpr std::uint64_t kLimit = 4096;

    // Builds a new shell for each test, so the counters start at zero and the secret belongs to
    // that test's shell. If creation fails, the fatal assertion here keeps the test body from
    // running with a null shell.
    void SetUp() override {
        // The process id keeps test programs that run at the same time out of each other's folder.
        // Tests within one process share the path, which is why TearDown removes it.
        m_log_dir =
            std::filesystem::temp_directory_path() / fmt::format("zv-shell-log-{}", ::getpid());
        // The logger is the process's, installed once; it reopens its file when the folder is made
        // again for the next test.
        std::filesystem::create_directories(m_log_dir);
        core::init_logger(m_log_dir);
        ShellOptions options;
        options.display = false;
        options.max_body_bytes = kLimit;
        options.dialogs = std::make_shared<ScriptedDialogs>();
        // Served as /page.html; the text is compared byte for byte in the page test.
        options.pages.push_back({"page.html", "<p>page</p>"});
        auto created = Shell::create(std::move(options));
        ASSERT_TRUE(created);
        m_shell = *created;
        // Counting comes before anything else, so a call that throws is counted too. The
        // "throwing" command gives the log test a failure that the shell has to write down.
        m_shell->set_invoke_handler([this](Call& call) {
            ++m_invoked;
            if (call.command == "throwing") throw std::runtime_error("handler failed on purpose");
            call.responder.resolve({{"ok", true}});
            return true;
        });
        // Answers any scheme request with the same fixed reply; the tests look at the count to
        // learn whether a request got this far.
        m_shell->set_scheme_handler([this](const SchemeRequest&) {
            ++m_scheme;
            return SchemeResponse{200, "text/plain", {}, "image"};
        });
    }

    // The shell is released before its log folder is deleted, so the folder is not removed under a
    // running shell. Resetting again after a test that already dropped the shell does nothing, and
    // the error code overload keeps a failed removal from throwing.
    void TearDown() override {
        m_shell.reset();
        std::error_code ec;
        std::filesystem::remove_all(m_log_dir, ec);
    }

    // Writes the request text by hand, with the headers exactly as given and in that order. By
    // default it adds the body's true length, so a POST without a body sends "Content-Length: 0".
    // Pass with_length as false for a GET, or when the case supplies its own length or none.
    std::string request(std::string_view method, std::string_view path,
                        std::vector<std::string> headers, std::string_view body = {},
                        bool with_length = true) const {
        std::string text = fmt::format("{} {} HTTP/1.1\r\n", method, path);
        for (const auto& h : headers) text += h + "\r\n";
        if (with_length) text += fmt::format("Content-Length: {}\r\n", body.size());
        // raw_request reads until the server closes the connection, so without this header it
        // could wait on a connection that is kept open.
        text += "Connection: close\r\n\r\n";
        text += body;
        return text;
    }

    // The shell picks its port at run time, so the right Host has to be asked from it and cannot
    // be written into the cases.
    std::string host_header() const { return "Host: " + m_shell->host(); }
    std::string secret_header() const { return "x-zv-secret: " + m_shell->secret(); }

    std::filesystem::path m_log_dir;
    std::shared_ptr<Shell> m_shell;
    // Atomic because the handlers run on another thread: the test's own thread is blocked in
    // raw_request until the reply arrives. Reading a counter after the reply is complete therefore
    // sees that request's call.
    std::atomic<int> m_invoked{0};
    std::atomic<int> m_scheme{0};
};

// The same command is accepted both ways the secret can travel, in its own header and in the
// session cookie. The second request also names our own Origin, which must not count as foreign.
TEST_F(ShellRefusals, CommandRunsOnlyWithEverythingRight) {
    const std::string json = "application/json";
    const auto ok = raw_request(
        m_shell->port(), request("POST", "/ipc/anything",
                                 {host_header(), secret_header(), "Content-Type: " + json}, "{}"));
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, R"({"ok":true})");
    EXPECT_EQ(m_invoked, 1);
    const auto by_cookie = raw_request(
        m_shell->port(), request("POST", "/ipc/anything",
                                 {host_header(), "Cookie: zv-session=" + m_shell->secret(),
                                  "Origin: " + m_shell->origin(), "Content-Type: " + json},
                                 "{}"));
    EXPECT_EQ(by_cookie.status, 200);
    EXPECT_EQ(m_invoked, 2);
}

// A body nested far deeper than any page sends is refused before it is parsed or copied: the
// emit route once overflowed the stack on one.
TEST_F(ShellRefusals, DeeplyNestedBodiesAreRefused) {
    // The brackets balance, so this is well-formed JSON, and at 1224 bytes it is well below the
    // 4096 limit. Only the depth of 600 can be the reason for refusing it.
    const std::string deep =
        "{\"event\":\"x\",\"payload\":" + std::string(600, '[') + std::string(600, ']') + "}";
    for (const char* path : {"/shell/emit", "/ipc/anything"}) {
        const auto reply = raw_request(
            m_shell->port(),
            request("POST", path,
                    {host_header(), secret_header(), "Content-Type: application/json"}, deep));
        // This refusal is not an HTTP error: the status stays 200 and the body carries the
        // message, so the text has to be checked as well.
        EXPECT_EQ(reply.status, 200) << path;
        EXPECT_NE(reply.body.find("invalid"), std::string::npos) << path << ": " << reply.body;
    }
    EXPECT_EQ(m_invoked, 0);
}

// Every case is a POST to a command that would run if the request were in order. The statuses tell
// the rules apart: 401 for the secret, 421 for the host, 403 for the origin, 413 for the size and
// 411 for a missing length.
TEST_F(ShellRefusals, RefusedCommandsNeverRun) {
    const std::string secret = m_shell->secret();
    std::string flipped = secret;
    // Changes the last digit to another hex digit: an "a" becomes "b" and anything else becomes
    // "a". The length stays right and the value always differs, so a comparison that stops early
    // would be caught.
    flipped.back() = flipped.back() == 'a' ? 'b' : 'a';
    const std::string port_plus = fmt::format("127.0.0.1:{}", m_shell->port() + 1);
    struct Case {
        const char* name;
        std::vector<std::string> headers;
        std::string body;
        bool with_length;
        int status;
    };
    const std::string big(kLimit + 1, 'x');
    // One chunk with its size in hex, then the closing empty chunk. 4097 bytes gives "1001" as the
    // size line.
    const std::string chunked_body = fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", big.size(), big);
    // The declared length case sends no body at all, so its 413 shows that the header alone is
    // enough to refuse and that the shell does not wait for the bytes. The chunked body is over
    // the limit too, yet 411 is expected because the lack of a length is what decides.
    const Case cases[] = {
        {"no secret", {host_header()}, "{}", true, 401},
        {"wrong secret", {host_header(), "x-zv-secret: " + flipped}, "{}", true, 401},
        {"short secret", {host_header(), "x-zv-secret: " + secret.substr(1)}, "{}", true, 401},
        {"secret in another cookie", {host_header(), "Cookie: other=" + secret}, "{}", true, 401},
        {"wrong host", {"Host: evil.example", secret_header()}, "{}", true, 421},
        {"other port", {"Host: " + port_plus, secret_header()}, "{}", true, 421},
        {"localhost",
         {fmt::format("Host: localhost:{}", m_shell->port()), secret_header()},
         "{}",
         true,
         421},
        {"foreign origin",
         {host_header(), secret_header(), "Origin: http://evil.example"},
         "{}",
         true,
         403},
        {"origin of another port",
         {host_header(), secret_header(), "Origin: http://" + port_plus},
         "{}",
         true,
         403},
        {"cross-site fetch",
         {host_header(), secret_header(), "Sec-Fetch-Site: cross-site"},
         "{}",
         true,
         403},
        {"oversized body", {host_header(), secret_header()}, big, true, 413},
        {"oversized declared length",
         {host_header(), secret_header(), "Content-Length: 999999999999"},
         "",
         false,
         413},
        {"chunked body",
         {host_header(), secret_header(), "Transfer-Encoding: chunked"},
         chunked_body,
         false,
         411},
        {"no length", {host_header(), secret_header()}, "", false, 411},
    };
    for (const auto& c : cases) {
        auto headers = c.headers;
        headers.push_back("Content-Type: application/json");
        const auto reply = raw_request(
            m_shell->port(), request("POST", "/ipc/anything", headers, c.body, c.with_length));
        EXPECT_EQ(reply.status, c.status) << c.name;
        // A refusal must not echo the right secret back, not even when the request itself carried
        // it.
        EXPECT_EQ(reply.body.find(secret), std::string::npos) << c.name;
    }
    // Checked once after the loop, so a single case that slipped through to the handler fails the
    // test whatever its status was.
    EXPECT_EQ(m_invoked, 0);
}

TEST_F(ShellRefusals, EventsImagesAndPagesNeedTheSecretToo) {
    // One path for each other kind of route: the event stream, the scheme handler and a page. Host
    // is right in all three, so only the missing secret can refuse them.
    for (const char* path : {"/events?label=main", "/zv/capture/1.png", "/page.html"}) {
        const auto reply =
            raw_request(m_shell->port(), request("GET", path, {host_header()}, {}, false));
        EXPECT_EQ(reply.status, 401) << path;
    }
    EXPECT_EQ(m_scheme, 0);
    const auto page = raw_request(
        m_shell->port(), request("GET", "/page.html", {host_header(), secret_header()}, {}, false));
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, "<p>page</p>");
    EXPECT_EQ(raw_http::header_value(page, "X-Content-Type-Options"), "nosniff");
    // The cookie is used here because a browser loading an image sends cookies but cannot add a
    // header of ours. The count of 1 afterwards also shows that the page request before it never
    // went to the scheme handler.
    const auto image =
        raw_request(m_shell->port(),
                    request("GET", "/zv/capture/1.png",
                            {host_header(), "Cookie: zv-session=" + m_shell->secret()}, {}, false));
    EXPECT_EQ(image.status, 200);
    EXPECT_EQ(m_scheme, 1);
}

TEST_F(ShellRefusals, SessionIsOpenedOnlyWithTheSecretHeader) {
    // The entry document is given out without the secret, so it must not contain it. The Host rule
    // still holds for it, as the 421 below shows.
    const auto entry =
        raw_request(m_shell->port(), request("GET", "/session", {host_header()}, {}, false));
    EXPECT_EQ(entry.status, 200);
    EXPECT_EQ(entry.body.find(m_shell->secret()), std::string::npos);
    const auto entry_foreign =
        raw_request(m_shell->port(), request("GET", "/session", {"Host: evil.example"}, {}, false));
    EXPECT_EQ(entry_foreign.status, 421);

    // The cookie that is enough for a command is not enough here: opening a session takes the
    // header, and a refused attempt must not set a cookie.
    const auto by_cookie = raw_request(
        m_shell->port(),
        request("POST", "/session", {host_header(), "Cookie: zv-session=" + m_shell->secret()}));
    EXPECT_EQ(by_cookie.status, 401);
    EXPECT_EQ(raw_http::header_value(by_cookie, "Set-Cookie"), "");

    // The whole cookie text is compared, so losing HttpOnly, which hides it from page scripts, or
    // SameSite=Strict, which keeps it off requests from other sites, fails the test.
    const auto opened =
        raw_request(m_shell->port(), request("POST", "/session", {host_header(), secret_header()}));
    EXPECT_EQ(opened.status, 204);
    EXPECT_EQ(raw_http::header_value(opened, "Set-Cookie"),
              "zv-session=" + m_shell->secret() + "; Path=/; HttpOnly; SameSite=Strict");
}

TEST_F(ShellRefusals, SecretNeverReachesTheLog) {
    // Failures the shell logs, around refused and accepted requests.
    raw_request(m_shell->port(),
                request("POST", "/ipc/throwing",
                        {host_header(), secret_header(), "Content-Type: application/json"}, "{}"));
    raw_request(m_shell->port(),
                request("POST", "/ipc/x", {host_header(), "x-zv-secret: bad"}, "{}"));
    // Copied first, because the shell that holds the secret is gone after the next line. The shell
    // is dropped and the log flushed before reading, so that what it logs while closing is
    // searched as well.
    const std::string secret = m_shell->secret();
    m_shell.reset();
    core::log_flush();
    std::string all;
    // Reads every file in the folder, so the check does not depend on the log's file name.
    for (const auto& entry : std::filesystem::directory_iterator(m_log_dir)) {
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        all += text.str();
    }
    // Proves that the log was really written and read. Without it, an empty folder would pass the
    // search for the secret below.
    EXPECT_NE(all.find("command handler failed"), std::string::npos);
    EXPECT_EQ(all.find(secret), std::string::npos);
}

}  // namespace
}  // namespace zv::shell
