// An empty program: linked with every library the program links (see CMakeLists.txt), so that
// starting it costs the process, the loader and the libraries' own initialisers, and nothing of
// the program itself. It prints how long after its process was created its main began, measured
// as the program measures its own start-up (the process's start time against the boot clock).
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

int main() {
    std::ifstream stat("/proc/self/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)),
                           std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    for (int i = 0; i < 19 && fields >> field; ++i) {
    }
    unsigned long long start_ticks = 0;
    timespec now{};
    const long ticks = sysconf(_SC_CLK_TCK);
    if (!(fields >> start_ticks) || ticks <= 0 || clock_gettime(CLOCK_BOOTTIME, &now) != 0)
        return 1;
    const double now_ms = double(now.tv_sec) * 1000.0 + double(now.tv_nsec) / 1e6;
    std::printf("%.1f\n", now_ms - double(start_ticks) * 1000.0 / double(ticks));
    return 0;
}
