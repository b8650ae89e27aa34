/*
 * Builds the names of stored files, recognises them again, and creates and deletes the files
 * themselves. The naming functions and is_store_relative_path are two sides of one format: a
 * change to the stem, the folders or the suffixes must be made in both, or files already written
 * stop being recognised. Joining a path through library_file_path and reading a time through
 * stored_created_ms both go through that check first, while write_library_file and
 * remove_library_file take the path as given.
 */
#include "zv-history/store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace zv::history {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_lower(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }
// An empty string is refused, so a stem without a number or a bare "-" variant does not pass.
bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (!is_digit(c)) return false;
    }
    return true;
}

// A UTF-8 continuation byte: byte ten cuts a character when it is one.
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// "<digits>_<12 hex>" with an optional leading '-' and an optional "-<digits>" variant.
bool is_store_stem(std::string_view stem) {
    if (!stem.empty() && stem.front() == '-') stem.remove_prefix(1);
    const auto underscore = stem.find('_');
    if (underscore == std::string_view::npos) return false;
    // The position is counted after the minus sign is dropped, so it equals the number of digits.
    // Twenty digits pass here although a 64-bit time has at most nineteen; stored_created_ms turns
    // such a value away when it parses it.
    if (!all_digits(stem.substr(0, underscore)) || underscore > 20) return false;
    std::string_view rest = stem.substr(underscore + 1);
    if (rest.size() < kStemDigestChars) return false;
    for (std::size_t i = 0; i < kStemDigestChars; ++i) {
        if (!is_hex_lower(rest[i])) return false;
    }
    rest.remove_prefix(kStemDigestChars);
    if (rest.empty()) return true;
    // Four characters are the dash and up to three digits, which matches the highest variant, 999.
    return rest.front() == '-' && rest.size() <= 4 && all_digits(rest.substr(1));
}

}  // namespace

// Separators are dropped and digits kept in order: "2024-05-01 10:00:00" becomes "20240501".
std::string day_folder_name(std::string_view local_time) {
    if (local_time.size() < 10) return std::string(kUndatedDay);
    if (local_time.size() > 10 && is_continuation(static_cast<unsigned char>(local_time[10]))) {
        return std::string(kUndatedDay);
    }
    std::string day;
    for (char c : local_time.substr(0, 10)) {
        if (is_digit(c)) day.push_back(c);
    }
    if (day.empty()) return std::string(kUndatedDay);
    return day;
}

std::string month_folder_name(std::string_view day) {
    // The day name is ASCII (digits or "undated"), so characters are bytes.
    return std::string(day.substr(0, 6));
}

// Time 1700000000000, a digest starting with 0123456789ab and variant 2 give
// "1700000000000_0123456789ab-2"; variant 0 adds no suffix.
std::string store_stem(std::int64_t created_ms, std::string_view sha256, unsigned variant) {
    std::string stem = fmt::format("{}_{}", created_ms, sha256.substr(0, kStemDigestChars));
    if (variant > 0) stem += fmt::format("-{}", variant);
    return stem;
}

bool is_store_relative_path(std::string_view rel) {
    // items / month / day / file: exactly four segments, no empty one.
    std::string_view parts[4];
    std::string_view rest = rel;
    // The first three segments must each end at a slash and the fourth must contain none, so both
    // a missing and an additional level are refused.
    for (int i = 0; i < 4; ++i) {
        const auto slash = rest.find('/');
        if (i < 3) {
            if (slash == std::string_view::npos) return false;
            parts[i] = rest.substr(0, slash);
            rest.remove_prefix(slash + 1);
        } else {
            if (slash != std::string_view::npos) return false;
            parts[i] = rest;
        }
    }
    if (parts[0] != kItemsFolder) return false;
    const std::string_view month = parts[1];
    const std::string_view day = parts[2];
    if (day == kUndatedDay) {
        if (month != month_folder_name(kUndatedDay)) return false;
    } else {
        // Up to ten digits are allowed because day_folder_name keeps each digit among ten bytes.
        // The month must agree with the day: "20240501" belongs under "202405".
        if (!all_digits(day) || day.size() > 10) return false;
        if (month != month_folder_name(day)) return false;
    }
    std::string_view file = parts[3];
    // The longer suffix is tested first, since a thumbnail name ends in ".png" too; cutting only
    // that would leave ".thumb" on the stem and fail the stem check.
    if (file.ends_with(kThumbSuffix)) {
        file.remove_suffix(kThumbSuffix.size());
    } else if (file.ends_with(kImageSuffix)) {
        file.remove_suffix(kImageSuffix.size());
    } else {
        return false;
    }
    return is_store_stem(file);
}

std::optional<std::int64_t> stored_created_ms(std::string_view rel) {
    if (!is_store_relative_path(rel)) return std::nullopt;
    const std::string_view stem = rel.substr(rel.rfind('/') + 1);
    std::int64_t ms = 0;
    const auto [at, ec] = std::from_chars(stem.data(), stem.data() + stem.size(), ms);
    // Reading the character at the stop position is within bounds, because the shape check has
    // already found an underscore after the digits. A number too large for 64 bits is reported
    // through ec.
    if (ec != std::errc() || at == stem.data() || *at != '_') return std::nullopt;
    return ms;
}

std::optional<std::filesystem::path> library_file_path(const std::filesystem::path& folder,
                                                       std::string_view rel) {
    if (!is_store_relative_path(rel)) return std::nullopt;
    return folder / std::filesystem::path(std::string(rel));
}

std::optional<std::filesystem::path> library_file_path(const HistoryLibrary& library,
                                                       std::string_view rel) {
    return library_file_path(library.folder(), rel);
}

// The parent folders must exist already: none are created here, and without them the open fails as
// an Io error.
HistoryResult<WriteOutcome> write_library_file(const std::filesystem::path& folder,
                                               std::string_view rel,
                                               std::span<const std::uint8_t> bytes,
                                               std::vector<std::filesystem::path>& written) {
    const std::filesystem::path path = folder / std::filesystem::path(std::string(rel));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        const int err = errno;
        if (err == EEXIST) return WriteOutcome{true};
        return fail(HistoryError::io(std::strerror(err)));
    }
    std::size_t done = 0;
    int err = 0;
    // A write may take only part of the bytes, so the loop continues from where the last one
    // ended; an interrupted call is simply repeated.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // A failing close also counts as a failed write, but an earlier write error is kept as the
    // reason.
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) {
        // The file is this call's own (created exclusively), so removing it harms no one.
        ::unlink(path.c_str());
        return fail(HistoryError::io(std::strerror(err)));
    }
    // Reached only with a complete file, so the caller's list names finished files that were newly
    // created, and undoing them cannot hit an existing one.
    written.push_back(path);
    return WriteOutcome{false};
}

// A file that is already gone leaves the error code clear and therefore counts as success.
std::error_code remove_library_file(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return ec;
}

}  // namespace zv::history
