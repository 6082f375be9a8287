/* SPDX-License-Identifier: MIT */
/* The library as a user meets it: compiled against the installed header and linked through
 * pkg-config. A groove synthesised here (kick on every beat, hats on the eighths) and a beat-less
 * signal go through the engine; the beats of one long block are those of blocks of 1, 64, 441 and
 * 4096 frames; the tempo range bounds what either engine tells, a bound of 0 being the engine's
 * own; bad arguments answer their codes. Prints one line per failed check; exits 1 if any.
 */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <velm_metrivox.h>

/* Counted up by CHECK in all the tests and read once by main, which turns it into the closing line
   and the exit code. */
static int failures = 0;

#ifdef VMX_COUNT_ALLOCATIONS
/* Every allocation of the program, the library's (operator new, libsoxr, ...) included, counted on
 * its way to glibc. Only where no sanitizer replaces the allocator. */
extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* p, size_t size);
/* Tests read this before and after a stretch of calls and compare. Being volatile, it is loaded
   afresh at each read, so the compiler cannot carry a value from before the calls over to after
   them. */
static volatile size_t allocations = 0;
/* Defined in the program, this malloc takes the place of glibc's for the libraries linked to it
   too. It hands the request on to glibc, so the memory can still go to the ordinary free, which is
   not replaced; releases are not counted. Nothing in here may itself allocate, or it would call
   itself without end. */
void* malloc(size_t size)
{
    ++allocations;
    return __libc_malloc(size);
}
void* calloc(size_t count, size_t size)
{
    ++allocations;
    return __libc_calloc(count, size);
}
/* Counts a call even when the block shrinks or stays where it is: what is measured is calls to the
   allocator, not growth of memory. */
void* realloc(void* p, size_t size)
{
    ++allocations;
    return __libc_realloc(p, size);
}
#endif

/* A failed check is counted and printed and the test goes on, so code after it must cope with the
   failure or leave by itself. The message arguments are evaluated after the condition and only
   when it fails, so a vmx_last_error there reads the text left by the call just checked. The
   do/while makes the macro one statement, usable under an if without braces. */
#define CHECK(cond, ...)                                                                           \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            ++failures;                                                                            \
            printf("FAIL %s:%d: ", __FILE__, __LINE__);                                            \
            printf(__VA_ARGS__);                                                                   \
            printf("\n");                                                                          \
        }                                                                                          \
    } while (0)

/* An enum gives integer constants, so rate / 10 is the whole number 4410, while seconds * rate
   with a double stays a double until it is cast. */
enum { rate = 44100, channels = 2 };

/* A drum groove at bpm, stereo: a kick (a falling sine with a fast decay) on every beat and a hat
 * (xorshift noise, short decay) on every eighth. */
static float* groove(double bpm, double seconds, size_t* frames_out)
{
    const size_t frames = (size_t)(seconds * rate);
    float* s = malloc(frames * channels * sizeof(float));
    /* Frames per beat, kept as a double because it need not be whole: 22050 at 120 BPM but
       20671.875 at 128. Rounding it would make the groove drift away from the tempo the tests
       expect. */
    const double beat = 60.0 / bpm * rate;
    /* The seed is fixed, so the same arguments give the same samples on each call. It must not be
       0, since xorshift maps 0 to 0 and the hats would be silent. */
    uint32_t noise = 22222u;
    double phase = 0.0;
    for (size_t i = 0; i < frames; ++i) {
        const double in_beat = fmod((double)i, beat);
        const double in_eighth = fmod((double)i, beat / 2.0);
        /* Seconds since the beat began. It drives both the pitch, which falls from 150 Hz towards
           50 Hz, and the loudness. Because the pitch changes, the phase is summed frame by frame
           instead of being computed from t. The reset below takes one frame per beat, the first at
           or after it: at 128 BPM that is frame 20672, where in_beat is 0.125. */
        const double t = in_beat / rate;
        /* each beat's kick starts its sweep from phase 0, as a drum machine's does: every beat
           sounds alike, with no bar of its own */
        phase = in_beat < 1.0 ? 0.0 : phase + 2.0 * M_PI * (50.0 + 100.0 * exp(-t * 30.0)) / rate;
        /* The decay leaves about a sixth of the level after 0.1 s and about 0.0001 of it after the
           0.5 s of a 120 BPM beat, so restarting the phase makes no audible jump. */
        const double kick = 0.8 * exp(-t * 18.0) * sin(phase);
        noise ^= noise << 13;
        noise ^= noise >> 17;
        noise ^= noise << 5;
        /* Maps the 32-bit value to -1 up to just below 1: 0 gives -1, and 2147483648 gives 0. */
        const double white = (double)noise / 2147483648.0 - 1.0;
        const double hat = 0.15 * exp(-in_eighth / rate * 60.0) * white;
        /* Both channels get the same sample, interleaved. The peaks are 0.8 for the kick and 0.15
           for the hat, so the sum stays within 0.95 and does not clip. */
        s[2 * i] = s[2 * i + 1] = (float)(kick + hat);
    }
    *frames_out = frames;
    /* The caller owns the buffer and frees it. */
    return s;
}

