// The four filter kinds through their per-sample helpers, with the coefficients of this build:
// exact first outputs and groupings, and the gains a listener would measure.
#include "support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

namespace {

namespace k = magnora::k;
using test::Sample;

constexpr double kPi = 3.141592653589793;
constexpr double rate = magnora::designRate;

// Each kind run as a filter of its own, owning its state and shifting it after each sample.
template <const auto& s>
struct Lowpass1 {
    Sample y[2]{}, x[2]{};
    Sample operator()(Sample in)
    {
        x[0] = in;
        y[0] = magnora::lowpass1<s>(y[1], x[0], x[1]);
        y[1] = y[0];
        x[1] = x[0];
        return y[1];
    }
};

template <const auto& s>
struct Highpass1 {
    Sample y[2]{}, x[2]{};
    Sample operator()(Sample in)
    {
        x[0] = in;
        y[0] = magnora::highpass1<s>(y[1], x[0] - x[1]);
        y[1] = y[0];
        x[1] = x[0];
        return y[1];
    }
};

template <const auto& s>
struct Section {
    Sample v[3]{};
    Sample operator()(Sample in)
    {
        v[0] = magnora::sectionState<s>(in, v);
        const Sample out = magnora::sectionOutput<s>(v);
        v[2] = v[1];
        v[1] = v[0];
        return out;
    }
};

template <const auto& s>
struct Peak {
    Sample v[3]{};
    Sample operator()(Sample in)
    {
        const Sample P = s.m * v[1];
        v[0] = magnora::peakState<s>(in, P, v);
        const Sample out = magnora::peakOutput<s>(P, v);
        v[2] = v[1];
        v[1] = v[0];
        return out;
    }
};

using Filter = std::function<Sample(Sample)>;

// Butterworth cascades as the class builds them.
Filter thirdOrderHead()
{
    return [a = Lowpass1<k::headLowpass1>{}, b = Section<k::headLowpass2>{}](Sample x) mutable {
        return b(a(x));
    };
}

template <const auto& first, const auto& second>
Filter fourthOrder()
{
    return [a = Section<first>{}, b = Section<second>{}](Sample x) mutable { return b(a(x)); };
}

// Amplitude of the response to a unit sine at hz, once settled, measured by correlation over a
// whole number of periods.
double sineGain(Filter f, double hz, int settle)
{
    const long fs = magnora::designRate;
    const long period = fs / std::gcd(fs, long(hz));
    const long window = period * ((4096 + period - 1) / period);
    const double w = 2.0 * kPi * hz / rate;
    double re = 0.0, im = 0.0;
    for (long n = 0; n < settle + window; ++n) {
        const double y = double(f(Sample(std::sin(w * double(n)))));
        if (n >= settle) {
            re += y * std::cos(w * double(n));
            im += y * std::sin(w * double(n));
        }
    }
    return 2.0 * std::hypot(re, im) / double(window);
}

double dB(double gain) { return 20.0 * std::log10(gain); }

// A deterministic spread of state values, signs mixed, over several decades.
struct Values {
    std::uint32_t state = 12345u;
    Sample next()
    {
        state = state * 1103515245u + 12345u;
        const double unit = double(state >> 8) / double(1u << 24);  // [0, 1)
        return Sample((unit - 0.5) * std::pow(10.0, double(state % 5u) - 2.0));
    }
};

// From rest (state and previous input 0), the first output is the input coefficient times the
// input: b*x for the first-order kinds, b0*x for the second-order ones.
TEST(Sections, FirstOutputFromRestIsTheInputCoefficientTimesTheInput)
{
    for (const Sample x : {Sample(1), Sample(-0.37), Sample(2.5e-3), Sample(-7.0)}) {
        SCOPED_TRACE(x);
        const Sample zero = 0;
        EXPECT_EQ(test::bits(magnora::lowpass1<k::satLowpass>(zero, x, zero)), test::bits(k::satLowpass.b * x));
        EXPECT_EQ(test::bits(magnora::lowpass1<k::headLowpass1>(zero, x, zero)), test::bits(k::headLowpass1.b * x));
        EXPECT_EQ(test::bits(magnora::highpass1<k::lowCut>(zero, x - zero)), test::bits(k::lowCut.b * x));
        EXPECT_EQ(test::bits(magnora::highpass1<k::hissHighpass>(zero, x - zero)), test::bits(k::hissHighpass.b * x));

        // Both recursion groupings of a second-order section.
        EXPECT_EQ(test::bits(Section<k::eqALowpass2>{}(x)), test::bits(k::eqALowpass2.b0 * x));
        EXPECT_EQ(test::bits(Section<k::eqDLowpassA>{}(x)), test::bits(k::eqDLowpassA.b0 * x));

        EXPECT_EQ(test::bits(Peak<k::eqABump>{}(x)), test::bits(k::eqABump.b0 * x));
        EXPECT_EQ(test::bits(Peak<k::loopBump>{}(x)), test::bits(k::loopBump.b0 * x));
        Sample v[3] = {x, 0, 0};
        EXPECT_EQ(test::bits(magnora::peakOutputLess<k::loopBump>(zero, zero, v)), test::bits(k::loopBump.b0 * x));
    }
}

TEST(Sections, SilenceFromRestStaysExactlyZero)
{
    Lowpass1<k::headLowpass1> lp;
    Highpass1<k::lowCut> hp;
    Section<k::eqALowpass2> up;
    Section<k::eqDLowpassB> down;
    Peak<k::eqABump> peak;
    for (int n = 0; n < 64; ++n) {
        ASSERT_EQ(lp(0), 0) << n;
        ASSERT_EQ(hp(0), 0) << n;
        ASSERT_EQ(up(0), 0) << n;
        ASSERT_EQ(down(0), 0) << n;
        ASSERT_EQ(peak(0), 0) << n;
    }
    for (const Sample s : {lp.y[1], hp.y[1], up.v[1], up.v[2], down.v[1], down.v[2], peak.v[1], peak.v[2]})
        EXPECT_EQ(s, 0);
}

// Held input: Lowpass1 settles at g*x, Highpass1 at 0, the second-order kinds at x. An input
// alternating in sign: Lowpass1 and LowpassSection die away (zeros at half the sample rate),
// the peaking equaliser passes it with gain 1.
TEST(Sections, GainsAtDcAndHalfTheSampleRate)
{
    // The limits hold up to the rounding of the coefficients.
    const double tolerance = test::isSingleBuild ? 1e-5 : 1e-12;
    struct Case {
        const char* kind;
        std::function<Filter()> make;
        double dc;
        double nyquist;
    };
    const Case cases[] = {
        {"Lowpass1, gain 0.1", [] { return Filter(Lowpass1<k::satLowpass>{}); }, 0.1, 0.0},
        {"Lowpass1, a < 0", [] { return Filter(Lowpass1<k::headLowpass1>{}); }, 1.0, 0.0},
        {"Highpass1", [] { return Filter(Highpass1<k::lowCut>{}); }, 0.0, 1.0},
        {"LowpassSection, a1 > 0", [] { return Filter(Section<k::eqALowpass2>{}); }, 1.0, 0.0},
        {"LowpassSection, a1 < 0", [] { return Filter(Section<k::eqDLowpassA>{}); }, 1.0, 0.0},
        {"PeakEqualizer", [] { return Filter(Peak<k::eqABump>{}); }, 1.0, 1.0},
    };
    constexpr int settle = 12000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        const Sample x = Sample(0.75);
        Filter dc = c.make();
        Sample y = 0;
        for (int n = 0; n < settle; ++n) y = dc(x);
        EXPECT_NEAR(double(y), c.dc * double(x), tolerance * double(x));

        Filter alternating = c.make();
        double first = 0, last = 0;
        for (int n = 0; n < settle; ++n) {
            const double out = double(alternating(n % 2 == 0 ? x : -x));
            if (n == 0) first = out;
            if (n >= settle - 2) last = std::max(last, std::fabs(out));
        }
        ASSERT_NE(first, 0.0);
        EXPECT_NEAR(last, c.nyquist * double(x), tolerance * double(x));
    }
}

