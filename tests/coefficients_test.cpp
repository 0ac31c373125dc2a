// Every constant of the class, three ways: the value the build stores, the value its design rule
// gives in 64-bit arithmetic, and the value listed for it in the coefficient tables (48000 Hz,
// 44100 Hz, and the 32-bit plug-in where a 32-bit value is listed; otherwise the 32-bit build
// holds the nearest float of the 44100 value). All comparisons are bit for bit.
#include "support.h"

#include "design.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace d = magnora::design;
namespace k = magnora::k;
using test::Sample;

// The two design rates. Every rule is evaluated at both, and `heldFor` matches these exact double
// values when it looks up a held entry.
constexpr double rate48 = 48000.0;
constexpr double rate44 = 44100.0;

// One constant's listed values. `single` is the 32-bit value where one is listed.
struct Listed {
    // Compared bit for bit with the rule at 48000 Hz, and with the stored value when
    // `test::is48000` is set.
    double at48;
    // Compared with the rule at 44100 Hz, and with the stored value in the 64-bit 44100 build; the
    // 32-bit build falls back to the nearest float of this value.
    double at44;
    // When set, the main test also requires it to equal `float(at44)`, so a listed 32-bit value
    // can only confirm the nearest float and never override it.
    std::optional<double> single = std::nullopt;
};

// One coefficient: its name, the value the build holds, a rule that recomputes it in double at a
// given rate, and the listed values.
struct Row {
    // Must be unique across all rows. It is also the key that the names emitted by
    // `forEachConstant` are matched against.
    std::string name;
    Sample stored;
    // The rule is called separately for each rate and once more at 44100 for the float check, so
    // it must have no side effects.
    std::function<double(double rate)> rule;
    Listed listed;
};

using Rows = std::vector<Row>;

// Appends one rate-dependent row. The caller supplies the listed values at both rates.
void scalar(Rows& rows, std::string name, Sample stored, std::function<double(double)> rule,
            Listed listed)
{
    rows.push_back({std::move(name), stored, std::move(rule), listed});
}

// A rate-free literal: its rule is the number itself.
void literal(Rows& rows, std::string name, Sample stored, double value,
             std::optional<double> single = std::nullopt)
{
    // Because the rule ignores the rate, at48 and at44 are both set to `value`. For example,
    // "emphasis" gets {0.3, 0.3, nullopt}, so its 32-bit build expects `float(0.3)`.
    rows.push_back({std::move(name), stored, [value](double) { return value; }, {value, value, single}});
}

// Splits a first-order design into rows "name.a" and "name.b". Each lambda holds its own copy of
// `rule` and recomputes the whole design to pick out one field.
template <class Rule>
void firstOrder(Rows& rows, const std::string& name, const magnora::FirstOrder<Sample>& s, Rule rule,
                Listed a, Listed b)
{
    rows.push_back({name + ".a", s.a, [rule](double r) { return rule(r).a; }, a});
    rows.push_back({name + ".b", s.b, [rule](double r) { return rule(r).b; }, b});
}

// Four rows per lowpass section, with suffixes .a1, .a2, .b0 and .b1. These must match the
// suffixes `Collect` gives a `LowpassSection`, or the completeness check fails.
template <class Rule>
void section(Rows& rows, const std::string& name, const magnora::LowpassCoefs<Sample>& s, Rule rule,
             Listed a1, Listed a2, Listed b0, Listed b1)
{
    rows.push_back({name + ".a1", s.a1, [rule](double r) { return rule(r).a1; }, a1});
    rows.push_back({name + ".a2", s.a2, [rule](double r) { return rule(r).a2; }, a2});
    rows.push_back({name + ".b0", s.b0, [rule](double r) { return rule(r).b0; }, b0});
    rows.push_back({name + ".b1", s.b1, [rule](double r) { return rule(r).b1; }, b1});
}

