#include "zv-encode/codecs.h"

#include <fmt/format.h>
#include <jpeglib.h>
#include <webp/encode.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "zv-core/image_types.h"
#include "zv-core/png.h"
#include "zv-encode/avif_library.h"
#include "zv-encode/tiff_library.h"

namespace zv::encode {

namespace {

// Rows per TIFF strip aim at this many bytes of pixel data.
constexpr std::uint64_t kTiffStripBytes = 1'000'000;
constexpr int kTiffDeflateLevel = 6;
// The largest payload of one JPEG marker segment.
constexpr std::size_t kMaxJpegSegmentPayload = 65533;
constexpr std::uint32_t kBmpInfoHeaderOpaque = 40;
constexpr std::uint32_t kBmpInfoHeaderAlpha = 124;

std::uint8_t clamp_u8(std::uint8_t v, std::uint8_t lo, std::uint8_t hi) {
    return std::clamp(v, lo, hi);
}

// The dpi of a picture whose width went from `from` to `to`.
std::uint32_t scaled_dpi(std::uint32_t dpi, std::uint32_t from, std::uint32_t to) {
    if (from == to || from == 0 || dpi == 0) return dpi;
    const std::uint64_t v = (std::uint64_t{to} * dpi + from / 2) / from;
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(v, 1, UINT32_MAX));
}

// The picture laid over white, opaque.
Image flatten_on_white(const ImageView& view) {
    Image out;
    out.width = view.width;
    out.height = view.height;
    out.data.resize(std::size_t{view.width} * view.height * 4);
    for (std::uint32_t y = 0; y < view.height; ++y) {
        const std::uint8_t* src = view.row(y);
        std::uint8_t* dst = out.data.data() + std::size_t{y} * view.width * 4;
        for (std::uint32_t x = 0; x < view.width; ++x, src += 4, dst += 4) {
            const unsigned a = src[3];
            for (int c = 0; c < 3; ++c)
                dst[c] = static_cast<std::uint8_t>((src[c] * a + 255 * (255 - a) + 127) / 255);
            dst[3] = 255;
        }
    }
    return out;
}

void put_le16(std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t v) {
    out[at] = static_cast<std::uint8_t>(v);
    out[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

void put_le32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// ---- JPEG -------------------------------------------------------------------------------------

struct JpegErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void jpeg_error_exit(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<JpegErrorManager*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->message);
    std::longjmp(err->jump, 1);
}

void jpeg_silent(j_common_ptr, int) {}

// Runs the libjpeg compression, reading the BGRA rows as they are (the fourth byte is ignored).
// Kept free of C++ objects with destructors, since libjpeg's errors leave through longjmp.
bool run_jpeg(jpeg_compress_struct* cinfo, JpegErrorManager* err, const std::uint8_t* bgrx,
              std::size_t stride, std::uint32_t width, std::uint32_t height, const FormatOptions* o,
              int density_unit, unsigned density, const std::uint8_t* app1, std::size_t app1_len,
              unsigned char** out, unsigned long* out_len) {
    if (setjmp(err->jump) != 0) {
        jpeg_destroy_compress(cinfo);
        return false;
    }
    jpeg_create_compress(cinfo);
    jpeg_mem_dest(cinfo, out, out_len);
    cinfo->image_width = width;
    cinfo->image_height = height;
    cinfo->input_components = 4;
    cinfo->in_color_space = JCS_EXT_BGRX;
    jpeg_set_defaults(cinfo);
    jpeg_set_colorspace(cinfo, JCS_YCbCr);
    jpeg_set_quality(cinfo, o->jpeg_quality, TRUE);
    const bool subsample = o->jpeg_chroma == JpegChroma::Yuv420;
    cinfo->comp_info[0].h_samp_factor = subsample ? 2 : 1;
    cinfo->comp_info[0].v_samp_factor = subsample ? 2 : 1;
    for (int c = 1; c < 3; ++c) {
        cinfo->comp_info[c].h_samp_factor = 1;
        cinfo->comp_info[c].v_samp_factor = 1;
    }
    if (o->jpeg_progressive) jpeg_simple_progression(cinfo);
    cinfo->optimize_coding = TRUE;
    cinfo->write_JFIF_header = TRUE;
    cinfo->JFIF_major_version = 1;
    cinfo->JFIF_minor_version = 2;
    cinfo->density_unit = static_cast<UINT8>(density_unit);
    cinfo->X_density = static_cast<UINT16>(density);
    cinfo->Y_density = static_cast<UINT16>(density);
    jpeg_start_compress(cinfo, TRUE);
    if (app1 != nullptr) {
        jpeg_write_marker(cinfo, JPEG_APP0 + 1, app1, static_cast<unsigned>(app1_len));
    }
    while (cinfo->next_scanline < cinfo->image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(bgrx + std::size_t{cinfo->next_scanline} * stride);
        jpeg_write_scanlines(cinfo, &row, 1);
    }
    jpeg_finish_compress(cinfo);
    jpeg_destroy_compress(cinfo);
    return true;
}

// ---- TIFF -------------------------------------------------------------------------------------

struct TiffMemory {
    std::vector<std::uint8_t> bytes;
    std::uint64_t pos = 0;
    std::string error;
};

tmsize_t tiff_read(thandle_t h, void* buf, tmsize_t size) {
    auto* m = static_cast<TiffMemory*>(h);
    if (m->pos >= m->bytes.size()) return 0;
    const auto n =
        std::min<std::uint64_t>(static_cast<std::uint64_t>(size), m->bytes.size() - m->pos);
    std::memcpy(buf, m->bytes.data() + m->pos, n);
    m->pos += n;
    return static_cast<tmsize_t>(n);
}

tmsize_t tiff_write(thandle_t h, void* buf, tmsize_t size) {
    auto* m = static_cast<TiffMemory*>(h);
    const auto n = static_cast<std::uint64_t>(size);
    if (m->pos + n > m->bytes.size()) m->bytes.resize(m->pos + n);
    std::memcpy(m->bytes.data() + m->pos, buf, n);
    m->pos += n;
    return size;
}

toff_t tiff_seek(thandle_t h, toff_t off, int whence) {
    auto* m = static_cast<TiffMemory*>(h);
    std::uint64_t base = 0;
    if (whence == SEEK_CUR) base = m->pos;
    if (whence == SEEK_END) base = m->bytes.size();
    m->pos = base + off;
    return m->pos;
}

int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t h) { return static_cast<TiffMemory*>(h)->bytes.size(); }
int tiff_map(thandle_t, void**, toff_t*) { return 0; }
void tiff_unmap(thandle_t, void*, toff_t) {}

int tiff_error(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
    auto* m = static_cast<TiffMemory*>(user);
    char text[512];
    std::vsnprintf(text, sizeof text, fmt, ap);
    if (m->error.empty()) m->error = module ? fmt::format("{}: {}", module, text) : text;
    return 1;  // handled: nothing goes to the standard error stream
}

int tiff_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// ---- WebP -------------------------------------------------------------------------------------

constexpr std::array<std::string_view, 12> kWebpErrorNames = {
    "VP8_ENC_OK",
    "VP8_ENC_ERROR_OUT_OF_MEMORY",
    "VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY",
    "VP8_ENC_ERROR_NULL_PARAMETER",
    "VP8_ENC_ERROR_INVALID_CONFIGURATION",
    "VP8_ENC_ERROR_BAD_DIMENSION",
    "VP8_ENC_ERROR_PARTITION0_OVERFLOW",
    "VP8_ENC_ERROR_PARTITION_OVERFLOW",
    "VP8_ENC_ERROR_BAD_WRITE",
    "VP8_ENC_ERROR_FILE_TOO_BIG",
    "VP8_ENC_ERROR_USER_ABORT",
    "VP8_ENC_ERROR_LAST",
};

// Owns a WebP picture and its memory writer, released on every path.
struct WebpEncodeState {
    WebPPicture picture{};
    WebPMemoryWriter writer{};
    bool picture_ready = false;
    WebpEncodeState() { WebPMemoryWriterInit(&writer); }
    ~WebpEncodeState() {
        if (picture_ready) WebPPictureFree(&picture);
        WebPMemoryWriterClear(&writer);
    }
    WebpEncodeState(const WebpEncodeState&) = delete;
    WebpEncodeState& operator=(const WebpEncodeState&) = delete;
};

CoreError webp_error(int code) {
    return CoreError::encode(fmt::format("webp: {}", webp_error_name(code)));
}

// ---- AVIF -------------------------------------------------------------------------------------

struct AvifImageDeleter {
    const AvifApi* api;
    void operator()(avifImage* p) const { api->image_destroy(p); }
};
struct AvifEncoderDeleter {
    const AvifApi* api;
    void operator()(avifEncoder* p) const { api->encoder_destroy(p); }
};

struct AvifOutput {
    const AvifApi* api;
    avifRWData data = AVIF_DATA_EMPTY;
    ~AvifOutput() { api->rw_data_free(&data); }
};

CoreError avif_error(const AvifApi& api, avifResult r, const avifDiagnostics* diag) {
    std::string text = api.result_to_string(r);
    if (diag != nullptr && diag->error[0] != '\0') text += fmt::format(" ({})", diag->error);
    return CoreError::encode(fmt::format("avif: {}", text));
}

unsigned avif_threads() {
    const unsigned n = std::thread::hardware_concurrency();
    if (n == 0) return 2;
    return std::min(n, kMaxAvifThreads);
}

// Gives a fully transparent pixel the colour of the pixel before it in its row, so that colour
// nobody sees does not cost bits. Colour times alpha stays the same for every pixel.
void settle_hidden_colour(std::vector<std::uint8_t>& rgba, std::uint32_t width,
                          std::uint32_t height) {
    for (std::uint32_t y = 0; y < height; ++y) {
        std::uint8_t* row = rgba.data() + std::size_t{y} * width * 4;
        std::array<std::uint8_t, 3> last{0, 0, 0};
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint8_t* p = row + std::size_t{x} * 4;
            if (p[3] == 0) {
                std::copy(last.begin(), last.end(), p);
            } else {
                std::copy(p, p + 3, last.begin());
            }
        }
    }
}

}  // namespace

