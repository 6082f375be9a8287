// SPDX-License-Identifier: MIT
// LevelHold: keeps the tempo told at one metrical level. A level the tracker chooses that is a
// relative of the level told (twice, half, three times, a third, 3/2 or 2/3 of it) is told at the
// level told, moved there by that factor, until the relative has led for switch_s seconds net
// (time it is chosen less time the told level is); a tempo that is no relative is told at once.
// Young levels give way sooner: the lead needed is lead_share of the level's age, at most switch_s.
// Real-time contract: allocates nothing, takes no lock, does no I/O; a few operations a value.
#pragma once

namespace rhythm {

class LevelHold
{
  public:
    static constexpr double step_s = 0.01;    ///< s, one onset value
    static constexpr double switch_s = 10.0;  ///< s of net lead a relative needs to be told
    static constexpr double lead_share = 0.5; ///< lead needed per second of the told level's age
    static constexpr double memory_s = 8.0;   ///< s without a tempo after which the level is gone
    static constexpr double tolerance = 0.04; ///< relative distance that still names a factor

    /// One onset value: the level chosen (BPM, > 0) and whether a tempo was told for the previous
    /// value. Returns the tempo to tell. Any one thread; allocates nothing.
    double push(double chosen_bpm, bool telling);

    /// Forgets the level told (the music changed): the next level chosen is told at once.
    void reset() { *this = LevelHold{}; }

    /// The level told after the last push (BPM); 0 before any.
    double level() const { return told_bpm; }
    /// The factor from the level told to the level chosen, when the chosen one is a relative of
    /// it (2, 1/2, 3, 1/3, 3/2, 2/3); 0 when it is the same level or no relative.
    static double relativeFactor(double chosen_bpm, double told);

  private:
    double told_bpm = 0.0; ///< BPM, the level told; 0 for none
    double lead_s = 0.0;   ///< s, net time a relative has been chosen over the told level
    double age_s = 0.0;    ///< s since the told level was first told
    double quiet_s = 0.0;  ///< s without a tempo told
};

} // namespace rhythm
