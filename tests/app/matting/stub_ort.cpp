// A stand-in for the inference runtime that never finishes: asked for its interface, it tells the
// test through the FIFO named by ZV_STUB_ORT_FIFO that it runs (its pid and the loader variables
// it was started with), then sleeps until it is killed.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

extern "C" __attribute__((visibility("default"))) const void* OrtGetApiBase() {
    if (const char* fifo = std::getenv("ZV_STUB_ORT_FIFO")) {
        const char* preload = std::getenv("LD_PRELOAD");
        const char* audit = std::getenv("LD_AUDIT");
        const std::string line = "pid=" + std::to_string(::getpid()) +
                                 " preload=" + (preload ? preload : "-") +
                                 " audit=" + (audit ? audit : "-") + "\n";
        const int fd = ::open(fifo, O_WRONLY | O_CLOEXEC);
        if (fd >= 0) {
            (void)!::write(fd, line.data(), line.size());
            ::close(fd);
        }
    }
    for (;;) ::pause();
}
