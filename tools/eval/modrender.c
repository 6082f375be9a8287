// SPDX-License-Identifier: MIT
// modrender: renders a tracker module (.mod, .s3m, .xm, .it) once through to 44100 Hz 16-bit mono
// WAV with libopenmpt, and writes the row map it played: one line per row as it began, with its
// time in samples (to within 8), order, pattern, row, speed, tempo, the pattern's rows and how many
// notes start on it. The rows' times are read while rendering, in steps of 16 samples (0.36 ms), so
// they are what was played (tempo and speed changes, pattern breaks, loops), not computed from the
// header.
//
//     modrender IN.mod OUT.wav OUT.rows
#include <libopenmpt/libopenmpt.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { rate = 44100, step = 16, max_seconds = 900 };

static void put_le(FILE* f, uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i) {
        fputc((int)((v >> (8 * i)) & 0xff), f);
    }
}

static int notes_on_row(openmpt_module* mod, int32_t pattern, int32_t row)
{
    const int32_t channels = openmpt_module_get_num_channels(mod);
    int n = 0;
    for (int32_t c = 0; c < channels; ++c) {
        const uint8_t note = openmpt_module_get_pattern_row_channel_command(
            mod, pattern, row, c, OPENMPT_MODULE_COMMAND_NOTE);
        if (note >= 1 && note <= 120) { // 1..120 are notes; above are note-off, cut, fade
            ++n;
        }
    }
    return n;
}

int main(int argc, char** argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: modrender IN OUT.wav OUT.rows\n");
        return 2;
    }
    FILE* in = fopen(argv[1], "rb");
    if (!in) {
        fprintf(stderr, "modrender: cannot open %s\n", argv[1]);
        return 1;
    }
    fseek(in, 0, SEEK_END);
    const long size = ftell(in);
    fseek(in, 0, SEEK_SET);
    void* data = malloc((size_t)size);
    if (!data || fread(data, 1, (size_t)size, in) != (size_t)size) {
        fprintf(stderr, "modrender: cannot read %s\n", argv[1]);
        return 1;
    }
    fclose(in);
    int error = 0;
    const char* message = NULL;
    openmpt_module* mod = openmpt_module_create_from_memory2(data, (size_t)size, NULL, NULL, NULL,
                                                             NULL, &error, &message, NULL);
    if (!mod) {
        fprintf(stderr, "modrender: %s is not a module libopenmpt reads (%s)\n", argv[1],
                message ? message : "no message");
        return 1;
    }
    openmpt_module_set_repeat_count(mod, 0);
    FILE* wav = fopen(argv[2], "wb");
    FILE* rows = fopen(argv[3], "w");
    if (!wav || !rows) {
        fprintf(stderr, "modrender: cannot write %s or %s\n", argv[2], argv[3]);
        return 1;
    }
    fwrite("RIFF\0\0\0\0WAVEfmt ", 1, 16, wav);
    put_le(wav, 16, 4);
    put_le(wav, 1, 2);
    put_le(wav, 1, 2);
    put_le(wav, rate, 4);
    put_le(wav, rate * 2, 4);
    put_le(wav, 2, 2);
    put_le(wav, 16, 2);
    fwrite("data\0\0\0\0", 1, 8, wav);
    fprintf(rows, "sample\torder\tpattern\trow\tspeed\ttempo\tpattern_rows\tnotes\n");

    int16_t buffer[step];
    uint64_t samples = 0;
    int32_t last_order = -1;
    int32_t last_row = -1;
    while (samples < (uint64_t)max_seconds * rate) {
        const size_t got = openmpt_module_read_mono(mod, rate, step, buffer);
        if (got == 0) {
            break;
        }
        const int32_t now_order = openmpt_module_get_current_order(mod);
        const int32_t now_row = openmpt_module_get_current_row(mod);
        // A row that changed began inside this step: its time is the step's middle.
        if (now_order != last_order || now_row != last_row) {
            const int32_t pattern = openmpt_module_get_current_pattern(mod);
            fprintf(rows, "%llu\t%d\t%d\t%d\t%d\t%d\t%d\t%d\n",
                    (unsigned long long)(samples + got / 2), now_order, pattern, now_row,
                    openmpt_module_get_current_speed(mod), openmpt_module_get_current_tempo(mod),
                    openmpt_module_get_pattern_num_rows(mod, pattern),
                    notes_on_row(mod, pattern, now_row));
            last_order = now_order;
            last_row = now_row;
        }
        for (size_t i = 0; i < got; ++i) {
            put_le(wav, (uint16_t)buffer[i], 2);
        }
        samples += got;
    }
    const uint32_t bytes = (uint32_t)(samples * 2);
    fseek(wav, 4, SEEK_SET);
    put_le(wav, 36 + bytes, 4);
    fseek(wav, 40, SEEK_SET);
    put_le(wav, bytes, 4);
    fclose(wav);
    fclose(rows);
    openmpt_module_destroy(mod);
    free(data);
    return 0;
}