std::string_view image_format_extension(ImageFormat format) {
    return core::image_format_names(format).extension;
}

ImageFormat image_format_from_code(std::uint8_t code) {
    return code >= 1 && code <= 5 ? static_cast<ImageFormat>(code) : ImageFormat::Png;
}

std::string_view webp_error_name(int code) {
    if (code < 0 || code >= static_cast<int>(kWebpErrorNames.size())) return "VP8_ENC_ERROR_LAST";
    return kWebpErrorNames[static_cast<std::size_t>(code)];
}

int avif_quantizer(int quality) {
    quality = std::clamp(quality, 1, 100);
    return ((100 - quality) * AVIF_QUANTIZER_WORST_QUALITY + 50) / 100;
}

FormatOptions normalize_format_options(FormatOptions o) {
    o.format = image_format_from_code(static_cast<std::uint8_t>(o.format));
    o.jpeg_quality = clamp_u8(o.jpeg_quality, 1, 100);
    o.webp_quality = clamp_u8(o.webp_quality, 1, 100);
    o.avif_quality = clamp_u8(o.avif_quality, 1, 100);
    o.avif_speed = clamp_u8(o.avif_speed, 1, 10);
    if (o.jpeg_chroma != JpegChroma::Yuv420) o.jpeg_chroma = JpegChroma::Yuv444;
    o.max_width = std::min(o.max_width, kMaxSizeLimit);
    o.max_height = std::min(o.max_height, kMaxSizeLimit);
    return o;
}

