#pragma once

#include "bench/measure.h"

#include <vector>

namespace quorell::bench {

// Each measures its figures and returns them; a setup that fails throws std::runtime_error.

// 1. One press of Proceed, from the click to the reply's message box painted.
std::vector<Figure> PressFigures();
// 2. Start-up to the password dialog painted: wall time and peak memory of the process.
std::vector<Figure> StartupFigures();
// 3. FileCRC32 of a 1 MiB file in the page cache.
std::vector<Figure> CrcFigures();
// 4. The command runner: 4 KiB captured, and the peak memory of 100 MB captured.
std::vector<Figure> RunnerFigures();
// 5. A press against a server that streams its reply without end: the peak memory over what
// the client held before.
std::vector<Figure> EndlessReplyFigures();
// 6. The reference service against Debian's nginx with the same replies over TLS: POSTs over
// new connections, and GETs on kept-open ones, in requests a second.
std::vector<Figure> WebFigures();
// 7. Many attackers at once: a newcomer's page once 100 addresses have taken every code, and
// its /apps/ while 128 addresses hold every connection slot with silent connections, in
// milliseconds against the same visit to the quiet service.
std::vector<Figure> AttackerFigures();

} // namespace quorell::bench