/* A beat-less signal: a steady chord with a little noise. */
static float* chord(double seconds, size_t* frames_out)
{
    const size_t frames = (size_t)(seconds * rate);
    float* s = malloc(frames * channels * sizeof(float));
    uint32_t noise = 777u;
    for (size_t i = 0; i < frames; ++i) {
        const double t = (double)i / rate;
        noise ^= noise << 13;
        noise ^= noise >> 17;
        noise ^= noise << 5;
        const double white = (double)noise / 2147483648.0 - 1.0;
        /* Three sines of constant level and faint noise, at most 0.62 together. With no envelope
           there is no onset after the start, so an engine that finds a beat here has made it up. */
        const double v = 0.2 * sin(2 * M_PI * 220 * t) + 0.2 * sin(2 * M_PI * 277.2 * t) +
                         0.2 * sin(2 * M_PI * 329.6 * t) + 0.02 * white;
        s[2 * i] = s[2 * i + 1] = (float)v;
    }
    *frames_out = frames;
    return s;
}

/* What one pass of run leaves behind. The beats array belongs to the caller, who frees it, and is
   set only when run answers 1. The beats pointer inside last was given the block buffer that run
   frees before returning, so use the other fields of last and take the beats from the array here. */
typedef struct run_out
{
    vmx_beat* beats;
    size_t count;
    vmx_result last;
    int tempo_seen;
} run_out;

/* Feeds the audio in blocks of `block` frames (0: all at once), then finishes. */
static int run(const float* s, size_t frames, size_t block, int engine_kind, run_out* out)
{
    /* The engine kind and the block size are what differ between runs; the other settings stay at
       the library's defaults, apart from the rate and channels of the synthesised audio. */
    vmx_config config;
    vmx_config_default(&config);
    config.sample_rate = rate;
    config.channels = channels;
    config.engine = engine_kind;
    vmx_engine* engine = NULL;
    vmx_status st = vmx_create(&config, &engine);
    CHECK(st == VMX_OK, "vmx_create: %s (%s)", vmx_status_name(st), vmx_last_error(NULL));
    /* Leaves before anything is allocated, so the caller has nothing to free and must not touch
       out. */
    if (st != VMX_OK) {
        return 0;
    }
    const size_t step = block == 0 ? frames : block;
    /* Room for the beats of one block, asked of the engine because it depends on the block length.
       The same buffer serves vmx_finish. */
    const size_t room = vmx_beat_bound(engine, step);
    vmx_beat* room_beats = malloc(room * sizeof(vmx_beat));
    /* Sized for the whole audio in one go. The append in the loop does not check for room, so this
       bound has to cover the beats of the blocks and of vmx_finish together. */
    out->beats = malloc(vmx_beat_bound(engine, frames) * sizeof(vmx_beat));
    out->count = 0;
    out->tempo_seen = 0;
    /* Has no end condition: the round that finds done at or past frames calls vmx_finish and
       breaks. With 1323000 frames in blocks of 4096 there are 323 calls to vmx_process, the last
       of 4088 frames; then done is 1323008 and the engine is finished. */
    for (size_t done = 0;; done += step) {
        const int last = done >= frames; /* after the last block: the end of the audio */
        vmx_result r;
        memset(&r, 0, sizeof r);
        r.beats = room_beats;
        r.beat_capacity = room;
        const size_t n = last ? 0 : (frames - done < step ? frames - done : step);
        st = last ? vmx_finish(engine, &r) : vmx_process(engine, s + done * channels, n, &r);
        CHECK(st == VMX_OK, "block at %zu: %s (%s)", done, vmx_status_name(st),
              vmx_last_error(engine));
        CHECK(r.beats_lost == 0, "block at %zu of %zu lost %zu beats", done, n, r.beats_lost);
        for (size_t i = 0; i < r.beat_count; ++i) {
            /* An offset counts from the first frame of the block that told the beat, so it is
               negative for a beat told late: frame 22050 told in the block at 20480 has 1570, in
               the block at 24576 it has -2526. At the finish it counts from frames, not from done,
               which may have overshot the end. The cast to a signed type is what allows the
               negative result. */
            CHECK(r.beats[i].offset == r.beats[i].frame - (int64_t)(last ? frames : done),
                  "beat offset %lld", (long long)r.beats[i].offset);
            out->beats[out->count++] = r.beats[i];
        }
        /* Stays set once a tempo has been held in some block, even if it is lost later; the state
           at the end is in last. */
        if (r.has_tempo && r.held) {
            out->tempo_seen = 1;
        }
        out->last = r;
        if (last) {
            break;
        }
    }
    free(room_beats);
    /* The engine must go before the caller starts the next run, as the library refuses a second
       one with VMX_ERR_BUSY while the first lives. */
    vmx_destroy(engine);
    return 1;
}