TargetSize target_size(std::uint32_t w, std::uint32_t h, const FormatOptions& o) {
    if (w == 0 || h == 0) return {w, h};
    const double sx = o.max_width != 0 ? static_cast<double>(o.max_width) / w : 1.0;
    const double sy = o.max_height != 0 ? static_cast<double>(o.max_height) / h : 1.0;
    const double s = std::min({sx, sy, 1.0});
    if (s >= 1.0) return {w, h};
    const auto side = [s](std::uint32_t v) {
        return static_cast<std::uint32_t>(std::max(1.0, std::round(v * s)));
    };
    return {side(w), side(h)};
}

std::vector<AreaWeights> area_weights(std::uint32_t source_len, std::uint32_t target_len) {
    std::vector<AreaWeights> out;
    if (target_len == 0) return out;
    out.reserve(target_len);
    const double d = static_cast<double>(source_len) / target_len;
    for (std::uint32_t i = 0; i < target_len; ++i) {
        const double a = i * d;
        const double b = std::min((i + 1) * d, static_cast<double>(source_len));
        const auto first = static_cast<std::uint32_t>(std::floor(a));
        const auto ceil_b = static_cast<std::uint32_t>(std::ceil(b));
        const std::uint32_t end = std::max(first + 1, std::min(ceil_b, source_len));
        AreaWeights w;
        w.first = first;
        w.weights.reserve(end - first);
        for (std::uint32_t k = first; k < end; ++k) {
            const double overlap =
                std::min(static_cast<double>(k) + 1, b) - std::max(a, static_cast<double>(k));
            w.weights.push_back(b > a ? static_cast<float>(std::max(0.0, overlap) / (b - a))
                                      : 0.0f);
        }
        out.push_back(std::move(w));
    }
    return out;
}

