#pragma once
// The simulated clipboard. It keeps what is on it, records the latest transactions (from open to
// close: whether it emptied the clipboard and each block put, with its format and bytes), and can
// be held by "another program" for a number of open attempts or indefinitely. It is the clipboard
// of the program run without a display, so the record is bounded: it keeps the newest
// transactions only, at most `kKeptTransactions` and, past the newest one, `kKeptBytes` of puts.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/clipboard.h"

namespace zv::platform::sim {

class SimClipboard final : public Clipboard {
public:
    // The code `open` fails with while the clipboard is held, and the code of a put or empty made
    // while it is not open.
    static constexpr std::uint32_t kBusyCode = 5;
    static constexpr std::uint32_t kNotOpenCode = 1418;
    static constexpr std::size_t kKeptTransactions = 16;
    static constexpr std::uint64_t kKeptBytes = 32ull << 20;

    struct Block {
        std::uint32_t format = 0;
        std::vector<std::uint8_t> bytes;
        bool operator==(const Block&) const = default;
    };
    struct Transaction {
        bool emptied = false;
        std::vector<Block> puts;
        bool operator==(const Transaction&) const = default;
    };

    OsStatus open() override;
    OsStatus empty() override;
    std::uint32_t register_format(std::string_view name) override;
    std::expected<void, ClipboardPutFailure> put(std::uint32_t format,
                                                 std::span<const std::uint8_t> bytes) override;
    std::optional<std::vector<std::uint8_t>> get(std::uint32_t format) override;
    void close() override;

    // Failure injection.
    void hold_for_attempts(std::uint32_t attempts);
    void hold(bool held);
    void set_empty_failure(std::optional<std::uint32_t> code);
    void set_put_failure(std::uint32_t format, std::optional<ClipboardPutFailure> failure);
    void refuse_registration(std::string name);

    // Another program's data, as if it had put it there.
    void set_contents(std::vector<Block> blocks);

    // Inspection.
    std::vector<Transaction> transactions();  // the newest finished ones, oldest first
    std::map<std::uint32_t, std::vector<std::uint8_t>> contents();
    std::optional<std::uint32_t> format_of(std::string_view name);
    std::uint64_t open_attempts();
    bool is_open();

private:
    bool open_by_caller() const;

    std::mutex m_mutex;
    std::optional<std::thread::id> m_owner;
    std::uint32_t m_hold_attempts = 0;
    bool m_held = false;
    std::uint64_t m_attempts = 0;
    std::optional<std::uint32_t> m_empty_failure;
    std::map<std::uint32_t, ClipboardPutFailure> m_put_failures;
    std::vector<std::string> m_refused;
    std::map<std::string, std::uint32_t> m_formats;  // by lower-cased name
    std::map<std::uint32_t, std::vector<std::uint8_t>> m_contents;
    Transaction m_current;
    std::deque<Transaction> m_done;  // bounded as above
};

}  // namespace zv::platform::sim
