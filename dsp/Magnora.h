// Magnora: a tape machine behind FAUST's dsp interface. One input, one output, ten controls.
//
// Per sample: input drive, saturation and head filtering, four tape equalisation chains (all of
// them running, one of them taken), tape hiss, wow and flutter delay lines with their output loop,
// the "ON" selection and the output gain stage.
//
// A build configuration supplies FAUSTFLOAT (the sample and control type), FAUSTCLASS (the class
// name) and magnora_config.h, written by make_constants: the internal sample type and every
// constant of the design rate.
#ifndef MAGNORA_PROCESSING_CLASS_H
#define MAGNORA_PROCESSING_CLASS_H

#include <faust/dsp/dsp.h>
#include <faust/gui/UI.h>
#include <faust/gui/meta.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <iterator>

#include "magnora_config.h"

#ifndef FAUSTCLASS
#define FAUSTCLASS Magnora
#endif

namespace magnora {

inline constexpr bool singleBuild = isSingle<Sample>;

// The library functions of the sample type: exp and tan, or expf and tanf.
inline Sample libExp(Sample x)
{
    if constexpr (singleBuild) return ::expf(x); else return ::exp(x);
}

inline Sample libTan(Sample x)
{
    if constexpr (singleBuild) return ::tanf(x); else return ::tan(x);
}

// A switch zone truncated toward zero to the int that selects. C++ leaves the conversion
// undefined for NaN and for values beyond int's range, so those are settled first: NaN gives 0
// (nothing selected) and out-of-range values saturate to INT_MIN or INT_MAX.
inline int truncateToInt(FAUSTFLOAT v)
{
    if (!(v == v)) return 0;
    if (v >= FAUSTFLOAT(2147483648.0)) return INT_MAX;
    if (v <= FAUSTFLOAT(-2147483648.0)) return INT_MIN;
    return int(v);
}

// The cross-fade controller's comparisons. The 32-bit build tests equality and order with
// ordered comparisons only, so where one operand is NaN it finds the two equal, and "at least"
// and "at most" true; the 64-bit builds use the IEEE results.
inline bool differs(Sample a, Sample b)
{
    if constexpr (singleBuild) return a < b || b < a; else return a != b;
}

inline bool atLeast(Sample a, Sample b)
{
    if constexpr (singleBuild) return !(a < b); else return a >= b;
}

inline bool atMost(Sample a, Sample b)
{
    if constexpr (singleBuild) return !(a > b); else return a <= b;
}

// max(0, x) and min(1, x) as the controller forms them: a NaN becomes 0 and 1 respectively.
inline Sample atLeastZero(Sample x) { return Sample(0) < x ? x : Sample(0); }
inline Sample atMostOne(Sample x) { return x < Sample(1) ? x : Sample(1); }

// Delay lines: 8192 entries, addressed through the low 13 bits of the write counter.
inline constexpr int lineLength = 8192;
inline constexpr unsigned lineMask = 8191u;
inline constexpr Sample maxTapDelay = 4096;

// Whole-sample delay of a tap: clamped to 0..4096 before the conversion, so that NaN and the
// infinities become 0 or 4096 and never reach a float-to-int conversion.
inline unsigned tapDelay(Sample d)
{
    const Sample k = atLeastZero(d);
    return unsigned(int(k < maxTapDelay ? k : maxTapDelay));
}

inline unsigned tapPosition(int writeIndex, Sample delay)
{
    return (unsigned(writeIndex) - tapDelay(delay)) & lineMask;
}

template <class... Histories>
inline void clearAll(Histories&... h)
{
    ((void)std::fill(std::begin(h), std::end(h), 0), ...);
}

template <class T>
inline void shift(T (&h)[2]) { h[1] = h[0]; }

template <class T>
inline void shift(T (&h)[3]) { h[2] = h[1]; h[1] = h[0]; }

template <class... Histories>
inline void shiftAll(Histories&... h) { (shift(h), ...); }

}  // namespace magnora

// Squares a value of the internal sample type: the hiss shaper's tangent.
static inline magnora::Sample Magnora_faustpower2_f(magnora::Sample value)
{
    return value * value;
}

class FAUSTCLASS : public dsp {
    using Sample = magnora::Sample;

  public:
    FAUSTCLASS() = default;
    ~FAUSTCLASS() override = default;

    int getNumInputs() override { return 1; }
    int getNumOutputs() override { return 1; }