Image downscale_area(const ImageView& view, std::uint32_t width, std::uint32_t height) {
    Image out;
    out.width = width;
    out.height = height;
    out.data.assign(std::size_t{width} * height * 4, 0);
    const auto wx = area_weights(view.width, width);
    const auto wy = area_weights(view.height, height);
    std::vector<float> acc(std::size_t{view.width} * 4);
    for (std::uint32_t ty = 0; ty < height; ++ty) {
        std::fill(acc.begin(), acc.end(), 0.0f);
        const AreaWeights& rows = wy[ty];
        for (std::size_t k = 0; k < rows.weights.size(); ++k) {
            const float weight = rows.weights[k];
            const std::uint8_t* src = view.row(rows.first + static_cast<std::uint32_t>(k));
            if (src == nullptr) continue;
            float* a = acc.data();
            for (std::uint32_t x = 0; x < view.width; ++x, src += 4, a += 4) {
                const float f = src[3] * weight / 255.0f;
                a[0] += src[0] * f;
                a[1] += src[1] * f;
                a[2] += src[2] * f;
                a[3] += src[3] * weight;
            }
        }
        std::uint8_t* dst = out.data.data() + std::size_t{ty} * width * 4;
        for (std::uint32_t tx = 0; tx < width; ++tx, dst += 4) {
            const AreaWeights& cols = wx[tx];
            float s[4] = {0, 0, 0, 0};
            for (std::size_t k = 0; k < cols.weights.size(); ++k) {
                const float* a = acc.data() + (std::size_t{cols.first} + k) * 4;
                for (int c = 0; c < 4; ++c) s[c] += cols.weights[k] * a[c];
            }
            if (s[3] > 0.0f) {
                for (int c = 0; c < 3; ++c) {
                    dst[c] = static_cast<std::uint8_t>(
                        std::clamp(std::round(s[c] * 255.0f / s[3]), 0.0f, 255.0f));
                }
                dst[3] = static_cast<std::uint8_t>(std::clamp(std::round(s[3]), 0.0f, 255.0f));
            }
        }
    }
    return out;
}

bool has_alpha(const ImageView& view) {
    for (std::uint32_t y = 0; y < view.height; ++y) {
        const std::uint8_t* row = view.row(y);
        if (row == nullptr) break;
        for (std::uint32_t x = 0; x < view.width; ++x) {
            if (row[std::size_t{x} * 4 + 3] != 255) return true;
        }
    }
    return false;
}

std::vector<std::uint8_t> to_rgb_bytes(const ImageView& view, bool with_alpha) {
    const std::size_t channels = with_alpha ? 4 : 3;
    std::vector<std::uint8_t> out(std::size_t{view.width} * view.height * channels);
    std::uint8_t* dst = out.data();
    for (std::uint32_t y = 0; y < view.height; ++y) {
        const std::uint8_t* src = view.row(y);
        for (std::uint32_t x = 0; x < view.width; ++x, src += 4, dst += channels) {
            dst[0] = src[2];
            dst[1] = src[1];
            dst[2] = src[0];
            if (with_alpha) dst[3] = src[3];
        }
    }
    return out;
}

// ---- Codecs -----------------------------------------------------------------------------------

