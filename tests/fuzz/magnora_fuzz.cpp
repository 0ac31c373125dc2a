// Coverage-guided fuzzing of the processing class, as a host would drive it: through the dsp
// interface only, with the zones found through buildUserInterface. The fuzz input is read as a
// list of host actions: write any value into any zone, compute a block of any size (negative
// and several thousand included) in separate or shared buffers with any input, instanceClear,
// instanceInit or init at any rate, instanceResetUserInterface, clone.
//
// After each block it checks what the class promises, and aborts on the first broken promise:
//   - every output sample of the block is written, and nothing before or after it; a count of
//     0 or less writes nothing;
//   - the input buffer is not written (unless it is the output buffer);
//   - no zone is changed by compute;
//   - while every zone and every input sample since the last reset was finite and within its
//     range, every output sample is finite and within outputBound.
// The sanitizers it is built with (AddressSanitizer, UndefinedBehaviorSanitizer with float-cast
// and integer overflow) abort on their own reports.
#include "Magnora.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>
#include <vector>

namespace {

using Float = FAUSTFLOAT;
using Limits = std::numeric_limits<Float>;
using Bits = std::conditional_t<sizeof(Float) == 8, std::uint64_t, std::uint32_t>;

// Largest output while the controls and the input stay within their ranges (input within
// [-1, 1]). Each linear stage can raise a peak by at most the sum of the absolute values of its
// impulse response; these sums, measured in every configuration with the smoothers at their
// largest gain (drive 1, gain 1), multiply along the chain:
//   - the saturator's tanh lies within +-1 whatever its input. The emphasis and the largest of
//     the four chains sum to 3.76; the hiss at tapehiss 1, at any speed, adds 0.04;
//   - the wow and flutter taps mix two earlier values with weights that add up to 1, which
//     makes nothing larger; the output loop sums to 1.70, so the tape signal stays within 6.45;
//   - in bypass, the input stage at drive 1 sums to 26.5, of which a tenth goes on: 2.65;
//   - the output stage, whose gain factor lies within [2 - e, 1], sums to 37.5.
// So 37.5 * 6.45 = 242 (the output loop and stage taken as one response give 120 for the tape
// path alone; switching "ON" between blocks can mix the two paths' states). 256 leaves room for
// rounding and for the smoothers moving between blocks. An output beyond it is a fault, not
// loud music.
constexpr double outputBound = 256;

Bits bitsOf(Float v)
{
    Bits b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

Float fromBits(Bits b)
{
    Float v;
    std::memcpy(&v, &b, sizeof v);
    return v;
}

// Fills every sample the class must not touch, and every output sample before the block. A
// signalling NaN with its own payload: arithmetic never produces one, so a sample that still
// holds it after compute was not written.
const Float unwritten = fromBits(sizeof(Float) == 8 ? Bits(0x7ff4'0000'dead'beefull) : Bits(0x7fa0'beefu));

bool isUnwritten(Float v) { return bitsOf(v) == bitsOf(unwritten); }

struct Control {
    const char* label;
    Float* zone;
    Float min;
    Float max;
};

// Finds each control's zone and range. A check box's range is [0, 1].
struct ControlFinder : UI {
    std::vector<Control> controls;

    void openTabBox(const char*) override {}
    void openHorizontalBox(const char*) override {}
    void openVerticalBox(const char*) override {}
    void closeBox() override {}
    void addButton(const char* l, Float* z) override { controls.push_back({l, z, 0, 1}); }
    void addCheckButton(const char* l, Float* z) override { controls.push_back({l, z, 0, 1}); }
    void addVerticalSlider(const char* l, Float* z, Float, Float lo, Float hi, Float) override { controls.push_back({l, z, lo, hi}); }
    void addHorizontalSlider(const char* l, Float* z, Float, Float lo, Float hi, Float) override { controls.push_back({l, z, lo, hi}); }
    void addNumEntry(const char* l, Float* z, Float, Float lo, Float hi, Float) override { controls.push_back({l, z, lo, hi}); }
    void addHorizontalBargraph(const char*, Float*, Float, Float) override {}
    void addVerticalBargraph(const char*, Float*, Float, Float) override {}
    void addSoundfile(const char*, const char*, Soundfile**) override {}
};

[[noreturn]] void fail(const char* what, const char* detail, int count)
{
    std::fprintf(stderr, "broken promise: %s (%s, block of %d)\n", what, detail, count);
    std::abort();
}

bool finiteWithin(Float v, double lo, double hi) { return std::isfinite(v) && lo <= v && v <= hi; }

// Values that break things: NaNs, infinities, extremes, subnormals, signed zeros, the edges of
// the int range.
Float hostile(FuzzedDataProvider& data)
{
    const Float values[] = {Limits::quiet_NaN(), -Limits::quiet_NaN(), Limits::infinity(),
                            -Limits::infinity(), Limits::max(), -Limits::max(),
                            Limits::denorm_min(), -Limits::denorm_min(), Limits::min(),
                            Float(-0.0), Float(1e30), Float(-1e30), Float(2147483648.0),
                            Float(-2147483904.0), Float(4096), Float(1e6)};
    return data.PickValueInArray(values);
}

// Any value for a zone: within its range, at or just beyond an end, any bit pattern, or hostile.
Float zoneValue(FuzzedDataProvider& data, const Control& c)
{
    switch (data.ConsumeIntegralInRange(0, 4)) {
    case 0: return c.min + (c.max - c.min) * data.ConsumeProbability<Float>();
    case 1: return data.ConsumeBool() ? c.min : c.max;
    case 2: return std::nextafter(data.ConsumeBool() ? c.min : c.max, data.ConsumeBool() ? Limits::infinity() : -Limits::infinity());
    case 3: return fromBits(data.ConsumeIntegral<Bits>());
    default: return hostile(data);
    }
}

// Input for a block: full-scale square waves or noise within [-1, 1], with or without hostile
// samples mixed in, or raw bit patterns.
void fillInput(FuzzedDataProvider& data, Float* x, int count)
{
    const int kind = data.ConsumeIntegralInRange(0, 3);
    const int period = data.ConsumeIntegralInRange(1, 4000);
    std::uint32_t noise = data.ConsumeIntegral<std::uint32_t>();
    for (int i = 0; i < count; ++i) {
        noise = noise * 1664525u + 1013904223u;
        switch (kind) {
        case 0: x[i] = (i / period) % 2 ? Float(1) : Float(-1); break;
        case 1: x[i] = Float(double(noise) / 2147483648.0 - 1.0); break;
        case 2: x[i] = fromBits(Bits(noise) * Bits(0x9e37'79b9'7f4a'7c15ull)); break;
        default: x[i] = (noise >> 28) == 0 ? Float(1) : Float(-1); break;
        }
    }
    // A few hostile samples at chosen places.
    const int spikes = count > 0 ? data.ConsumeIntegralInRange(0, 3) : 0;
    for (int s = 0; s < spikes; ++s) x[data.ConsumeIntegralInRange(0, count - 1)] = hostile(data);
    // An input sample with the marker's bits would hide an unwritten sample in a shared buffer:
    // it becomes an ordinary NaN.
    for (int i = 0; i < count; ++i)
        if (isUnwritten(x[i])) x[i] = Limits::quiet_NaN();
}

int blockSize(FuzzedDataProvider& data)
{
    switch (data.ConsumeIntegralInRange(0, 7)) {
    case 0: return INT_MIN;
    case 1: return data.ConsumeIntegralInRange(INT_MIN, -1);
    case 2: return 0;
    case 3: return data.ConsumeIntegralInRange(1, 8);
    case 4: return data.ConsumeIntegralInRange(4090, 4100);
    case 5: return data.ConsumeIntegralInRange(1, 6000);
    default: return data.ConsumeIntegralInRange(1, 700);
    }
}

int sampleRate(FuzzedDataProvider& data)
{
    const int rates[] = {0, -1, INT_MIN, INT_MAX, 44100, 48000};
    return data.ConsumeBool() ? data.PickValueInArray(rates) : data.ConsumeIntegral<int>();
}

class Session {
  public:
    Session() : instance(new FAUSTCLASS())
    {
        instance->init(48000);
        findControls();
    }

    void run(FuzzedDataProvider& data)
    {
        // The sample budget keeps one fuzz input quick under the sanitizers.
        long samples = 0;
        while (data.remaining_bytes() > 0 && samples < 20000) {
            switch (data.ConsumeIntegralInRange(0, 9)) {
            case 0: case 1: case 2: {
                const Control& c = controls[data.ConsumeIntegralInRange<std::size_t>(0, controls.size() - 1)];
                *c.zone = zoneValue(data, c);
                break;
            }
            case 3: instance->instanceClear(); clean = true; break;
            case 4: instance->instanceInit(sampleRate(data)); clean = true; break;
            case 5: instance->init(sampleRate(data)); clean = true; break;
            case 6: instance->instanceResetUserInterface(); break;
            case 7: replaceByClone(data.ConsumeBool()); break;
            default: {
                const int count = blockSize(data);
                compute(data, count);
                samples += count > 0 ? count : 0;
                break;
            }
            }
        }
    }

  private:
    void findControls()
    {
        ControlFinder finder;
        instance->buildUserInterface(&finder);
        controls = finder.controls;
    }

    // A clone starts from zero state, as after a reset, with every zone 0 until initialised.
    void replaceByClone(bool initialise)
    {
        instance.reset(instance->clone());
        if (initialise) instance->init(48000);
        findControls();
        clean = true;
    }

    void compute(FuzzedDataProvider& data, int count)
    {
        const bool shared = data.ConsumeBool();
        const bool stamped = data.ConsumeBool();
        constexpr int guard = 16;
        const int n = count > 0 ? count : 0;

        // The output block between two guards, all unwritten. With separate buffers the input
        // has exactly count samples, so that AddressSanitizer sees any read beyond them.
        std::vector<Float> out(static_cast<std::size_t>(n + 2 * guard), unwritten);
        std::vector<Float> in(static_cast<std::size_t>(n));
        Float* block = out.data() + guard;
        Float* source = shared ? block : in.data();
        fillInput(data, source, n);
        const std::vector<Float> input(source, source + n);
        Float* inputs[] = {source};
        Float* outputs[] = {block};

        bool goodZones = true;
        std::vector<Bits> zonesBefore;
        for (const Control& c : controls) {
            zonesBefore.push_back(bitsOf(*c.zone));
            goodZones = goodZones && finiteWithin(*c.zone, c.min, c.max);
        }

        if (stamped) {
            instance->compute(0.0, count, inputs, outputs);
        } else {
            instance->compute(count, inputs, outputs);
        }

        for (std::size_t z = 0; z < controls.size(); ++z)
            if (bitsOf(*controls[z].zone) != zonesBefore[z]) fail("zone changed by compute", controls[z].label, count);
        for (int g = 0; g < guard; ++g) {
            if (!isUnwritten(out[std::size_t(g)])) fail("written before the block", "guard", count);
            if (!isUnwritten(block[n + g])) fail("written after the block", "guard", count);
        }
        if (!shared && n > 0 && std::memcmp(in.data(), input.data(), sizeof(Float) * std::size_t(n)) != 0)
            fail("input buffer written", "separate buffers", count);
        if (count <= 0) return;

        for (int i = 0; i < n; ++i)
            if (isUnwritten(block[i])) fail("output sample not written", shared ? "shared buffer" : "separate buffers", count);

        if (!goodZones) clean = false;
        for (Float x : input)
            if (!finiteWithin(x, -1, 1)) clean = false;
        if (!clean) return;
        for (int i = 0; i < n; ++i)
            if (!finiteWithin(block[i], -outputBound, outputBound)) {
                std::fprintf(stderr, "output sample %d is %g\n", i, double(block[i]));
                fail("output not finite or beyond the bound", "controls and input within range", count);
            }
    }

    std::unique_ptr<dsp> instance;
    std::vector<Control> controls;
    // True while every zone and input sample since the last reset was finite and within range.
    bool clean = true;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size)
{
    FuzzedDataProvider data(bytes, size);
    Session session;
    session.run(data);
    return 0;
}
