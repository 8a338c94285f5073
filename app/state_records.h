// SPDX-License-Identifier: Apache-2.0
// The server's saved state as records PAPPL may read.
//
// PAPPL writes its state one directive a line ("Location ...", "<Printer
// id=... uri=...>", "Job id=... name=\"...\" ...") and reads it back line by
// line, believing every line: a job's name that held a newline once became
// a printer of its own, with a device of a stranger's choosing, made the
// default. The names that go in are checked and made safe where they come
// in; what is read back is checked again here, so that a file written by an
// older server, or damaged, gives printers, devices, defaults and jobs only
// from lines the server itself wrote as such.
#ifndef TARNWEL_APP_STATE_RECORDS_H
#define TARNWEL_APP_STATE_RECORDS_H

#include <string>
#include <vector>

namespace tarnwel {

// The longest line PAPPL reads whole (a longer one it reads as two).
constexpr size_t kMaxStateLine = 2047;

// The state text with every record PAPPL could misread left out: a quoted
// value that runs over a line end (the lines it spans are one record, and
// none of them is read as a directive), a control character, a line PAPPL
// would cut in two, a directive PAPPL does not write where it stands, a
// printer or job without the values it needs (a printer left out goes with
// its jobs). The others keep their order and their bytes. `complaints` gets
// one line in words per record left out.
std::string mend_state(const std::string& text, std::vector<std::string>& complaints);

// A value as it may go into a line of the state: every control character
// (a line end among them) becomes a space.
std::string state_safe(const std::string& value);

}  // namespace tarnwel

#endif