// A peaking equaliser is held with m = -a1.
template <class Rule>
void peak(Rows& rows, const std::string& name, const magnora::PeakCoefs<Sample>& s, Rule rule,
          Listed m, Listed a2, Listed b0, Listed b2)
{
    // The rule's a1 is negated here, just as `Collect` negates it for a `PeakEqualizer`, so rule,
    // listed and emitted values all use the same sign.
    rows.push_back({name + ".m", s.m, [rule](double r) { return -rule(r).a1; }, m});
    rows.push_back({name + ".a2", s.a2, [rule](double r) { return rule(r).a2; }, a2});
    rows.push_back({name + ".b0", s.b0, [rule](double r) { return rule(r).b0; }, b0});
    rows.push_back({name + ".b2", s.b2, [rule](double r) { return rule(r).b2; }, b2});
}

// Builds the full table. The four dampings are computed once and captured by value, so every
// section rule uses the same 64-bit damping that the design's own functions return.
Rows everyConstant()
{
    Rows rows;
    const double bw2 = d::butterworth2();
    const double bw3 = d::butterworth3();
    const double bw4a = d::butterworth4a();
    const double bw4b = d::butterworth4b();
    // The same expression that `d::noiseScale` must equal in the hiss test below.
    const double noise = 1.0 / 2147483647.0;

    // Input drive and output gain stages.
    literal(rows, "smootherPole", k::smootherPole, 0.993, 0.9929999709129333);
    // The rule has no rate term, so at48 equals at44; only the listed 32-bit value differs.
    scalar(rows, "smootherScale", k::smootherScale,
           [](double) { return (1.0 - 0.993) / (std::exp(1.0) - 1.0); },
           {0.004073836948085289, 0.004073836948085289, 0.004073836840689182});
    literal(rows, "bypassScale", k::bypassScale, 0.1, 0.10000000149011612);
    scalar(rows, "inputPole", k::inputPole, [](double r) { return d::blockerPole(d::inputBlocker(), r); },
           {0.9990780787396913, 0.9989965891923676, 0.9989966154098511});
    scalar(rows, "inputGain", k::inputGain, [](double r) { return d::blockerGain(d::inputBlocker(), r); },
           {13.244337209914981, 13.243797323526692, 13.243797302246094});
    // The rule always uses rate48, so the listed value is the same at both rates. `kHeld` marks
    // both rates as the rule rounded to 15 significant digits.
    scalar(rows, "inputGainRef", k::inputGainRef,
           [](double) { return d::blockerGain(d::inputBlocker(), rate48) / rate48; },
           {0.000275923691873229, 0.000275923691873229});
    // The scale is the quotient of the gain as held and the reference.
    scalar(rows, "inputScale", k::inputScale, [](double r) { return d::inputGain(r) / d::inputGainRef; },
           {47999.99999999997, 47998.043348925086});
    // Has no `kHeld` entry, so the pole must equal its rule exactly at both rates.
    scalar(rows, "outputPole", k::outputPole, [](double r) { return d::blockerPole(d::outputBlocker(), r); },
           {0.9990796592749664, 0.9989983093627421, 0.9989982843399048});
    // Like `inputGainRef`, this rule is fixed to rate48, so both listed values are equal. Unlike
    // it, there is no held entry, so the rule must reproduce the listed digits bit for bit.
    scalar(rows, "outputGainRef", k::outputGainRef,
           [](double) {
               const d::DcBlocker h = d::outputBlocker();
               return (h.A / (1.0 + h.w / 96000.0)) / rate48;
           },
           {0.000257077328090757, 0.000257077328090757});
    // A worked case: 48000 × 0.000257077328090757 gives the listed 12.339711748356336.
    scalar(rows, "outputBaseGain", k::outputBaseGain, [](double r) { return r * d::outputGainRef; },
           {12.339711748356336, 11.337110168802385, 11.33711051940918});
    // Listed as exactly 1.0 at 48000, so the rule must return exactly one at that rate.
    scalar(rows, "outputRateFactor", k::outputRateFactor, [](double r) { return d::outputRateFactor(r); },
           {1.0, 1.0883910817065159, 1.0883910655975342});
    section(rows, "outputLowpass", k::outputLowpass,
            [bw2](double r) { return d::lowpassSection(20000.0, bw2, r); },
            {1.279632424997809, 1.5913004658649084, 1.5913004875183105},
            {0.47759225007251715, 0.6616752091854037, 0.661675214767456},
            {0.6893061687675816, 0.8132439187625781, 0.8132439255714417},
            {1.378612337535163, 1.6264878375251561, 1.6264878511428833});

    // Saturation and head filtering.
    literal(rows, "emphasis", k::emphasis, 0.3);
    // Same corner as "loopFeedback" but with gain 0.1. The a values are identical and each b is
    // one tenth of loopFeedback's, which shows that the gain only scales b.
    firstOrder(rows, "satLowpass", k::satLowpass, [](double r) { return d::lowpass1(4500.0, 0.1, r); },
               {0.5345111359507916, 0.5014757155887233, 0.5014756917953491},
               {0.023274443202460422, 0.024926214220563837, 0.024926213547587395});
    // The pole comes out negative at both rates (−0.199 and −0.291), so the rule's sign passes
    // through unchanged.
    firstOrder(rows, "headLowpass1", k::headLowpass1, [](double r) { return d::lowpass1(15000.0, 1.0, r); },
               {-0.19891236737965798, -0.29099041928632247, -0.29099041223526},
               {0.599456183689829, 0.6454952096431612, 0.6454952359199524});
    // No 32-bit values are listed, so the 32-bit build holds the nearest floats of the 44100
    // column.
    section(rows, "headLowpass2", k::headLowpass2,
            [bw3](double r) { return d::lowpassSection(15000.0, bw3, r); },
            {0.5235283165533255, 0.7546736801189988}, {0.3680454189453028, 0.40653427020072636},
            {0.4728934338746571, 0.5403019875799313}, {0.9457868677493142, 1.0806039751598626});
    // A highpass rule. Here b ≈ (1 + a)/2, for example (1 + 0.99673)/2 ≈ 0.99837 at 48000.
    firstOrder(rows, "lowCut", k::lowCut, [](double r) { return d::highpass1(25.0, 1.0, r); },
               {0.9967328505975043, 0.9964444320905285, 0.9964444041252136},
               {0.9983664252987522, 0.9982222160452642, 0.9982222318649292});

    // First tape type, chains A and B. The 12.5 kHz pole is listed as r with a = -r.
    peak(rows, "eqABump", k::eqABump, [](double r) { return d::peakEqualizer(3.0, 50.0, 125.0, r); },
         {1.9918094369033543, 1.991084207121784, 1.9910842180252075},
         {0.991852099060617, 0.9911347303836722, 0.9911347031593323},
         {1.0016806575236814, 1.001828628279969, 1.001828670501709},
         {0.9901714415369357, 0.989306102103703, 0.9893060922622681});
    // Per the comment above, this pole is listed with a = −r, so a is stored with the rule's sign,
    // here negative.
    firstOrder(rows, "eqALowpass1", k::eqALowpass1, [](double r) { return d::lowpass1(12500.0, 1.0, r); },
               {-0.03273661041297246, -0.10546437319813567, -0.1054643765091896},
               {0.5163683052064862, 0.5527321865990679, 0.5527321696281433});
    // Uses the computed `bw2`, not √2; the Butterworth test shows the two give different
    // coefficients at this corner.
    section(rows, "eqALowpass2", k::eqALowpass2,
            [bw2](double r) { return d::lowpassSection(15000.0, bw2, r); },
            {0.4629380252910408, 0.6720691399063222, 0.6720691323280334},
            {0.2097153577565547, 0.25257883258034575, 0.25257882475852966},
            {0.41816334576189884, 0.48116199312166696, 0.4811619818210602},
            {0.8363266915237977, 0.9623239862433339, 0.9623239636421204});
    // The 10 kHz first-order pole turns positive (0.132 at 48000), unlike the 12.5 and 15 kHz
    // ones.
    firstOrder(rows, "eqBLowpass1", k::eqBLowpass1, [](double r) { return d::lowpass1(10000.0, 1.0, r); },
               {0.13165249758739586, 0.07314892718902705, 0.0731489285826683},
               {0.4341737512063021, 0.46342553640548645, 0.46342554688453674});
    // A 12.5 kHz section with `bw2`; the Butterworth test checks that its a2 at 44100 depends on
    // using the computed damping.
    section(rows, "eqBLowpass2", k::eqBLowpass2,
            [bw2](double r) { return d::lowpassSection(12500.0, bw2, r); },
            {0.0766925479484103, 0.24664770540837322, 0.2466477006673813},
            {0.17261282221744864, 0.18234762445457373, 0.1823476254940033},
            {0.31232634254146474, 0.35724883246573674, 0.35724884271621704},
            {0.6246526850829295, 0.7144976649314735, 0.7144976854324341});

    // Second tape type, chains C and D. The 10 kHz sections are listed with n = -a1.
    firstOrder(rows, "eqCLowCut", k::eqCLowCut, [](double r) { return d::highpass1(35.0, 1.0, r); },
               {0.9954289737718548, 0.9950257371528574, 0.9950257539749146},
               {0.9977144868859275, 0.9975128685764286, 0.9975128769874573});
    // 2.5 × 75 is exactly 187.5 in double, so this argument adds no rounding of its own.
    peak(rows, "loopBump", k::loopBump, [](double r) { return d::peakEqualizer(6.0, 75.0, 2.5 * 75.0, r); },
         {1.9877071992960078, 1.986618077425094, 1.9866180419921875},
         {0.9878029935909199, 0.9867315027768301, 0.9867315292358398},
         {1.0060696104171958, 1.0066028176312452, 1.0066027641296387},
         {0.9817333831737242, 0.980128685145585, 0.9801287055015564});
    // Gain 1.0 at 4500 Hz: a matches satLowpass and b is ten times larger, 0.2327444… against
    // 0.0232744… at 48000.
    firstOrder(rows, "loopFeedback", k::loopFeedback, [](double r) { return d::lowpass1(4500.0, 1.0, r); },
               {0.5345111359507916, 0.5014757155887233, 0.5014756917953491},
               {0.2327444320246042, 0.24926214220563836, 0.24926213920116425});
    // The fourth-order design is split into two sections, one per damping; the A and B rows differ
    // only in using `bw4a` or `bw4b`.
    section(rows, "eqCLowpassA", k::eqCLowpassA,
            [bw4a](double r) { return d::lowpassSection(15000.0, bw4a, r); },
            {0.4129187044810214, 0.6029873921345235, 0.6029874086380005},
            {0.07900857355927174, 0.12382670004131732, 0.12382669746875763},
            {0.37298181951007325, 0.4317035230439602, 0.4317035377025604},
            {0.7459636390201465, 0.8634070460879204, 0.8634070754051208});
    section(rows, "eqCLowpassB", k::eqCLowpassB,
            [bw4b](double r) { return d::lowpassSection(15000.0, bw4b, r); },
            {0.5654500738938067, 0.8111485710660975, 0.8111485838890076},
            {0.4775922500725171, 0.5117901862549575, 0.5117902159690857},
            {0.510760580991581, 0.5807346893302637, 0.5807346701622009},
            {1.021521161983162, 1.1614693786605275, 1.1614693403244019});
    // At 10 kHz both a1 values are negative. Per the Butterworth test, the B section's
    // coefficients at 44100 depend on the computed `bw4b` being one ulp below the nearest double.
    section(rows, "eqDLowpassA", k::eqDLowpassA,
            [bw4a](double r) { return d::lowpassSection(10000.0, bw4a, r); },
            {-0.2735353710416144, -0.15205410305297673, -0.152054101228714},
            {0.056859517170633006, 0.04490738814344313, 0.04490738734602928},
            {0.19583103653225464, 0.22321332127261662, 0.2232133150100708},
            {0.3916620730645093, 0.44642664254523323, 0.4464266300201416});
    section(rows, "eqDLowpassB", k::eqDLowpassB,
            [bw4b](double r) { return d::lowpassSection(10000.0, bw4b, r); },
            {-0.37793628255279216, -0.21111006384167605, -0.21111007034778595},
            {0.4602336640376981, 0.4507366851044193, 0.4507366716861725},
            {0.2705743453712265, 0.30990665531568584, 0.30990666151046753},
            {0.541148690742453, 0.6198133106313717, 0.6198133230209351});

    // Tape hiss. The generator's scale 1/(2^31 - 1) is part of both band gains.
    literal(rows, "hissSmootherPole", k::hissSmootherPole, 0.9999, 0.9998999834060669);
    // A literal whose listed 64-bit value is not the short decimal; it is compared bit for bit, so
    // it must be written exactly as shown.
    literal(rows, "hissLevelScale", k::hissLevelScale, 3.159999999999652e-06, 3.1600000056641875e-06);
    literal(rows, "hissHighMix", k::hissHighMix, 0.2, 0.20000000298023224);
    // The rule ignores the rate and returns the computed damping. The listed value is therefore
    // `butterworth2()`'s result, one ulp below √2.
    scalar(rows, "hissDamping", k::hissDamping, [bw2](double) { return bw2; },
           {1.414213562373095, 1.414213562373095, 1.4142135381698608});
    // With gain `noise`, b is near 7.5e-12, while a equals the unity-gain pole; the hiss test
    // checks both facts directly.
    firstOrder(rows, "hissLowpass", k::hissLowpass,
               [noise](double r) { return d::lowpass1(250.0, noise, r); },
               {0.9677990889307994, 0.9650006554609556, 0.9650006294250488},
               {7.497358853974238e-12, 8.148919920283881e-12, 8.14891990691402e-12});
    firstOrder(rows, "hissHighpass", k::hissHighpass,
               [noise](double r) { return d::highpass1(3000.0, noise, r); },
               {0.6681786379192989, 0.6433475105819562, 0.6433475017547607},
               {3.8840310617725017e-10, 3.826216588139533e-10, 3.826216565805396e-10});
    // At 48000 this is π × 7500 / 48000 ≈ 0.49087, and at 44100 it is about 0.53428.
    scalar(rows, "hissTanFactor", k::hissTanFactor, [](double r) { return (d::pi * 7500.0) / r; },
           {0.4908738521234052, 0.5342844648962233, 0.5342844724655151});

    // Wow and flutter.
    scalar(rows, "depthUnit", k::depthUnit, [](double r) { return r / 200.0; }, {240.0, 220.5, 220.5});
    // 2π / 48000 ≈ 1.309e-4 at 48000; at 44100 the rounding to float shows in the listed 32-bit
    // value.
    scalar(rows, "omegaPerHz", k::omegaPerHz, [](double r) { return (2.0 * d::pi) / r; },
           {0.0001308996938995747, 0.00014247585730565955, 0.00014247585204429924});
    // Computed as 1 / (r / 10), not 10 / r. For example, 48000 / 10 = 4800 and 1/4800 gives the
    // listed 0.00020833333333333335.
    scalar(rows, "fadeStep", k::fadeStep, [](double r) { return 1.0 / (r / 10.0); },
           {0.00020833333333333335, 0.00022675736961451248, 0.00022675737272948027});
    return rows;
}

