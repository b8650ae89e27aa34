#pragma once
// The built-in viewer's folder list: the image files of the opened file's folder in natural
// file-name order, the current position, and a generation number that changes whenever the list
// is replaced or loses a file. Pages address an entry as "/viewer/<generation>/<index>", so an
// address of an older generation never names a file of a newer list: the generation is raised
// while the list's lock is held, and a reader compares it under the same lock.

#include <atomic>
#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/message_key.h"
#include "zv-core/image_types.h"

namespace zv::app {

// The image types the viewer shows, compared after ASCII lower-casing.
inline constexpr const auto& kViewerExtensions = core::kViewerImageExtensions;

// The extension of the final component, ASCII letters lowered: what follows its last dot. None
// for a name without a dot, one whose only dot is its first character (".png") and "..".
std::optional<std::string> lowercase_extension(const std::filesystem::path& path);
bool is_viewer_image(const std::filesystem::path& path);

// Natural order of the final components: digit runs compare as numbers (of any length), other
// characters by their full Unicode lowercase mapping; names equal so far are ordered by their
// bytes. A total order.
std::strong_ordering compare_file_names(const std::filesystem::path& a,
                                        const std::filesystem::path& b);

// The current file as the pages see it.
struct ViewerState {
    std::uint64_t gen = 0;
    std::uint64_t index = 0;
    std::uint64_t count = 0;
    std::string name;  // final component, invalid UTF-8 replaced by U+FFFD
    std::string path;  // the whole path, the same way
    std::uint64_t bytes = 0;
    std::int64_t modified_ms = 0;  // Unix milliseconds; 0 when unknown or before 1970
    bool operator==(const ViewerState&) const = default;
};

// {"gen", "index", "count", "name", "path", "bytes", "modifiedMs"} in this order.
nlohmann::ordered_json viewer_state_json(const ViewerState& state);
// The answer of a command that gives a state or null.
nlohmann::ordered_json viewer_state_json(const std::optional<ViewerState>& state);

// The process's viewer list and the last open failure. Lock order where both are taken: the
// open-error lock, then the list lock.
class ViewerFolder {
public:
    // Lists the folder of `path` (resolved, links followed) and makes it current. Fails with
    // "viewer.notFound" (no such regular file) or "viewer.unsupported" (not an image type), and
    // then nothing changes. All file-system work is done before the list's lock is taken.
    KeyResult<void> load(const std::filesystem::path& path);
    // The current file, or none without a list.
    std::optional<ViewerState> snapshot() const;
    // A copy of the current path. With `expect`, the current path's text must equal it (ASCII
    // case aside), else "viewer.changed"; "viewer.notFound" without a current file.
    KeyResult<std::filesystem::path> current_file(const std::optional<std::string>& expect) const;
    // Moves by `delta`, wrapping around; false without a list (nothing moved).
    bool go(std::int64_t delta);
    // Removes every entry that is the same path; the one that followed becomes current. Raises
    // the generation, also when nothing was removed.
    void remove(const std::filesystem::path& path);
    // The entry at `index` while the list is of `generation`; none otherwise.
    std::optional<std::filesystem::path> entry(std::uint64_t generation, std::uint64_t index) const;
    std::uint64_t generation() const { return m_generation.load(); }

    // The key of the last failed open (none after a successful one).
    void set_open_error(std::optional<std::string> key);
    // What `viewer_state` answers: the stored failure, else the current file or none, taken
    // under the open-error lock.
    KeyResult<std::optional<ViewerState>> page_state() const;

private:
    struct List {
        std::vector<std::filesystem::path> files;
        std::size_t index = 0;
    };
    std::optional<ViewerState> snapshot_locked() const;

    mutable std::mutex m_error_lock;
    std::optional<std::string> m_open_error;  // guarded by m_error_lock
    mutable std::mutex m_list_lock;
    std::optional<List> m_list;  // guarded by m_list_lock
    // Written only under m_list_lock; read without it where a glance is enough.
    std::atomic<std::uint64_t> m_generation{1};
};

// The text of a path with invalid UTF-8 replaced by U+FFFD.
std::string path_display_text(const std::filesystem::path& path);

}  // namespace zv::app
