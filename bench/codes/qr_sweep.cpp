// Every QR version (1 to 40) at every error-correction level, each at its full capacity of
// lower-case letters: the encoder's version choice and too-long refusal, and the code read back
// through the program's reader from our pixel rendering and from the SVG text drawn by
// rsvg-convert. The unit test keeps the versions where the code's structure changes; this is the
// whole sweep, with the time it takes.
//
//   qr_sweep [scratch folder]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "zv-core/png.h"
#include "zv-qr/contained.h"
#include "zv-qr/reader.h"
#include "zv-qr/render.h"

namespace fs = std::filesystem;
using namespace zv;

namespace {

// Bisects for the longest run of one letter that still encodes at this version or a lower one.
// Throughout, lo fits and hi does not: 1 is taken as fitting without a test, and 3000 lies above
// the 2953 bytes that version 40 holds at level L.
std::size_t capacity_of(int version, qr::EccLevel level) {
    std::size_t lo = 1, hi = 3000;
    while (hi - lo > 1) {
        const std::size_t mid = (lo + hi) / 2;
        // A refused encode counts as too long, which is what bounds the search at version 40.
        auto m = qr::encode_matrix(std::string(mid, 'a'), level);
        (m && m->version <= version ? lo : hi) = mid;
    }
    return lo;
}

// Lets rsvg-convert rasterise the SVG and flattens the result onto white; none when the command
// fails or its PNG cannot be decoded. The two file names are fixed, so each call overwrites the
// last one's files.
std::optional<core::Image> svg_on_white(const std::string& svg, const fs::path& dir) {
    const auto in = dir / "code.svg", out = dir / "code.png";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // converter opens it.
    std::ofstream(in, std::ios::binary) << svg;
    if (std::system(("rsvg-convert -o '" + out.string() + "' '" + in.string() + "'").c_str()) != 0)
        return std::nullopt;
    std::ifstream f(out, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(f)), {});
    auto img = core::decode_png(bytes, core::kMaxPngPixels);
    if (!img) return std::nullopt;
    // Without this a transparent black pixel would scan as dark. With alpha 0 it becomes 255 * 255
    // / 255 = 255; black at alpha 128 becomes 127.
    for (std::size_t i = 0; i < img->data.size(); i += 4) {
        const unsigned a = img->data[i + 3];
        for (int k = 0; k < 3; ++k)
            img->data[i + k] =
                static_cast<std::uint8_t>((img->data[i + k] * a + 255 * (255 - a)) / 255);
        img->data[i + 3] = 255;
    }
    return *img;
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "zv-qr-sweep";
    fs::create_directories(dir);
    qr::CodeReader reader(ZV_CODE_READER_PATH);
    // The fixed seed gives the same payloads on each run.
    std::mt19937 rng(27);
    int cases = 0, failed = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (qr::EccLevel level : {qr::EccLevel::L, qr::EccLevel::M, qr::EccLevel::Q, qr::EccLevel::H})
        for (int version = 1; version <= 40; ++version) {
            ++cases;
            std::string payload(capacity_of(version, level), 'a');
            for (char& c : payload) c = static_cast<char>('a' + rng() % 26);
            auto m = qr::encode_matrix(payload, level);
            auto bigger = qr::encode_matrix(payload + "a", level);
            // A full payload must land on exactly this version and one more letter on the next; at
            // version 40 the extra letter must be refused as too long.
            bool ok = m && m->version == version &&
                      (version < 40 ? bigger && bigger->version == version + 1
                                    : !bigger && bigger.error() == qr::kErrTooLong);
            if (ok) {
                qr::Style style;
                style.ecc = level;
                // Four modules of margin on each side at three pixels a module: 21 modules give
                // (21 + 8) * 3 = 87.
                style.size = (m->width + 8) * 3;
                const auto pixels = qr::render_image(*m, style);
                // Set after the pixel rendering, so only the SVG is transparent.
                style.bg = "transparent";
                const auto drawn = svg_on_white(*qr::render_svg(*m, style), dir);
                // Compared as a whole list, so a second code found in the picture fails the case
                // too.
                const std::vector<std::string> want{payload};
                ok = pixels && drawn && qr::scan_image_codes(reader, pixels->view()) == want &&
                     qr::scan_image_codes(reader, drawn->view()) == want;
            }
            if (!ok) {
                ++failed;
                std::printf("FAILED: version %d level %s\n", version,
                            std::string(qr::ecc_level_name(level)).c_str());
            }
        }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%d versions x levels, %d failed, %.1f s (%.0f ms each)\n", cases, failed, s,
                1000 * s / cases);
    fs::remove_all(dir);
    return failed == 0 ? 0 : 1;
}
