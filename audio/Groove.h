// SPDX-License-Identifier: MIT
// Groove: the demo input, a drum groove synthesised in code (kick on every beat with a falling
// pitch, snare on beats 2 and 4, closed hats on the eighths) in the capture format: 88200 Hz,
// interleaved signed 16-bit stereo, the same sample on both channels.
// Real-time contract: render() goes on where the previous call ended, allocates nothing, and the
// stream is the same whatever sizes it is rendered in; all state is inside the object.
#pragma once

#include <cstddef>
#include <cstdint>

class Groove
{
  public:
    static constexpr int sample_rate = 88200;    ///< frames per second
    static constexpr double default_bpm = 128.0; ///< beats per minute
    static constexpr double min_bpm = 30.0;      ///< lowest tempo the groove plays
    static constexpr double max_bpm = 300.0;     ///< highest tempo the groove plays

    // A tempo outside [min_bpm, max_bpm] is clamped into it; a NaN tempo plays default_bpm.
    explicit Groove(double bpm = default_bpm);

    // Any one thread at a time; allocates nothing. Writes count stereo frames, that is
    // 2 * count values, first channel first, to frames.
    void render(std::int16_t* frames, std::size_t count);

    double bpm() const { return bpm_; }
    double beatFrames() const { return 2.0 * eighth_frames_; } ///< frames per beat
    std::uint64_t framesRendered() const { return position_; }

  private:
    // Second-order filter, transposed direct form II, coefficients normalised by a0.
    struct Biquad
    {
        double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
        double z1 = 0, z2 = 0;
        double step(double x);
    };
    static Biquad lowPass(double hz, double q);
    static Biquad highPass(double hz, double q);

    double nextNoise();
    void trigger(std::uint64_t eighth);
    double nextSample();

    double bpm_;
    double eighth_frames_; ///< frames per eighth note (not rounded)

    std::uint64_t position_ = 0;     ///< frames rendered so far
    std::uint64_t next_eighth_ = 0;  ///< index of the next eighth note to start
    std::uint64_t next_trigger_ = 0; ///< frame at which that eighth starts
    std::uint32_t noise_state_;      ///< xorshift32 state, fixed seed

    Biquad snare_tone_; ///< noise to snare and kick click colour (low pass)
    Biquad hat_low_;    ///< noise to hat band: high pass ...
    Biquad hat_high_;   ///< ... then low pass

    double kick_phase_ = 0; ///< radians, in [0, 2 pi)
    double kick_env_ = 0;   ///< kick amplitude envelope, 1 at the hit
    double kick_sweep_ = 0; ///< share of the pitch drop still to fall, 1 at the hit
    double click_env_ = 0;  ///< envelope of the kick's attack click
    double snare_env_ = 0;  ///< snare noise envelope
    double body_phase_ = 0; ///< snare body tone, radians
    double body_env_ = 0;   ///< snare body envelope
    double hat_env_ = 0;    ///< hat envelope (scaled by the accent of its eighth)
};