TEST(Sections, ChainAPeakRaises50HzBy3dB)
{
    EXPECT_NEAR(dB(sineGain(Peak<k::eqABump>{}, 50.0, 8000)), 3.00, 0.005);
}

// A Butterworth low-pass of any order is 3.01 dB down at its corner.
TEST(Sections, ButterworthCascadesAreDown3dBAtTheirCorner)
{
    struct Case {
        const char* what;
        Filter filter;
        double corner;
    };
    const Case cases[] = {
        {"order 2, 15 kHz", Section<k::eqALowpass2>{}, 15000.0},
        {"order 2, 12.5 kHz", Section<k::eqBLowpass2>{}, 12500.0},
        {"order 2, 20 kHz", Section<k::outputLowpass>{}, 20000.0},
        {"order 3, 15 kHz", thirdOrderHead(), 15000.0},
        {"order 4, 15 kHz", fourthOrder<k::eqCLowpassA, k::eqCLowpassB>(), 15000.0},
        {"order 4, 10 kHz", fourthOrder<k::eqDLowpassA, k::eqDLowpassB>(), 10000.0},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(dB(sineGain(c.filter, c.corner, 500)), -3.01, 0.005) << c.what;
    }
}

// The helpers evaluate exactly these groupings. For each, the test counts the states where a
// plausible other grouping gives different bits, so that the comparison is known to tell them
// apart.
TEST(Sections, HelpersUseTheirExactGroupings)
{
    static_assert(k::eqALowpass2.a1 > 0 && k::eqDLowpassA.a1 < 0);
    constexpr auto& up = k::eqALowpass2;  // a1 positive: both feedback terms subtracted together
    constexpr auto& down = k::eqDLowpassA;  // a1 negative: held as n = -a1, added to the input
    constexpr Sample n = -down.a1;
    constexpr auto& p = k::eqABump;
    constexpr auto& q = k::loopBump;

    Values values;
    int upDiffers = 0, downDiffers = 0, peakStateDiffers = 0, peakOutputDiffers = 0;
    for (int i = 0; i < 2000; ++i) {
        const Sample x = values.next(), x1 = values.next(), y1 = values.next(), f = values.next();
        const Sample v[3] = {values.next(), values.next(), values.next()};

        EXPECT_EQ(test::bits(magnora::lowpass1<k::satLowpass>(y1, x, x1)),
                  test::bits(k::satLowpass.a * y1 + k::satLowpass.b * (x + x1)));
        EXPECT_EQ(test::bits(magnora::highpass1<k::lowCut>(y1, x - x1)),
                  test::bits(k::lowCut.a * y1 + k::lowCut.b * (x - x1)));
        EXPECT_EQ(test::bits(magnora::sectionOutput<up>(v)), test::bits(up.b1 * v[1] + up.b0 * (v[0] + v[2])));

        const Sample upState = x - (up.a1 * v[1] + up.a2 * v[2]);
        EXPECT_EQ(test::bits(magnora::sectionState<up>(x, v)), test::bits(upState));
        upDiffers += upState != (x + (-up.a1) * v[1]) - up.a2 * v[2];

        const Sample downState = (x + n * v[1]) - down.a2 * v[2];
        EXPECT_EQ(test::bits(magnora::sectionState<down>(x, v)), test::bits(downState));
        downDiffers += downState != x - (down.a1 * v[1] + down.a2 * v[2]);

        // The peaking equaliser: the 64-bit builds add the input first and the b0 term first;
        // the 32-bit build adds the input last and the b0 term last.
        const Sample P = p.m * v[1];
        const Sample wideState = (x + P) - p.a2 * v[2];
        const Sample singleState = (P - p.a2 * v[2]) + x;
        const Sample wideOutput = (p.b0 * v[0] + p.b2 * v[2]) - P;
        const Sample singleOutput = (p.b2 * v[2] - P) + p.b0 * v[0];
        EXPECT_EQ(test::bits(magnora::peakState<p>(x, P, v)),
                  test::bits(test::isSingleBuild ? singleState : wideState));
        EXPECT_EQ(test::bits(magnora::peakOutput<p>(P, v)),
                  test::bits(test::isSingleBuild ? singleOutput : wideOutput));
        peakStateDiffers += wideState != singleState;
        peakOutputDiffers += wideOutput != singleOutput;

        // Less a further value, which is subtracted together with P, in every build.
        const Sample t = q.m * v[1];
        EXPECT_EQ(test::bits(magnora::peakOutputLess<q>(f, t, v)),
                  test::bits((q.b0 * v[0] + q.b2 * v[2]) - (f + t)));
        if (::testing::Test::HasFailure()) break;
    }
    EXPECT_GT(upDiffers, 0);
    EXPECT_GT(downDiffers, 0);
    EXPECT_GT(peakStateDiffers, 0);
    EXPECT_GT(peakOutputDiffers, 0);
}

}  // namespace
