#pragma once
// Simulated shell operations: each call is recorded; a failure code can be set per operation.
// Moving to the trash really removes the file (into <trash folder> when one is given).

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell_ops.h"

namespace zv::platform::sim {

class SimShellOps final : public ShellOps {
public:
    enum class Op : std::uint8_t { Reveal, Trash, Open, NotificationSettings };
    struct Call {
        Op op = Op::Open;
        std::string target;
        bool operator==(const Call&) const = default;
    };

    explicit SimShellOps(std::optional<std::filesystem::path> trash_folder = std::nullopt);

    OsStatus reveal(const std::filesystem::path& path) override;
    OsStatus move_to_trash(const std::filesystem::path& path) override;
    OsStatus open(std::string_view target) override;
    // Recorded with an empty target.
    OsStatus open_notification_settings() override;

    void set_failure(Op op, std::optional<std::uint32_t> code);
    std::vector<Call> calls();

private:
    std::optional<std::uint32_t> failure_of(Op op);

    std::mutex m_mutex;
    std::optional<std::filesystem::path> m_trash;
    std::optional<std::uint32_t> m_failures[4];
    std::vector<Call> m_calls;
};

}  // namespace zv::platform::sim
