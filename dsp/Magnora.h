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
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <type_traits>

#include "magnora_config.h"

#ifndef FAUSTCLASS
#define FAUSTCLASS Magnora
#endif

// A function the compiler must neither inline nor clone into specialised copies. An attribute
// cannot be named by a constant: GCC has both, Clang only the first and warns of the second.
#if defined(__GNUC__) && !defined(__clang__)
#define MAGNORA_ONE_COPY [[gnu::noinline, gnu::noclone]]
#else
#define MAGNORA_ONE_COPY [[gnu::noinline]]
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

// Whether two values have the same bit pattern (NaNs included): some per-block values are kept
// with the bits of the zones or taps they were formed from.
template <class T>
inline bool sameBits(T a, T b)
{
    using Bits = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;
    return std::bit_cast<Bits>(a) == std::bit_cast<Bits>(b);
}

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

// Where a tap delaySamples behind the write counter reads, wrapping with the counter.
inline unsigned linePosition(unsigned writeIndex, unsigned delaySamples)
{
    return (writeIndex - delaySamples) & lineMask;
}

template <class... Histories>
inline void clearAll(Histories&... h)
{
    ((void)std::fill(std::begin(h), std::end(h), 0), ...);
}

// Where the entries of a history are while compute runs. compute is unrolled six-fold, and in
// the sample of phase P (0 to 5 in each turn) a history is seen through Turned<P>: [0] is this
// sample's entry, [1] the previous one, [2] the one before, each a slot fixed at compile time.
// Two-entry histories alternate their slots and three-entry histories turn as rings (the new
// entry takes the oldest slot), so no entry moves in memory from one sample to the next.
// Phase 0 sees the documented layout ([0] and [1] both the newest entry, [2] the one before),
// which every call starts from; settle puts the histories back into it after the last sample
// of a call.
template <int P>
struct Turned {
    template <class T, std::size_t N>
    struct View {
        static_assert(N == 2 || N == 3);
        static constexpr int newest = N == 2 ? P % 2 : (3 - P % 3) % 3;
        T* h;
        T& operator[](int age) const { return h[(newest + age) % int(N)]; }

        // Writes the value into both slots of a two-entry history whose value changes only
        // now and then: kept so, both slots always hold its current value, and a sample that
        // leaves it unchanged writes nothing. Its previous entry is not read after this.
        void hold(T value) const
        {
            static_assert(N == 2);
            h[0] = value;
            h[1] = value;
        }
    };

    template <class T, std::size_t N>
    static View<T, N> view(T (&h)[N]) { return {h}; }

    // After the sample of phase P: [0] and [1] both the newest entry, [2] the one before.
    template <class T, std::size_t N>
    static void settle(T (&h)[N])
    {
        const View<T, N> v{h};
        const T newest = v[0];
        if constexpr (N == 3) {
            const T before = v[1];
            h[2] = before;
        }
        h[0] = newest;
        h[1] = newest;
    }

