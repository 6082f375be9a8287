// SPDX-License-Identifier: MIT
// Metrivox: placeholder declaration; the detector lands with its own change.
#pragma once

#include <map>
#include <vector>

class Metrivox
{
public:
    Metrivox(float low, float high, Metrivox* source) : low_bpm(low), high_bpm(high), band_source(source) {}
    void process(float time, const std::vector<float>& spectrum);

    float low_bpm;
    float high_bpm;
    Metrivox* band_source;
    float winner_period = 0.0f;
    int winner_key = 0;
    int beats_elapsed = 0;
    std::map<int, float> tempo_votes;
};
