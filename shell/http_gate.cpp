#include "shell/http_gate.h"

#include <fmt/format.h>

#include <array>

#include "shell/http_gate_module.h"
#include "zv-core/logger.h"
#include "zv-core/program_module.h"

namespace zv::shell {
namespace {

constexpr std::string_view kLogTarget = "zv_shell";

// The program's side of every server: the shell's log lines and the threads' guard.
class ProgramHost final : public HttpGateHost {
public:
    void log(Level level, std::string_view text) override {
        if (level == Level::Warn)
            core::log_warn(kLogTarget, "{}", text);
        else
            core::log_debug(kLogTarget, "{}", text);
    }
    void guarded(std::string_view where, const std::function<void()>& body) override {
        core::run_guarded(where, body);
    }
};

// The module's entry point, loaded once for the whole process on the first call.
const core::Result<ZvHttpGateOpen>& loaded_module() {
    static const core::Result<ZvHttpGateOpen> entry = []() -> core::Result<ZvHttpGateOpen> {
        const auto opened = core::open_program_module(kHttpGateModuleName, kHttpGateEntryName);
        if (!opened) return core::fail(opened.error());
        return reinterpret_cast<ZvHttpGateOpen>(*opened);
    }();
    return entry;
}

}  // namespace

core::Result<std::unique_ptr<HttpGate>> open_http_gate(const HttpLimits& limits) {
    const auto& entry = loaded_module();
    if (!entry) {
        return core::fail(core::CoreError::other(
            fmt::format("the page transport's module {} is not loaded ({})", kHttpGateModuleName,
                        core::format_core_error(entry.error()))));
    }
    // Every server reports to the one host, which lives as long as the process.
    static ProgramHost host;
    std::array<char, 256> error{};
    HttpGate* gate = (*entry)(kHttpGateInterface, &limits, &host, error.data(), error.size());
    if (!gate) {
        return core::fail(core::CoreError::other(
            fmt::format("the page transport's server was not made ({})", error.data())));
    }
    return std::unique_ptr<HttpGate>(gate);
}

}  // namespace zv::shell