    void buildUserInterface(UI* ui) override
    {
        ui->openVerticalBox("Magnora");
        ui->addCheckButton("ON", &onZone);
        ui->addHorizontalSlider("drive", &driveZone, FAUSTFLOAT(0.5), FAUSTFLOAT(0.0),
                                FAUSTFLOAT(1.0), FAUSTFLOAT(1e-05));
        ui->addHorizontalSlider("flutterdepth", &flutterDepthZone, FAUSTFLOAT(0.0),
                                FAUSTFLOAT(0.0), FAUSTFLOAT(3.0), FAUSTFLOAT(0.0001));
        ui->addHorizontalSlider("flutterfreq", &flutterFreqZone, FAUSTFLOAT(4.0), FAUSTFLOAT(4.0),
                                FAUSTFLOAT(60.0), FAUSTFLOAT(1e-05));
        ui->addHorizontalSlider("gain", &gainZone, FAUSTFLOAT(0.5), FAUSTFLOAT(0.0),
                                FAUSTFLOAT(1.0), FAUSTFLOAT(1e-05));
        ui->addCheckButton("speed", &speedZone);
        ui->addHorizontalSlider("tapehiss", &tapeHissZone, FAUSTFLOAT(0.0), FAUSTFLOAT(0.0),
                                FAUSTFLOAT(1.0), FAUSTFLOAT(1e-05));
        ui->addHorizontalSlider("tapetype", &tapeTypeZone, FAUSTFLOAT(0.0), FAUSTFLOAT(0.0),
                                FAUSTFLOAT(1.0), FAUSTFLOAT(1.0));
        ui->addHorizontalSlider("wowdepth", &wowDepthZone, FAUSTFLOAT(0.0), FAUSTFLOAT(0.0),
                                FAUSTFLOAT(0.03), FAUSTFLOAT(1e-05));
        ui->addHorizontalSlider("wowfreq", &wowFreqZone, FAUSTFLOAT(0.0), FAUSTFLOAT(0.0),
                                FAUSTFLOAT(4.0), FAUSTFLOAT(1e-05));
        ui->closeBox();
    }

    int getSampleRate() override { return sampleRate; }

    static void classInit(int /*sample_rate*/) {}

    void init(int sample_rate) override
    {
        classInit(sample_rate);
        instanceInit(sample_rate);
    }

    void instanceInit(int sample_rate) override
    {
        instanceConstants(sample_rate);
        instanceResetUserInterface();
        instanceClear();
    }

    // Every coefficient is fixed for the design rate; the host's rate is only recorded.
    void instanceConstants(int sample_rate) override { sampleRate = sample_rate; }

    void instanceResetUserInterface() override
    {
        onZone = FAUSTFLOAT(0.0);
        driveZone = FAUSTFLOAT(0.5);
        flutterDepthZone = FAUSTFLOAT(0.0);
        flutterFreqZone = FAUSTFLOAT(4.0);
        wowDepthZone = FAUSTFLOAT(0.0);
        wowFreqZone = FAUSTFLOAT(0.0);
        tapeTypeZone = FAUSTFLOAT(0.0);
        speedZone = FAUSTFLOAT(0.0);
        tapeHissZone = FAUSTFLOAT(0.0);
        gainZone = FAUSTFLOAT(0.5);
    }

    void instanceClear() override
    {
        magnora::clearAll(startFlag, inputHighpass, driveSmooth, inputStage, flutterSin, flutterCos,
                          flutterCosCopy, flutterStep, flutterFade, flutterTapA, flutterTapB,
                          wowSin, wowCos, wowCosCopy, wowStep, wowFade, wowTapA, wowTapB,
                          satLowpass, satEmphasis, satOut, headLowpass1, headLowpass2, headOut,
                          lowCut1, lowCut2, eqABump, eqABumpOut, eqALowpass1, eqALowpass2,
                          eqBLowpass1, eqBLowpass2, eqCLowCut, eqCBump, eqCFeedback, eqCLoop,
                          eqCLowpassA, eqCLowpassB, eqDBump, eqDFeedback, eqDLoop, eqDLowpassA,
                          eqDLowpassB, hissLevel, noiseState, hissNoise, hissLowpass,
                          hissHighpass, hissShaper, wowLine, flutterLine, flutterFeedback,
                          flutterOut, outputHighpass, gainSmooth, outputLowpass);
        writeIndex = 0;
    }

