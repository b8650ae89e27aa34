/*
 * Answers the phone page's commands and works out which addresses a phone could use to reach this
 * machine. A command makes its change to the store first, if it has one, and then goes through
 * `answer_status`, which lets the receiver follow the settings and network before the status is
 * built. Local addresses are found through the routing table, filtered and ranked, then written
 * into the pairing link that the QR code shows. The state is the shared `PhoneRuntime`, whose
 * locks are taken here in the order its header gives.
 */
#include "app/phone/phone_commands.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "app/phone/phone.h"
#include "app/state.h"
#include "zv-core/log_targets.h"
#include "zv-core/logger.h"
#include "zv-phone/auth.h"
#include "zv-phone/http_head.h"
#include "zv-qr/render.h"

namespace zv::app {
namespace {

namespace target = core::log_target;

// Discard-port addresses whose routes show which local address a phone could reach.
constexpr std::string_view kProbes[] = {"192.168.0.1", "192.168.1.1", "10.0.0.1", "172.16.0.1",
                                        "8.8.8.8"};
constexpr std::uint16_t kProbePort = 9;

// 0 for 192.168/16, 1 for 10/8, 2 for 172.16/12, none for the rest.
std::optional<int> private_group(std::uint32_t a) {
    if ((a >> 16) == 0xC0A8) return 0;
    if ((a >> 24) == 0x0A) return 1;
    if ((a >> 20) == (0xAC100000u >> 20)) return 2;
    return std::nullopt;
}

nlohmann::ordered_json device_list(const phone::Store& store) {
    // Made an array at once, so that no devices gives [] and not null.
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& d : store.devices) {
        nlohmann::ordered_json one;
        // Cleaned again as shown: a name kept from before the cleaning dropped a character
        // (a right-to-left override, say) must not turn the text around it on the page.
        one["name"] = phone::truncate_chars(d.name, phone::kMaxDeviceChars);
        one["lastMs"] = d.last_ms;
        one["count"] = d.count;
        out.push_back(std::move(one));
    }
    return out;
}

shell::Answer answer_status(const PhoneCommandEnv& env) {
    // A receiver without a network, or on an address the machine no longer has, follows the
    // network the machine is on now (left alone when nothing changed).
    start_phone_receiver(env.runtime);
    // Going through text turns the ordered status into a plain `json`, which sorts its members by
    // name.
    return shell::Answer(nlohmann::json::parse(build_phone_status(env).dump()));
}

}  // namespace

Ipv4List probe_local_addresses() {
    Ipv4List out;
    for (const std::string_view probe : kProbes) {
        // A fresh socket for each probe, since binding and connecting tie it to one route.
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        sockaddr_in any{};
        any.sin_family = AF_INET;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kProbePort);
        const std::string text(probe);
        inet_pton(AF_INET, text.c_str(), &to.sin_addr);
        sockaddr_in local{};
        socklen_t len = sizeof local;
        // Connecting makes the system choose a route and with it a source address, which
        // `getsockname` then reads. Without a route the connect fails and the probe adds nothing.
        // One address often serves several routes, so the list can hold repeats.
        if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
            connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
            local.sin_family == AF_INET)
            out.push_back(ntohl(local.sin_addr.s_addr));
        ::close(fd);
    }
    return out;
}

Ipv4List select_phone_hosts(const Ipv4List& addresses) {
    Ipv4List kept;
    std::copy_if(addresses.begin(), addresses.end(), std::back_inserter(kept),
                 [](std::uint32_t a) { return private_group(a).has_value(); });
    // Stable, so probe order survives within a group. Both dereferences rely on the filter above
    // having removed addresses without a group.
    std::stable_sort(kept.begin(), kept.end(), [](std::uint32_t a, std::uint32_t b) {
        return *private_group(a) < *private_group(b);
    });
    Ipv4List out;
    for (const std::uint32_t a : kept) {
        if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
        if (out.size() == 4) break;
    }
    return out;
}

std::string dotted(std::uint32_t a) {
    return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
}