// The literals the class holds in place of what their rules give. Each says exactly how the held
// value stands to the rule's.
double ulpAbove(double v) { return std::nextafter(v, INFINITY); }
// One representable double below `v`, the counterpart of `ulpAbove`.
double ulpBelow(double v) { return std::nextafter(v, -INFINITY); }
// Prints `v` with 15 significant digits and parses it back, giving the double nearest that
// decimal; for example, the inputGainRef rule becomes 0.000275923691873229.
double fifteenDigits(double v)
{
    // 32 characters are enough for any double printed with %.15g, including sign and exponent.
    char text[32];
    std::snprintf(text, sizeof text, "%.15g", v);
    return std::strtod(text, nullptr);
}

// A (name, rate) pair whose listed value is not the rule's result but a fixed transform of it.
struct Held {
    const char* name;
    double rate;
    // Maps the 64-bit rule value to the listed value; the main test requires this to hold bit for
    // bit.
    double (*fromRule)(double);
    // Used only in failure messages.
    const char* what;
};

// Each entry must be matched exactly once in the main test. inputGainRef appears twice, once per
// rate, because `heldFor` matches rate as well as name.
const Held kHeld[] = {
    {"inputPole", rate48, ulpAbove, "the tuned pole, one ulp above its rule"},
    {"inputScale", rate48, ulpAbove, "47999.99999999997, one ulp above gain/reference"},
    {"inputGain", rate44, ulpBelow, "one ulp below its rule"},
    {"inputGainRef", rate48, fifteenDigits, "gain(48000)/48000 rounded to 15 digits"},
    {"inputGainRef", rate44, fifteenDigits, "gain(48000)/48000 rounded to 15 digits"},
};