    // A new, zero-filled instance; the caller initialises it.
    FAUSTCLASS* clone() override { return new FAUSTCLASS(); }

    void metadata(Meta* m) override
    {
        // The Max externals compute with 64-bit state, the VST plug-in with 32-bit state.
        m->declare("compile_options",
                   magnora::singleBuild
                       ? "-a vst -lang cpp -es 1 -single -ftz 0"
                       : "-a /usr/local/share/faust/max-msp/max-msp64 -lang cpp -es 1 -double -ftz 0");
        m->declare("filename", "Magnora.dsp");
        m->declare("name", "Magnora");
    }

    using dsp::compute;

    // One block. The state stays in the members rather than in block locals: with some 130
    // values of state the loop cannot keep it in registers across samples anyway, and taking away
    // the output buffer's possible aliasing of the members changes no measured instruction count.

    void compute(int count, FAUSTFLOAT** inputs, FAUSTFLOAT** outputs) override
    {
        namespace k = magnora::k;
        using magnora::lowpass1;
        using magnora::highpass1;
        using magnora::sectionState;
        using magnora::sectionOutput;
        constexpr bool single = magnora::singleBuild;
        constexpr Sample one = 1;

        const FAUSTFLOAT* input = inputs[0];
        FAUSTFLOAT* output = outputs[0];

        // Controls, read once per block, and the values that follow from them.
        const ZoneValues zone = readZones();
        const int onSelect = magnora::truncateToInt(zone.on);
        const Sample driveSmoothInput = k::smootherScale * (magnora::libExp(Sample(zone.drive)) - one);
        const Sample flutterDepthSamples = k::depthUnit * Sample(zone.flutterDepth);
        const Sample flutterOmega = k::omegaPerHz * Sample(zone.flutterFreq);
        const Sample wowDepthSamples = k::depthUnit * Sample(zone.wowDepth);
        const Sample wowOmega = k::omegaPerHz * Sample(zone.wowFreq);
        const int tapeTypeSelect = magnora::truncateToInt(zone.tapeType);
        const FAUSTFLOAT speed = zone.speed;
        const int speedSelect = magnora::truncateToInt(speed);
        // "speed" also moves the hiss corner, untruncated: 0.5 puts it at 11250 Hz. Hosts keep it
        // within [0, 1]; a value outside enters the tangent as it stands.
        const Sample hissShaperTan = magnora::libTan(k::hissTanFactor * (Sample(2) - Sample(speed)));
        const Sample hissShaperInvTan = one / hissShaperTan;
        Sample hissShaperNorm;
        if constexpr (single) {
            hissShaperNorm = one / ((hissShaperInvTan + k::hissDamping) * hissShaperInvTan + one);
        } else {
            hissShaperNorm = one / ((k::hissDamping + hissShaperInvTan) / hissShaperTan + one);
        }
        const Sample hissLevelInput = k::hissLevelScale * Sample(zone.tapeHiss);
        Sample hissShaperA2;
        if constexpr (single) {
            hissShaperA2 = hissShaperInvTan * (hissShaperInvTan - k::hissDamping) + one;
        } else {
            hissShaperA2 = (hissShaperInvTan - k::hissDamping) / hissShaperTan + one;
        }
        const Sample hissShaperA1 = Sample(2) * (one - one / Magnora_faustpower2_f(hissShaperTan));
        const Sample gainSmoothInput = k::smootherScale * (magnora::libExp(one - Sample(zone.gain)) - one);

        for (int i = 0; i < count; ++i) {
            startFlag[0] = 1;
            const Sample x = Sample(input[i]);

            // Input drive: an inverting DC-blocking high-pass near 7 Hz whose gain follows the
            // smoothed "drive". Its gain is held as a reference times a per-rate scale.
            inputHighpass[0] = x + k::inputPole * inputHighpass[1];
            driveSmooth[0] = driveSmoothInput + k::smootherPole * driveSmooth[1];
            if constexpr (single) {
                inputStage[0] = (k::inputGain * inputHighpass[1] + (-k::inputGain) * inputHighpass[0])
                                * driveSmooth[0];
            } else {
                inputStage[0] = k::inputScale * (inputHighpass[0] * (0 - k::inputGainRef * driveSmooth[0]))
                                + k::inputGain * (driveSmooth[0] * inputHighpass[1]);
            }

            // Flutter, then wow: oscillators, delay targets and cross-fade controllers. Both
            // oscillators start from cosine 1 on the first sample after a reset.
            const Sample startPulse = Sample(1 - startFlag[1]);
            modulate(flutterDepthSamples, flutterOmega, startPulse, flutterSin, flutterCos,
                     flutterCosCopy, flutterStep, flutterFade, flutterTapA, flutterTapB);
            modulate(wowDepthSamples, wowOmega, startPulse, wowSin, wowCos, wowCosCopy, wowStep,
                     wowFade, wowTapA, wowTapB);

            // Saturation: a tenth of the driven signal, low-passed at 4500 Hz, through
            // tanh(2.5w) = 2/(exp(-5w) + 1) - 1 between a de-emphasis and a re-emphasis.
            satLowpass[0] = lowpass1<k::satLowpass>(satLowpass[1], inputStage[0], inputStage[1]);
            satEmphasis[0] = satLowpass[0] - k::emphasis * satEmphasis[1];
            {
                const Sample e = magnora::libExp(Sample(-5) * satEmphasis[0]);
                const Sample q = Sample(2) / (e + one);
                if constexpr (single) {
                    satOut[0] = q + (k::emphasis * satOut[1] - one);
                } else {
                    satOut[0] = (q + k::emphasis * satOut[1]) - one;
                }
            }

            // Head: third-order Butterworth low-pass at 15 kHz, then two 25 Hz low cuts.
            headLowpass1[0] = lowpass1<k::headLowpass1>(headLowpass1[1], satOut[0], satOut[1]);
            headLowpass2[0] = sectionState<k::headLowpass2>(headLowpass1[0], headLowpass2);
            headOut[0] = sectionOutput<k::headLowpass2>(headLowpass2);
            lowCut1[0] = highpass1<k::lowCut>(lowCut1[1], headOut[0] - headOut[1]);
            const Sample lowCut1Difference = lowCut1[0] - lowCut1[1];
            lowCut2[0] = highpass1<k::lowCut>(lowCut2[1], lowCut1Difference);

            // Chain A (first tape type, slow): +3 dB at 50 Hz, 12.5 kHz and 15 kHz low-passes.
            {
                const Sample P = k::eqABump.m * eqABump[1];
                eqABump[0] = magnora::peakState<k::eqABump>(lowCut2[0], P, eqABump);
                eqABumpOut[0] = magnora::peakOutput<k::eqABump>(P, eqABump);
            }
            eqALowpass1[0] = lowpass1<k::eqALowpass1>(eqALowpass1[1], eqABumpOut[0], eqABumpOut[1]);
            eqALowpass2[0] = sectionState<k::eqALowpass2>(eqALowpass1[0], eqALowpass2);

            // Chain B (first tape type, fast): 10 kHz and 12.5 kHz low-passes.
            eqBLowpass1[0] = lowpass1<k::eqBLowpass1>(eqBLowpass1[1], lowCut2[0], lowCut2[1]);
            eqBLowpass2[0] = sectionState<k::eqBLowpass2>(eqBLowpass1[0], eqBLowpass2);

            // Chain C (second tape type, slow): a 35 Hz low cut, +6 dB at 75 Hz inside a loop that
            // subtracts a 4500 Hz low-pass of its own last output, and a fourth-order Butterworth
            // low-pass at 15 kHz.
            eqCLowCut[0] = highpass1<k::eqCLowCut>(eqCLowCut[1], lowCut1Difference);
            {
                const Sample t = k::loopBump.m * eqCBump[1];
                eqCBump[0] = magnora::peakState<k::loopBump>(eqCLowCut[0], t, eqCBump);
                eqCFeedback[0] = lowpass1<k::loopFeedback>(eqCFeedback[1], eqCLoop[1], eqCLoop[2]);
                eqCLoop[0] = magnora::peakOutputLess<k::loopBump>(eqCFeedback[0], t, eqCBump);
            }
            eqCLowpassA[0] = sectionState<k::eqCLowpassA>(eqCLoop[0], eqCLowpassA);
            eqCLowpassB[0] = sectionState<k::eqCLowpassB>(sectionOutput<k::eqCLowpassA>(eqCLowpassA),
                                                          eqCLowpassB);

            // Chain D (second tape type, fast): the same bump and loop on the second low cut,
            // and a fourth-order Butterworth low-pass at 10 kHz.
            {
                const Sample u = k::loopBump.m * eqDBump[1];
                eqDBump[0] = magnora::peakState<k::loopBump>(lowCut2[0], u, eqDBump);
                eqDFeedback[0] = lowpass1<k::loopFeedback>(eqDFeedback[1], eqDLoop[1], eqDLoop[2]);
                eqDLoop[0] = magnora::peakOutputLess<k::loopBump>(eqDFeedback[0], u, eqDBump);
            }
            if constexpr (single) {
                // Both sections have a negative a1 at 44100 Hz; 32-bit arithmetic sums the
                // feedback terms first.
                constexpr auto& a = k::eqDLowpassA;
                constexpr auto& b = k::eqDLowpassB;
                eqDLowpassA[0] = eqDLoop[0] + ((-a.a1) * eqDLowpassA[1] - a.a2 * eqDLowpassA[2]);
                eqDLowpassB[0] = (a.b0 * (eqDLowpassA[0] + eqDLowpassA[2]) - b.a2 * eqDLowpassB[2])
                                 + (a.b1 * eqDLowpassA[1] + (-b.a1) * eqDLowpassB[1]);
            } else {
                eqDLowpassA[0] = sectionState<k::eqDLowpassA>(eqDLoop[0], eqDLowpassA);
                eqDLowpassB[0] = sectionState<k::eqDLowpassB>(sectionOutput<k::eqDLowpassA>(eqDLowpassA),
                                                              eqDLowpassB);
            }

            // Tape hiss: a 32-bit linear congruential generator at the smoothed "tapehiss"
            // level, a 250 Hz low band plus a fifth of a 3000 Hz high band, band-limited at
            // 7500*(2 - speed) Hz. The generator's scale to +-1 is folded into the band filters.
            hissLevel[0] = hissLevelInput + k::hissSmootherPole * hissLevel[1];
            noiseState[0] = int(1103515245u * unsigned(noiseState[1]) + 12345u);
            hissNoise[0] = hissLevel[0] * Sample(noiseState[0]);
            hissLowpass[0] = lowpass1<k::hissLowpass>(hissLowpass[1], hissNoise[0], hissNoise[1]);
            hissHighpass[0] = highpass1<k::hissHighpass>(hissHighpass[1], hissNoise[0] - hissNoise[1]);
            {
                const Sample feedback = hissShaperNorm * (hissShaperA2 * hissShaper[2] + hissShaperA1 * hissShaper[1]);
                if constexpr (single) {
                    hissShaper[0] = (hissLowpass[0] - feedback) + k::hissHighMix * hissHighpass[0];
                } else {
                    hissShaper[0] = (hissLowpass[0] + k::hissHighMix * hissHighpass[0]) - feedback;
                }
            }

            // The tape signal: the chain that "tapetype" and "speed" take, with its hiss, enters
            // the wow line. Only the taken chain's output is formed; all four chains' states ran
            // above, so a switch takes the other chain with the value it would have had all along.
            const Sample eqOut = tapeTypeSelect != 0
                ? (speedSelect != 0 ? sectionOutput<k::eqDLowpassB>(eqDLowpassB)
                                    : sectionOutput<k::eqCLowpassB>(eqCLowpassB))
                : (speedSelect != 0 ? sectionOutput<k::eqBLowpass2>(eqBLowpass2)
                                    : sectionOutput<k::eqALowpass2>(eqALowpass2));
            Sample hissOut;
            if constexpr (single) {
                hissOut = hissShaperNorm * ((Sample(2) * hissShaper[1] + hissShaper[2]) + hissShaper[0]);
            } else {
                hissOut = hissShaperNorm * (hissShaper[2] + (hissShaper[0] + Sample(2) * hissShaper[1]));
            }
            const unsigned writePosition = unsigned(writeIndex) & magnora::lineMask;
            wowLine[writePosition] = eqOut + hissOut;

            // Wow: the cross-faded read of the wow line feeds the flutter line.
            const Sample wowRead = (one - wowFade[0]) * wowLine[magnora::tapPosition(writeIndex, wowTapA[0])]
                                   + wowFade[0] * wowLine[magnora::tapPosition(writeIndex, wowTapB[0])];
            flutterLine[writePosition] = wowRead;

            // Flutter and the output loop: the read less a 4500 Hz low-pass of the loop's own
            // output one sample earlier (gain 1/2 at DC, 1 at half the sample rate).
            flutterFeedback[0] = lowpass1<k::loopFeedback>(flutterFeedback[1], flutterOut[1], flutterOut[2]);
            {
                const Sample tapA = flutterLine[magnora::tapPosition(writeIndex, flutterTapA[0])];
                const Sample tapB = flutterLine[magnora::tapPosition(writeIndex, flutterTapB[0])];
                if constexpr (single) {
                    flutterOut[0] = ((one - flutterFade[0]) * tapA - flutterFeedback[0]) + flutterFade[0] * tapB;
                } else {
                    flutterOut[0] = ((one - flutterFade[0]) * tapA + flutterFade[0] * tapB) - flutterFeedback[0];
                }
            }

            // "ON" takes the tape signal, otherwise a tenth of the driven input. Output gain: an
            // inverting DC-blocking high-pass near 7 Hz whose gain follows the smoothed "gain",
            // then a Butterworth low-pass at 20 kHz.
            const Sample outputStageIn = onSelect != 0 ? flutterOut[0] : k::bypassScale * inputStage[0];
            outputHighpass[0] = outputStageIn + k::outputPole * outputHighpass[1];
            gainSmooth[0] = gainSmoothInput + k::smootherPole * gainSmooth[1];
            Sample n;
            if constexpr (single) {
                n = (((gainSmooth[0] - one) * k::outputBaseGain) * outputHighpass[0]
                     + (k::outputBaseGain + gainSmooth[0] * (-k::outputBaseGain)) * outputHighpass[1])
                    * k::outputRateFactor;
            } else {
                n = outputHighpass[0] * (0 - k::outputBaseGain * (one - gainSmooth[0]))
                    + outputHighpass[1] * (Sample(magnora::designRate) * (0 - k::outputGainRef * gainSmooth[0])
                                           + k::outputBaseGain);
                // At 48000 Hz the factor is exactly 1 and the build leaves it out.
                if constexpr (k::outputRateFactor != one) n = n * k::outputRateFactor;
            }
            outputLowpass[0] = sectionState<k::outputLowpass>(n, outputLowpass);
            output[i] = FAUSTFLOAT(sectionOutput<k::outputLowpass>(outputLowpass));

            // End of the sample: every history moves on by one; the write counter advances,
            // wrapping modulo 2^32.
            magnora::shiftAll(startFlag, inputHighpass, driveSmooth, inputStage, flutterSin,
                              flutterCos, flutterCosCopy, flutterStep, flutterFade, flutterTapA,
                              flutterTapB, wowSin, wowCos, wowCosCopy, wowStep, wowFade, wowTapA,
                              wowTapB, satLowpass, satEmphasis, satOut, headLowpass1, headLowpass2,
                              headOut, lowCut1, lowCut2, eqABump, eqABumpOut, eqALowpass1,
                              eqALowpass2, eqBLowpass1, eqBLowpass2, eqCLowCut, eqCBump,
                              eqCFeedback, eqCLoop, eqCLowpassA, eqCLowpassB, eqDBump, eqDFeedback,
                              eqDLoop, eqDLowpassA, eqDLowpassB, hissLevel, noiseState, hissNoise,
                              hissLowpass, hissHighpass, hissShaper);
            writeIndex = int(unsigned(writeIndex) + 1u);
            magnora::shiftAll(flutterFeedback, flutterOut, outputHighpass, gainSmooth, outputLowpass);
        }
    }

