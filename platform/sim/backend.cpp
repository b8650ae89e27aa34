/*
 * Assembles the simulated parts into one Platform value, with one monitor set up from the start
 * and an HTTP client whose requests fail.
 */
#include "platform/sim/backend.h"

namespace zv::platform::sim {

namespace {

// The simulated desktop is not on a network: every request fails at its connection.
class OfflineHttpClient final : public HttpClient {
public:
    std::expected<HttpEnd, HttpFailure> get(const HttpTarget&, const HttpOptions&,
                                            HttpReceiver&) override {
        return std::unexpected(HttpFailure{.stage = HttpStage::Connect,
                                           .detail = "the simulated desktop has no network"});
    }
};

}  // namespace

// `automation` keeps a reference to `clock`, which is declared first and so is constructed before
// it and destroyed after it.
SimBackend::SimBackend(SimBackendOptions options)
    : clock(options.clock),
      registry(options.registry_file),
      folders(options.root),
      shell(options.root / "Trash"),
      random(options.seed),
      automation(clock) {
    desktop.set_monitors({default_monitor()});
}

Platform SimBackend::platform() {
    // The one desktop object fills six places, so a change made through one of them shows in the
    // others; the order must match Platform's members.
    Platform p{clock,    desktop, desktop, desktop, desktop,    desktop, clipboard,
               registry, folders, shell,   random,  automation, desktop};
    p.http = std::make_shared<OfflineHttpClient>();
    return p;
}

SimMonitor default_monitor() {
    SimMonitor m;
    m.device = "DP-1";
    m.bounds = Edges{0, 0, 1920, 1080};
    m.work = Edges{0, 0, 1920, 1040};
    m.dpi = 96;
    m.primary = true;
    return m;
}

}  // namespace zv::platform::sim
