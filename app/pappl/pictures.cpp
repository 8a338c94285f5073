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

#include "png_job.h"

extern "C" __attribute__((visibility("default"))) bool _papplJobFilterPNG(pappl_job_t* job,
                                                                          pappl_device_t* device,
                                                                          void*) {
    return tarnwel::print_png(job, device);
}