    template <class... Histories>
    static void settleAll(Histories&... h) { (settle(h), ...); }
};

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

    // One block: the per-block values, then the samples, six to a turn of the histories' slots
    // (see magnora::Turned). The state stays in the members; each sample reads and writes its
    // slots in place, so nothing is shifted, and the last sample of the call puts every history
    // back into its documented layout.
    //
    // compute is only ever this one copy: a program whose object the compiler can see (a global
    // instance, or one made by new and called through dsp*) would otherwise get, at -O3, compute
    // inlined into its loop or a copy specialised for that object's address (GCC's IPA-CP), each
    // compiled apart from this tuning and measured costlier.
    MAGNORA_ONE_COPY void compute(int count, FAUSTFLOAT** inputs, FAUSTFLOAT** outputs) override
    {
        const FAUSTFLOAT* input = inputs[0];
        FAUSTFLOAT* output = outputs[0];
        const BlockValues v = blockValues();
        if (count <= 0) return;
        Running call{unsigned(writeIndex),
                     {tapDelay(cache.flutterTapA, flutterTapA[0]),
                      tapDelay(cache.flutterTapB, flutterTapB[0])},
                     {tapDelay(cache.wowTapA, wowTapA[0]), tapDelay(cache.wowTapB, wowTapB[0])}};
        for (int i = 0;;) {
            if (!step<0>(v, call, input, output, i, count)) return;
            if (!step<1>(v, call, input, output, i, count)) return;
            if (!step<2>(v, call, input, output, i, count)) return;
            if (!step<3>(v, call, input, output, i, count)) return;
            if (!step<4>(v, call, input, output, i, count)) return;
            if (!step<5>(v, call, input, output, i, count)) return;
        }
    }

  private:
    // Whole-sample delays of the two taps of a delay line, held for the call: a pure function
    // of the taps' values, formed again only where the controller may have changed a tap.
    struct TapDelays {
        unsigned a;
        unsigned b;
    };

    // What a call keeps in locals: the write counter, stored back after the last sample, and
    // the taps' delays.
    struct Running {
        unsigned writeIndex;
        TapDelays flutter;
        TapDelays wow;
    };

    // The zones as one call reads them, each once, in this order.
    struct Zones {
        FAUSTFLOAT on, drive, flutterDepth, flutterFreq, wowDepth, wowFreq, tapeType, speed,
            tapeHiss, gain;
    };

    // The zones as a block sees them: each read once, in this order, before the first sample.
    // Hosts write zones from any thread without a lock, so these reads may race with a write;
    // they are compute's only access to the zones.
    Zones readZones() const
    {
        return {onZone,      driveZone,    flutterDepthZone, flutterFreqZone, wowDepthZone,
                wowFreqZone, tapeTypeZone, speedZone,        tapeHissZone,    gainZone};
    }

    // The values that follow from the controls, in the order they are formed.
    struct BlockValues {
        int onSelect;
        Sample driveSmoothInput;
        Sample flutterDepthSamples;
        Sample flutterOmega;
        Sample wowDepthSamples;
        Sample wowOmega;
        int tapeTypeSelect;
        int speedSelect;
        Sample hissShaperNorm;
        Sample hissLevelInput;
        Sample hissShaperA2;
        Sample hissShaperA1;
        Sample gainSmoothInput;
    };

    // The whole-sample delay of a tap, kept with the bits of the tap's value it was formed from:
    // a tap changes only when a fade rests, so most calls take the delay from here. Zero-filled,
    // it holds the delay of a tap at 0, which is 0.
    struct KeptTap {
        Sample value;
        unsigned delay;
    };

    static unsigned tapDelay(KeptTap& kept, Sample tap)
    {
        if (!magnora::sameBits(tap, kept.value)) [[unlikely]] {
            kept.value = tap;
            kept.delay = magnora::tapDelay(tap);
        }
        return kept.delay;
    }

    // The per-block values that cost a library call (the two exponentials, and the hiss shaper's
    // tangent and divisions) and the three selections, kept with the zones they were formed from.
    // They are pure functions of those zones' bits, so a call whose "ON", "drive", "tapetype",
    // "speed" and "gain" hold the same bits as when they were formed takes them from here, with
    // the same bits as forming them again. That holds whatever floating-point modes either call
    // runs under: a subnormal zone or result meets these formulas only in a comparison with a
    // whole number, or where 1 or 2 is added to it or it is added to -1. The other per-block
    // values are formed on every call: a product of a subnormal zone changes with the hosts'
    // flush-to-zero modes.
    struct ControlCache {
        bool filled;
        FAUSTFLOAT on;
        FAUSTFLOAT drive;
        FAUSTFLOAT tapeType;
        FAUSTFLOAT speed;
        FAUSTFLOAT gain;
        int onSelect;
        int tapeTypeSelect;
        int speedSelect;
        Sample driveSmoothInput;
        Sample hissShaperNorm;
        Sample hissShaperA2;
        Sample hissShaperA1;
        Sample gainSmoothInput;
        KeptTap flutterTapA;
        KeptTap flutterTapB;
        KeptTap wowTapA;
        KeptTap wowTapB;
    };

    BlockValues blockValues()
    {
        namespace k = magnora::k;
        using magnora::sameBits;
        const Zones z = readZones();
        if (!(cache.filled && sameBits(z.on, cache.on) && sameBits(z.drive, cache.drive)
              && sameBits(z.tapeType, cache.tapeType) && sameBits(z.speed, cache.speed)
              && sameBits(z.gain, cache.gain)))
            formKeptValues(z.on, z.drive, z.tapeType, z.speed, z.gain);
        return {cache.onSelect,
                cache.driveSmoothInput,
                k::depthUnit * Sample(z.flutterDepth),
                k::omegaPerHz * Sample(z.flutterFreq),
                k::depthUnit * Sample(z.wowDepth),
                k::omegaPerHz * Sample(z.wowFreq),
                cache.tapeTypeSelect,
                cache.speedSelect,
                cache.hissShaperNorm,
                k::hissLevelScale * Sample(z.tapeHiss),
                cache.hissShaperA2,
                cache.hissShaperA1,
                cache.gainSmoothInput};
    }

    // Forms the kept values again, the costly ones only where their zone's bits changed. Out of
    // line: most calls do not come here, and those that do call the library. The zones come as
    // separate arguments, in registers.
    [[gnu::noinline]] void formKeptValues(FAUSTFLOAT on, FAUSTFLOAT drive, FAUSTFLOAT tapeType,
                                          FAUSTFLOAT speed, FAUSTFLOAT gain)
    {
        namespace k = magnora::k;
        using magnora::sameBits;
        constexpr bool single = magnora::singleBuild;
        constexpr Sample one = 1;
        const bool all = !cache.filled;

        cache.onSelect = magnora::truncateToInt(on);
        cache.tapeTypeSelect = magnora::truncateToInt(tapeType);
        cache.speedSelect = magnora::truncateToInt(speed);
        if (all || !sameBits(drive, cache.drive))
            cache.driveSmoothInput = k::smootherScale * (magnora::libExp(Sample(drive)) - one);
        // "speed" also moves the hiss corner, untruncated: 0.5 puts it at 11250 Hz. Hosts keep it
        // within [0, 1]; a value outside enters the tangent as it stands.
        if (all || !sameBits(speed, cache.speed)) {
            const Sample tan = magnora::libTan(k::hissTanFactor * (Sample(2) - Sample(speed)));
            const Sample invTan = one / tan;
            if constexpr (single) {
                cache.hissShaperNorm = one / ((invTan + k::hissDamping) * invTan + one);
                cache.hissShaperA2 = invTan * (invTan - k::hissDamping) + one;
            } else {
                cache.hissShaperNorm = one / ((k::hissDamping + invTan) / tan + one);
                cache.hissShaperA2 = (invTan - k::hissDamping) / tan + one;
            }
            cache.hissShaperA1 = Sample(2) * (one - one / Magnora_faustpower2_f(tan));
        }
        if (all || !sameBits(gain, cache.gain))
            cache.gainSmoothInput = k::smootherScale * (magnora::libExp(one - Sample(gain)) - one);
        cache.on = on;
        cache.drive = drive;
        cache.tapeType = tapeType;
        cache.speed = speed;
        cache.gain = gain;
        cache.filled = true;
    }

    // Sample i in phase P of the turn. Returns false after the last sample of the call, once the
    // histories are back in their documented layout.
    template <int P>
    [[gnu::always_inline]] bool step(const BlockValues& v, Running& call, const FAUSTFLOAT* input,
                                     FAUSTFLOAT* output, int& i, int count)
    {
        const FAUSTFLOAT y = sample<P>(v, call, Sample(input[i]));
        // Stored as bytes, which the compiler must take to reach any member, as a double store
        // would: with a float buffer (32-bit samples) it would otherwise carry members from one
        // sample to the next in registers and spill them, some 90 instructions a sample more.
        std::memcpy(&output[i], &y, sizeof y);
        if (++i < count) return true;
        writeIndex = int(call.writeIndex);
        // The fade steps and the taps are held (see modulate): both their slots already hold
        // their values.
        magnora::Turned<P>::settleAll(
            startFlag, inputHighpass, driveSmooth, inputStage, flutterSin, flutterCos,
            flutterCosCopy, flutterFade, wowSin, wowCos, wowCosCopy, wowFade, satLowpass,
            satEmphasis, satOut, headLowpass1, headLowpass2, headOut, lowCut1, lowCut2, eqABump,
            eqABumpOut, eqALowpass1, eqALowpass2, eqBLowpass1, eqBLowpass2, eqCLowCut, eqCBump,
            eqCFeedback, eqCLoop, eqCLowpassA, eqCLowpassB, eqDBump, eqDFeedback, eqDLoop,
            eqDLowpassA, eqDLowpassB, hissLevel, noiseState, hissNoise, hissLowpass, hissHighpass,
            hissShaper, flutterFeedback, flutterOut, outputHighpass, gainSmooth, outputLowpass);
        return false;
    }

    // One sample, stage by stage. at(h)[0] is this sample's entry of history h, at(h)[1] the
    // previous one and at(h)[2] the one before.
    template <int P>
    [[gnu::always_inline]] FAUSTFLOAT sample(const BlockValues& v, Running& call, const Sample x)
    {
        namespace k = magnora::k;
        using magnora::lowpass1;
        using magnora::highpass1;
        using magnora::sectionState;
        using magnora::sectionOutput;
        constexpr bool single = magnora::singleBuild;
        constexpr Sample one = 1;
        const auto at = [](auto& history) { return magnora::Turned<P>::view(history); };

        at(startFlag)[0] = 1;

        // Input drive: an inverting DC-blocking high-pass near 7 Hz whose gain follows the
        // smoothed "drive". Its gain is held as a reference times a per-rate scale.
        {
            const auto hp = at(inputHighpass);
            const auto drive = at(driveSmooth);
            hp[0] = x + k::inputPole * hp[1];
            drive[0] = v.driveSmoothInput + k::smootherPole * drive[1];
            if constexpr (single) {
                at(inputStage)[0] = (k::inputGain * hp[1] + (-k::inputGain) * hp[0]) * drive[0];
            } else {
                at(inputStage)[0] = k::inputScale * (hp[0] * (0 - k::inputGainRef * drive[0]))
                                    + k::inputGain * (drive[0] * hp[1]);
            }
        }
        const auto in = at(inputStage);

        // Flutter, then wow: oscillators, delay targets and cross-fade controllers. Both
        // oscillators start from cosine 1 on the first sample after a reset.
        const Sample startPulse = Sample(1 - at(startFlag)[1]);
        modulate(v.flutterDepthSamples, v.flutterOmega, startPulse, at(flutterSin), at(flutterCos),
                 at(flutterCosCopy), at(flutterStep), at(flutterFade), at(flutterTapA), at(flutterTapB),
                 call.flutter);
        modulate(v.wowDepthSamples, v.wowOmega, startPulse, at(wowSin), at(wowCos), at(wowCosCopy),
                 at(wowStep), at(wowFade), at(wowTapA), at(wowTapB), call.wow);

        // Saturation: a tenth of the driven signal, low-passed at 4500 Hz, through
        // tanh(2.5w) = 2/(exp(-5w) + 1) - 1 between a de-emphasis and a re-emphasis.
        const auto sat = at(satOut);
        {
            const auto lp = at(satLowpass);
            const auto em = at(satEmphasis);
            lp[0] = lowpass1<k::satLowpass>(lp[1], in[0], in[1]);
            em[0] = lp[0] - k::emphasis * em[1];
            const Sample e = magnora::libExp(Sample(-5) * em[0]);
            const Sample q = Sample(2) / (e + one);
            if constexpr (single) {
                sat[0] = q + (k::emphasis * sat[1] - one);
            } else {
                sat[0] = (q + k::emphasis * sat[1]) - one;
            }
        }

        // Head: third-order Butterworth low-pass at 15 kHz, then two 25 Hz low cuts.
        const auto cut1 = at(lowCut1);
        const auto cut2 = at(lowCut2);
        {
            const auto lp1 = at(headLowpass1);
            const auto lp2 = at(headLowpass2);
            const auto out = at(headOut);
            lp1[0] = lowpass1<k::headLowpass1>(lp1[1], sat[0], sat[1]);
            lp2[0] = sectionState<k::headLowpass2>(lp1[0], lp2);
            out[0] = sectionOutput<k::headLowpass2>(lp2);
            cut1[0] = highpass1<k::lowCut>(cut1[1], out[0] - out[1]);
        }
        const Sample lowCut1Difference = cut1[0] - cut1[1];
        cut2[0] = highpass1<k::lowCut>(cut2[1], lowCut1Difference);

        // Chain A (first tape type, slow): +3 dB at 50 Hz, 12.5 kHz and 15 kHz low-passes.
        {
            const auto bump = at(eqABump);
            const auto bumpOut = at(eqABumpOut);
            const auto lp1 = at(eqALowpass1);
            const Sample a1Term = k::eqABump.m * bump[1];
            bump[0] = magnora::peakState<k::eqABump>(cut2[0], a1Term, bump);
            bumpOut[0] = magnora::peakOutput<k::eqABump>(a1Term, bump);
            lp1[0] = lowpass1<k::eqALowpass1>(lp1[1], bumpOut[0], bumpOut[1]);
            at(eqALowpass2)[0] = sectionState<k::eqALowpass2>(lp1[0], at(eqALowpass2));
        }

        // Chain B (first tape type, fast): 10 kHz and 12.5 kHz low-passes.
        {
            const auto lp1 = at(eqBLowpass1);
            lp1[0] = lowpass1<k::eqBLowpass1>(lp1[1], cut2[0], cut2[1]);
            at(eqBLowpass2)[0] = sectionState<k::eqBLowpass2>(lp1[0], at(eqBLowpass2));
        }

        // Chain C (second tape type, slow): a 35 Hz low cut, +6 dB at 75 Hz inside a loop that
        // subtracts a 4500 Hz low-pass of its own last output, and a fourth-order Butterworth
        // low-pass at 15 kHz.
        {
            const auto cut = at(eqCLowCut);
            const auto lpA = at(eqCLowpassA);
            cut[0] = highpass1<k::eqCLowCut>(cut[1], lowCut1Difference);
            const Sample loop = bumpLoop(cut[0], at(eqCBump), at(eqCFeedback), at(eqCLoop));
            lpA[0] = sectionState<k::eqCLowpassA>(loop, lpA);
            at(eqCLowpassB)[0] = sectionState<k::eqCLowpassB>(sectionOutput<k::eqCLowpassA>(lpA),
                                                              at(eqCLowpassB));
        }

        // Chain D (second tape type, fast): the same bump and loop on the second low cut,
        // and a fourth-order Butterworth low-pass at 10 kHz.
        {
            const auto lpA = at(eqDLowpassA);
            const auto lpB = at(eqDLowpassB);
            const Sample loop = bumpLoop(cut2[0], at(eqDBump), at(eqDFeedback), at(eqDLoop));
            if constexpr (single) {
                // Both sections have a negative a1 at 44100 Hz; 32-bit arithmetic sums the
                // feedback terms first.
                constexpr auto& a = k::eqDLowpassA;
                constexpr auto& b = k::eqDLowpassB;
                lpA[0] = loop + ((-a.a1) * lpA[1] - a.a2 * lpA[2]);
                lpB[0] = (a.b0 * (lpA[0] + lpA[2]) - b.a2 * lpB[2]) + (a.b1 * lpA[1] + (-b.a1) * lpB[1]);
            } else {
                lpA[0] = sectionState<k::eqDLowpassA>(loop, lpA);
                lpB[0] = sectionState<k::eqDLowpassB>(sectionOutput<k::eqDLowpassA>(lpA), lpB);
            }
        }

        // Tape hiss: a 32-bit linear congruential generator at the smoothed "tapehiss"
        // level, a 250 Hz low band plus a fifth of a 3000 Hz high band, band-limited at
        // 7500*(2 - speed) Hz. The generator's scale to +-1 is folded into the band filters.
        const auto shaper = at(hissShaper);
        {
            const auto level = at(hissLevel);
            const auto noise = at(noiseState);
            const auto hiss = at(hissNoise);
            const auto low = at(hissLowpass);
            const auto high = at(hissHighpass);
            level[0] = v.hissLevelInput + k::hissSmootherPole * level[1];
            noise[0] = int(1103515245u * unsigned(noise[1]) + 12345u);
            hiss[0] = level[0] * Sample(noise[0]);
            low[0] = lowpass1<k::hissLowpass>(low[1], hiss[0], hiss[1]);
            high[0] = highpass1<k::hissHighpass>(high[1], hiss[0] - hiss[1]);
            const Sample feedback =
                v.hissShaperNorm * (v.hissShaperA2 * shaper[2] + v.hissShaperA1 * shaper[1]);
            if constexpr (single) {
                shaper[0] = (low[0] - feedback) + k::hissHighMix * high[0];
            } else {
                shaper[0] = (low[0] + k::hissHighMix * high[0]) - feedback;
            }
        }

        // The tape signal: the chain that "tapetype" and "speed" take, with its hiss, enters
        // the wow line. Only the taken chain's output is formed; all four chains' states ran
        // above, so a switch takes the other chain with the value it would have had all along.
        const Sample eqOut = v.tapeTypeSelect != 0
            ? (v.speedSelect != 0 ? sectionOutput<k::eqDLowpassB>(at(eqDLowpassB))
                                  : sectionOutput<k::eqCLowpassB>(at(eqCLowpassB)))
            : (v.speedSelect != 0 ? sectionOutput<k::eqBLowpass2>(at(eqBLowpass2))
                                  : sectionOutput<k::eqALowpass2>(at(eqALowpass2)));
        Sample hissOut;
        if constexpr (single) {
            hissOut = v.hissShaperNorm * ((Sample(2) * shaper[1] + shaper[2]) + shaper[0]);
        } else {
            hissOut = v.hissShaperNorm * (shaper[2] + (shaper[0] + Sample(2) * shaper[1]));
        }
        const unsigned writePosition = call.writeIndex & magnora::lineMask;
        wowLine[writePosition] = eqOut + hissOut;

        // Wow: the cross-faded read of the wow line feeds the flutter line.
        {
            const Sample fade = at(wowFade)[0];
            flutterLine[writePosition] =
                (one - fade) * wowLine[magnora::linePosition(call.writeIndex, call.wow.a)]
                + fade * wowLine[magnora::linePosition(call.writeIndex, call.wow.b)];
        }

        // Flutter and the output loop: the read less a 4500 Hz low-pass of the loop's own
        // output one sample earlier (gain 1/2 at DC, 1 at half the sample rate).
        const auto loopOut = at(flutterOut);
        {
            const auto feedback = at(flutterFeedback);
            feedback[0] = lowpass1<k::loopFeedback>(feedback[1], loopOut[1], loopOut[2]);
            const Sample fade = at(flutterFade)[0];
            const Sample tapA = flutterLine[magnora::linePosition(call.writeIndex, call.flutter.a)];
            const Sample tapB = flutterLine[magnora::linePosition(call.writeIndex, call.flutter.b)];
            if constexpr (single) {
                loopOut[0] = ((one - fade) * tapA - feedback[0]) + fade * tapB;
            } else {
                loopOut[0] = ((one - fade) * tapA + fade * tapB) - feedback[0];
            }
        }

        // "ON" takes the tape signal, otherwise a tenth of the driven input. Output gain: an
        // inverting DC-blocking high-pass near 7 Hz whose gain follows the smoothed "gain",
        // then a Butterworth low-pass at 20 kHz.
        const auto hp = at(outputHighpass);
        const auto gain = at(gainSmooth);
        const auto lp = at(outputLowpass);
        hp[0] = (v.onSelect != 0 ? loopOut[0] : k::bypassScale * in[0]) + k::outputPole * hp[1];
        gain[0] = v.gainSmoothInput + k::smootherPole * gain[1];
        Sample n;
        if constexpr (single) {
            n = (((gain[0] - one) * k::outputBaseGain) * hp[0]
                 + (k::outputBaseGain + gain[0] * (-k::outputBaseGain)) * hp[1])
                * k::outputRateFactor;
        } else {
            n = hp[0] * (0 - k::outputBaseGain * (one - gain[0]))
                + hp[1] * (Sample(magnora::designRate) * (0 - k::outputGainRef * gain[0])
                           + k::outputBaseGain);
            // At 48000 Hz the factor is exactly 1 and the build leaves it out.
            if constexpr (k::outputRateFactor != one) n = n * k::outputRateFactor;
        }
        lp[0] = sectionState<k::outputLowpass>(n, lp);

        // The write counter advances, wrapping modulo 2^32.
        call.writeIndex += 1u;
        return FAUSTFLOAT(sectionOutput<k::outputLowpass>(lp));
    }

    // The bump and loop of chains C and D: +6 dB at 75 Hz, less a 4500 Hz low-pass of the
    // loop's own last output, subtracted together with the bump's a1 term. Returns loop[0].
    template <class View3, class View2>
    [[gnu::always_inline]] static Sample bumpLoop(Sample in, View3 bump, View2 feedback, View3 loop)
    {
        namespace k = magnora::k;
        const Sample t = k::loopBump.m * bump[1];
        bump[0] = magnora::peakState<k::loopBump>(in, t, bump);
        feedback[0] = magnora::lowpass1<k::loopFeedback>(feedback[1], loop[1], loop[2]);
        loop[0] = magnora::peakOutputLess<k::loopBump>(feedback[0], t, bump);
        return loop[0];
    }

    // One sample of a wow or flutter set. The oscillator is a coupled recurrence that turns by
    // about omega per sample; the delay target follows its cosine between the depth and twice
    // the depth. The controller fades between two whole-sample taps in steps of r, taking a new
    // target into the tap that carries no weight, and only once the fade rests; the taps'
    // whole-sample delays follow their values.
    template <class View>
    [[gnu::always_inline]] static void modulate(Sample depth, Sample omega, Sample startPulse,
                                                View sin, View cos, View cosCopy, View step,
                                                View fade, View tapA, View tapB, TapDelays& delays)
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

        const Sample step1 = step[1];
        const Sample fade1 = fade[1];
        // The step and the taps change only now and then: they are held (see Turned::View::hold),
        // so that a sample that keeps them writes nothing.
        if (differs(step1, 0) && Sample(0) < fade1 && fade1 < one) {
            // Moving: carry on. With the fade strictly between 0 and 1 neither tap takes the
            // target, so the target is not formed; the step, the taps and their delays stay.
            fade[0] = magnora::atLeastZero(magnora::atMostOne(fade1 + step1));
            return;
        }
        const Sample target = depth * (one + magnora::atLeastZero(Sample(0.5) * (one + cosCopy[0])));
        Sample newStep = 0;                        // arrived, or resting with nothing to do
        if (!differs(step1, 0)) {
            if (!differs(fade1, 0) && differs(target, tapA[1])) {
                newStep = k::fadeStep;             // resting on A: fade to B
            } else if (!differs(fade1, one) && differs(target, tapB[1])) {
                newStep = -k::fadeStep;            // resting on B: fade to A
            }
        }
        step.hold(newStep);
        fade[0] = magnora::atLeastZero(magnora::atMostOne(fade1 + newStep));
        const bool takeA = magnora::atLeast(fade1, one) && differs(tapB[1], target);
        const bool takeB = magnora::atMost(fade1, 0) && differs(tapA[1], target);
        if (takeA) {
            tapA.hold(target);
            delays.a = magnora::tapDelay(target);
        }
        if (takeB) {
            tapB.hold(target);
            delays.b = magnora::tapDelay(target);
        }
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

  private:
    // Not part of the state: per-block values kept between calls to spare their forming (see
    // ControlCache), after the documented members.
    ControlCache cache{};
};

#endif
