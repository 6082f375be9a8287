// SPDX-License-Identifier: MIT
// Report: what analyze prints. The line for people, the JSON object per file, the JSON line per
// frame of --trace and the SVG plot, each built from a FileOutcome or a FrameReport.
//
// Line for people, one per file:
//   FILE: 120.0 BPM from 0:07.7, held for 61.6% of 0:20.0
//   FILE: no steady tempo
// JSON, one compact object per file and line, keys in this order:
//   {"file":"a.wav","bpm":120.0,"first_published":0.417,"held_fraction":0.6158,
//    "duration":20.0,"bpm_from":7.683,"segments":[{"start":0.417,"end":4.267,"bpm":153.1},
//    {"start":7.683,"end":20.0,"bpm":120.0}]}
//   bpm             the steady tempo: the tempos held within 2 % of each other count as one, and
//                   the group held longest wins if it was held for at least a quarter of the
//                   file (its time-weighted tempo, to a tenth); null when none was
//   first_published s, when the first tempo was held; null when none was
//   held_fraction   the share of the file for which that group was held, 0 to 1
//   duration        s, the audio's length
//   bpm_from        s, when bpm was first held; null when none was
//   segments        stretches of one held tempo, in time order: start, end in s and bpm
//   truncated       true, last, only when the file was cut short (its header declares more
//                   audio than it holds): the result covers what is there
//   file            the file as named, exactly (see escapedFileName): a backslash is written
//                   as two, and each byte that is not part of valid UTF-8 as the four characters
//                   \xHH (lower-case hex), so the bytes of any name can be read back
//   A file that could not be analysed: {"file":"a.wav","error":"no such file"}.
//   Times are rounded to the millisecond, tempos to the tenth, the fraction to four places, and
//   written as JSON numbers in their shortest form (20.0, not 20.000).
// Trace, one line per frame, keys exactly in this order:
//   {"frame":0,"time":0,"winner_key":0,"score":null,"latched":false,"bpm":null,"beat":0}
//   Numbers in their shortest round-trip form ("time" and "score" as float, "bpm" and "beat"
//   as double); a score that is not finite is written as the string "nan", "inf" or "-inf".
#pragma once

#include "FileAnalysis.h"

#include <cstddef>
#include <string>
#include <string_view>

// "120.0 BPM from 0:02.3, held for 93.1% of 0:30.0", or "no steady tempo".
std::string summaryText(const FileSummary& summary);
// "FILE: " and the text, without the newline.
std::string summaryLine(std::string_view file, const FileSummary& summary);
// One JSON object without the newline.
std::string summaryJson(std::string_view file, const FileSummary& summary);
std::string failureJson(std::string_view file, std::string_view reason);
// A file name as the JSON objects give it, reversibly, as text that is valid UTF-8: valid UTF-8
// stays as it is except that each backslash becomes two; each other byte becomes "\xHH" with
// lower-case hex digits. Reading back: "\\" is one backslash, "\xHH" is the byte HH, anything
// else is itself. The value (as a JSON parser gives it back) "a\xff\\b.wav" names the bytes
// 61 ff 5c 62 2e 77 61 76; in the JSON text it reads "a\\xff\\\\b.wav".
std::string escapedFileName(std::string_view name);
// "'FILE' is truncated: its header declares 4.0 s of audio but the file holds 1.1 s; the result
// covers what is there", without the newline; for a file whose info says truncated. Where the
// decoding failed: "... but only 2.1 s could be decoded: decoding failed 2.10 s into the audio
// (libsndfile: ...); the result covers what is there".
std::string truncationMessage(std::string_view file, const AudioFileInfo& info);

// Appends one trace line, newline included; `file_json`, when not empty, is a JSON string (quotes
// included) added last as the "file" key. Host thread, once per frame; allocates only when `out`
// must grow.
void appendTraceLine(std::string& out, const FrameReport& report, std::string_view file_json = {});

// A JSON string (quotes included) of text.
std::string jsonString(std::string_view text);

// A stand-alone SVG document: the held tempo (upper panel, on the tempo range) and the winner's
// score with the thresholds 30 and 25 (lower panel) over time, "no signal" shaded. Its first
// lines are the XML declaration, the <svg> tag and plot_signature, by which isPlotSvg knows it.
std::string
plotSvg(std::string_view file, const FileOutcome& outcome, const AnalysisSettings& settings);

// The comment on the third line of every plot plotSvg writes.
inline constexpr std::string_view plot_signature = "<!-- a plot by velm-metrivox analyze -->";

// Whether `head` (a file's first plot_head_bytes bytes, or all of a shorter file) begins as
// plotSvg's documents do: the declaration, the <svg> tag, then plot_signature.
inline constexpr std::size_t plot_head_bytes = 512;
bool isPlotSvg(std::string_view head);

// Seconds for people: "m:ss.s", or "h:mm:ss.s" from an hour on.
std::string clockTime(double seconds);
