#include <malloc.h>

#include <vector>

#include "app/app.h"

// The pages of web/, compiled into the executable.
std::span<const zv::EmbeddedFile> zv_web_pages();
// The program's icon in the sizes of an icon theme ("icons/hicolor/<n>x<n>/apps/zarvelle.png").
std::span<const zv::EmbeddedFile> zv_app_icons();

namespace {

// The heap policy of the whole process, set before any other thread starts. glibc maps a large
// block on its own only below a threshold that it raises to the size of every mapped block
// freed; after the first frame or encoded image went back, every later one (8 MiB at 1080p, 32 MiB
// at 4K) was carved from the heap of the thread that made it, and a heap that once held a few of
// them at once kept their memory for the life of the process. A fixed threshold maps every block
// from 1 MiB on by itself, handed back to the system as soon as it is freed; the heaps keep at
// most 8 MiB free at their top, so the rows and buffers a query or a page command builds and
// drops are not trimmed and faulted in again by the next one.
constexpr int kHeapMmapThreshold = 1024 * 1024;
constexpr int kHeapTrimThreshold = 8 * 1024 * 1024;

void set_heap_policy() {
    mallopt(M_MMAP_THRESHOLD, kHeapMmapThreshold);
    mallopt(M_TRIM_THRESHOLD, kHeapTrimThreshold);
}

}  // namespace

int main(int argc, char** argv) {
    set_heap_policy();
    // The icons are served beside the pages, where the window engine and the tray find them.
    std::vector<zv::EmbeddedFile> files(zv_web_pages().begin(), zv_web_pages().end());
    files.insert(files.end(), zv_app_icons().begin(), zv_app_icons().end());
    return zv::app::run_app(argc, argv, files);
}