/* Takes the run in one block as the reference, checks it against the known groove, then holds the
   other block sizes to that reference rather than to the groove. */
static void groove_and_blocks(int engine_kind, const char* name)
{
    size_t frames = 0;
    float* s = groove(120.0, 30.0, &frames);
    run_out whole;
    if (!run(s, frames, 0, engine_kind, &whole)) {
        free(s);
        return;
    }
    CHECK(whole.tempo_seen, "%s: no tempo held on a 120 BPM groove", name);
    CHECK(whole.last.has_tempo && fabs(whole.last.bpm - 120.0) <= 1.0,
          "%s: told %.1f BPM at the end of a 120 BPM groove", name, whole.last.bpm);
    CHECK(whole.last.bar_position >= 0.0 && whole.last.bar_position < 4.0, "%s: bar position %f",
          name, whole.last.bar_position);
    /* 30 s at 120 BPM: 60 beats; the engine needs some seconds before it tells the first. */
    CHECK(whole.count >= 30 && whole.count <= 61, "%s: %zu beats told", name, whole.count);
    /* Starts at 1 to compare neighbours, so with no beats or one beat the loop does nothing. */
    for (size_t i = 1; i < whole.count; ++i) {
        const double gap = whole.beats[i].time_s - whole.beats[i - 1].time_s;
        CHECK(gap > 0.0, "%s: beats out of order at %zu", name, i);
        /* The 4 is added so that the step from the last beat of a bar to the first, a difference
           of -3, gives 1 instead of a negative remainder. A gap above 0.75 s, one and a half beats
           at 120 BPM, means a beat was left out, and the count in the bar may then jump. */
        CHECK((whole.beats[i].beat_in_bar - whole.beats[i - 1].beat_in_bar + 4) % 4 == 1 ||
                  gap > 0.75,
              "%s: beat %zu does not count on in the bar", name, i);
    }
    /* The first ten beats are left out, while the engine may still be settling. From beat 10 to
       the last there are count - 11 gaps: with 59 beats, 24 s over 48 gaps gives 0.5 s. */
    if (whole.count > 10) {
        const double mean = (whole.beats[whole.count - 1].time_s - whole.beats[10].time_s) /
                            (double)(whole.count - 11);
        CHECK(fabs(mean - 0.5) < 0.01, "%s: beats %.4f s apart, not 0.5 s", name, mean);
    }

    const size_t blocks[] = {1, 64, 441, 4096};
    for (size_t b = 0; b < sizeof blocks / sizeof blocks[0]; ++b) {
        run_out part;
        if (!run(s, frames, blocks[b], engine_kind, &part)) {
            /* There is nothing to free here: a run that answers 0 has allocated no beats. */
            continue;
        }
        CHECK(part.count == whole.count, "%s: blocks of %zu told %zu beats, one block %zu", name,
              blocks[b], part.count, whole.count);
        /* The shorter count bounds the comparison, so a mismatch in count, already reported above,
           does not lead to reading past either array. */
        const size_t n = part.count < whole.count ? part.count : whole.count;
        for (size_t i = 0; i < n; ++i) {
            /* One frame of difference in the position is allowed, none in the place in the bar.
               The cast keeps the difference signed. */
            const long long d = (long long)(part.beats[i].frame - whole.beats[i].frame);
            CHECK(d >= -1 && d <= 1 && part.beats[i].beat_in_bar == whole.beats[i].beat_in_bar,
                  "%s: blocks of %zu: beat %zu at frame %lld (bar %d), one block: %lld (bar %d)",
                  name, blocks[b], i, (long long)part.beats[i].frame, part.beats[i].beat_in_bar,
                  (long long)whole.beats[i].frame, whole.beats[i].beat_in_bar);
        }
        /* The tempo is compared for exact equality: how the audio is cut into blocks must not
           change the result even in its last digit. */
        CHECK(part.last.has_tempo == whole.last.has_tempo && part.last.bpm == whole.last.bpm,
              "%s: blocks of %zu end at %.1f BPM, one block at %.1f", name, blocks[b],
              part.last.bpm, whole.last.bpm);
        free(part.beats);
    }
    free(whole.beats);
    free(s);
}

/* The live controls act as `--osc-in`'s do: a tempo given is told at once, from the next step;
 * "auto" goes back to the engine; beats that find no room are counted, not written. */
