// Coefficient design for the tape machine: every constant of the processing class, as a rule of
// the design rate. All arithmetic is 64-bit, rounded after every operation in the order written;
// the tangent, sine, cosine, power and exponential are the C library's 64-bit functions.
//
// The build runs these rules once per design rate (make_constants.cpp) and compiles the results
// into the class as literal constants, so the audio thread never evaluates a transcendental
// function for a fixed coefficient. The tests run them again and compare bit for bit.
#pragma once

#include <cmath>

namespace magnora::design {

constexpr double pi = 3.141592653589793;

// First-order section: y = a*y[1] + b*(x[0] +/- x[1]).
struct FirstOrder {
    double a;
    double b;
};

// Second-order low-pass section in direct form II; b2 equals b0.
struct LowpassSection {
    double a1;
    double a2;
    double b0;
    double b1;
};

// Second-order peaking equaliser in direct form II; b1 equals a1.
struct PeakEqualizer {
    double a1;
    double a2;
    double b0;
    double b2;
};

// Bilinear prewarping: puts a corner or centre frequency f exactly in place at the design rate.
// pi*f is rounded before the division, so this equals ((2*pi*f)*0.5)/rate bit for bit.
inline double prewarp(double f, double rate) { return 1.0 / std::tan((pi * f) / rate); }

// g/(1 + s). The reciprocal of d is rounded before the gain is applied.
inline FirstOrder lowpass1(double fc, double g, double rate)
{
    const double c = prewarp(fc, rate);
    const double d = 1.0 + c;
    return {-((1.0 - c) / d), (1.0 / d) * g};
}

// g*s/(1 + s).
inline FirstOrder highpass1(double fc, double g, double rate)
{
    const double c = prewarp(fc, rate);
    const double d = 1.0 + c;
    return {-((1.0 - c) / d), (c / d) * g};
}

// 1/(1 + zeta*s + s^2).
inline LowpassSection lowpassSection(double fc, double zeta, double rate)
{
    const double c = prewarp(fc, rate);
    const double e = c * c;
    const double d = (1.0 + zeta * c) + e;
    return {(2.0 * (1.0 - e)) / d, ((1.0 - zeta * c) + e) / d, 1.0 / d, 2.0 / d};
}

// Damping of one Butterworth section, -2*cos(theta), in 64-bit arithmetic. These are not the
// nearest doubles of the exact values (sqrt 2, 1, 2*cos(3*pi/8)), and the coefficients follow
// from these, not from those.
inline double butterworthDamping(double theta) { return -2.0 * std::cos(theta); }
inline double butterworth2() { return butterworthDamping(-pi + pi / 4.0); }             // ~sqrt 2
inline double butterworth3() { return butterworthDamping(-pi + pi / 3.0); }             // ~1
inline double butterworth4a() { return butterworthDamping(-pi + pi / 8.0); }            // 2cos(pi/8)
inline double butterworth4b() { return butterworthDamping(-pi + (3.0 * pi) / 8.0); }    // 2cos(3pi/8)

// (1 + wz*s + s^2)/(1 + wp*s + s^2): level in dB, centre and bandwidth in Hz.
inline PeakEqualizer peakEqualizer(double level, double centre, double bandwidth, double rate)
{
    const double T = 1.0 / rate;
    const double w = 2.0 * pi * centre;
    const double bw = (bandwidth * T) / std::sin(w * T);
    const double wp = pi * bw;
    const double wz = std::pow(10.0, level / 20.0) * wp;
    const double c = 1.0 / std::tan((w * 0.5) / rate);
    const double e = c * c;
    const double d = (1.0 + wp * c) + e;
    return {(2.0 * (1.0 - e)) / d, ((1.0 - wp * c) + e) / d, ((1.0 + wz * c) + e) / d,
            ((1.0 - wz * c) + e) / d};
}

// Inverting DC-blocking high-passes of the input and output stages: -A*s/(s + w), taken to the
// design rate by the bilinear transform without prewarping. Both were tuned at 48000 Hz, by their
// pole p and their gain there; w and A follow from those.
struct DcBlocker {
    double w;  // analogue corner, rad/s
    double A;  // analogue gain
};

inline DcBlocker dcBlocker(double pole48000, double gain48000)
{
    const double w = (96000.0 * (1.0 - pole48000)) / (1.0 + pole48000);
    return {w, gain48000 * (1.0 + w / 96000.0)};
}

inline DcBlocker inputBlocker() { return dcBlocker(0.9990780787396913, 13.244337209914981); }
inline DcBlocker outputBlocker() { return dcBlocker(0.9990796592749664, 12.339711748356336); }

inline double blockerPole(DcBlocker h, double rate)
{
    const double k = h.w / (2.0 * rate);
    return (1.0 - k) / (1.0 + k);
}

inline double blockerGain(DcBlocker h, double rate) { return h.A / (1.0 + h.w / (2.0 * rate)); }

// The input stage splits its gain into a fixed reference (its gain at 48000 Hz over 48000, held
// to 15 digits) and a per-rate scale. At the two shipped design rates three of its constants are
// the tuned values, not what the rules give in 64-bit arithmetic: the pole and the scale at 48000
// and the gain at 44100 each differ from their rule by one unit in the last place.
constexpr double inputGainRef = 0.000275923691873229;

inline double inputPole(double rate)
{
    return rate == 48000.0 ? 0.9990780787396913 : blockerPole(inputBlocker(), rate);
}

inline double inputGain(double rate)
{
    return rate == 44100.0 ? 13.243797323526692 : blockerGain(inputBlocker(), rate);
}

inline double inputScale(double rate)
{
    return rate == 48000.0 ? 47999.99999999997 : inputGain(rate) / inputGainRef;
}

// The output stage holds its 48000 Hz gain as designRate*outputGainRef and corrects other rates
// with a separate factor, exactly 1 at 48000.
constexpr double outputGainRef = 0.000257077328090757;

inline double outputPole(double rate) { return blockerPole(outputBlocker(), rate); }
inline double outputBaseGain(double rate) { return rate * outputGainRef; }

inline double outputRateFactor(double rate)
{
    const DcBlocker h = outputBlocker();
    return ((48000.0 / rate) * (1.0 + h.w / 96000.0)) / (1.0 + h.w / (2.0 * rate));
}

// The hiss generator's integers span +-(2^31 - 1); this gain, folded into the hiss filters,
// takes them to +-1.
constexpr double noiseScale = 1.0 / 2147483647.0;

// Calls emit(name, value) for every constant of the class at the given design rate, where value
// is a double, a FirstOrder, a LowpassSection or a PeakEqualizer. This list is the one place
// where a section's kind and parameters are chosen.
template <class Emit>
void forEachConstant(double rate, Emit&& emit)
{
    // Input drive and output gain stages: the drive and gain smoothers (pole 0.993, scaled so that
    // they settle at (e^x - 1)/(e - 1)), and the bypass, one tenth of the driven input.
    emit("smootherPole", 0.993);
    emit("smootherScale", (1.0 - 0.993) / (std::exp(1.0) - 1.0));
    emit("bypassScale", 0.1);
    emit("inputPole", inputPole(rate));
    emit("inputGain", inputGain(rate));
    emit("inputGainRef", inputGainRef);
    emit("inputScale", inputScale(rate));
    emit("outputPole", outputPole(rate));
    emit("outputGainRef", outputGainRef);
    emit("outputBaseGain", outputBaseGain(rate));
    emit("outputRateFactor", outputRateFactor(rate));
    emit("outputLowpass", lowpassSection(20000.0, butterworth2(), rate));

    // Saturator and head: the emphasis around the saturating curve, a third-order Butterworth at 15 kHz, two 25 Hz low cuts.
    emit("emphasis", 0.3);
    emit("satLowpass", lowpass1(4500.0, 0.1, rate));
    emit("headLowpass1", lowpass1(15000.0, 1.0, rate));
    emit("headLowpass2", lowpassSection(15000.0, butterworth3(), rate));
    emit("lowCut", highpass1(25.0, 1.0, rate));

    // First tape type: chain A (bump, 12.5 kHz and 15 kHz low-passes), chain B.
    emit("eqABump", peakEqualizer(3.0, 50.0, 2.5 * 50.0, rate));
    emit("eqALowpass1", lowpass1(12500.0, 1.0, rate));
    emit("eqALowpass2", lowpassSection(15000.0, butterworth2(), rate));
    emit("eqBLowpass1", lowpass1(10000.0, 1.0, rate));
    emit("eqBLowpass2", lowpassSection(12500.0, butterworth2(), rate));

    // Second tape type: chains C and D share the bump and the loop; fourth-order Butterworth
    // low-passes at 15 kHz (C) and 10 kHz (D).
    emit("eqCLowCut", highpass1(35.0, 1.0, rate));
    emit("loopBump", peakEqualizer(6.0, 75.0, 2.5 * 75.0, rate));
    emit("loopFeedback", lowpass1(4500.0, 1.0, rate));
    emit("eqCLowpassA", lowpassSection(15000.0, butterworth4a(), rate));
    emit("eqCLowpassB", lowpassSection(15000.0, butterworth4b(), rate));
    emit("eqDLowpassA", lowpassSection(10000.0, butterworth4a(), rate));
    emit("eqDLowpassB", lowpassSection(10000.0, butterworth4b(), rate));

    // Tape hiss: a level smoother settling at 0.0316 (about -30 dB) at full "tapehiss", two bands
    // of the generator mixed 1 : 0.2, and a Butterworth shaper whose corner is 7500*(2 - speed) Hz.
    emit("hissSmootherPole", 0.9999);
    emit("hissLevelScale", 3.159999999999652e-06);
    emit("hissHighMix", 0.2);
    emit("hissDamping", butterworth2());
    emit("hissLowpass", lowpass1(250.0, noiseScale, rate));
    emit("hissHighpass", highpass1(3000.0, noiseScale, rate));
    emit("hissTanFactor", (pi * 7500.0) / rate);

    // Wow and flutter: 5 ms of delay per unit of depth, 2*pi/rate radians per sample per Hz,
    // and cross-fades that take a tenth of a second.
    emit("depthUnit", rate / 200.0);
    emit("omegaPerHz", (2.0 * pi) / rate);
    emit("fadeStep", 1.0 / (rate / 10.0));
}

}  // namespace magnora::design