// A linear search with exact comparison of name and rate. A null result means the rule must equal
// the listed value bit for bit.
const Held* heldFor(const std::string& name, double rate)
{
    for (const Held& h : kHeld)
        if (name == h.name && rate == h.rate) return &h;
    return nullptr;
}

// Collects the constants of a design rate as the build tool receives them, one entry per
// coefficient, a peaking equaliser as m = -a1.
struct Collect {
    // Name-to-value map filled by `put`. `emplace` keeps the first value when a name repeats.
    std::map<std::string, double>& out;
    // Receives every name emitted more than once, so a repeated constant cannot silently replace
    // the first value.
    std::vector<std::string>& duplicates;

    // Records a duplicate instead of overwriting it, so the first emitted value is the one later
    // compared.
    void put(const std::string& name, double v)
    {
        if (!out.emplace(name, v).second) duplicates.push_back(name);
    }
    void operator()(const char* n, double v) { put(n, v); }
    // Overloads are chosen by the type `forEachConstant` passes. The name suffixes mirror
    // `firstOrder`, `section` and `peak` so that keys match the row names.
    void operator()(const char* n, d::FirstOrder s)
    {
        put(std::string(n) + ".a", s.a);
        put(std::string(n) + ".b", s.b);
    }
    void operator()(const char* n, d::LowpassSection s)
    {
        put(std::string(n) + ".a1", s.a1);
        put(std::string(n) + ".a2", s.a2);
        put(std::string(n) + ".b0", s.b0);
        put(std::string(n) + ".b1", s.b1);
    }
    void operator()(const char* n, d::PeakEqualizer s)
    {
        // Negated to match the m = −a1 form used by `peak()` and the listed tables.
        put(std::string(n) + ".m", -s.a1);
        put(std::string(n) + ".a2", s.a2);
        put(std::string(n) + ".b0", s.b0);
        put(std::string(n) + ".b2", s.b2);
    }
};