  private:
    struct ZoneValues {
        FAUSTFLOAT on, drive, flutterDepth, flutterFreq, wowDepth, wowFreq, tapeType, speed, tapeHiss, gain;
    };

    // The zones as a block sees them: each read once, in this order, before the first sample.
    // Hosts write zones from any thread without a lock, so these reads may race with a write;
    // they are compute's only access to the zones.
    ZoneValues readZones() const
    {
        return {onZone, driveZone, flutterDepthZone, flutterFreqZone, wowDepthZone, wowFreqZone,
                tapeTypeZone, speedZone, tapeHissZone, gainZone};
    }

    // One sample of a wow or flutter set. The oscillator is a coupled recurrence that turns by
    // about omega per sample; the delay target follows its cosine between the depth and twice
    // the depth. The controller fades between two whole-sample taps in steps of r, taking a new
    // target into the tap that carries no weight, and only once the fade rests.
    static void modulate(Sample depth, Sample omega, Sample startPulse, Sample (&sin)[2],
                         Sample (&cos)[2], Sample (&cosCopy)[2], Sample (&step)[2],
                         Sample (&fade)[2], Sample (&tapA)[2], Sample (&tapB)[2])
    {
        namespace k = magnora::k;
        using magnora::differs;
        constexpr Sample one = 1;

        if constexpr (magnora::singleBuild) {
            sin[0] = sin[1] - omega * cosCopy[1];
            cos[0] = (omega * sin[0] + startPulse) + cos[1];
        } else {
            sin[0] = sin[1] + omega * (0 - cosCopy[1]);
            cos[0] = omega * sin[0] + (startPulse + cos[1]);
        }
        cosCopy[0] = cos[0];
        const Sample target = depth * (one + magnora::atLeastZero(Sample(0.5) * (one + cosCopy[0])));

        const Sample step1 = step[1];
        const Sample fade1 = fade[1];
        if (differs(step1, 0) && Sample(0) < fade1 && fade1 < one) {
            step[0] = step1;                       // moving: carry on
        } else if (differs(step1, 0)) {
            step[0] = 0;                           // arrived
        } else if (!differs(fade1, 0) && differs(target, tapA[1])) {
            step[0] = k::fadeStep;                 // resting on A: fade to B
        } else if (!differs(fade1, one) && differs(target, tapB[1])) {
            step[0] = -k::fadeStep;                // resting on B: fade to A
        } else {
            step[0] = 0;
        }
        fade[0] = magnora::atLeastZero(magnora::atMostOne(fade1 + step[0]));
        tapA[0] = magnora::atLeast(fade1, one) && differs(tapB[1], target) ? target : tapA[1];
        tapB[0] = magnora::atMost(fade1, 0) && differs(tapA[1], target) ? target : tapB[1];
    }