Result<std::vector<std::uint8_t>> encode_jpeg(const ImageView& input, const FormatOptions& options,
                                              const std::optional<ImageMetadata>& metadata) {
    Image flat;
    ImageView view = input;
    if (has_alpha(view)) {
        flat = flatten_on_white(view);
        view = flat.view();
    }
    if (view.width > kMaxJpegSide || view.height > kMaxJpegSide) {
        return core::fail(CoreError::too_large(view.width, view.height));
    }
    std::vector<std::uint8_t> app1;
    if (metadata) {
        const auto exif = write_exif(*metadata);
        app1 = {'E', 'x', 'i', 'f', 0, 0};
        app1.insert(app1.end(), exif.begin(), exif.end());
        if (app1.size() > kMaxJpegSegmentPayload) {
            return core::fail(CoreError::encode("jpeg: EXIF segment too large"));
        }
    }
    const bool has_density = metadata && metadata->dpi != 0;
    const int unit = has_density ? 1 : 0;
    const unsigned density = has_density ? std::min<std::uint32_t>(metadata->dpi, 65535) : 1;
    if (!view.empty() && view.row(view.height - 1) == nullptr) {
        return core::fail(CoreError::invalid_image("jpeg: rows outside the buffer"));
    }

    jpeg_compress_struct cinfo{};
    JpegErrorManager err{};
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = jpeg_error_exit;
    err.pub.emit_message = jpeg_silent;
    unsigned char* out = nullptr;
    unsigned long out_len = 0;
    const bool ok =
        run_jpeg(&cinfo, &err, view.data, view.stride, view.width, view.height, &options, unit,
                 density, metadata ? app1.data() : nullptr, app1.size(), &out, &out_len);
    std::unique_ptr<unsigned char, decltype(&std::free)> owned(out, &std::free);
    if (!ok) return core::fail(CoreError::encode(fmt::format("jpeg: {}", err.message)));
    return std::vector<std::uint8_t>(out, out + out_len);
}

Result<std::vector<std::uint8_t>> encode_webp(const ImageView& view, const FormatOptions& options,
                                              const std::optional<ImageMetadata>& metadata) {
    if (view.width > kMaxWebpSide || view.height > kMaxWebpSide) {
        return core::fail(CoreError::too_large(view.width, view.height));
    }
    WebPConfig config;
    if (!WebPConfigInitInternal(&config, WEBP_PRESET_DEFAULT, 75.0f, WEBP_ENCODER_ABI_VERSION)) {
        return core::fail(CoreError::encode("webp: config"));
    }
    if (options.webp_lossless) {
        config.lossless = 1;
        config.quality = 75.0f;
        config.exact = 0;
    } else {
        config.lossless = 0;
        config.quality = options.webp_quality;
        config.sns_strength = 50;
        config.alpha_quality = 100;
        config.use_sharp_yuv = 1;
    }
    config.method = 4;
    config.thread_level = 1;

    const bool alpha = has_alpha(view);
    WebpEncodeState state;
    if (!WebPPictureInitInternal(&state.picture, WEBP_ENCODER_ABI_VERSION)) {
        return core::fail(CoreError::encode("webp: config"));
    }
    state.picture_ready = true;
    state.picture.use_argb = 1;
    state.picture.width = static_cast<int>(view.width);
    state.picture.height = static_cast<int>(view.height);
    const auto packed = to_rgb_bytes(view, alpha);
    // An empty picture still hands libwebp a buffer, so that it names the real fault (its size).
    const std::uint8_t none = 0;
    const std::uint8_t* pixels = packed.empty() ? &none : packed.data();
    const int imported =
        alpha ? WebPPictureImportRGBA(&state.picture, pixels, static_cast<int>(view.width) * 4)
              : WebPPictureImportRGB(&state.picture, pixels, static_cast<int>(view.width) * 3);
    if (!imported) {
        const int code = state.picture.error_code != VP8_ENC_OK ? state.picture.error_code
                                                                : VP8_ENC_ERROR_OUT_OF_MEMORY;
        return core::fail(webp_error(code));
    }
    if (!WebPValidateConfig(&config))
        return core::fail(webp_error(VP8_ENC_ERROR_INVALID_CONFIGURATION));
    state.picture.writer = WebPMemoryWrite;
    state.picture.custom_ptr = &state.writer;
    if (!WebPEncode(&config, &state.picture))
        return core::fail(webp_error(state.picture.error_code));
    std::vector<std::uint8_t> bytes(state.writer.mem, state.writer.mem + state.writer.size);
    if (metadata) {
        bytes =
            add_webp_exif(std::move(bytes), write_exif(*metadata), view.width, view.height, alpha);
    }
    return bytes;
}

