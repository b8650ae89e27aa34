#include "platform/linux/curl_http.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "zv-core/error.h"

namespace zv::platform::linux_os {
namespace {

using SteadyClock = std::chrono::steady_clock;

// libcurl, loaded by the first request instead of linked: with its TLS, compression, IDN and
// directory libraries it costs a few tens of milliseconds at every start, and a request comes
// seldom (an update check, a download).
constexpr const char* kCurlLibrary = "libcurl.so.4";

#define ZV_CURL_ENTRIES(X)      \
    X(curl_easy_cleanup)        \
    X(curl_easy_getinfo)        \
    X(curl_easy_init)           \
    X(curl_easy_setopt)         \
    X(curl_easy_strerror)       \
    X(curl_global_init)         \
    X(curl_multi_add_handle)    \
    X(curl_multi_cleanup)       \
    X(curl_multi_info_read)     \
    X(curl_multi_init)          \
    X(curl_multi_perform)       \
    X(curl_multi_poll)          \
    X(curl_multi_remove_handle) \
    X(curl_slist_append)        \
    X(curl_slist_free_all)

struct CurlApi {
#define ZV_CURL_SLOT(name) decltype(&::name) name = nullptr;
    ZV_CURL_ENTRIES(ZV_CURL_SLOT)
#undef ZV_CURL_SLOT
};

// The library, loaded, resolved and initialised once for the whole process on the first call; an
// error whose text says why not on failure.
const core::Result<CurlApi>& curl_library() {
    static const core::Result<CurlApi> loaded = []() -> core::Result<CurlApi> {
        void* lib = ::dlopen(kCurlLibrary, RTLD_NOW | RTLD_LOCAL);
        if (!lib) {
            const char* e = ::dlerror();
            return core::fail_text(fmt::format("{}: {}", kCurlLibrary, e ? e : "cannot be loaded"));
        }
        CurlApi api{};
        const char* missing = nullptr;
        auto get = [&](auto& slot, const char* name) {
            void* sym = ::dlsym(lib, name);
            if (!sym && !missing) missing = name;
            slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(sym);
        };
#define ZV_CURL_GET(name) get(api.name, #name);
        ZV_CURL_ENTRIES(ZV_CURL_GET)
#undef ZV_CURL_GET
        if (missing) {
            ::dlclose(lib);
            return core::fail_text(fmt::format("{} is missing from {}", missing, kCurlLibrary));
        }
        if (const CURLcode rc = api.curl_global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
            return core::fail_text(fmt::format("{}: {}", kCurlLibrary, api.curl_easy_strerror(rc)));
        return api;
    }();
    return loaded;
}

// The entry points; only once curl_library() succeeded.
const CurlApi& curl() { return *curl_library(); }

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

struct Exchange {
    HttpReceiver& receiver;
    HttpHead head;
    bool head_done = false;
    bool stopped = false;
    SteadyClock::time_point last_activity = SteadyClock::now();
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& x = *static_cast<Exchange*>(user);
    const std::size_t len = size * count;
    x.last_activity = SteadyClock::now();
    const std::string_view line = trim({data, len});
    if (line.starts_with("HTTP/")) {
        // A new head: the status line of a final answer or of an interim 1xx one.
        x.head = {};
        const auto space = line.find(' ');
        if (space != std::string_view::npos) {
            const std::string_view rest = line.substr(space + 1);
            std::uint32_t status = 0;
            const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), status);
            if (ec == std::errc() && end - rest.data() == 3) x.head.status = status;
        }
        return len;
    }
    if (line.empty()) {
        if (x.head.status >= 100 && x.head.status < 200) return len;
        x.head_done = true;
        if (!x.receiver.head(x.head)) {
            x.stopped = true;
            return 0;
        }
        return len;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    const std::string_view name = trim(line.substr(0, colon));
    const std::string_view value = trim(line.substr(colon + 1));
    if (iequals(name, "content-length")) {
        std::uint64_t n = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        if (ec == std::errc() && end == value.data() + value.size() && !value.empty()) {
            x.head.content_length = n;
        }
    } else if (iequals(name, "location")) {
        x.head.location = std::string(value);
    }
    return len;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& x = *static_cast<Exchange*>(user);
    const std::size_t len = size * count;
    x.last_activity = SteadyClock::now();
    if (len == 0) return 0;
    if (!x.receiver.body({reinterpret_cast<const std::uint8_t*>(data), len})) {
        x.stopped = true;
        return 0;
    }
    return len;
}

struct EasyDeleter {
    void operator()(CURL* e) const { curl().curl_easy_cleanup(e); }
};
struct MultiDeleter {
    void operator()(CURLM* m) const { curl().curl_multi_cleanup(m); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl().curl_slist_free_all(l); }
};

// The failures of setting up TLS: the handshake and the checks of the server's certificate.
bool is_secure_connection_failure(CURLcode rc) {
    switch (rc) {
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            return true;
        default:
            return false;
    }
}

// Where an exchange that ended without its answer stood.
HttpStage stage_of(CURL* easy, const Exchange& x) {
    if (x.head_done) return HttpStage::Read;
    curl_off_t pretransfer = 0;
    curl().curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    return pretransfer > 0 ? HttpStage::Response : HttpStage::Connect;
}

}  // namespace

CurlHttpClient::CurlHttpClient(CurlHttpOptions options) : m_options(std::move(options)) {}

std::expected<HttpEnd, HttpFailure> CurlHttpClient::get(const HttpTarget& target,
                                                        const HttpOptions& options,
                                                        HttpReceiver& receiver) {
    if (const auto& library = curl_library(); !library) {
        return std::unexpected(HttpFailure{HttpStage::Connect, CURLE_FAILED_INIT, false,
                                           fmt::format("the network library could not start: {}",
                                                       core::format_core_error(library.error()))});
    }
    std::unique_ptr<CURL, EasyDeleter> easy(curl().curl_easy_init());
    std::unique_ptr<CURLM, MultiDeleter> multi(curl().curl_multi_init());
    if (!easy || !multi) {
        return std::unexpected(HttpFailure{HttpStage::Connect, CURLE_FAILED_INIT, false,
                                           "the network library could not start"});
    }
    CURL* e = easy.get();
    Exchange x{receiver};

    const std::string url = fmt::format("{}://{}:{}{}", target.secure ? "https" : "http",
                                        target.host, target.port, target.path);
    const std::string accept = "Accept: " + options.accept;
    std::unique_ptr<curl_slist, ListDeleter> headers(
        curl().curl_slist_append(nullptr, accept.c_str()));
    const long step_ms = static_cast<long>(options.step_timeout.count());

    curl().curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl().curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl().curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl().curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl().curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    curl().curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl().curl_easy_setopt(e, CURLOPT_USERAGENT, options.user_agent.c_str());
    curl().curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
    curl().curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    curl().curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl().curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl().curl_easy_setopt(e, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
    curl().curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, step_ms);
    curl().curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl().curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (m_options.test_ca_file) {
        curl().curl_easy_setopt(e, CURLOPT_CAINFO, m_options.test_ca_file->c_str());
        curl().curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    }
    curl().curl_easy_setopt(
        e, CURLOPT_BUFFERSIZE,
        static_cast<long>(std::clamp<std::size_t>(options.read_chunk, 1024, CURL_MAX_READ_SIZE)));
    curl().curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl().curl_easy_setopt(e, CURLOPT_HEADERDATA, &x);
    curl().curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl().curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);
    char reason[CURL_ERROR_SIZE] = {};
    curl().curl_easy_setopt(e, CURLOPT_ERRORBUFFER, reason);