static void controls_and_room(void)
{
    /* The 12 s are used up exactly: 8 s to find the tempo, 1 s under the tempo given, 3 s to come
       back to the groove's own. */
    size_t frames = 0;
    float* s = groove(120.0, 12.0, &frames);
    vmx_config config;
    vmx_config_default(&config);
    config.sample_rate = rate;
    config.channels = channels;
    vmx_engine* engine = NULL;
    CHECK(vmx_create(&config, &engine) == VMX_OK, "vmx_create: %s", vmx_last_error(NULL));
    vmx_result r;
    memset(&r, 0, sizeof r); /* no room for beats at all */
    const size_t second = rate;
    CHECK(vmx_process(engine, s, 8 * second, &r) == VMX_OK, "8 s: %s", vmx_last_error(engine));
    /* With a capacity of 0 the beats must still show up as lost, so a caller can tell that its
       buffer was too small. */
    CHECK(r.beat_count == 0 && r.beats_lost > 0, "no room: %zu written, %zu lost", r.beat_count,
          r.beats_lost);
    CHECK(r.has_tempo && fabs(r.bpm - 120.0) <= 1.0, "8 s of 120 BPM told %.1f", r.bpm);
    CHECK(vmx_control(engine, "bpm", 140.0) == VMX_OK, "bpm 140: %s", vmx_last_error(engine));
    /* Pointers into the audio count samples, not frames, hence the factor channels; the length
       passed stays in frames. */
    vmx_process(engine, s + 8 * second * channels, second, &r);
    /* Exact equality, since a tempo given by hand is told as it is, while the groove still plays
       at 120. */
    CHECK(r.has_tempo && r.bpm == 140.0, "after bpm 140 the tempo told is %.1f", r.bpm);
    CHECK(vmx_control(engine, "auto", 0.0) == VMX_OK, "auto: %s", vmx_last_error(engine));
    vmx_process(engine, s + 9 * second * channels, 3 * second, &r);
    CHECK(r.has_tempo && fabs(r.bpm - 120.0) <= 1.0, "after auto the tempo told is %.1f", r.bpm);
    vmx_destroy(engine);
    free(s);
}

static void beatless(int engine_kind, const char* name)
{
    size_t frames = 0;
    float* s = chord(20.0, &frames);
    run_out out;
    if (run(s, frames, 4096, engine_kind, &out)) {
        CHECK(!out.tempo_seen, "%s: a tempo was held on a steady chord", name);
        CHECK(out.count == 0, "%s: %zu beats told on a steady chord", name, out.count);
        /* Shows that the silence about beats is a verdict on audio that was heard, not the result
           of input taken for empty. */
        CHECK(out.last.input == VMX_INPUT_SIGNAL, "%s: the chord is not heard as signal", name);
        free(out.beats);
    }
    free(s);
}

/* Once the first seconds have run, vmx_process allocates nothing, whatever the block size. */
static void steady_state_allocates_nothing(void)
{
#ifdef VMX_COUNT_ALLOCATIONS
    size_t frames = 0;
    float* s = groove(128.0, 20.0, &frames);
    vmx_config config;
    vmx_config_default(&config);
    config.sample_rate = rate;
    config.channels = channels;
    vmx_engine* engine = NULL;
    const size_t before_create = allocations;
    CHECK(vmx_create(&config, &engine) == VMX_OK, "vmx_create: %s", vmx_last_error(NULL));
    /* Proves that the counter really sees the library's allocations. Without this, a count that
       missed them would stay still and the checks below would pass for nothing. */
    CHECK(allocations > before_create, "the count saw no allocation in vmx_create");
    vmx_beat beats[64];
    vmx_result r;
    memset(&r, 0, sizeof r);
    /* One second of audio, in which allocations are still allowed and not checked. */
    const size_t warm = 1 * rate;
    r.beats = beats;
    r.beat_capacity = 64;
    vmx_process(engine, s, warm, &r);
    const size_t blocks[] = {1, 64, 441, 4096};
    size_t done = warm;
    for (size_t b = 0; b < sizeof blocks / sizeof blocks[0]; ++b) {
        /* Taken anew for each block size, so allocations made under one size are not reported
           again under the next. */
        const size_t before = allocations;
        /* The last block may run past end: 3 s is 132300 frames, but 33 blocks of 4096 make
           135168. With the warm-up, the four sizes read 576220 frames of the 882000 synthesised.
           Raising the seconds or the sizes needs a longer groove. */
        for (size_t end = done + 3 * rate; done < end; done += blocks[b]) {
            r.beats = beats;
            r.beat_capacity = 64;
            vmx_process(engine, s + done * channels, blocks[b], &r);
        }
        CHECK(allocations == before, "blocks of %zu: %zu allocations in 3 s of audio", blocks[b],
              allocations - before);
    }
    vmx_destroy(engine);
    free(s);
#else
    printf("steady_state_allocates_nothing: not checked in a build with sanitizers\n");
#endif
}