std::string percent_encode(std::string_view text) {
    std::string out;
    for (const char ch : text) {
        // `char` may be signed; without the cast a byte such as 0xC3 could be formatted as a
        // negative number. "é" comes out as "%C3%A9".
        const auto c = static_cast<unsigned char>(ch);
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
        if (plain)
            out += ch;
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

std::string build_pairing_link(const Ipv4List& hosts, std::uint16_t port, std::string_view key,
                               std::string_view name) {
    std::string joined;
    for (const std::uint32_t h : hosts) {
        if (!joined.empty()) joined += ',';
        joined += dotted(h);
    }
    // The name is cut before it is encoded, so the cut cannot split a "%XX". Encoding also turns
    // "&" into "%26", so a name cannot begin another field. The key goes in as it is, so the link
    // deserves the same care as the key.
    return fmt::format("{}#v=1&h={}&p={}&k={}&n={}", kPairingPageBase, joined, port, key,
                       percent_encode(phone::truncate_chars(name, phone::kMaxDeviceChars)));
}

// Takes the receiver, error and store locks itself, so the caller must hold none of them.
nlohmann::ordered_json build_phone_status(const PhoneCommandEnv& env) {
    PhoneRuntime& rt = env.runtime;
    AppState& state = *rt.state;
    bool enabled;
    {
        std::shared_lock guard(state.config_lock);
        enabled = state.config.phone.enabled;
    }
    std::lock_guard guard(rt.receiver_lock);
    const bool running = rt.running.has_value();
    const std::uint16_t port = running ? rt.running->server.port() : 0;
    // The address it listens on; one the environment fixed stands for the machine's own.
    Ipv4List hosts;
    // Normally this gives just the one address the server is bound to. With an address fixed by
    // the environment, the machine's private addresses are listed instead, up to four.
    if (running && rt.bind_address.empty()) {
        in_addr bound{};
        if (inet_pton(AF_INET, rt.running->address.c_str(), &bound) == 1)
            hosts.push_back(ntohl(bound.s_addr));
    } else if (running) {
        hosts = select_phone_hosts(env.local_addresses ? env.local_addresses()
                                                       : probe_local_addresses());
    }
    const std::string name = pc_name();
    // Both stay null without a running receiver or a host. If only the QR code fails, the link is
    // still given.
    nlohmann::ordered_json link = nullptr, svg = nullptr;
    if (running && !hosts.empty()) {
        const std::string text = build_pairing_link(hosts, port, rt.running->key, name);
        link = text;
        if (auto matrix = qr::encode_matrix(std::string_view(text), qr::EccLevel::M)) {
            qr::Style style;
            style.fg = "#000000";
            style.bg = "#ffffff";
            style.size = 280;
            style.margin = 2;
            style.ecc = qr::EccLevel::M;
            if (auto drawn = qr::render_svg(*matrix, style)) svg = *drawn;
        }
    }
    nlohmann::ordered_json error = nullptr;
    {
        // The error of the last start comes first. The other case arises when the environment
        // fixed the address and the machine has no private one to show. The block ends before the
        // store's lock is taken.
        std::lock_guard error_guard(rt.error_lock);
        if (rt.error)
            error = *rt.error;
        else if (enabled && running && hosts.empty())
            error = std::string(kPhoneNoNetwork);
    }
    nlohmann::ordered_json host_list = nlohmann::ordered_json::array();
    if (running)
        for (const std::uint32_t h : hosts)
            host_list.push_back(fmt::format("http://{}:{}", dotted(h), port));
    nlohmann::ordered_json status;
    status["enabled"] = enabled;
    status["running"] = running;
    // Null rather than 0 when nothing is listening.
    status["port"] = running ? nlohmann::ordered_json(port) : nlohmann::ordered_json(nullptr);
    status["link"] = std::move(link);
    status["qrSvg"] = std::move(svg);
    status["hosts"] = std::move(host_list);
    {
        std::lock_guard store_guard(rt.store.lock());
        status["devices"] = device_list(rt.store.load().store);
    }
    status["error"] = std::move(error);
    status["pcName"] = name;
    return status;
}

// Each handler holds its own share of `env`, so that lives as long as the table's commands. The
// runtime inside it is only a reference and must outlive them.
void add_phone_commands(CommandTable& table, std::shared_ptr<const PhoneCommandEnv> env) {
    table.add("phone_status", [env](Invocation&) -> CommandResult { return answer_status(*env); });
    table.add("phone_forget_devices", [env](Invocation&) -> CommandResult {
        PhoneRuntime& rt = env->runtime;
        {
            // The block must end before `answer_status`, which takes this non-recursive mutex
            // again. Inside it, the receiver cannot change its key between the copy and the write.
            std::lock_guard guard(rt.receiver_lock);
            // While the receiver runs, the file keeps its key even when it had lost it.
            const std::string running_key = rt.running ? rt.running->key : std::string();
            (void)rt.store.update([&](phone::LoadedStore& loaded) {
                // A valid key in the file is left alone, even when the receiver runs with another
                // one.
                if (!phone::is_valid_pairing_key(loaded.store.key) && !running_key.empty())
                    loaded.store.key = running_key;
                loaded.store.devices.clear();
                return true;
            });
        }
        return answer_status(*env);
    });
    table.add("phone_new_key", [env](Invocation&) -> CommandResult {
        PhoneRuntime& rt = env->runtime;
        auto key = phone::make_pairing_key();
        // A failure to make the key and a failure to save it end in the same variable, so one test
        // below covers both.
        core::Status saved = key ? core::Status() : core::Status(std::unexpected(key.error()));
        if (key) {
            // Released before the restart, which takes `receiver_lock` and then this lock; holding
            // it there would reverse the lock order.
            std::lock_guard guard(rt.store.lock());
            // Replaces the whole file without reading it, so the remembered devices go together
            // with the old key.
            saved = rt.store.save(phone::Store{*key, {}});
        }
        // A key that is not stored would be lost at the next start: the receiver keeps its own.
        if (!saved) return fail_key(kPhoneKeyNotSaved);
        // The stored key now differs from the running one, which is what causes the restart.
        // `answer_status` calls it once more: that finds nothing to do after a success and tries
        // again after a failure.
        start_phone_receiver(rt);
        return answer_status(*env);
    });
}

}  // namespace zv::app
