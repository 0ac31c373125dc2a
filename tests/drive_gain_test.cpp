// The input drive and output gain stages, seen through the whole class with "ON" off, where the
// output is the input through both stages and the bypass scale 0.1.
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numeric>
#include <vector>

namespace {

using test::makeProbe;

namespace k = magnora::k;
using test::Sample;

constexpr double kPi = 3.141592653589793;

std::vector<FAUSTFLOAT> sine(double hz, int count)
{
    std::vector<FAUSTFLOAT> x(std::size_t(count), 0);
    for (int n = 0; n < count; ++n)
        x[std::size_t(n)] = FAUSTFLOAT(std::sin(2.0 * kPi * hz * n / magnora::designRate));
    return x;
}

// Amplitude of the hz component of y over its last `window` samples (a whole number of periods).
double amplitude(const std::vector<FAUSTFLOAT>& y, double hz, std::size_t window)
{
    double re = 0, im = 0;
    for (std::size_t n = y.size() - window; n < y.size(); ++n) {
        const double w = 2.0 * kPi * hz * double(n) / magnora::designRate;
        re += double(y[n]) * std::cos(w);
        im += double(y[n]) * std::sin(w);
    }
    return 2.0 * std::hypot(re, im) / double(window);
}

// A whole number of periods of 1 kHz at the design rate: 48 samples at 48000, 441 at 44100.
std::size_t kiloHertzWindow()
{
    const long period = magnora::designRate / std::gcd(long(magnora::designRate), 1000L);
    return std::size_t(period * ((4096 + period - 1) / period));
}

// After instanceClear, an input 1 gives on its first sample: both high-pass states hold their
// input, each smoother holds its per-block input, and the two inverting stages cancel in sign.
TEST(DriveGain, FirstSampleAfterClearIsTheProductOfBothStages)
{
    auto p = makeProbe();  // "ON" 0, "drive" 0.5, "gain" 0.5
    std::vector<FAUSTFLOAT> y = test::run(*p, {FAUSTFLOAT(1)}, 1);

    const Sample one = 1;
    const Sample driveIn = k::smootherScale * (std::exp(Sample(FAUSTFLOAT(0.5))) - one);
    const Sample gainIn = k::smootherScale * (std::exp(one - Sample(FAUSTFLOAT(0.5))) - one);
    EXPECT_EQ(test::bits(p->inputHighpass[0]), test::bits(one));
    EXPECT_EQ(test::bits(p->driveSmooth[0]), test::bits(driveIn));
    EXPECT_EQ(test::bits(p->gainSmooth[0]), test::bits(gainIn));
    EXPECT_EQ(test::bits(p->outputHighpass[0]), test::bits(p->inputStage[0] * k::bypassScale));

    // The class's grouping, with the terms in zero previous states dropped (each adds an exact
    // zero). The 64-bit builds apply the input gain as inputScale*(inputGainRef*drive), the
    // 32-bit build as inputGain*drive; 44100 builds apply the rate factor last.
    Sample input, output;
    if constexpr (test::isSingleBuild) {
        input = -(k::inputGain * driveIn);
        output = ((gainIn - one) * k::outputBaseGain) * (k::bypassScale * input) * k::outputRateFactor;
    } else {
        input = -(k::inputScale * (k::inputGainRef * driveIn));
        output = (k::bypassScale * input) * -(k::outputBaseGain * (one - gainIn));
        if (!test::is48000) output = output * k::outputRateFactor;
    }
    EXPECT_EQ(test::bits(p->inputStage[0]), test::bits(input));
    const Sample outputSample = k::outputLowpass.b0 * output;
    EXPECT_GT(y[0], 0);
    EXPECT_EQ(test::bits(y[0]), test::bits(FAUSTFLOAT(outputSample))) << y[0] << " against " << outputSample;

    // The same product written factor by factor: b0, the output gain at the design rate, the gain
    // factor, the bypass scale, the input gain and the drive factor. Grouped that way it is a
    // different rounding of the same number: one ulp off at 48000 and in 32 bits, equal at 44100.
    const Sample outputGain = test::is48000 ? k::outputBaseGain : k::outputRateFactor * k::outputBaseGain;
    const Sample product = k::outputLowpass.b0 * outputGain * (one - gainIn) * k::bypassScale
                           * k::inputGain * driveIn;
    EXPECT_GE(outputSample, std::nextafter(product, Sample(0))) << product;
    EXPECT_LE(outputSample, std::nextafter(product, Sample(1))) << product;
}

// "drive" 0 holds the drive factor at exactly 0, so with "ON" 0 nothing reaches the output.
TEST(DriveGain, DriveZeroIsSilent)
{
    auto p = makeProbe();
    p->setZone("drive", 0);
    std::vector<FAUSTFLOAT> x = sine(1000.0, 2048);
    for (std::size_t n = 0; n < x.size(); n += 7) x[n] += FAUSTFLOAT(0.5);
    const std::vector<FAUSTFLOAT> y = test::run(*p, x, 256);
    for (std::size_t n = 0; n < y.size(); ++n) ASSERT_EQ(y[n], 0) << "sample " << n;
    EXPECT_EQ(p->driveSmooth[0], 0);
    EXPECT_EQ(p->inputStage[0], 0);
}

// "gain" 0 drives the smoothed attenuation to 1 up to rounding: about 1e-14 short in 64 bits and
// about 1.3e-5 in 32 bits, which leaves the output some 98 dB below "gain" 1. "gain" 1 holds it
// at exactly 0.
TEST(DriveGain, GainZeroIsSilentInPractice)
{
    const int settle = 8192;
    const std::size_t window = kiloHertzWindow();
    const std::vector<FAUSTFLOAT> x = sine(1000.0, settle + int(window));

    auto full = makeProbe();
    full->setZone("gain", 1);
    const double fullLevel = amplitude(test::run(*full, x, 512), 1000.0, window);
    EXPECT_EQ(full->gainSmooth[0], 0);

    auto muted = makeProbe();
    muted->setZone("gain", 0);
    const double mutedLevel = amplitude(test::run(*muted, x, 512), 1000.0, window);
    const double shortfall = 1.0 - double(muted->gainSmooth[0]);
    const double dB = 20.0 * std::log10(mutedLevel / fullLevel);
    if constexpr (test::isSingleBuild) {
        EXPECT_NEAR(shortfall, 1.3e-5, 0.1e-5);
        EXPECT_NEAR(dB, -98.0, 1.0);
    } else {
        EXPECT_GE(shortfall, 0.0);
        EXPECT_LT(shortfall, 2e-14);
        EXPECT_LT(dB, -250.0);
    }
}

// At the default controls the input stage passes about 5.0 and the output stage about 7.7,
// times the bypass scale 0.1: a 1 kHz sine of amplitude 1 comes out at about 3.8.
TEST(DriveGain, DefaultControlsGiveAbout3Point8At1kHz)
{
    auto p = makeProbe();
    const std::size_t window = kiloHertzWindow();
    const std::vector<FAUSTFLOAT> y = test::run(*p, sine(1000.0, 4096 + int(window)), 512);
    EXPECT_NEAR(amplitude(y, 1000.0, window), 3.8, 0.1);
}

// "ON" is truncated toward zero: 0.99 is off, bit for bit, and 1 is on.
TEST(DriveGain, OnBelowOneCountsAsOff)
{
    const std::vector<FAUSTFLOAT> x = sine(440.0, 1024);
    const auto outputWithOn = [&x](FAUSTFLOAT on) {
        auto p = makeProbe();
        p->setZone("ON", on);
        return test::run(*p, x, 128);
    };
    const std::vector<FAUSTFLOAT> off = outputWithOn(0);
    const std::vector<FAUSTFLOAT> almost = outputWithOn(FAUSTFLOAT(0.99));
    const std::vector<FAUSTFLOAT> on = outputWithOn(1);
    for (std::size_t n = 0; n < off.size(); ++n)
        ASSERT_EQ(test::bits(almost[n]), test::bits(off[n])) << "sample " << n;
    EXPECT_NE(on, off);
}

// Both stages block DC, so a held input dies away after its onset, with "ON" off or on.
TEST(DriveGain, ConstantInputDecaysToZero)
{
    const std::vector<FAUSTFLOAT> x(24000, FAUSTFLOAT(0.5));
    for (const FAUSTFLOAT on : {FAUSTFLOAT(0), FAUSTFLOAT(1)}) {
        SCOPED_TRACE(on);
        auto p = makeProbe();
        p->setZone("ON", on);
        const std::vector<FAUSTFLOAT> y = test::run(*p, x, 1000);
        double peak = 0, tail = 0;
        for (std::size_t n = 0; n < y.size(); ++n) {
            peak = std::max(peak, std::fabs(double(y[n])));
            if (n >= y.size() - 1000) tail = std::max(tail, std::fabs(double(y[n])));
        }
        EXPECT_GT(peak, 0.01);
        EXPECT_LT(tail, 1e-4 * peak);
    }
}

}  // namespace