  protected:
    FAUSTFLOAT onZone{};
    int startFlag[2]{};
    Sample inputHighpass[2]{};
    FAUSTFLOAT driveZone{};
    Sample driveSmooth[2]{};
    Sample inputStage[2]{};
    FAUSTFLOAT flutterDepthZone{};
    FAUSTFLOAT flutterFreqZone{};
    Sample flutterSin[2]{};
    Sample flutterCos[2]{};
    Sample flutterCosCopy[2]{};
    Sample flutterStep[2]{};
    Sample flutterFade[2]{};
    Sample flutterTapA[2]{};
    Sample flutterTapB[2]{};
    FAUSTFLOAT wowDepthZone{};
    FAUSTFLOAT wowFreqZone{};
    Sample wowSin[2]{};
    Sample wowCos[2]{};
    Sample wowCosCopy[2]{};
    Sample wowStep[2]{};
    Sample wowFade[2]{};
    Sample wowTapA[2]{};
    Sample wowTapB[2]{};
    FAUSTFLOAT tapeTypeZone{};
    FAUSTFLOAT speedZone{};
    Sample satLowpass[2]{};
    Sample satEmphasis[2]{};
    Sample satOut[2]{};
    Sample headLowpass1[2]{};
    Sample headLowpass2[3]{};
    Sample headOut[2]{};
    Sample lowCut1[2]{};
    Sample lowCut2[2]{};
    Sample eqABump[3]{};
    Sample eqABumpOut[2]{};
    Sample eqALowpass1[2]{};
    Sample eqALowpass2[3]{};
    Sample eqBLowpass1[2]{};
    Sample eqBLowpass2[3]{};
    Sample eqCLowCut[2]{};
    Sample eqCBump[3]{};
    Sample eqCFeedback[2]{};
    Sample eqCLoop[3]{};
    Sample eqCLowpassA[3]{};
    Sample eqCLowpassB[3]{};
    Sample eqDBump[3]{};
    Sample eqDFeedback[2]{};
    Sample eqDLoop[3]{};
    Sample eqDLowpassA[3]{};
    Sample eqDLowpassB[3]{};
    FAUSTFLOAT tapeHissZone{};
    Sample hissLevel[2]{};
    int noiseState[2]{};
    Sample hissNoise[2]{};
    Sample hissLowpass[2]{};
    Sample hissHighpass[2]{};
    Sample hissShaper[3]{};
    int writeIndex{};
    Sample wowLine[magnora::lineLength]{};
    Sample flutterLine[magnora::lineLength]{};
    Sample flutterFeedback[2]{};
    Sample flutterOut[3]{};
    Sample outputHighpass[2]{};
    FAUSTFLOAT gainZone{};
    Sample gainSmooth[2]{};
    Sample outputLowpass[3]{};
    int sampleRate{};
};

#endif
