// SPDX-License-Identifier: Apache-2.0
// PNG pictures, printed as a person sees them: the picture's size checked
// before anything is decoded, its colours turned to grey by their
// brightness (as JPEG pictures are), transparency laid over white paper,
// a damaged picture ending its job with the reason, and a cancel heard
// while it decodes. PAPPL places the grey picture on the page.
#ifndef TARNWEL_APP_PNG_JOB_H
#define TARNWEL_APP_PNG_JOB_H

#include <pappl/pappl.h>

namespace tarnwel {

// Prints the job's PNG document; false when the job did not print.
bool print_png(pappl_job_t* job, pappl_device_t* device);

// The grey (0 black, 255 white) of an RGBA pixel on white paper, weighted
// as JPEG weighs its colours.
unsigned char grey_on_white(unsigned char r, unsigned char g, unsigned char b, unsigned char a);

}  // namespace tarnwel

#endif
