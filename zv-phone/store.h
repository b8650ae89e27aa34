#pragma once
// The pairing store "phone.json": the one pairing key (at rest in protected form) and the phones
// that have sent images, newest first, at most 20 once a device has been recorded. The file sits
// beside the capture library folder and is read whole and written whole (through a temporary
// file beside it). Every read-change-write of the file goes through one `PhoneStoreFile`, whose
// lock serialises them, so a recording and a forgetting never undo each other.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zv-core/error.h"
#include "zv-phone/protect.h"

namespace zv::phone {

inline constexpr std::size_t kMaxDevices = 20;
inline constexpr std::uint32_t kMaxDeviceCount = 4'294'967'295u;

struct Device {
    std::string name;
    std::int64_t last_ms = 0;
    std::uint32_t count = 0;
    bool operator==(const Device&) const = default;
};

struct Store {
    std::string key;  // the plain pairing key; empty: none
    std::vector<Device> devices;
    bool operator==(const Store&) const = default;
};

// How a load went. `Unreadable` is a file that exists but could not be read just now: writers
// must not replace what it still holds.
enum class StoreRead : std::uint8_t { Read, Missing, Malformed, Unreadable };

struct LoadedStore {
    Store store;
    StoreRead read = StoreRead::Missing;
};

// "phone.json" beside the library folder.
std::filesystem::path phone_store_path(const std::filesystem::path& library_dir);

// The strict reading of the file's bytes: one object (members in any order, unknown ones skipped,
// none twice) with "key" a string and "devices" an array of objects with "name" a string,
// "lastMs" a signed 64-bit and "count" an unsigned 32-bit integer. The "key" as written, not yet
// unprotected. None for anything else, a leading byte-order mark included.
std::optional<Store> parse_phone_store(std::string_view bytes);
// The file form: two-space indentation, members in the order of the records, no final line end.
core::Result<std::string> serialize_phone_store(const Store& store);

// 32 random bytes as base64url: 43 characters.
core::Result<std::string> make_pairing_key();

// Counts an upload from `name` at `now_ms`: the first device of that exact name moves to the
// time and counts one more (saturating), or a new one is added; then newest first (stable) and at
// most 20.
void record_device(Store& store, std::string_view name, std::int64_t now_ms);

class PhoneStoreFile {
public:
    PhoneStoreFile(std::filesystem::path library_dir, KeyProtector protector)
        : m_path(phone_store_path(library_dir)), m_protector(std::move(protector)) {}

    const std::filesystem::path& path() const { return m_path; }

    // Reads the file (the key unprotected: a key that is a well-formed plain key is taken as it
    // stands, one that does not unprotect reads as none). Never fails; see `StoreRead`.
    LoadedStore load() const;
    // Writes the store with its key protected; the failure is logged ("phone store: {}") and
    // returned, and the old file stays.
    core::Status save(const Store& store) const;

    // Runs `change` on the loaded store under the file's lock and saves what it leaves when it
    // answers true. A file that could not be read is not replaced: `change` sees the read state
    // and the save is skipped for `Unreadable`.
    core::Status update(const std::function<bool(LoadedStore&)>& change);
    // The lock `update` holds, for callers that load and save in steps of their own.
    std::mutex& lock() { return m_lock; }

private:
    std::filesystem::path m_path;
    KeyProtector m_protector;
    std::mutex m_lock;
};

}  // namespace zv::phone
