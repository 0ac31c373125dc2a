// The workload that the benchmark and the instruction count share: an instance with every control
// away from its default (tape processing on), and a test signal with no stage at exact zero.
#pragma once

#include "Magnora.h"

#include <cmath>
#include <memory>
#include <vector>

namespace bench {

inline std::vector<FAUSTFLOAT> testSignal(std::size_t n)
{
    std::vector<FAUSTFLOAT> x(n);
    unsigned seed = 1;
    for (std::size_t i = 0; i < n; ++i) {
        seed = seed * 1664525u + 1013904223u;
        const double t = double(i) / magnora::designRate;
        x[i] = FAUSTFLOAT(0.3 * std::sin(2 * M_PI * 220 * t) + 0.2 * std::sin(2 * M_PI * 330 * t)
                          + 0.01 * (double(seed >> 8) / 16777216.0 - 0.5));
    }
    return x;
}

// Sets "ON" and "speed", and every slider half its range above its default.
struct TapeOnSetter : UI {
    void openTabBox(const char*) override {}
    void openHorizontalBox(const char*) override {}
    void openVerticalBox(const char*) override {}
    void closeBox() override {}
    void addButton(const char*, FAUSTFLOAT*) override {}
    void addCheckButton(const char*, FAUSTFLOAT* z) override { *z = 1; }
    void addVerticalSlider(const char*, FAUSTFLOAT*, FAUSTFLOAT, FAUSTFLOAT, FAUSTFLOAT, FAUSTFLOAT) override {}
    void addHorizontalSlider(const char*, FAUSTFLOAT* z, FAUSTFLOAT init, FAUSTFLOAT min, FAUSTFLOAT max,
                             FAUSTFLOAT) override
    {
        *z = init + (max - min) / 2;
    }
    void addNumEntry(const char*, FAUSTFLOAT*, FAUSTFLOAT, FAUSTFLOAT, FAUSTFLOAT, FAUSTFLOAT) override {}
    void addHorizontalBargraph(const char*, FAUSTFLOAT*, FAUSTFLOAT, FAUSTFLOAT) override {}
    void addVerticalBargraph(const char*, FAUSTFLOAT*, FAUSTFLOAT, FAUSTFLOAT) override {}
    void addSoundfile(const char*, const char*, Soundfile**) override {}
};

inline std::unique_ptr<FAUSTCLASS> makeInstance(bool tapeOn)
{
    auto d = std::make_unique<FAUSTCLASS>();
    d->init(magnora::designRate);
    if (tapeOn) {
        TapeOnSetter setter;
        d->buildUserInterface(&setter);
    }
    return d;
}

}  // namespace bench