static void bad_arguments(void)
{
    vmx_config c;
    vmx_config_default(&c);
    /* Any non-null address would do. It is compared with null and not followed. */
    vmx_engine* e = (vmx_engine*)&c; /* must be set to null on failure */
    vmx_result r;
    memset(&r, 0, sizeof r);

    /* A row spoils one setting and keeps the others valid, so the code answered can come from that
       setting alone. */
    struct row
    {
        const char* what;
        double rate_hz, min_bpm, max_bpm;
        int channel_count, engine;
        vmx_status want;
    } rows[] = {
        {"zero rate", 0, 85, 159, 2, 0, VMX_ERR_RATE},
        {"NaN rate", NAN, 85, 159, 2, 0, VMX_ERR_RATE},
        {"min equal to max", 44100, 120, 120, 2, 0, VMX_ERR_RANGE},
        {"min above max", 44100, 160, 80, 2, 0, VMX_ERR_RANGE},
        {"min above max, tracker", 44100, 160, 80, 2, 1, VMX_ERR_RANGE},
        {"negative min", 44100, -1, 140, 2, 1, VMX_ERR_RANGE},
        {"negative max alone", 44100, 0, -140, 2, 1, VMX_ERR_RANGE},
        {"NaN min", 44100, NAN, 140, 2, 1, VMX_ERR_RANGE},
        {"NaN max alone", 44100, 0, NAN, 2, 0, VMX_ERR_RANGE},
        {"infinite max", 44100, 80, INFINITY, 2, 0, VMX_ERR_RANGE},
        {"infinite min alone", 44100, INFINITY, 0, 2, 1, VMX_ERR_RANGE},
        /* a bound of 0 is the engine's own: 85 or 159 for the detector, 58 or 206 for the tracker
         */
        {"max alone below the detector's 85", 44100, 0, 80, 2, 0, VMX_ERR_RANGE},
        {"min alone above the detector's 159", 44100, 170, 0, 2, 0, VMX_ERR_RANGE},
        {"max alone below the tracker's 58", 44100, 0, 50, 2, 1, VMX_ERR_RANGE},
        {"min alone above the tracker's 206", 44100, 210, 0, 2, 1, VMX_ERR_RANGE},
        {"no channels", 44100, 85, 159, 0, 0, VMX_ERR_CHANNELS},
        {"unknown engine", 44100, 85, 159, 2, 7, VMX_ERR_ENGINE},
    };
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
        vmx_config_default(&c);
        c.sample_rate = rows[i].rate_hz;
        c.min_bpm = rows[i].min_bpm;
        c.max_bpm = rows[i].max_bpm;
        c.channels = rows[i].channel_count;
        c.engine = rows[i].engine;
        /* Made non-null again for each row, because the row before left it null and a vmx_create
           that forgot to clear it would go unnoticed. */
        e = (vmx_engine*)&c;
        const vmx_status st = vmx_create(&c, &e);
        CHECK(st == rows[i].want, "%s: %s, not %s", rows[i].what, vmx_status_name(st),
              vmx_status_name(rows[i].want));
        CHECK(e == NULL, "%s: the engine is not null", rows[i].what);
        /* No engine exists after a failed vmx_create, so its message is read with a null engine. */
        CHECK(strlen(vmx_last_error(NULL)) > 0, "%s: no message", rows[i].what);
    }
    CHECK(vmx_create(NULL, &e) == VMX_ERR_NULL, "a null config");
    /* The config still holds the last row's unknown engine, so this also fixes the order of the
       checks: null pointers are answered before the settings are looked at. */
    CHECK(vmx_create(&c, NULL) == VMX_ERR_NULL, "a null out pointer");
    CHECK(vmx_process(NULL, NULL, 0, &r) == VMX_ERR_NULL, "a null engine to vmx_process");
    CHECK(vmx_finish(NULL, &r) == VMX_ERR_NULL, "a null engine to vmx_finish");
    CHECK(vmx_control(NULL, "tap", 0) == VMX_ERR_NULL, "a null engine to vmx_control");
    CHECK(vmx_set_range(NULL, 80, 160) == VMX_ERR_NULL, "a null engine to vmx_set_range");
    CHECK(strstr(vmx_last_error(NULL), "null") != NULL, "message: %s", vmx_last_error(NULL));
    /* Destroying null must be harmless; there is no status to check, so a failure would show as a
       crash. */
    vmx_destroy(NULL);

    vmx_config_default(&c);
    /* The default config runs the tracker, on which the limits 58 and 206 in the checks below
       depend. */
    CHECK(vmx_create(&c, &e) == VMX_OK, "the default config: %s", vmx_last_error(NULL));
    vmx_engine* second = NULL;
    /* One engine may live at a time, and a refused one leaves the pointer null. This is why the
       tests destroy their engine before the next is created. */
    CHECK(vmx_create(&c, &second) == VMX_ERR_BUSY && second == NULL, "a second engine");
    CHECK(vmx_process(e, NULL, 10, &r) == VMX_ERR_NULL, "null samples for 10 frames");
    CHECK(vmx_process(e, NULL, 0, NULL) == VMX_ERR_NULL, "a null result");
    /* A null sample pointer is accepted when there are no frames to read, unlike the call with 10
       frames above. */
    CHECK(vmx_process(e, NULL, 0, &r) == VMX_OK, "no frames: %s", vmx_last_error(e));
    CHECK(vmx_set_range(e, 150, 100) == VMX_ERR_RANGE, "set_range min above max");
    CHECK(vmx_set_range(e, -5, 0) == VMX_ERR_RANGE, "set_range with a negative min");
    CHECK(vmx_set_range(e, 0, NAN) == VMX_ERR_RANGE, "set_range with a NaN max");
    CHECK(vmx_set_range(e, 0, 50) == VMX_ERR_RANGE, "set_range max 50 alone (the tracker's 58)");
    CHECK(strstr(vmx_last_error(e), "58 to 206 BPM") != NULL, "message: %s", vmx_last_error(e));
    CHECK(vmx_set_range(e, 0, 0) == VMX_OK, "set_range 0 0: %s", vmx_last_error(e));
    /* Legal for the tracker, as its own maximum of 206 completes the range to 170 to 206. The
       detector would complete it to 170 to 159, so the switch that follows is refused. */
    CHECK(vmx_set_range(e, 170, 0) == VMX_OK, "set_range 170 alone: %s", vmx_last_error(e));
    CHECK(vmx_set_engine(e, VMX_ENGINE_DETECTOR) == VMX_ERR_RANGE,
          "set_engine detector with min 170 alone (its 159)");
    CHECK(strstr(vmx_last_error(e), "vmx_set_range") != NULL, "message: %s", vmx_last_error(e));
    /* A range that lies within both engines' limits, so the switches there and back can succeed. */
    CHECK(vmx_set_range(e, 100, 150) == VMX_OK, "set_range: %s", vmx_last_error(e));
    CHECK(vmx_set_engine(e, VMX_ENGINE_DETECTOR) == VMX_OK, "set_engine detector: %s",
          vmx_last_error(e));
    CHECK(vmx_set_engine(e, 3) == VMX_ERR_ENGINE, "set_engine 3");
    CHECK(vmx_set_engine(e, VMX_ENGINE_TRACKER) == VMX_OK, "set_engine tracker");
    CHECK(vmx_control(e, "warp", 1) == VMX_ERR_CONTROL, "an unknown control");
    CHECK(vmx_control(e, "bpm", NAN) == VMX_ERR_CONTROL, "a NaN tempo");
    CHECK(vmx_control(e, NULL, 0) == VMX_ERR_NULL, "a null control name");
    CHECK(vmx_control(e, "bpm", 128) == VMX_OK, "bpm 128: %s", vmx_last_error(e));
    CHECK(vmx_finish(e, &r) == VMX_OK, "finish: %s", vmx_last_error(e));
    /* The same call with no frames answered VMX_OK before the finish, so the code here comes from
       the finished state alone. */
    CHECK(vmx_process(e, NULL, 0, &r) == VMX_ERR_FINISHED, "process after finish");
    CHECK(vmx_finish(e, &r) == VMX_ERR_FINISHED, "finish twice");
    vmx_destroy(e);
    CHECK(vmx_create(&c, &second) == VMX_OK, "an engine after the first is gone");
    vmx_destroy(second);

    vmx_file_summary summary;
    c.min_bpm = 170; /* alone: above the detector's 159 */
    c.engine = VMX_ENGINE_DETECTOR;
    /* Both the range and the path are bad, and the range wins: settings are checked before the
       file is opened. The defaults are then restored so that the missing file can be reported. */
    CHECK(vmx_analyze_file(&c, "no/such/file.wav", NULL, NULL, &summary) == VMX_ERR_RANGE,
          "a file with a range the detector cannot take");
    vmx_config_default(&c);
    CHECK(c.min_bpm == 0.0 && c.max_bpm == 0.0, "the default range is %g to %g, not 0 and 0",
          c.min_bpm, c.max_bpm);
    CHECK(vmx_analyze_file(&c, "no/such/file.wav", NULL, NULL, &summary) == VMX_ERR_FILE,
          "a missing file");
    CHECK(strstr(vmx_last_error(NULL), "no such file") != NULL, "message: %s",
          vmx_last_error(NULL));
    CHECK(strcmp(vmx_version(), "0.1.0") >= 0, "version %s", vmx_version());
}

