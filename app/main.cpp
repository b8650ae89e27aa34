#include "app/app.h"

// The pages of web/, compiled into the executable.
std::span<const zv::EmbeddedFile> zv_web_pages();

int main(int argc, char** argv) { return zv::app::run_app(argc, argv, zv_web_pages()); }