Result<std::vector<std::uint8_t>> encode_avif(const ImageView& view, const FormatOptions& options,
                                              const std::optional<ImageMetadata>& metadata) {
    const auto& loaded = avif_library();
    if (!loaded) return core::fail(loaded.error());
    const AvifApi& api = *loaded;
    const bool alpha = has_alpha(view);
    std::unique_ptr<avifImage, AvifImageDeleter> image(
        api.image_create(static_cast<int>(view.width), static_cast<int>(view.height), 10,
                         AVIF_PIXEL_FORMAT_YUV444),
        AvifImageDeleter{&api});
    if (!image) return core::fail(avif_error(api, AVIF_RESULT_OUT_OF_MEMORY, nullptr));
    image->colorPrimaries = AVIF_COLOR_PRIMARIES_BT709;
    image->transferCharacteristics = AVIF_TRANSFER_CHARACTERISTICS_SRGB;
    image->matrixCoefficients = AVIF_MATRIX_COEFFICIENTS_BT601;
    image->yuvRange = AVIF_RANGE_FULL;
    image->alphaPremultiplied = AVIF_FALSE;

    auto packed = to_rgb_bytes(view, alpha);
    if (alpha) settle_hidden_colour(packed, view.width, view.height);
    avifRGBImage rgb;
    api.rgb_set_defaults(&rgb, image.get());
    rgb.format = alpha ? AVIF_RGB_FORMAT_RGBA : AVIF_RGB_FORMAT_RGB;
    rgb.depth = 8;
    rgb.alphaPremultiplied = AVIF_FALSE;
    rgb.pixels = packed.data();
    rgb.rowBytes = view.width * (alpha ? 4u : 3u);
    if (const avifResult r = api.rgb_to_yuv(image.get(), &rgb); r != AVIF_RESULT_OK) {
        return core::fail(avif_error(api, r, nullptr));
    }
    std::vector<std::uint8_t> exif;
    if (metadata) {
        exif = write_exif(*metadata);
        api.image_set_exif(image.get(), exif.data(), exif.size());
    }

    std::unique_ptr<avifEncoder, AvifEncoderDeleter> encoder(api.encoder_create(),
                                                             AvifEncoderDeleter{&api});
    if (!encoder) return core::fail(avif_error(api, AVIF_RESULT_OUT_OF_MEMORY, nullptr));
    encoder->maxThreads = static_cast<int>(avif_threads());
    encoder->speed = options.avif_speed;
    encoder->minQuantizer = encoder->maxQuantizer = avif_quantizer(options.avif_quality);
    encoder->minQuantizerAlpha = encoder->maxQuantizerAlpha = avif_quantizer(100);
    AvifOutput output{&api};
    if (const avifResult r = api.encoder_write(encoder.get(), image.get(), &output.data);
        r != AVIF_RESULT_OK) {
        return core::fail(avif_error(api, r, &encoder->diag));
    }
    return std::vector<std::uint8_t>(output.data.data, output.data.data + output.data.size);
}

