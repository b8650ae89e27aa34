#pragma once
// The program's background-removal mode: started by a cut-out run as
//   zarvelle --matting <runtime library> <model> <input PNG> <output PNG>
// it cuts the subject of the input out of its background with the model, writes the result and
// ends with an exit code the run maps to its answer. No window, log, runtime or instance
// handling: the mode is taken before any of them.

#include <string>
#include <vector>

namespace zv::app {

// The exit codes.
inline constexpr int kMattingWritten = 0;
inline constexpr int kMattingFailed = 2;
inline constexpr int kMattingNothingFound = 3;
inline constexpr int kMattingFault = 4;
inline constexpr int kMattingNoSession = 5;
// The largest decoded input, in pixels.
inline constexpr std::uint64_t kMattingMaxInputPixels = 60'000'000;
// Intra-op threads when the processor count cannot be read.
inline constexpr int kMattingDefaultThreads = 4;

// True for the mode's exact argument list: six entries, the second "--matting".
bool is_matting_child(const std::vector<std::string>& args);

// Runs the job of the mode on `args` (as is_matting_child accepts) and answers its exit code.
// Failures with a message write "matting: <message>" and a line feed to the error output.
int run_matting_child(const std::vector<std::string>& args);

}  // namespace zv::app
