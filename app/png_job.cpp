// SPDX-License-Identifier: Apache-2.0
#include "png_job.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace tarnwel {

namespace {

// What libpng said when it gave up, for the job's reason.
struct Decoding {
    pappl_job_t* job;
    std::string error;
};

void png_failed(png_structp pp, png_const_charp message) {
    auto* d = static_cast<Decoding*>(png_get_error_ptr(pp));
    if (d->error.empty())
        d->error = message ? message : "unknown error";
    png_longjmp(pp, 1);
}

void png_warned(png_structp pp, png_const_charp message) {
    auto* d = static_cast<Decoding*>(png_get_error_ptr(pp));
    papplLogJob(d->job, PAPPL_LOGLEVEL_DEBUG, "PNG: %s", message ? message : "");
}

// Ends the job with a reason a person reads.
bool refuse(pappl_job_t* job, pappl_jreason_t reason, const std::string& why) {
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "%s", why.c_str());
    papplJobSetMessage(job, "%s", why.c_str());
    papplJobSetReasons(job, reason, PAPPL_JREASON_NONE);
    return false;
}

// How often (in lines) a decode looks whether its job was cancelled.
constexpr png_uint_32 kCancelCheckLines = 32;

}  // namespace

unsigned char grey_on_white(unsigned char r, unsigned char g, unsigned char b, unsigned char a) {
    // Luminance as JPEG's (ITU-R BT.601) weights give it, rounded.
    const unsigned y = (299u * r + 587u * g + 114u * b + 500u) / 1000u;
    // Over white paper: what is not covered stays white.
    return static_cast<unsigned char>((y * a + 255u * (255u - a) + 127u) / 255u);
}

