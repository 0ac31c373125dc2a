// Shared pieces of the tests: the build's class with its state in view, a UI that finds zones by
// label, bit patterns, and block runs.
#pragma once

#include "Magnora.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace test {

using Sample = magnora::Sample;
using Base = FAUSTCLASS;

constexpr bool isSingleBuild = magnora::singleBuild;
constexpr bool is48000 = magnora::designRate == 48000;

// The class with every member readable and writable, in declared order.
struct Probe : Base {
    using Base::onZone;
    using Base::startFlag;
    using Base::inputHighpass;
    using Base::driveZone;
    using Base::driveSmooth;
    using Base::inputStage;
    using Base::flutterDepthZone;
    using Base::flutterFreqZone;
    using Base::flutterSin;
    using Base::flutterCos;
    using Base::flutterCosCopy;
    using Base::flutterStep;
    using Base::flutterFade;
    using Base::flutterTapA;
    using Base::flutterTapB;
    using Base::wowDepthZone;
    using Base::wowFreqZone;
    using Base::wowSin;
    using Base::wowCos;
    using Base::wowCosCopy;
    using Base::wowStep;
    using Base::wowFade;
    using Base::wowTapA;
    using Base::wowTapB;
    using Base::tapeTypeZone;
    using Base::speedZone;
    using Base::satLowpass;
    using Base::satEmphasis;
    using Base::satOut;
    using Base::headLowpass1;
    using Base::headLowpass2;
    using Base::headOut;
    using Base::lowCut1;
    using Base::lowCut2;
    using Base::eqABump;
    using Base::eqABumpOut;
    using Base::eqALowpass1;
    using Base::eqALowpass2;
    using Base::eqBLowpass1;
    using Base::eqBLowpass2;
    using Base::eqCLowCut;
    using Base::eqCBump;
    using Base::eqCFeedback;
    using Base::eqCLoop;
    using Base::eqCLowpassA;
    using Base::eqCLowpassB;
    using Base::eqDBump;
    using Base::eqDFeedback;
    using Base::eqDLoop;
    using Base::eqDLowpassA;
    using Base::eqDLowpassB;
    using Base::tapeHissZone;
    using Base::hissLevel;
    using Base::noiseState;
    using Base::hissNoise;
    using Base::hissLowpass;
    using Base::hissHighpass;
    using Base::hissShaper;
    using Base::writeIndex;
    using Base::wowLine;
    using Base::flutterLine;
    using Base::flutterFeedback;
    using Base::flutterOut;
    using Base::outputHighpass;
    using Base::gainZone;
    using Base::gainSmooth;
    using Base::outputLowpass;
    using Base::sampleRate;

    void setZone(const std::string& label, FAUSTFLOAT value);
};

// A UI that records the zone of every control by label.
struct ZoneFinder : UI {
    std::map<std::string, FAUSTFLOAT*> zones;

    void openTabBox(const char*) override {}
    void openHorizontalBox(const char*) override {}
    void openVerticalBox(const char*) override {}
    void closeBox() override {}
    void addButton(const char* l, FAUSTFLOAT* z) override { zones[l] = z; }
    void addCheckButton(const char* l, FAUSTFLOAT* z) override { zones[l] = z; }
    void addVerticalSlider(const char* l, FAUSTFLOAT* z, FAUSTFLOAT, FAUSTFLOAT, FAUSTFLOAT, FAUSTFLOAT) override { zones[l] = z; }
    void addHorizontalSlider(const char* l, FAUSTFLOAT* z, FAUSTFLOAT, FAUSTFLOAT, FAUSTFLOAT, FAUSTFLOAT) override { zones[l] = z; }
    void addNumEntry(const char* l, FAUSTFLOAT* z, FAUSTFLOAT, FAUSTFLOAT, FAUSTFLOAT, FAUSTFLOAT) override { zones[l] = z; }
    void addHorizontalBargraph(const char*, FAUSTFLOAT*, FAUSTFLOAT, FAUSTFLOAT) override {}
    void addVerticalBargraph(const char*, FAUSTFLOAT*, FAUSTFLOAT, FAUSTFLOAT) override {}
    void addSoundfile(const char*, const char*, Soundfile**) override {}
};

inline void Probe::setZone(const std::string& label, FAUSTFLOAT value)
{
    ZoneFinder finder;
    buildUserInterface(&finder);
    *finder.zones.at(label) = value;
}

// Bit pattern of a float or double, for exact comparisons that also tell NaNs and zeros apart.
inline std::uint64_t bits(double v) { std::uint64_t b; std::memcpy(&b, &v, sizeof b); return b; }
inline std::uint32_t bits(float v) { std::uint32_t b; std::memcpy(&b, &v, sizeof b); return b; }

// The build's value of a constant given for the two design rates.
inline Sample perRate(double at48000, double at44100)
{
    return Sample(is48000 ? at48000 : at44100);
}

// A new instance, initialised at the design rate.
inline std::unique_ptr<Probe> makeProbe()
{
    auto p = std::make_unique<Probe>();
    p->init(magnora::designRate);
    return p;
}

// One history moved on by one sample in its documented layout: [2] takes [1], [1] takes [0].
// A stage run on its own, one sample at a time, moves its histories with this, as a sample of
// compute leaves them.
template <class T>
inline void shift(T (&h)[2]) { h[1] = h[0]; }

template <class T>
inline void shift(T (&h)[3]) { h[2] = h[1]; h[1] = h[0]; }

// Processes one sample and returns the output sample.
inline FAUSTFLOAT step(dsp& d, FAUSTFLOAT in = 0)
{
    FAUSTFLOAT out = 0;
    FAUSTFLOAT* ins = &in;
    FAUSTFLOAT* outs = &out;
    d.compute(1, &ins, &outs);
    return out;
}

// Sets first to name when it is still empty and the two histories differ in any bit.
template <class T, std::size_t N>
void noteFirstDifference(const char* name, const T (&actual)[N], const T (&expected)[N], std::string& first)
{
    if (first.empty() && std::memcmp(actual, expected, sizeof actual) != 0) first = name;
}

// Runs input through dsp in blocks of the given size and returns the output.
inline std::vector<FAUSTFLOAT> run(dsp& d, const std::vector<FAUSTFLOAT>& input, int block)
{
    std::vector<FAUSTFLOAT> output(input.size());
    for (std::size_t start = 0; start < input.size(); start += std::size_t(block)) {
        const int n = int(std::min<std::size_t>(std::size_t(block), input.size() - start));
        FAUSTFLOAT* in = const_cast<FAUSTFLOAT*>(input.data()) + start;
        FAUSTFLOAT* out = output.data() + start;
        d.compute(n, &in, &out);
    }
    return output;
}

}  // namespace test
