#pragma once
// The phone page commands, each answering the same `PhoneStatus`: `phone_status` reads it,
// `phone_forget_devices` first empties the remembered phones, `phone_new_key` first writes a new
// pairing key and restarts the receiver with it. The status offers the PC's private IPv4
// addresses (found by connecting datagram sockets to five probe addresses, which sends nothing),
// the pairing link and its QR code.

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands.h"
#include "shell/shell.h"

namespace zv::app {

// The maker's page for sending from a phone; the link's fragment carries the pairing.
inline constexpr std::string_view kPairingPageBase = "https://zarvelle.orrindale.com/send/";
// A new key that could not be written ("phone.json" could not be saved): the receiver keeps the
// key it has.
inline constexpr std::string_view kPhoneKeyNotSaved = "error.save";

// IPv4 addresses in host byte order.
using Ipv4List = std::vector<std::uint32_t>;

struct PhoneRuntime;

struct PhoneCommandEnv {
    // The program's receiver, its pairing store and the error of its last start.
    PhoneRuntime& runtime;
    // The local addresses the routes to the probes leave from; empty: the real probes (a
    // documented default the running program keeps; tests give their own addresses).
    std::function<Ipv4List()> local_addresses;
};

// The local address of a datagram socket connected to each probe, in probe order; a probe whose
// socket fails is left out.
Ipv4List probe_local_addresses();
// Private addresses only (10/8, 172.16/12, 192.168/16), 192.168 first, then 10, then 172.16-31,
// each group in probe order, each address once, at most four.
Ipv4List select_phone_hosts(const Ipv4List& addresses);
std::string dotted(std::uint32_t address);
// Letters, digits and "-._~" as they are; every other UTF-8 byte as "%XX" in upper case.
std::string percent_encode(std::string_view text);
// base, "#v=1&h=", the hosts joined by ",", "&p=", the port, "&k=", the key, "&n=", the name.
std::string build_pairing_link(const Ipv4List& hosts, std::uint16_t port, std::string_view key,
                               std::string_view pc_name);

// The status now: the settings' switch, the running receiver, the hosts, the link and its code,
// the devices of "phone.json", the error and the PC name, in that member order.
nlohmann::ordered_json build_phone_status(const PhoneCommandEnv& env);

void add_phone_commands(CommandTable& table, std::shared_ptr<const PhoneCommandEnv> env);

}  // namespace zv::app