bool print_png(pappl_job_t* job, pappl_device_t* device) {
    const char* filename = papplJobGetFilename(job);
    std::unique_ptr<FILE, int (*)(FILE*)> fp(filename ? fopen(filename, "rb") : nullptr, fclose);
    if (!fp)
        return refuse(job, PAPPL_JREASON_ERRORS_DETECTED,
                      "The PNG picture's spooled file cannot be read.");
    int maxWidth = 0, maxHeight = 0;
    const size_t maxBytes = papplSystemGetMaxImageSize(
        papplPrinterGetSystem(papplJobGetPrinter(job)), &maxWidth, &maxHeight);

    Decoding decoding{job, ""};
    png_structp pp =
        png_create_read_struct(PNG_LIBPNG_VER_STRING, &decoding, png_failed, png_warned);
    png_infop info = pp ? png_create_info_struct(pp) : nullptr;
    if (!info) {
        png_destroy_read_struct(&pp, nullptr, nullptr);
        return refuse(job, PAPPL_JREASON_ERRORS_DETECTED,
                      "There is not enough memory to read the PNG picture.");
    }
    // Whatever libpng gives up on comes back to the setjmp below; the
    // buffers filled after it are reached through a pointer set before it.
    struct Buffers {
        std::vector<unsigned char> grey, rgba;
    };
    const std::unique_ptr<Buffers> buffers(new Buffers);
    std::vector<unsigned char>& grey = buffers->grey;
    std::vector<unsigned char>& rgba = buffers->rgba;
    if (setjmp(png_jmpbuf(pp))) {
        png_destroy_read_struct(&pp, &info, nullptr);
        if (papplJobIsCanceled(job))
            return false;
        return refuse(job, PAPPL_JREASON_DOCUMENT_FORMAT_ERROR,
                      "The PNG picture is damaged and cannot be printed (" + decoding.error + ").");
    }
    png_init_io(pp, fp.get());
    // Ancillary chunks no larger than a picture needs.
    png_set_chunk_malloc_max(pp, 8u << 20);
#if defined(PNG_SKIP_sRGB_CHECK_PROFILE) && defined(PNG_SET_OPTION_SUPPORTED)
    png_set_option(pp, PNG_SKIP_sRGB_CHECK_PROFILE, PNG_OPTION_ON);
#endif
    png_read_info(pp, info);
    const png_uint_32 width = png_get_image_width(pp, info);
    const png_uint_32 height = png_get_image_height(pp, info);
    const bool interlaced = png_get_interlace_type(pp, info) != PNG_INTERLACE_NONE;
    // Decoded whole: the grey picture, and, for an interlaced one (its
    // passes fill the lines in turn), its colours too.
    const size_t pixels = static_cast<size_t>(width) * height;
    const size_t needed = pixels * (interlaced ? 5 : 1);
    const bool tooLarge = width > static_cast<png_uint_32>(maxWidth) ||
                          height > static_cast<png_uint_32>(maxHeight) || needed > maxBytes;
    papplLogJob(job, PAPPL_LOGLEVEL_INFO, "PNG picture of %ux%u pixels%s.", width, height,
                interlaced ? ", interlaced" : "");
    if (tooLarge) {
        png_destroy_read_struct(&pp, &info, nullptr);
        return refuse(job, PAPPL_JREASON_DOCUMENT_UNPRINTABLE_ERROR,
                      "The PNG picture of " + std::to_string(width) + "x" + std::to_string(height) +
                          " pixels is too large to print: the printer application prints "
                          "pictures of up to " +
                          std::to_string(maxWidth) + "x" + std::to_string(maxHeight) +
                          " pixels and " + std::to_string(maxBytes >> 20) + " MB decoded.");
    }

    // Every kind of PNG as 8-bit RGBA: palettes and low bit depths
    // expanded, transparency made alpha, 16 bits scaled, grey made RGB.
    png_set_expand(pp);
    png_set_scale_16(pp);
    png_set_gray_to_rgb(pp);
    png_set_filler(pp, 0xff, PNG_FILLER_AFTER);
    const int passes = png_set_interlace_handling(pp);
    png_read_update_info(pp, info);
    if (png_get_rowbytes(pp, info) != static_cast<size_t>(width) * 4)
        png_error(pp, "unexpected line layout");

    // (A picture within the size limit may still find the memory short: its
    // job ends, not the server.)
    try {
        grey.resize(pixels);
        rgba.resize(interlaced ? pixels * 4 : static_cast<size_t>(width) * 4);
    } catch (const std::bad_alloc&) {
        png_destroy_read_struct(&pp, &info, nullptr);
        return refuse(job, PAPPL_JREASON_ERRORS_DETECTED,
                      "There is not enough memory to print the PNG picture of " +
                          std::to_string(width) + "x" + std::to_string(height) + " pixels.");
    }
    for (int pass = 0; pass < passes; pass++) {
        for (png_uint_32 y = 0; y < height; y++) {
            if (y % kCancelCheckLines == 0 && papplJobIsCanceled(job)) {
                png_destroy_read_struct(&pp, &info, nullptr);
                return false;
            }
            unsigned char* row =
                rgba.data() + (interlaced ? static_cast<size_t>(y) * width * 4 : 0);
            png_read_row(pp, row, nullptr);
            if (pass + 1 < passes)
                continue;
            unsigned char* out = grey.data() + static_cast<size_t>(y) * width;
            for (png_uint_32 x = 0; x < width; x++, row += 4)
                out[x] = grey_on_white(row[0], row[1], row[2], row[3]);
        }
    }
    const int ppi = static_cast<int>(png_get_x_pixels_per_inch(pp, info));
    // (What follows the picture's data is not needed to print it.)
    png_destroy_read_struct(&pp, &info, nullptr);
    rgba = std::vector<unsigned char>();

    pappl_pr_options_t* options = papplJobCreatePrintOptions(job, 1, false);
    const bool printed =
        papplJobFilterImage(job, device, options, grey.data(), static_cast<int>(width),
                            static_cast<int>(height), 1, ppi, false);
    papplJobDeletePrintOptions(options);
    return printed;
}

}  // namespace tarnwel
