// SPDX-License-Identifier: Apache-2.0
// PAPPL 1.3.1's PNG conversion decodes a picture before it checks its size
// in an int that overflows, and its error path reads the picture's end
// again, which fails again: a 30000x30000 PNG logged "PNG: Read Error" for
// ever, its job beyond cancelling and the server beyond SIGTERM. It also
// takes the red channel alone for grey. PAPPL registers its conversion by
// address; this definition comes first for the dynamic linker, so PNG jobs
// go through the application's own (app/png_job.cpp). Held by
// AppHostileClients.AHugePngIsRefusedAtOnceAndTheServerStops and
// AppPictures.PngGreysAreItsBrightness.
#include <pappl/pappl.h>

#include <algorithm>
#include <string>

#include "pappl/interpose.h"
#include "png_job.h"

extern "C" __attribute__((visibility("default"))) bool _papplJobFilterPNG(pappl_job_t* job,
                                                                          pappl_device_t* device,
                                                                          void*) {
    return tarnwel::print_png(job, device);
}

// PAPPL 1.3.1's placement of a picture divides by the picture's size on the
// page, which comes out 0 for a picture far narrower than it is long (1 x
// 16384 pixels fitted to the page) or for a density so high that the
// picture is smaller than a printer dot (a 4 x 4 picture said to be 10^8
// pixels a metre): the server died of a division by zero. Both JPEG and PNG
// pictures come here. A density the picture cannot have on paper is left
// out (the picture is then fitted to the page), and a picture too thin to
// fit is refused with the reason. Held by
// AppHostileClients.PicturesThatPlaceAtNoSizeAreRefusedOrFitted.
extern "C" __attribute__((visibility("default"))) bool papplJobFilterImage(
    pappl_job_t* job, pappl_device_t* device, pappl_pr_options_t* options,
    const unsigned char* pixels, int width, int height, int depth, int ppi, bool smoothing) {
    using Filter = bool (*)(pappl_job_t*, pappl_device_t*, pappl_pr_options_t*,
                            const unsigned char*, int, int, int, int, bool);
    static const Filter papplOwn = tarnwel::next_definition<Filter>("papplJobFilterImage");
    // The most a picture's sides may differ: fitted to the smallest paper,
    // its short side is still a few printer dots.
    constexpr long kMaxAspect = 1000;
    if (width < 1 || height < 1 || static_cast<long>(width) > kMaxAspect * height ||
        static_cast<long>(height) > kMaxAspect * width) {
        const std::string why = "The picture of " + std::to_string(width) + "x" +
                                std::to_string(height) +
                                " pixels is too thin to print: its sides may differ by at most " +
                                std::to_string(kMaxAspect) + " times.";
        papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "%s", why.c_str());
        papplJobSetMessage(job, "%s", why.c_str());
        papplJobSetReasons(job, PAPPL_JREASON_DOCUMENT_UNPRINTABLE_ERROR, PAPPL_JREASON_NONE);
        return false;
    }
    // Each side at least one printer dot at its density (the printers
    // print 600 dots an inch), or the density is not taken.
    if (ppi < 0 || static_cast<long>(ppi) > 600L * std::min(width, height)) {
        papplLogJob(job, PAPPL_LOGLEVEL_INFO,
                    "The picture's density of %d pixels an inch is left out: it would print "
                    "smaller than a dot; the picture is fitted to the page.",
                    ppi);
        ppi = 0;
    }
    return papplOwn(job, device, options, pixels, width, height, depth, ppi, smoothing);
}
