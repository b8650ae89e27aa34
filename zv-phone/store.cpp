/*
 * Turns the pairing store between its JSON text and a `Store`, and carries it to and from disk
 * with the key in protected form. Loading runs from a size-capped read through the strict parse to
 * unprotecting the key; saving goes the other way, protecting a copy, serialising it and replacing
 * the file. Parsing is all or nothing: one member of the wrong type refuses the whole text. `load`
 * and `save` take no lock themselves, so a change that depends on what the file holds has to go
 * through `update` or hold `lock()` across both steps.
 */
#include "zv-phone/store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <set>

#include "zv-core/atomic_file.h"
#include "zv-core/file_read.h"
#include "zv-core/json_reader.h"
#include "zv-core/log_targets.h"
#include "zv-core/logger.h"
#include "zv-phone/auth.h"
#include "zv-phone/crypto.h"

namespace zv::phone {
namespace {

using json = nlohmann::json;

constexpr std::size_t kMaxStoreBytes = 1024 * 1024;

std::optional<std::int64_t> as_i64(const json& v) {
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::nullopt;
}

std::optional<std::uint32_t> as_u32(const json& v) {
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        // Compared while still 64 bits wide: 4294967296 cast first would become 0 and pass.
        if (u > kMaxDeviceCount) return std::nullopt;
        return static_cast<std::uint32_t>(u);
    }
    if (v.is_number_integer()) {
        const auto i = v.get<std::int64_t>();
        if (i < 0 || i > static_cast<std::int64_t>(kMaxDeviceCount)) return std::nullopt;
        return static_cast<std::uint32_t>(i);
    }
    return std::nullopt;
}

// A member that is absent keeps its default, so `{}` reads as a device with an empty name, time 0
// and count 0.
std::optional<Device> read_device(const json& v) {
    if (!v.is_object()) return std::nullopt;
    Device d;
    for (auto it = v.begin(); it != v.end(); ++it) {
        if (it.key() == "name") {
            if (!it->is_string()) return std::nullopt;
            d.name = it->get<std::string>();
        } else if (it.key() == "lastMs") {
            auto ms = as_i64(*it);
            if (!ms) return std::nullopt;
            d.last_ms = *ms;
        } else if (it.key() == "count") {
            auto n = as_u32(*it);
            if (!n) return std::nullopt;
            d.count = *n;
        }
    }
    return d;
}

}  // namespace

std::filesystem::path phone_store_path(const std::filesystem::path& library_dir) {
    std::filesystem::path dir = library_dir;
    // A path ending in a slash has no filename: "/a/lib/" first becomes "/a/lib", so the result is
    // "/a/phone.json" and not a file inside the library.
    if (!dir.has_filename()) dir = dir.parent_path();
    return dir.parent_path() / "phone.json";
}

std::optional<Store> parse_phone_store(std::string_view bytes) {
    // The strict reader refuses a byte-order mark and a name given twice in one object. (Numbers
    // with a fraction or an exponent are refused where a member is read.)
    const auto read = core::read_json_document(bytes);
    if (!read || !read->is_object()) return std::nullopt;
    const json& doc = *read;
    Store store;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        if (it.key() == "key") {
            if (!it->is_string()) return std::nullopt;
            store.key = it->get<std::string>();
        } else if (it.key() == "devices") {
            if (!it->is_array()) return std::nullopt;
            for (const json& d : *it) {
                auto device = read_device(d);
                if (!device) return std::nullopt;
                store.devices.push_back(std::move(*device));
            }
        }
    }
    return store;
}

core::Result<std::string> serialize_phone_store(const Store& store) {
    // The ordered type keeps members as inserted; the plain one would sort "devices" before "key".
    nlohmann::ordered_json doc;
    doc["key"] = store.key;
    doc["devices"] = nlohmann::ordered_json::array();
    for (const Device& d : store.devices) {
        nlohmann::ordered_json one;
        one["name"] = d.name;
        one["lastMs"] = d.last_ms;
        one["count"] = d.count;
        doc["devices"].push_back(std::move(one));
    }
    // `dump` throws on a string that is not valid UTF-8, such as a bad device name; it becomes an
    // error here, before anything is written.
    try {
        return doc.dump(2);
    } catch (const nlohmann::json::exception& e) {
        return core::fail(core::CoreError::other(e.what()));
    }
}

