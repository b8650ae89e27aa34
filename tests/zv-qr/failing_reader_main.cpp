// A code reader helper for the containment tests: the grey value of the plane's first pixel
// tells it to misbehave (1 aborts, as the reader library's assertions do; 2 never answers; 3
// throws; 4 stops itself, as a stop signal from outside would), any other value reads the plane
// as the real helper does.

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <stdexcept>

#include "zv-qr/contained.h"
#include "zv-qr/passes.h"

int main() {
    return zv::qr::serve_code_reader(0, [](const std::uint8_t* plane, std::uint32_t w,
                                           std::uint32_t h, const zv::qr::ReadOptions& options) {
        switch (plane[0]) {
            case 1:
                std::abort();
            case 2:
                while (true) ::pause();
            case 3:
                throw std::runtime_error("reader threw");
            case 4:
                ::raise(SIGSTOP);
                while (true) ::pause();
            default:
                return zv::qr::read_plane_codes(plane, w, h, options);
        }
    });
}