std::vector<std::uint8_t> encode_bmp(const ImageView& view,
                                     const std::optional<ImageMetadata>& metadata) {
    const bool alpha = has_alpha(view);
    const std::uint32_t bpp = alpha ? 4 : 3;
    const std::uint32_t info = alpha ? kBmpInfoHeaderAlpha : kBmpInfoHeaderOpaque;
    const std::size_t row_size = (std::size_t{view.width} * bpp + 3) / 4 * 4;
    const std::size_t image_size = row_size * view.height;
    const std::size_t offset = 14 + info;
    std::vector<std::uint8_t> out(offset + image_size, 0);
    out[0] = 'B';
    out[1] = 'M';
    put_le32(out, 2, static_cast<std::uint32_t>(offset + image_size));
    put_le32(out, 10, static_cast<std::uint32_t>(offset));
    put_le32(out, 14, info);
    put_le32(out, 18, view.width);
    put_le32(out, 22, view.height);
    put_le16(out, 26, 1);
    put_le16(out, 28, static_cast<std::uint16_t>(bpp * 8));
    put_le32(out, 30, alpha ? 3 : 0);
    put_le32(out, 34, static_cast<std::uint32_t>(image_size));
    const std::uint32_t ppm = metadata && metadata->dpi != 0 ? pixels_per_metre(metadata->dpi) : 0;
    put_le32(out, 38, ppm);
    put_le32(out, 42, ppm);
    if (alpha) {
        put_le32(out, 54, 0x00FF0000);
        put_le32(out, 58, 0x0000FF00);
        put_le32(out, 62, 0x000000FF);
        put_le32(out, 66, 0xFF000000);
        put_le32(out, 70, 0x73524742);
        put_le32(out, 122, 4);
    }
    for (std::uint32_t y = 0; y < view.height; ++y) {
        const std::uint8_t* src = view.row(view.height - 1 - y);
        std::uint8_t* dst = out.data() + offset + row_size * y;
        if (alpha) {
            std::memcpy(dst, src, std::size_t{view.width} * 4);
        } else {
            for (std::uint32_t x = 0; x < view.width; ++x, src += 4, dst += 3) {
                dst[0] = src[0];
                dst[1] = src[1];
                dst[2] = src[2];
            }
        }
    }
    return out;
}

