// The file programs' clamp of the class's output, and its count for the report at the end of a
// run.
#pragma once

#include "sound_files.h"

#include <algorithm>
#include <cmath>

namespace magnora::host {

// What an output format that holds values up to full scale only changes in the class's output:
// samples beyond it, clamped there (libsndfile's encoders of most such formats would wrap them),
// and NaN samples, written as 0 (no encoder has a rule for them).
struct LevelReport {
    long long clipped = 0;
    long long replaced = 0;
    double peak = 0;  // of the class's output, NaN aside

    void clamp(FAUSTFLOAT* samples, int count, SampleRange range)
    {
        for (int i = 0; i < count; ++i) {
            FAUSTFLOAT& v = samples[i];
            if (std::isnan(v)) {
                v = 0;
                ++replaced;
                continue;
            }
            peak = std::max(peak, std::fabs(double(v)));
            if (v < range.low || v > range.high) {
                v = std::clamp(v, range.low, range.high);
                ++clipped;
            }
        }
    }
};

}  // namespace magnora::host