core::Result<std::string> make_pairing_key() {
    const Bytes raw = ZV_TRY(random_bytes(kPairingKeyBytes));
    return base64url_encode(raw);
}

void record_device(Store& store, std::string_view name, std::int64_t now_ms) {
    auto it = std::find_if(store.devices.begin(), store.devices.end(),
                           [&](const Device& d) { return d.name == name; });
    if (it != store.devices.end()) {
        it->last_ms = now_ms;
        // At 4294967295 the count stays put, since one more would wrap it to 0.
        if (it->count < kMaxDeviceCount) ++it->count;
    } else {
        store.devices.push_back({std::string(name), now_ms, 1});
    }
    // Sorting has to come before the cut, so that the entries dropped are those with the smallest
    // times.
    std::stable_sort(store.devices.begin(), store.devices.end(),
                     [](const Device& a, const Device& b) { return a.last_ms > b.last_ms; });
    if (store.devices.size() > kMaxDevices) store.devices.resize(kMaxDevices);
}

LoadedStore PhoneStoreFile::load() const {
    LoadedStore out;
    // Only the store itself: a link, a FIFO, a device or a file far larger than a store (it takes
    // a few kilobytes) in its place is not read.
    auto read = core::read_own_file(m_path, kMaxStoreBytes);
    if (!read) {
        switch (read.error()) {
            case core::FileReadRefusal::Missing:
                out.read = StoreRead::Missing;
                break;
            case core::FileReadRefusal::TooLarge:
                // Unlike `Unreadable`, this lets `update` replace the file.
                out.read = StoreRead::Malformed;  // no store is that large
                break;
            default:
                out.read = StoreRead::Unreadable;
                break;
        }
        return out;
    }
    const std::string bytes = std::move(*read);
    auto parsed = parse_phone_store(bytes);
    if (!parsed) {
        out.read = StoreRead::Malformed;
        return out;
    }
    // The key's form tells whether it is plain or protected. A failed unprotect leaves the key
    // empty but keeps the devices, and the load still counts as `Read`.
    if (!parsed->key.empty() && !is_valid_pairing_key(parsed->key))
        parsed->key = m_protector.unprotect(parsed->key).value_or("");
    out.store = std::move(*parsed);
    out.read = StoreRead::Read;
    return out;
}

core::Status PhoneStoreFile::save(const Store& store) const {
    // Wrapped in a lambda so that each early return of an error ends up in `done` and is logged in
    // one place.
    auto write = [&]() -> core::Status {
        Store on_disk = store;
        // Only the copy is protected; the caller's store keeps its plain key. An empty key is
        // written as it is, which `load` takes as none.
        if (!on_disk.key.empty()) on_disk.key = ZV_TRY(m_protector.protect(store.key));
        const std::string bytes = ZV_TRY(serialize_phone_store(on_disk));
        std::error_code ec;
        // The error code is not looked at: if the folder is still missing, the write below fails
        // and reports it.
        std::filesystem::create_directories(m_path.parent_path(), ec);
        return core::write_file_atomic(m_path, bytes);
    };
    auto done = write();
    if (!done)
        core::log_warn(core::log_target::kAppPhone, "phone store: {}",
                       core::format_core_error(done.error()));
    return done;
}

// The lock is held from load to save and is not recursive, so `change` must not call `update` or
// take `lock()` on the same object.
core::Status PhoneStoreFile::update(const std::function<bool(LoadedStore&)>& change) {
    std::lock_guard guard(m_lock);
    LoadedStore loaded = load();
    if (!change(loaded)) return {};
    // Tested after `change` has run, so a callback answering true can still get an error back.
    // `Missing` and `Malformed` go on to the save, starting from an empty store.
    if (loaded.read == StoreRead::Unreadable)
        return core::fail(core::CoreError::other("phone.json could not be read"));
    return save(loaded.store);
}

}  // namespace zv::phone
