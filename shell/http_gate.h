#pragma once
// The page-test transport's HTTP server, as the shell sees it. The server itself (cpp-httplib,
// which brings OpenSSL and Brotli with it) lives in the module zv-http-gate.so
// (http_gate_module.h), loaded only when the transport is asked for, so that a normal start maps
// none of those libraries.
//
// Its connections each run on a thread of its own and each is held to deadlines: a request head
// must arrive whole within `head`, its body within `body`, and an idle keep-alive connection ends
// after `idle`. Past `connections` at once, a new connection is answered 503 and closed. So a
// slow or silent peer holds only its own connection, never the threads that other pages'
// commands need.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zv-core/ascii.h"
#include "zv-core/error.h"

namespace zv::shell {

struct HttpLimits {
    std::chrono::milliseconds head{10'000};
    std::chrono::milliseconds body{30'000};
    std::chrono::milliseconds idle{5'000};
    std::chrono::milliseconds write{5'000};  // for each write to stall at most
    std::size_t connections = 1024;          // open at once, event streams included
    std::size_t streams_per_window = 4;      // event streams of one window label
    std::size_t streams = 64;                // event streams in all
};

// One request as the server read it; it lives as long as the handler's call.
class HttpRequest {
public:
    virtual std::string_view method() const = 0;
    virtual std::string_view path() const = 0;
    virtual std::string_view target() const = 0;  // the path with its query, as sent
    virtual std::string_view body() const = 0;
    // The first value of the header (names compared without case); none when it is absent.
    virtual std::optional<std::string_view> header(std::string_view name) const = 0;
    virtual void each_header(
        const std::function<void(std::string_view name, std::string_view value)>& visit) const = 0;
    // The first value of a query parameter; empty when it is absent.
    virtual std::string param(std::string_view name) const = 0;
    // The route pattern's group `index` (from 1); empty past the last.
    virtual std::string match(std::size_t index) const = 0;

protected:
    ~HttpRequest() = default;
};

// Where a streamed answer goes, piece by piece.
class HttpSink {
public:
    virtual bool write(std::string_view bytes) = 0;
    // False once the peer has gone.
    virtual bool writable() = 0;
    // The answer ends after what was written.
    virtual void done() = 0;

protected:
    ~HttpSink() = default;
};

struct HttpResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string content_type;
    std::string body;
    // Set: the answer is streamed (chunked) instead of `body`. Called again each time its piece
    // went out, until it answers false (the connection ends) or calls done(); `stream_ended` then
    // runs once, with whether the stream ended well.
    std::function<bool(HttpSink&)> stream;
    std::function<void(bool)> stream_ended;

    void set_header(std::string name, std::string value) {
        headers.emplace_back(std::move(name), std::move(value));
    }
    // Names compared without case.
    bool has_header(std::string_view name) const {
        for (const auto& header : headers)
            if (core::ascii_iequals(header.first, name)) return true;
        return false;
    }
    void set_content(std::string text, std::string type) {
        body = std::move(text);
        content_type = std::move(type);
    }
};

// What the server asks of the program: its log, and the guard every connection's thread runs in.
class HttpGateHost {
public:
    enum class Level { Debug, Warn };
    virtual void log(Level level, std::string_view text) = 0;
    // Runs `body`; anything it throws is logged as escaping from `where`, and goes no further.
    virtual void guarded(std::string_view where, const std::function<void()>& body) = 0;

protected:
    ~HttpGateHost() = default;
};

// The server on 127.0.0.1. Routes and rules are set before run(); the handlers run on the
// connections' threads.
class HttpGate {
public:
    // Answers the request itself when true; otherwise the request is routed.
    using Gate = std::function<bool(const HttpRequest&, HttpResponse&)>;
    using Handler = std::function<void(const HttpRequest&, HttpResponse&)>;

    virtual ~HttpGate() = default;
    // Sees every request before any route does.
    virtual void set_gate(Gate gate) = 0;
    // Bodies above this are refused before they are read.
    virtual void set_max_body(std::size_t bytes) = 0;
    virtual void set_keep_alive_max_count(std::size_t count) = 0;
    // `pattern` is a regular expression the whole path must match; its groups are the request's
    // matches.
    virtual void get(std::string pattern, Handler handler) = 0;
    virtual void post(std::string pattern, Handler handler) = 0;
    // Binds a free port of 127.0.0.1; the port, or 0 when none could be bound.
    virtual std::uint16_t bind() = 0;
    // Once bound: serves on a thread of its own ("zv-shell-http"), and returns once it does.
    virtual void run() = 0;
    // Ends every connection and the server's thread; waits for them.
    virtual void stop() = 0;
};

// A server from the module, loaded on the first call; fails with the reason when the module
// cannot be had.
core::Result<std::unique_ptr<HttpGate>> open_http_gate(const HttpLimits& limits);

}  // namespace zv::shell
