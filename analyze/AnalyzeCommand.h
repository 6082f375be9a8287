// SPDX-License-Identifier: MIT
// AnalyzeCommand: the `analyze FILE...` subcommand. It plays each file through the plug-in on
// virtual time, exactly as the live system would hear it, and reports the tempo it published:
// one line per file, one JSON object per file (--json), one JSON line per frame (--trace) or an
// SVG plot (--plot). Files run in worker processes across the cores (--jobs), since the
// plug-in's state belongs to the process; results come out in the order the files were given.
#pragma once

#include <CLI/CLI.hpp>
#include <iosfwd>

// Registers the `analyze` subcommand on app. Its callback analyses the files, writes results to
// out (each flushed as soon as it and those before it are done) and diagnostics (messages naming
// each failed file, the progress bar) to err, and sets exit_code: 0 when every file was analysed,
// 1 when any failed or was truncated (analysed as far as it goes, and named on err), when SIGINT
// or SIGTERM stopped the run before the last file (the results written stay, the files not
// analysed are named on err), or when out could not be written (said on err, the run stops).
// While it runs, SIGINT and SIGTERM only set a flag that the worker pool reads. A bad option
// value (--fps, --min/--max, --jobs, --silence-threshold, --plot, an empty number) throws
// CLI::ValidationError from the callback or its checks, which the caller's CLI11 handling prints
// and turns into exit code 2. VELM_METRIVOX_BAR_PACE_MS=N (for tests) draws the progress bar
// from N ms on, at every update when N is 0.
void addAnalyzeCommand(CLI::App& app, std::ostream& out, std::ostream& err, int& exit_code);
