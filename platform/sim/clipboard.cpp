/*
 * Plays the system clipboard for threads that open, use and close it. open() records the calling
 * thread as owner, and empty, put, get and close then work for that thread alone. Writes go both
 * to the current contents and to the running transaction, which close() moves to the finished
 * record before trimming it. An injected put or empty failure leaves contents and record as they
 * were.
 */
#include "platform/sim/clipboard.h"

#include <algorithm>

#include "zv-core/ascii.h"

namespace zv::platform::sim {
namespace {

std::uint64_t put_bytes(const SimClipboard::Transaction& t) {
    std::uint64_t n = 0;
    for (const auto& b : t.puts) n += b.bytes.size();
    return n;
}

}  // namespace

// Call with m_mutex held. An empty m_owner equals no thread id, so a closed clipboard gives false.
bool SimClipboard::open_by_caller() const { return m_owner == std::this_thread::get_id(); }

OsStatus SimClipboard::open() {
    std::lock_guard lock(m_mutex);
    ++m_attempts;
    // Counts down with the attempts: after hold_for_attempts(2) two opens fail and the third can
    // succeed.
    if (m_hold_attempts > 0) {
        --m_hold_attempts;
        return os_fail(kBusyCode);
    }
    if (m_held || (m_owner && !open_by_caller())) return os_fail(kBusyCode);
    m_owner = std::this_thread::get_id();
    // The owner may open again without closing; that drops the unfinished transaction but keeps
    // the contents.
    m_current = Transaction{};
    return {};
}

OsStatus SimClipboard::empty() {
    std::lock_guard lock(m_mutex);
    if (!open_by_caller()) return os_fail(kNotOpenCode);
    if (m_empty_failure) return os_fail(*m_empty_failure);
    m_contents.clear();
    m_current.emptied = true;
    return {};
}

std::uint32_t SimClipboard::register_format(std::string_view name) {
    std::lock_guard lock(m_mutex);
    const std::string key = core::ascii_lowercase(name);
    if (key.empty() || std::find(m_refused.begin(), m_refused.end(), key) != m_refused.end()) {
        return 0;
    }
    // Formats are not erased, so the size gives the next free number: the third new name gets
    // kClipboardFirstRegistered + 2. try_emplace keeps the earlier number when the name is known.
    const auto next = static_cast<std::uint32_t>(kClipboardFirstRegistered + m_formats.size());
    return m_formats.try_emplace(key, next).first->second;
}

std::expected<void, ClipboardPutFailure> SimClipboard::put(std::uint32_t format,
                                                           std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(m_mutex);
    if (!open_by_caller()) {
        return std::unexpected(ClipboardPutFailure{ClipboardPutFailure::Step::Hand, kNotOpenCode});
    }
    if (const auto it = m_put_failures.find(format); it != m_put_failures.end()) {
        return std::unexpected(it->second);
    }
    m_contents[format].assign(bytes.begin(), bytes.end());
    m_current.puts.push_back(Block{format, {bytes.begin(), bytes.end()}});
    return {};
}

std::optional<std::vector<std::uint8_t>> SimClipboard::get(std::uint32_t format) {
    std::lock_guard lock(m_mutex);
    if (!open_by_caller()) return std::nullopt;
    const auto it = m_contents.find(format);
    if (it == m_contents.end()) return std::nullopt;
    return it->second;
}

void SimClipboard::close() {
    std::lock_guard lock(m_mutex);
    if (!open_by_caller()) return;
    m_owner.reset();
    m_done.push_back(std::move(m_current));
    m_current = Transaction{};
    // The newest transaction always stays; older ones go first once the record is over a bound.
    std::uint64_t bytes = 0;
    for (const auto& t : m_done) bytes += put_bytes(t);
    // The newest transaction's bytes are left out of the limit. With puts of 20, 20 and 50 MiB, 90
    // - 50 = 40 exceeds 32, so the oldest goes; then 70 - 50 = 20 fits.
    while (m_done.size() > 1 &&
           (m_done.size() > kKeptTransactions || bytes - put_bytes(m_done.back()) > kKeptBytes)) {
        bytes -= put_bytes(m_done.front());
        m_done.pop_front();
    }
}

void SimClipboard::hold_for_attempts(std::uint32_t attempts) {
    std::lock_guard lock(m_mutex);
    m_hold_attempts = attempts;
}

void SimClipboard::hold(bool held) {
    std::lock_guard lock(m_mutex);
    m_held = held;
}

void SimClipboard::set_empty_failure(std::optional<std::uint32_t> code) {
    std::lock_guard lock(m_mutex);
    m_empty_failure = code;
}

void SimClipboard::set_put_failure(std::uint32_t format,
                                   std::optional<ClipboardPutFailure> failure) {
    std::lock_guard lock(m_mutex);
    if (failure) {
        m_put_failures[format] = *failure;
    } else {
        m_put_failures.erase(format);
    }
}

void SimClipboard::refuse_registration(std::string name) {
    std::lock_guard lock(m_mutex);
    m_refused.push_back(core::ascii_lowercase(name));
}

// Works without open() and is not recorded as a transaction; of two blocks with the same format
// the later one stays.
void SimClipboard::set_contents(std::vector<Block> blocks) {
    std::lock_guard lock(m_mutex);
    m_contents.clear();
    for (Block& b : blocks) m_contents[b.format] = std::move(b.bytes);
}

std::vector<SimClipboard::Transaction> SimClipboard::transactions() {
    std::lock_guard lock(m_mutex);
    return {m_done.begin(), m_done.end()};
}

std::map<std::uint32_t, std::vector<std::uint8_t>> SimClipboard::contents() {
    std::lock_guard lock(m_mutex);
    return m_contents;
}

std::optional<std::uint32_t> SimClipboard::format_of(std::string_view name) {
    std::lock_guard lock(m_mutex);
    const auto it = m_formats.find(core::ascii_lowercase(name));
    if (it == m_formats.end()) return std::nullopt;
    return it->second;
}

std::uint64_t SimClipboard::open_attempts() {
    std::lock_guard lock(m_mutex);
    return m_attempts;
}

bool SimClipboard::is_open() {
    std::lock_guard lock(m_mutex);
    return m_owner.has_value();
}

}  // namespace zv::platform::sim
