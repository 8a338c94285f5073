// SPDX-License-Identifier: Apache-2.0
// What a request may hold before the server acts on it: the values IPP
// allows (no control character in a name, keyword or URI, names and texts
// within IPP's lengths), and no line end in a text an administrator gives
// the server to keep. A name
// that ended a line once rewrote the server's saved state.
#ifndef TARNWEL_APP_REQUEST_CHECKS_H
#define TARNWEL_APP_REQUEST_CHECKS_H

#include <cups/ipp.h>

#include <string>

namespace tarnwel {

// Why the request is refused, in words, or empty when it may go on.
std::string request_refusal(ipp_t* request);

}  // namespace tarnwel

#endif