/* Feeds `seconds` of s from `*done` (frames) in blocks of 0.1 s; every tempo told and every beat's
 * tempo must lie in lo..hi. Answers the last block's result. */
static vmx_result feed_within(vmx_engine* e,
                              const float* s,
                              size_t* done,
                              double seconds,
                              double lo,
                              double hi,
                              const char* what)
{
    /* Blocks are fed whole, so s must hold the full stretch rounded up to 4410 frames. The callers
       ask for multiples of 0.1 s: 19.5 s is exactly 195 blocks. */
    const size_t block = rate / 10;
    const size_t end = *done + (size_t)(seconds * rate);
    /* The result returned still points at this local array, so callers may read its other fields
       but not its beats. */
    vmx_beat beats[16];
    vmx_result r;
    memset(&r, 0, sizeof r);
    for (; *done < end; *done += block) {
        memset(&r, 0, sizeof r);
        r.beats = beats;
        r.beat_capacity = 16;
        const vmx_status st = vmx_process(e, s + *done * channels, block, &r);
        CHECK(st == VMX_OK, "%s: %s", what, vmx_last_error(e));
        /* Having no tempo to tell is no violation. A tempo outside the range ends the feeding, so
           one error does not print a line for each block that follows. */
        if (r.has_tempo && (r.bpm < lo || r.bpm > hi)) {
            CHECK(0, "%s: %.1f BPM told at %.1f s, outside %g to %g", what, r.bpm, r.time_s, lo,
                  hi);
            break;
        }
        for (size_t i = 0; i < r.beat_count; ++i) {
            CHECK(beats[i].bpm >= lo && beats[i].bpm <= hi, "%s: a beat at %.1f BPM", what,
                  beats[i].bpm);
        }
    }
    return r;
}

