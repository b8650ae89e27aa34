// An empty program: linked with every library the program links (see CMakeLists.txt), so that
// starting it costs the process, the loader and the libraries' own initialisers, and nothing of
// the program itself. It prints how long after its process was created its main began, measured
// as the program measures its own start-up (the process's start time against the boot clock).
#include <cstdio>

#include "bench/common/proc.h"

int main() {
    const auto age = zv::bench::process_age_ms();
    if (!age) return 1;
    std::printf("%.1f\n", *age);
    return 0;
}
