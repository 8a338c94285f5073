// SPDX-License-Identifier: Apache-2.0
// PAPPL 1.3.1 writes the names and texts of its state file as they are
// (only a quote is escaped): a job's name or a printer's location with a
// line end in it wrote lines of its own into the file, which the next start
// read as printers and settings. While a thread saves the state, the
// values PAPPL writes through libcups have every control character made a
// space (`cupsFilePutConf` and `cupsFileWrite`, app/pappl/state_lines.cpp).
// Held by AppHostileClients.AJobNamedLikeAPrinterNeitherPrintsNorRewritesTheServer
// and AppHostileClients.ALocationWithLineEndsStaysOneLine.
#ifndef TARNWEL_APP_PAPPL_STATE_LINES_H
#define TARNWEL_APP_PAPPL_STATE_LINES_H

namespace tarnwel {

// While one lives, the thread's state writes are made safe.
class StateLinesGuard {
  public:
    StateLinesGuard();
    ~StateLinesGuard();
    StateLinesGuard(const StateLinesGuard&) = delete;
    StateLinesGuard& operator=(const StateLinesGuard&) = delete;
};

}  // namespace tarnwel

#endif