    curl().curl_multi_add_handle(multi.get(), e);
    bool stopped_waiting = false;
    bool timed_out = false;
    for (;;) {
        int running = 0;
        curl().curl_multi_perform(multi.get(), &running);
        if (running == 0 || x.stopped) break;
        if (!receiver.waiting()) {
            stopped_waiting = true;
            break;
        }
        if (SteadyClock::now() - x.last_activity > options.step_timeout) {
            timed_out = true;
            break;
        }
        curl().curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(m_options.poll.count()),
                               nullptr);
    }

    CURLcode rc = CURLE_OK;
    int left = 0;
    while (CURLMsg* msg = curl().curl_multi_info_read(multi.get(), &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) rc = msg->data.result;
    }
    const HttpStage stage = stage_of(e, x);
    curl().curl_multi_remove_handle(multi.get(), e);

    if (x.stopped || stopped_waiting) return HttpEnd::Stopped;
    if (timed_out) {
        return std::unexpected(HttpFailure{stage, CURLE_OPERATION_TIMEDOUT, false,
                                           "no data within the step time-out"});
    }
    if (rc == CURLE_OK) {
        // A close right after the head (no body at all) still ends a complete exchange.
        if (!x.head_done) {
            return std::unexpected(
                HttpFailure{HttpStage::Response, CURLE_GOT_NOTHING, false, "no answer"});
        }
        return HttpEnd::Complete;
    }
    HttpFailure failure{stage, static_cast<std::uint32_t>(rc), false,
                        curl().curl_easy_strerror(rc)};
    if (rc == CURLE_PARTIAL_FILE) {
        failure.stage = HttpStage::Read;
        failure.ended_short = true;
    } else if (rc == CURLE_SEND_ERROR) {
        failure.stage = HttpStage::Send;
    } else if (is_secure_connection_failure(rc)) {
        failure.stage = HttpStage::Secure;
        if (reason[0] != '\0') failure.detail = reason;  // names the failed check
    }
    return std::unexpected(std::move(failure));
}

}  // namespace zv::platform::linux_os