/* The range bounds what the engine chosen tells, as --min and --max do: the tracker folds a tempo
 * in by octaves, or tells none where no octave fits; a bound of 0 is the engine's own. */
static void range_binds_the_engine(void)
{
    /* A tempo folds by doubling or halving: 160 BPM in 58 to 140 becomes 80, while in 100 to 140
       neither 80 nor 160 fits, so that row asks for no held tempo. */
    struct row
    {
        const char* what;
        int engine;
        double min_bpm, max_bpm; /* as given */
        double groove_bpm;
        double lo, hi; /* the range chosen: every tempo told lies in it */
        double held;   /* the tempo held at the end (0: none is asked for) */
    } rows[] = {
        {"tracker 100 to 140, 160 BPM", VMX_ENGINE_TRACKER, 100, 140, 160, 100, 140, 0},
        {"tracker 100 to 140, 120 BPM", VMX_ENGINE_TRACKER, 100, 140, 120, 100, 140, 120},
        {"tracker max 140 alone, 160 BPM", VMX_ENGINE_TRACKER, 0, 140, 160, 58, 140, 80},
        {"tracker min 100 alone, 160 BPM", VMX_ENGINE_TRACKER, 100, 0, 160, 100, 206, 160},
        /* the tracker's own reach, not the detector's 85 to 159 */
        {"tracker 0 and 0, 190 BPM", VMX_ENGINE_TRACKER, 0, 0, 190, 58, 206, 190},
        {"detector 0 and 0, 120 BPM", VMX_ENGINE_DETECTOR, 0, 0, 120, 85, 159, 120},
    };
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
        size_t frames = 0;
        float* s = groove(rows[i].groove_bpm, 20.0, &frames);
        vmx_config c;
        /* Rate and channels are left at the defaults here, which therefore have to match the 44100
           Hz stereo of the groove. */
        vmx_config_default(&c);
        c.engine = rows[i].engine;
        c.min_bpm = rows[i].min_bpm;
        c.max_bpm = rows[i].max_bpm;
        vmx_engine* e = NULL;
        const vmx_status st = vmx_create(&c, &e);
        CHECK(st == VMX_OK, "%s: vmx_create: %s", rows[i].what, vmx_last_error(NULL));
        if (st == VMX_OK) {
            size_t done = 0;
            const vmx_result r =
                feed_within(e, s, &done, 19.5, rows[i].lo, rows[i].hi, rows[i].what);
            /* A row with held at 0 passes whatever is told at the end; its range has already been
               checked block by block. */
            CHECK(rows[i].held == 0 || (r.has_tempo && r.held && fabs(r.bpm - rows[i].held) <= 2.5),
                  "%s: %s %.1f BPM at the end, not %g held", rows[i].what, r.held ? "held" : "told",
                  r.has_tempo ? r.bpm : 0.0, rows[i].held);
            vmx_destroy(e);
        }
        free(s);
    }
}

/* The detector with no range given runs exactly as with its port defaults given: beat for beat. */
static void detector_default_is_its_port_defaults(void)
{
    size_t frames = 0;
    float* s = groove(128.0, 20.0, &frames);
    const double given[2][2] = {{0, 0}, {VMX_DETECTOR_MIN_BPM, VMX_DETECTOR_MAX_BPM}};
    /* 20 s at 128 BPM hold about 43 beats, so 64 places are enough for each run. */
    int64_t beat_frames[2][64];
    size_t counts[2] = {0, 0};
    double last_bpm[2] = {0, 0};
    for (int k = 0; k < 2; ++k) {
        vmx_config c;
        vmx_config_default(&c);
        c.engine = VMX_ENGINE_DETECTOR;
        c.min_bpm = given[k][0];
        c.max_bpm = given[k][1];
        vmx_engine* e = NULL;
        CHECK(vmx_create(&c, &e) == VMX_OK, "detector %g %g: %s", c.min_bpm, c.max_bpm,
              vmx_last_error(NULL));
        /* The count of a failed run stays 0, which makes the comparison after the loop fail too. */
        if (e == NULL) {
            continue;
        }
        vmx_beat beats[64];
        vmx_result r;
        memset(&r, 0, sizeof r);
        r.beats = beats;
        r.beat_capacity = 64;
        vmx_process(e, s, frames, &r);
        counts[k] = r.beat_count;
        last_bpm[k] = r.bpm;
        for (size_t i = 0; i < r.beat_count; ++i) {
            beat_frames[k][i] = beats[i].frame;
        }
        vmx_destroy(e);
    }
    /* More than 10 beats are asked for, so that two runs which both told nothing do not pass as
       equal. */
    CHECK(counts[0] > 10 && counts[0] == counts[1] && last_bpm[0] == last_bpm[1],
          "detector 0 and 0: %zu beats, %.1f BPM; 85 and 159: %zu beats, %.1f BPM", counts[0],
          last_bpm[0], counts[1], last_bpm[1]);
    for (size_t i = 0; i < counts[0] && i < counts[1]; ++i) {
        CHECK(beat_frames[0][i] == beat_frames[1][i], "detector beat %zu: frame %lld, not %lld", i,
              (long long)beat_frames[0][i], (long long)beat_frames[1][i]);
    }
    free(s);
}