// Three passes: stored value against the listed value for this build, rule against listed at both
// rates, and the set of emitted constants against the table in both directions.
TEST(Coefficients, EveryConstantIsStoredAsListedAndFollowsItsRule)
{
    const Rows rows = everyConstant();
    // Holds pointers into `rows`; they stay valid because `rows` is const and is never resized
    // after this point.
    std::map<std::string, const Row*> byName;
    for (const Row& row : rows) {
        EXPECT_TRUE(byName.emplace(row.name, &row).second) << row.name << " listed twice";
    }

    // Counts held (name, rate) pairs actually met, so a `kHeld` entry whose name matches no row
    // fails the final count.
    int heldSeen = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Listed& t = row.listed;

        // The stored value of this build.
        const double expected = test::is48000 ? t.at48
                                : test::isSingleBuild ? t.single.value_or(double(float(t.at44)))
                                                      : t.at44;
        // `expected` is converted to `Sample` first, so in the 32-bit build both sides of the
        // comparison are floats.
        EXPECT_EQ(test::bits(row.stored), test::bits(Sample(expected)))
            << row.name << ": stored " << row.stored << ", listed " << expected;

        // The rule, at both design rates, in 64 bits.
        for (const double rate : {rate48, rate44}) {
            // Rules are always evaluated in double, whatever type `Sample` is.
            const double rule = row.rule(rate);
            const double listed = rate == rate48 ? t.at48 : t.at44;
            if (const Held* h = heldFor(row.name, rate)) {
                ++heldSeen;
                // Guards against a stale held entry: if the rule already produced the listed
                // value, the entry is not needed and the test fails.
                EXPECT_NE(test::bits(rule), test::bits(listed))
                    << row.name << " at " << rate << " is listed as held but equals its rule";
                EXPECT_EQ(test::bits(h->fromRule(rule)), test::bits(listed))
                    << row.name << " at " << rate << " should be " << h->what << "; rule "
                    << rule << ", listed " << listed;
            } else {
                EXPECT_EQ(test::bits(rule), test::bits(listed))
                    << row.name << " at " << rate << ": rule " << rule << ", listed " << listed;
            }
        }

        // The 32-bit value is the nearest float of the 44100 value, and of its rule.
        const float single = float(t.at44);
        if (t.single) {
            // A plain double comparison. The listed single must be exactly the widened nearest
            // float of at44.
            EXPECT_EQ(double(single), *t.single) << row.name << ": 32-bit value is not the nearest";
        }
        // Applies to held rows too, so inputGain's rule at 44100, one ulp above its listed value,
        // must still round to the same float.
        EXPECT_EQ(test::bits(float(row.rule(rate44))), test::bits(single)) << row.name;
    }
    // With five entries in `kHeld`, `heldSeen` must reach exactly 5. Each (name, rate) is visited
    // once because row names are unique.
    EXPECT_EQ(heldSeen, int(std::size(kHeld)));

    // Completeness: every constant the design emits, at either rate, is in the table above and
    // has the listed value; every row of the table is emitted.
    for (const double rate : {rate48, rate44}) {
        std::map<std::string, double> emitted;
        std::vector<std::string> duplicates;
        // `Collect` holds references, so `emitted` and `duplicates` are filled even though the
        // functor is passed by value.
        d::forEachConstant(rate, Collect{emitted, duplicates});
        // The streamed message is evaluated only on failure, so `front()` is never called on an
        // empty vector.
        EXPECT_TRUE(duplicates.empty()) << duplicates.front() << " emitted twice";
        // Emitted values are checked against the listed values, not the rules, so the design must
        // emit held values exactly as listed.
        for (const auto& [name, value] : emitted) {
            const auto row = byName.find(name);
            // An unknown name is reported and skipped, so the lookup below never dereferences
            // `end()`.
            if (row == byName.end()) {
                ADD_FAILURE() << name << " is emitted at " << rate << " but has no listed value";
                continue;
            }
            const double listed = rate == rate48 ? row->second->listed.at48 : row->second->listed.at44;
            EXPECT_EQ(test::bits(value), test::bits(listed))
                << name << " at " << rate << ": emitted " << value << ", listed " << listed;
        }
        for (const Row& row : rows) {
            // A map's `count` is 0 or 1, so this fails only for a row that was never emitted at
            // this rate.
            EXPECT_EQ(emitted.count(row.name), 1u) << row.name << " is not emitted at " << rate;
        }
    }
}

