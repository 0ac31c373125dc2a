// The workloads that the benchmark and the instruction count share: three scenarios of controls
// and input, run in blocks of a given size through one instance.
#pragma once

#include "Magnora.h"
#include "float_modes.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace bench {

enum class Scenario {
    Defaults,  // every control at its default: the tape path off
    On,        // every stage in use
    Silence,   // the On controls, a second of signal, then 30 s of silence
};

inline constexpr const char* scenarioName(Scenario s)
{
    return s == Scenario::Defaults ? "defaults" : s == Scenario::On ? "on" : "silence";
}

// A test signal with no stage at exact zero: two sines under a little noise.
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

// Sets the controls by label; labels it is not given keep their defaults.
struct ControlSetter : UI {
    struct Value {
        const char* label;
        FAUSTFLOAT value;
    };
    std::vector<Value> values;

    void set(const char* label, FAUSTFLOAT* zone) const
    {
        for (const Value& v : values)
            if (std::strcmp(v.label, label) == 0) *zone = v.value;
    }
    void openTabBox(const char*) override {}
    void openHorizontalBox(const char*) override {}
    void openVerticalBox(const char*) override {}
    void closeBox() override {}
    void addButton(const char* l, FAUSTFLOAT* z) override { set(l, z); }
    void addCheckButton(const char* l, FAUSTFLOAT* z) override { set(l, z); }
    void addVerticalSlider(const char* l, FAUSTFLOAT* z, FAUSTFLOAT, FAUSTFLOAT, FAUSTFLOAT, FAUSTFLOAT) override { set(l, z); }
    void addHorizontalSlider(const char* l, FAUSTFLOAT* z, FAUSTFLOAT, FAUSTFLOAT, FAUSTFLOAT, FAUSTFLOAT) override { set(l, z); }
    void addNumEntry(const char* l, FAUSTFLOAT* z, FAUSTFLOAT, FAUSTFLOAT, FAUSTFLOAT, FAUSTFLOAT) override { set(l, z); }
    void addHorizontalBargraph(const char*, FAUSTFLOAT*, FAUSTFLOAT, FAUSTFLOAT) override {}
    void addVerticalBargraph(const char*, FAUSTFLOAT*, FAUSTFLOAT, FAUSTFLOAT) override {}
    void addSoundfile(const char*, const char*, Soundfile**) override {}
};

// A fresh instance at the design rate, its controls set for the scenario.
inline std::unique_ptr<dsp> makeInstance(Scenario s)
{
    std::unique_ptr<dsp> d = std::make_unique<FAUSTCLASS>();
    d->init(magnora::designRate);
    if (s != Scenario::Defaults) {
        ControlSetter setter;
        setter.values = {{"ON", 1},           {"drive", FAUSTFLOAT(0.8)},  {"tapehiss", FAUSTFLOAT(0.5)},
                         {"wowdepth", FAUSTFLOAT(0.02)}, {"wowfreq", 1}, {"flutterdepth", 1},
                         {"flutterfreq", 10}, {"tapetype", 1}};
        d->buildUserInterface(&setter);
    }
    return d;
}

// The input of a scenario: one second of signal, followed by 30 s of silence in Silence.
inline std::vector<FAUSTFLOAT> scenarioInput(Scenario s)
{
    std::vector<FAUSTFLOAT> x = testSignal(std::size_t(magnora::designRate));
    if (s == Scenario::Silence) x.resize(x.size() + 30 * std::size_t(magnora::designRate), 0);
    return x;
}

// Runs the whole input through d in blocks of the given size (the last block may be shorter),
// each block under the host's flush-to-zero modes when hostModes is set, as the hosts do it.
inline void run(dsp& d, const std::vector<FAUSTFLOAT>& input, std::vector<FAUSTFLOAT>& output,
                std::size_t block, bool hostModes)
{
    output.resize(input.size());
    for (std::size_t at = 0; at < input.size(); at += block) {
        const int n = int(std::min(block, input.size() - at));
        FAUSTFLOAT* in = const_cast<FAUSTFLOAT*>(input.data()) + at;
        FAUSTFLOAT* out = output.data() + at;
        std::optional<magnora::ScopedFloatModes> modes;
        if (hostModes) modes.emplace();
        d.compute(n, &in, &out);
    }
}

}  // namespace bench
