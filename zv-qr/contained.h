#pragma once
// Running a third-party reader where its abnormal failures cannot take the program down. The
// barcode library checks its own invariants with assertions that abort the process (two equal
// barcodes side by side in one row are enough), so a C++ guard cannot catch them; the reader runs
// in a forked child instead, which only computes over memory it shares copy-on-write with us and
// sends its answer back through a pipe.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zv::qr {

// A child that has not answered after this long is killed and counts as failed.
inline constexpr std::chrono::seconds kContainedDeadline{60};

// The bytes `work` returned in a child process, or nothing when the child failed in any way
// (an exception, an abort, a signal, the deadline); the failure is logged at error level under
// `what`.
std::optional<std::string> run_contained(std::string_view what,
                                         const std::function<std::string()>& work);

}  // namespace zv::qr