// The Butterworth dampings are -2cos(theta) in 64 bits, not the nearest doubles of the exact
// values, and the coefficients depend on the difference.
TEST(Coefficients, ButterworthDampingsAreTheComputedOnes)
{
    // One ulp below √2, as the `ulpAbove` check a few lines down confirms.
    EXPECT_EQ(test::bits(d::butterworth2()), test::bits(1.414213562373095));
    // The computed damping is 1.0000000000000004, not 1.0; the 15 kHz case below shows this
    // changes the section at both rates.
    EXPECT_EQ(test::bits(d::butterworth3()), test::bits(1.0000000000000004));
    EXPECT_EQ(test::bits(d::butterworth4a()), test::bits(1.8477590650225735));
    EXPECT_EQ(test::bits(d::butterworth4b()), test::bits(0.7653668647301795));

    // Nearest doubles of sqrt 2 and 2cos(3pi/8), each one step above the computed damping.
    EXPECT_EQ(test::bits(std::sqrt(2.0)), test::bits(1.4142135623730951));
    EXPECT_EQ(test::bits(ulpAbove(d::butterworth2())), test::bits(1.4142135623730951));
    EXPECT_EQ(test::bits(ulpAbove(d::butterworth4b())), test::bits(0.7653668647301796));

    // Two sections differ if any of their four coefficients differ by `!=`.
    const auto differs = [](const d::LowpassSection& x, const d::LowpassSection& y) {
        return x.a1 != y.a1 || x.a2 != y.a2 || x.b0 != y.b0 || x.b1 != y.b1;
    };
    // One corner with the computed damping, the nearest double of the exact damping, and whether
    // the two sections should differ at each rate.
    struct Case {
        const char* what;
        double corner;
        double computed;
        double nearest;
        bool differsAt48;
        bool differsAt44;
    };
    const Case cases[] = {
        // a2 of both second-order Butterworths of the first tape type, at both rates.
        {"15 kHz, sqrt 2", 15000.0, d::butterworth2(), 1.4142135623730951, true, true},
        {"12.5 kHz, sqrt 2", 12500.0, d::butterworth2(), 1.4142135623730951, true, true},
        {"15 kHz, damping 1", 15000.0, d::butterworth3(), 1.0, true, true},
        {"10 kHz, 2cos(3pi/8)", 10000.0, d::butterworth4b(), 0.7653668647301796, false, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(differs(d::lowpassSection(c.corner, c.computed, rate48),
                          d::lowpassSection(c.corner, c.nearest, rate48)), c.differsAt48) << c.what;
        EXPECT_EQ(differs(d::lowpassSection(c.corner, c.computed, rate44),
                          d::lowpassSection(c.corner, c.nearest, rate44)), c.differsAt44) << c.what;
    }
    // Pins the difference down to a2 at the rates the comment above names.
    EXPECT_NE(d::lowpassSection(15000.0, d::butterworth2(), rate48).a2,
              d::lowpassSection(15000.0, 1.4142135623730951, rate48).a2);
    EXPECT_NE(d::lowpassSection(12500.0, d::butterworth2(), rate44).a2,
              d::lowpassSection(12500.0, 1.4142135623730951, rate44).a2);
}

// The hiss generator's scale 1/(2^31 - 1) is an ordinary gain of the two band filters: it
// multiplies the unity-gain input coefficient, after the reciprocal has been rounded.
TEST(Coefficients, HissScaleIsFoldedIntoTheBandGains)
{
    // Both sides use the same expression, so this ties `d::noiseScale` to the `noise` constant
    // used in the table.
    EXPECT_EQ(test::bits(d::noiseScale), test::bits(1.0 / 2147483647.0));
    for (const double rate : {rate48, rate44}) {
        SCOPED_TRACE(rate);
        // Gain-scaled b must equal the unity b times the already rounded scale, bit for bit; at
        // 48000 this gives 7.497358853974238e-12.
        EXPECT_EQ(test::bits(d::lowpass1(250.0, d::noiseScale, rate).b),
                  test::bits(d::lowpass1(250.0, 1.0, rate).b * d::noiseScale));
        EXPECT_EQ(test::bits(d::highpass1(3000.0, d::noiseScale, rate).b),
                  test::bits(d::highpass1(3000.0, 1.0, rate).b * d::noiseScale));
        // The poles do not depend on the gain.
        EXPECT_EQ(test::bits(d::lowpass1(250.0, d::noiseScale, rate).a),
                  test::bits(d::lowpass1(250.0, 1.0, rate).a));
    }
    // The same values as the hissLowpass.b and hissHighpass.b rows at 48000, checked here through
    // `d::noiseScale` directly.
    EXPECT_EQ(test::bits(d::lowpass1(250.0, d::noiseScale, rate48).b), test::bits(7.497358853974238e-12));
    EXPECT_EQ(test::bits(d::highpass1(3000.0, d::noiseScale, rate48).b), test::bits(3.8840310617725017e-10));
}

}  // namespace
