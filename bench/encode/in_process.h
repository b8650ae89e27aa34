// The encoders' anchors: the libraries the public tools are built on (libjpeg-turbo, libwebp,
// libavif), called in this process at the tools' settings, from the same pixels in memory to the
// file's bytes in memory. So a comparison times the encoding alone, without the tool's process
// start, its reading of an input file or its writing of the output.
#pragma once

#include <avif/avif.h>
#include <jpeglib.h>
#include <webp/encode.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "zv-core/image.h"
#include "zv-encode/codecs.h"

namespace zv::bench {

// cjpeg -quality 90 -sample 1x1 -optimize; size of the file in bytes, 0 on failure.
inline std::uint64_t libjpeg_encode(core::ImageView image) {
    const std::vector<std::uint8_t> rgb = encode::to_rgb_bytes(image, false);
    jpeg_compress_struct c{};
    jpeg_error_mgr e{};
    c.err = jpeg_std_error(&e);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = image.width;
    c.image_height = image.height;
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 90, TRUE);
    c.optimize_coding = TRUE;
    for (int i = 0; i < c.num_components; ++i) {
        c.comp_info[i].h_samp_factor = 1;
        c.comp_info[i].v_samp_factor = 1;
    }
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(&rgb[std::size_t(c.next_scanline) * image.width * 3]);
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::free(out);
    return size;
}

// cwebp -lossless -q 75 -m 4 -mt, or (lossy) cwebp -q 90 -sns 50 -alpha_q 100 -sharp_yuv -m 4
// -mt; size in bytes, 0 on failure.
inline std::uint64_t libwebp_encode(core::ImageView image, bool lossless) {
    const bool alpha = encode::has_alpha(image);
    const std::vector<std::uint8_t> px = encode::to_rgb_bytes(image, alpha);
    WebPConfig config;
    if (!WebPConfigInit(&config)) return 0;
    config.method = 4;
    config.thread_level = 1;
    if (lossless) {
        config.lossless = 1;
        config.quality = 75;
    } else {
        config.quality = 90;
        config.sns_strength = 50;
        config.alpha_quality = 100;
        config.use_sharp_yuv = 1;
    }
    WebPPicture pic;
    if (!WebPPictureInit(&pic)) return 0;
    pic.use_argb = lossless ? 1 : 0;
    pic.width = int(image.width);
    pic.height = int(image.height);
    const int stride = int(image.width) * (alpha ? 4 : 3);
    const int imported = alpha ? WebPPictureImportRGBA(&pic, px.data(), stride)
                               : WebPPictureImportRGB(&pic, px.data(), stride);
    WebPMemoryWriter writer;
    WebPMemoryWriterInit(&writer);
    pic.writer = WebPMemoryWrite;
    pic.custom_ptr = &writer;
    const bool ok = imported && WebPEncode(&config, &pic);
    const std::uint64_t size = ok ? writer.size : 0;
    WebPPictureFree(&pic);
    WebPMemoryWriterClear(&writer);
    return size;
}

// avifenc -s 8 -j 8 -d 10 -y 444 --cicp 1/13/6 -r full --min q --max q --minalpha 0
// --maxalpha 0; size in bytes, 0 on failure.
inline std::uint64_t libavif_encode(core::ImageView image, int quantizer) {
    const bool alpha = encode::has_alpha(image);
    const std::vector<std::uint8_t> px = encode::to_rgb_bytes(image, alpha);
    avifImage* img =
        avifImageCreate(int(image.width), int(image.height), 10, AVIF_PIXEL_FORMAT_YUV444);
    img->colorPrimaries = AVIF_COLOR_PRIMARIES_BT709;
    img->transferCharacteristics = AVIF_TRANSFER_CHARACTERISTICS_SRGB;
    img->matrixCoefficients = AVIF_MATRIX_COEFFICIENTS_BT601;
    img->yuvRange = AVIF_RANGE_FULL;
    avifRGBImage rgb;
    avifRGBImageSetDefaults(&rgb, img);
    rgb.format = alpha ? AVIF_RGB_FORMAT_RGBA : AVIF_RGB_FORMAT_RGB;
    rgb.depth = 8;
    rgb.pixels = const_cast<std::uint8_t*>(px.data());
    rgb.rowBytes = image.width * (alpha ? 4 : 3);
    std::uint64_t size = 0;
    if (avifImageRGBToYUV(img, &rgb) == AVIF_RESULT_OK) {
        avifEncoder* enc = avifEncoderCreate();
        enc->speed = 8;
        enc->maxThreads = 8;
        enc->minQuantizer = quantizer;
        enc->maxQuantizer = quantizer;
        enc->minQuantizerAlpha = 0;
        enc->maxQuantizerAlpha = 0;
        avifRWData out = AVIF_DATA_EMPTY;
        if (avifEncoderWrite(enc, img, &out) == AVIF_RESULT_OK) size = out.size;
        avifRWDataFree(&out);
        avifEncoderDestroy(enc);
    }
    avifImageDestroy(img);
    return size;
}

}  // namespace zv::bench
