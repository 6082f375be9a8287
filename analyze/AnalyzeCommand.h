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
// out and diagnostics (messages naming each failed file, the progress bar) to err, and sets
// exit_code: 0 when every file was analysed, 1 when any failed or was truncated (analysed as far
// as it goes, and named on err). A bad option value (--fps, --min/--max, --jobs,
// --silence-threshold, --plot) throws CLI::ValidationError from the callback, which the caller's
// CLI11 handling prints and turns into exit code 2.
void addAnalyzeCommand(CLI::App& app, std::ostream& out, std::ostream& err, int& exit_code);
