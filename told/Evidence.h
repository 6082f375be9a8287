// SPDX-License-Identifier: MIT
// Evidence: the detector's latched tempo is told only while enough of its bands support the
// winner, with hysteresis: support_to_start bands to start telling it, support_to_hold to go on.
// A frame without a latched tempo, or without music's periodicity in the onsets, ends it. A band
// supports the winner when it has matched an onset and its slow period is within 3 % of the
// winner's.
// Real-time contract: plain state; allocates nothing, takes no lock.
#pragma once

class Metrivox;

class EvidenceGate
{
  public:
    static constexpr int support_to_start = 8;        ///< bands whose support starts a told tempo
    static constexpr int support_to_hold = 4;         ///< bands whose support keeps it told
    static constexpr float support_tolerance = 0.03f; ///< share of the winner's period
    static constexpr float support_quality = 1.0f;    ///< a band with a matched onset has more

    // Bands that support the detector's winner: a band quality of at least support_quality and a
    // slow period within support_tolerance of winner_period. 0 while there is no winner.
    static int supportingBands(const Metrivox& detector);

    // Frame thread, once per frame: whether the tempo has its evidence now. `candidate`: the
    // detector has latched a tempo and the onsets are music's; `support`: the bands that agree.
    bool update(bool candidate, int support)
    {
        evidenced_ = candidate && support >= (evidenced_ ? support_to_hold : support_to_start);
        return evidenced_;
    }

    bool evidenced() const { return evidenced_; }
    void reset() { evidenced_ = false; }

  private:
    bool evidenced_ = false;
};