/* The user pointer is the size_t counter handed over with the callback; events from other sources
   are ignored. */
static void count_detector_events(const vmx_event* event, void* user)
{
    if (strcmp(event->source, "detector") == 0) {
        ++*(size_t*)user;
    }
}

/* vmx_set_range binds the engine running; vmx_set_engine keeps the bounds given and gives the
 * others to the new engine, or refuses (changing nothing) a range the new engine cannot take. */
static void range_follows_the_calls(void)
{
    size_t frames = 0;
    float* s = groove(160.0, 60.0, &frames);
    vmx_config c;
    vmx_config_default(&c);
    vmx_engine* e = NULL;
    CHECK(vmx_create(&c, &e) == VMX_OK, "vmx_create: %s", vmx_last_error(NULL));
    if (e == NULL) {
        free(s);
        return;
    }
    size_t detector_events = 0;
    /* The counter lives in this function's frame, so the engine has to be destroyed before the
       function returns. */
    vmx_set_event_callback(e, count_detector_events, &detector_events);
    /* Carried through all the calls to feed_within, so the engine hears one unbroken groove while
       its settings change. They use 42 of the 60 s. */
    size_t done = 0;
    vmx_result r = feed_within(e, s, &done, 10.0, 58, 206, "the tracker's own range");
    CHECK(r.has_tempo && fabs(r.bpm - 160.0) <= 2.5, "the tracker's own range told %.1f, not 160",
          r.bpm);
    CHECK(vmx_set_range(e, 0, 140) == VMX_OK, "set_range 0 140: %s", vmx_last_error(e));
    r = feed_within(e, s, &done, 10.0, 58, 140, "after set_range 0 140");
    CHECK(r.has_tempo && fabs(r.bpm - 80.0) <= 2.5, "after set_range 0 140: %.1f BPM, not 80",
          r.bpm);
    /* max 140 stays through the detector and back: the tracker's own min, 58, comes back */
    CHECK(vmx_set_engine(e, VMX_ENGINE_DETECTOR) == VMX_OK, "set_engine detector: %s",
          vmx_last_error(e));
    /* Two seconds check the bounds alone; no tempo is demanded of the detector in so short a time. */
    feed_within(e, s, &done, 2.0, 85, 140, "the detector after set_range 0 140");
    CHECK(vmx_set_engine(e, VMX_ENGINE_TRACKER) == VMX_OK, "set_engine tracker: %s",
          vmx_last_error(e));
    r = feed_within(e, s, &done, 10.0, 58, 140, "the tracker again");
    CHECK(r.has_tempo && fabs(r.bpm - 80.0) <= 2.5, "the tracker again: %.1f BPM, not 80", r.bpm);
    /* 170 alone: 170 to 206 for the tracker (no octave of 160 fits), none for the detector */
    CHECK(vmx_set_range(e, 170, 0) == VMX_OK, "set_range 170 0: %s", vmx_last_error(e));
    CHECK(vmx_set_engine(e, VMX_ENGINE_DETECTOR) == VMX_ERR_RANGE,
          "set_engine detector took min 170 alone");
    /* Cleared because the detector did run earlier in this test. Events counted from here on would
       mean that the refused switch had started it after all. */
    detector_events = 0;
    r = feed_within(e, s, &done, 10.0, 170, 206, "after the refused set_engine");
    CHECK(detector_events == 0, "the refused set_engine left %zu detector events", detector_events);
    vmx_destroy(e);
    free(s);
}

int main(void)
{
    bad_arguments();
    steady_state_allocates_nothing();
    controls_and_room();
    groove_and_blocks(VMX_ENGINE_DETECTOR, "detector");
    groove_and_blocks(VMX_ENGINE_TRACKER, "tracker");
    beatless(VMX_ENGINE_DETECTOR, "detector");
    beatless(VMX_ENGINE_TRACKER, "tracker");
    range_binds_the_engine();
    detector_default_is_its_port_defaults();
    range_follows_the_calls();
    printf("%s: %d failed checks\n", failures ? "FAILED" : "passed", failures);
    /* The exit code tells a test runner the outcome without reading the printed lines. */
    return failures ? 1 : 0;
}