Result<std::vector<std::uint8_t>> encode_tiff(const ImageView& view,
                                              const std::optional<ImageMetadata>& metadata) {
    if (view.empty()) return core::fail(CoreError::encode("tiff: empty image"));
    const bool alpha = has_alpha(view);
    const std::uint16_t samples = alpha ? 4 : 3;
    const auto packed = to_rgb_bytes(view, alpha);
    const std::uint64_t row_bytes = std::uint64_t{view.width} * samples;
    const auto rows_per_strip = static_cast<std::uint32_t>(
        row_bytes == 0 ? 1
                       : std::max<std::uint64_t>(1, (kTiffStripBytes + row_bytes - 1) / row_bytes));

    const auto& loaded = tiff_library();
    if (!loaded) return core::fail(loaded.error());
    const TiffApi& t = *loaded;
    TiffMemory mem;
    TIFFOpenOptions* opts = t.options_alloc();
    if (opts == nullptr) return core::fail(CoreError::encode("tiff: out of memory"));
    t.options_set_error_handler(opts, tiff_error, &mem);
    t.options_set_warning_handler(opts, tiff_warning, &mem);
    // "l": little-endian; no "8", so a classic TIFF.
    TIFF* tif = t.client_open("memory", "wl", &mem, tiff_read, tiff_write, tiff_seek, tiff_close,
                              tiff_size, tiff_map, tiff_unmap, opts);
    t.options_free(opts);
    const auto failure = [&mem](std::string_view what) {
        return CoreError::encode(
            fmt::format("tiff: {}", mem.error.empty() ? std::string(what) : mem.error));
    };
    if (tif == nullptr) return core::fail(failure("cannot open the encoder"));

    bool ok = t.set_field(tif, TIFFTAG_IMAGEWIDTH, view.width) &&
              t.set_field(tif, TIFFTAG_IMAGELENGTH, view.height) &&
              t.set_field(tif, TIFFTAG_BITSPERSAMPLE, 8) &&
              t.set_field(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT) &&
              t.set_field(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE) &&
              t.set_field(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL) &&
              t.set_field(tif, TIFFTAG_ZIPQUALITY, kTiffDeflateLevel) &&
              t.set_field(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB) &&
              t.set_field(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
              t.set_field(tif, TIFFTAG_ROWSPERSTRIP, rows_per_strip) &&
              t.set_field(tif, TIFFTAG_SAMPLESPERPIXEL, samples);
    // libdeflate writes the same zlib streams faster; a libtiff built without it keeps zlib.
    if (ok) t.set_field(tif, TIFFTAG_DEFLATE_SUBCODEC, DEFLATE_SUBCODEC_LIBDEFLATE);
    if (ok && alpha) {
        // The fourth sample is straight alpha, so readers keep it as transparency.
        const std::uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
        ok = t.set_field(tif, TIFFTAG_EXTRASAMPLES, 1, extra);
    }
    const bool with_dpi = metadata && metadata->dpi != 0;
    const float resolution = with_dpi ? static_cast<float>(metadata->dpi) : 1.0f;
    ok = ok && t.set_field(tif, TIFFTAG_XRESOLUTION, resolution) &&
         t.set_field(tif, TIFFTAG_YRESOLUTION, resolution) &&
         t.set_field(tif, TIFFTAG_RESOLUTIONUNIT, with_dpi ? RESUNIT_INCH : RESUNIT_NONE);
    if (ok && metadata) {
        const std::string software(kSoftwareName);
        ok = t.set_field(tif, TIFFTAG_SOFTWARE, software.c_str());
        if (ok && metadata->time_present()) {
            const std::string time = exif_time_text(*metadata);
            ok = t.set_field(tif, TIFFTAG_DATETIME, time.c_str());
        }
    }
    for (std::uint32_t y = 0, strip = 0; ok && y < view.height; y += rows_per_strip, ++strip) {
        const std::uint32_t rows = std::min(rows_per_strip, view.height - y);
        // libtiff differences the rows in place, so it gets a copy of each strip.
        std::vector<std::uint8_t> data(
            packed.begin() + static_cast<std::ptrdiff_t>(y * row_bytes),
            packed.begin() + static_cast<std::ptrdiff_t>((y + rows) * row_bytes));
        ok =
            t.write_encoded_strip(tif, strip, data.data(), static_cast<tmsize_t>(data.size())) >= 0;
    }
    ok = ok && t.write_directory(tif);
    t.close(tif);
    if (!ok) return core::fail(failure("write failed"));
    return std::move(mem.bytes);
}

Result<EncodedImage> encode_image(const ImageView& input, const FormatOptions& raw,
                                  const ImageMetadata& meta) {
    if (!input.empty() && !input.well_formed()) {
        return core::fail(CoreError::invalid_image(fmt::format(
            "{}x{} stride {} len {}", input.width, input.height, input.stride, input.len)));
    }
    const FormatOptions o = normalize_format_options(raw);
    const TargetSize target = target_size(input.width, input.height, o);
    Image scaled;
    ImageView view = input;
    if (target.width != input.width || target.height != input.height) {
        scaled = downscale_area(input, target.width, target.height);
        view = scaled.view();
    }
    std::optional<ImageMetadata> metadata;
    if (!o.strip_metadata) {
        metadata = meta;
        metadata->dpi = scaled_dpi(meta.dpi, input.width, target.width);
    }

    EncodedImage out;
    out.width = view.width;
    out.height = view.height;
    out.format = o.format;
    switch (o.format) {
        case ImageFormat::Jpeg:
            out.bytes = ZV_TRY(encode_jpeg(view, o, metadata));
            break;
        case ImageFormat::Webp:
            out.bytes = ZV_TRY(encode_webp(view, o, metadata));
            break;
        case ImageFormat::Avif:
            out.bytes = ZV_TRY(encode_avif(view, o, metadata));
            break;
        case ImageFormat::Bmp:
            out.bytes = encode_bmp(view, metadata);
            break;
        case ImageFormat::Tiff:
            out.bytes = ZV_TRY(encode_tiff(view, metadata));
            break;
        case ImageFormat::Png:
            // With the optimiser on, the quick encoding is enough: the file is re-compressed
            // later, off the caller's path.
            out.bytes =
                write_png_metadata(ZV_TRY(core::encode_png(view, o.optimize_png)), metadata);
            break;
    }
    return out;
}

Result<EncodedImage> encode_png_bytes(std::span<const std::uint8_t> png, std::uint32_t width,
                                      std::uint32_t height, const FormatOptions& raw,
                                      const ImageMetadata& meta) {
    const FormatOptions o = normalize_format_options(raw);
    if (o.format == ImageFormat::Png) {
        const TargetSize target = target_size(width, height, o);
        const bool keep =
            width == 0 || height == 0 || (target.width == width && target.height == height);
        if (keep) {
            std::vector<std::uint8_t> bytes(png.begin(), png.end());
            if (!o.strip_metadata) bytes = write_png_metadata(std::move(bytes), meta);
            return EncodedImage{std::move(bytes), width, height, ImageFormat::Png};
        }
    }
    const Image decoded = ZV_TRY(core::decode_png(png, kMaxDecodePixels));
    return encode_image(decoded.view(), o, meta);
}

}  // namespace zv::encode
