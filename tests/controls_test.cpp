// The ten controls: how they are described to a UI builder, their defaults and reset, the
// metadata, and how the switch zones are read as integers.
#include "state_view.h"

#include <gtest/gtest.h>

#include <cxxabi.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

namespace {

using test::Base;
using test::Probe;
using test::State;

// The controls in declaration order, with their values as decimal text.
struct Control {
    const char* label;
    const char* member;
    bool checkBox;
    const char* init;
    const char* min;
    const char* max;
    const char* step;
};

const Control kControls[] = {
    {"ON", "onZone", true, "0", nullptr, nullptr, nullptr},
    {"drive", "driveZone", false, "0.5", "0", "1", "1e-05"},
    {"flutterdepth", "flutterDepthZone", false, "0", "0", "3", "0.0001"},
    {"flutterfreq", "flutterFreqZone", false, "4", "4", "60", "1e-05"},
    {"gain", "gainZone", false, "0.5", "0", "1", "1e-05"},
    {"speed", "speedZone", true, "0", nullptr, nullptr, nullptr},
    {"tapehiss", "tapeHissZone", false, "0", "0", "1", "1e-05"},
    {"tapetype", "tapeTypeZone", false, "0", "0", "1", "1"},
    {"wowdepth", "wowDepthZone", false, "0", "0", "0.03", "1e-05"},
    {"wowfreq", "wowFreqZone", false, "0", "0", "4", "1e-05"},
};

// Formats a value as %.17g text followed by the hex of its bits, so two values compare equal as
// strings only when their bits match.
std::string value(FAUSTFLOAT v)
{
    // A double in %.17g takes at most 24 characters, e.g. -1.2345678901234567e-308, so 32 bytes
    // hold it with its terminator.
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", double(v));
    return std::string(text) + "[" + test::hexBits(test::bits(v)) + "]";
}

// Renders every UI call as text, zones by the name of the member they point to.
struct RecordingUI : UI {
    // Maps each zone member's address to its member name. It is filled once at construction, so
    // the UI must be built against that same instance.
    std::map<const FAUSTFLOAT*, std::string> zoneNames;
    std::vector<std::string> calls;

    explicit RecordingUI(const Base& d)
    {
        // The callback is generic over the member's element type. The if constexpr keeps pointers
        // of other element types out of the map, and only members reported as Kind::Zone are
        // named.
        test::forEachMember(d, [&](const char* name, test::Kind kind, const auto* first, std::size_t) {
            if constexpr (std::is_same_v<std::remove_cv_t<std::remove_pointer_t<decltype(first)>>, FAUSTFLOAT>)
                if (kind == test::Kind::Zone) zoneNames[first] = name;
        });
    }

    // A pointer that is not a zone of the instance shows up as "not a zone" in the recorded text,
    // so the mismatch appears in the call comparison instead of stopping the test.
    std::string zone(const FAUSTFLOAT* z) const
    {
        const auto it = zoneNames.find(z);
        return it == zoneNames.end() ? "not a zone" : it->second;
    }
    void control(const char* op, const char* l, FAUSTFLOAT* z) { calls.push_back(std::string(op) + "(" + l + ", " + zone(z) + ")"); }
    // The init, min, max and step values are rendered through value(), so a slider whose range
    // differs only in the last bit still fails the comparison.
    void control(const char* op, const char* l, FAUSTFLOAT* z, FAUSTFLOAT i, FAUSTFLOAT lo, FAUSTFLOAT hi, FAUSTFLOAT s)
    {
        calls.push_back(std::string(op) + "(" + l + ", " + zone(z) + ", " + value(i) + ", " + value(lo) + ", " +
                        value(hi) + ", " + value(s) + ")");
    }

    void openTabBox(const char* l) override { calls.push_back(std::string("openTabBox(") + l + ")"); }
    void openHorizontalBox(const char* l) override { calls.push_back(std::string("openHorizontalBox(") + l + ")"); }
    void openVerticalBox(const char* l) override { calls.push_back(std::string("openVerticalBox(") + l + ")"); }
    void closeBox() override { calls.push_back("closeBox()"); }
    void addButton(const char* l, FAUSTFLOAT* z) override { control("addButton", l, z); }
    void addCheckButton(const char* l, FAUSTFLOAT* z) override { control("addCheckButton", l, z); }
    void addVerticalSlider(const char* l, FAUSTFLOAT* z, FAUSTFLOAT i, FAUSTFLOAT lo, FAUSTFLOAT hi, FAUSTFLOAT s) override
    {
        control("addVerticalSlider", l, z, i, lo, hi, s);
    }
    void addHorizontalSlider(const char* l, FAUSTFLOAT* z, FAUSTFLOAT i, FAUSTFLOAT lo, FAUSTFLOAT hi, FAUSTFLOAT s) override
    {
        control("addHorizontalSlider", l, z, i, lo, hi, s);
    }
    void addNumEntry(const char* l, FAUSTFLOAT* z, FAUSTFLOAT i, FAUSTFLOAT lo, FAUSTFLOAT hi, FAUSTFLOAT s) override
    {
        control("addNumEntry", l, z, i, lo, hi, s);
    }
    // The bargraph's min and max are dropped, so a bargraph call records only its label and zone.
    void addHorizontalBargraph(const char* l, FAUSTFLOAT* z, FAUSTFLOAT, FAUSTFLOAT) override { control("addHorizontalBargraph", l, z); }
    void addVerticalBargraph(const char* l, FAUSTFLOAT* z, FAUSTFLOAT, FAUSTFLOAT) override { control("addVerticalBargraph", l, z); }
    void addSoundfile(const char* l, const char*, Soundfile**) override { calls.push_back(std::string("addSoundfile(") + l + ")"); }
    void declare(FAUSTFLOAT* z, const char* key, const char* val) override
    {
        calls.push_back("declare(" + zone(z) + ", " + key + ", " + val + ")");
    }
    // The call is recorded but the base result is still returned. The expected list holds no such
    // entry, so any call to it makes the comparison fail.
    int sizeOfFAUSTFLOAT() override
    {
        calls.push_back("sizeOfFAUSTFLOAT()");
        return UI::sizeOfFAUSTFLOAT();
    }
};

// Builds the exact call sequence: one vertical box labelled Magnora, each control in kControls
// order as a check button or a horizontal slider, then closeBox. No declare calls are expected.
std::vector<std::string> expectedUserInterface()
{
    std::vector<std::string> calls{"openVerticalBox(Magnora)"};
    for (const Control& c : kControls) {
        const std::string head = std::string(c.label) + ", " + c.member;
        if (c.checkBox) {
            calls.push_back("addCheckButton(" + head + ")");
        } else {
            // Bounds go through fromDecimal, so the 32-bit build expects the nearest float of each
            // decimal, the same rounding the class applies.
            calls.push_back("addHorizontalSlider(" + head + ", " + value(test::fromDecimal(c.init)) + ", " +
                            value(test::fromDecimal(c.min)) + ", " + value(test::fromDecimal(c.max)) + ", " +
                            value(test::fromDecimal(c.step)) + ")");
        }
    }
    calls.push_back("closeBox()");
    return calls;
}

// Every zone holds its default, by bits.
::testing::AssertionResult holdsDefaults(const State& s)
{
    // Defaults are keyed by member name. defaults.at throws if the state holds a zone that
    // kControls does not list.
    std::map<std::string, FAUSTFLOAT> defaults;
    for (const Control& c : kControls) defaults[c.member] = test::fromDecimal(c.init);
    std::string report;
    int zones = 0;
    for (const test::Entry& e : s) {
        if (!test::isZone(e)) continue;
        ++zones;
        // Bits are compared rather than values, so a NaN zone or a -0 where 0 is expected counts
        // as off its default.
        if (e.bits != test::bits(defaults.at(e.member))) report += "\n  " + test::describe(e);
    }
    // The zone count is checked first, so a missing or extra zone fails even when every zone seen
    // holds its default.
    if (zones != 10) return ::testing::AssertionFailure() << zones << " zones";
    if (report.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "zones off their defaults:" << report;
}

// Returns an instance that has been initialized at 44100, activated and run over 700 samples in
// blocks of 128. Tests that use it therefore start from non-initial state.
std::unique_ptr<Probe> running()
{
    auto p = std::make_unique<Probe>();
    p->init(44100);
    test::activate(*p);
    test::run(*p, test::signal(700), 128);
    return p;
}

TEST(Controls, UserInterfaceIsExactlyTheTenControlsInOneGroup)
{
    // The 32-bit builds pass the nearest float of each decimal.
    if constexpr (std::is_same_v<FAUSTFLOAT, float>) {
        // The float nearest 0.0001 is slightly below it. This pins down the rounding that
        // expectedUserInterface relies on.
        EXPECT_EQ(double(test::fromDecimal("0.0001")), 9.999999747378752e-05);
    }

    const auto p = running();
    const State before = test::snapshot(*p);
    const auto expected = expectedUserInterface();
    // Building the UI twice must give the same calls both times. Afterwards the whole state must
    // equal the snapshot, so building the UI changes nothing.
    for (int pass = 0; pass < 2; ++pass) {
        RecordingUI ui(*p);
        // Called through the dsp base class so the virtual override is the one exercised.
        static_cast<dsp&>(*p).buildUserInterface(&ui);
        EXPECT_EQ(ui.calls, expected) << "pass " << pass;
    }
    EXPECT_TRUE(test::sameState(before, test::snapshot(*p)));
}

TEST(Controls, MetadataDeclaresThreeKeysInOrder)
{
    struct RecordingMeta : Meta {
        std::vector<std::pair<const char*, const char*>> declared;
        void declare(const char* key, const char* value) override { declared.emplace_back(key, value); }
    };
    // The expected compile options depend on whether this is the single-precision build or the
    // double-precision build.
    const char* const options = test::isSingleBuild
        ? "-a vst -lang cpp -es 1 -single -ftz 0"
        : "-a /usr/local/share/faust/max-msp/max-msp64 -lang cpp -es 1 -double -ftz 0";
    const std::vector<std::pair<std::string, std::string>> expected{
        {"compile_options", options}, {"filename", "Magnora.dsp"}, {"name", "Magnora"}};

    Probe p;
    for (int pass = 0; pass < 2; ++pass) {
        RecordingMeta meta;
        static_cast<dsp&>(p).metadata(&meta);
        // Read after the call returns: sinks may keep the pointers.
        std::vector<std::pair<std::string, std::string>> text;
        for (const auto& [k, v] : meta.declared) text.emplace_back(k, v);
        EXPECT_EQ(text, expected) << "pass " << pass;
    }
}

TEST(Controls, ClassNameOfTheBuild)
{
    int status = 0;
    // __cxa_demangle allocates the name with malloc, so std::free is the deleter. A status of 0
    // means demangling succeeded.
    const std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(typeid(Base).name(), nullptr, nullptr, &status),
                                                      std::free);
    ASSERT_EQ(status, 0);
    EXPECT_STREQ(name.get(), test::isSingleBuild ? "mydsp" : "Magnora");
}

TEST(Controls, ResetUserInterfaceRestoresTheDefaultsAndNothingElse)
{
    const auto p = running();
    // -7.25 lies outside every control's range. The NaN in gain cannot match any default's bits,
    // so every zone starts off its default.
    for (const Control& c : kControls) p->setZone(c.label, FAUSTFLOAT(-7.25));
    p->setZone("gain", std::numeric_limits<FAUSTFLOAT>::quiet_NaN());
    const State before = test::snapshot(*p);

    static_cast<dsp&>(*p).instanceResetUserInterface();
    const State after = test::snapshot(*p);
    EXPECT_TRUE(holdsDefaults(after));
    // The predicate limits the comparison to entries that are not zones, so the reset may change
    // zones and nothing else.
    EXPECT_TRUE(test::sameState(before, after, [](const test::Entry& e) { return !test::isZone(e); }));
}

TEST(Controls, InitSetsDefaultsAndClearsState)
{
    // init is checked on a fresh instance and on a used one. On the used one, flutterfreq is moved
    // to 0 from its default of 4 so that init has a zone to restore.
    for (const bool wasRunning : {false, true}) {
        const auto p = wasRunning ? running() : std::make_unique<Probe>();
        if (wasRunning) p->setZone("flutterfreq", FAUSTFLOAT(0));
        static_cast<dsp&>(*p).init(22050);
        const State s = test::snapshot(*p);
        EXPECT_TRUE(holdsDefaults(s)) << "running " << wasRunning;
        // After init every state member must be zero, even those changed by the earlier run.
        EXPECT_TRUE(test::allZero(s, test::isStateMember)) << "running " << wasRunning;
        EXPECT_EQ(p->getSampleRate(), 22050);
    }
}

TEST(Controls, SwitchValuesTruncateTowardZeroAndSaturate)
{
    constexpr FAUSTFLOAT inf = std::numeric_limits<FAUSTFLOAT>::infinity();
    constexpr FAUSTFLOAT nan = std::numeric_limits<FAUSTFLOAT>::quiet_NaN();
    struct Case {
        FAUSTFLOAT in;
        int out;
    };
    // NaN maps to 0 and values past either int limit saturate. For example, 1e10 gives INT_MAX and
    // -1.5 truncates toward zero to -1.
    std::vector<Case> cases{
        {0, 0},
        {-FAUSTFLOAT(0), 0},
        {std::numeric_limits<FAUSTFLOAT>::denorm_min(), 0},
        {FAUSTFLOAT(0.999), 0},
        {1, 1},
        {FAUSTFLOAT(1.999), 1},
        {-FAUSTFLOAT(0.999), 0},
        {-FAUSTFLOAT(1.5), -1},
        {nan, 0},
        {-nan, 0},
        {inf, INT_MAX},
        {-inf, INT_MIN},
        {FAUSTFLOAT(1e10), INT_MAX},
        {FAUSTFLOAT(-1e10), INT_MIN},
        {FAUSTFLOAT(2147483520.0), 2147483520},   // the largest float below 2^31
        {FAUSTFLOAT(-2147483648.0), INT_MIN},
        {FAUSTFLOAT(2147483648.0), INT_MAX},
        {std::numeric_limits<FAUSTFLOAT>::max(), INT_MAX},
        {std::numeric_limits<FAUSTFLOAT>::lowest(), INT_MIN},
    };
    // These values lie between representable floats near 2^31; in float, 2147483647.0 itself
    // rounds to 2^31. They are checked only where FAUSTFLOAT is double.
    if constexpr (std::is_same_v<FAUSTFLOAT, double>) {
        cases.push_back({2147483647.0, INT_MAX});
        cases.push_back({2147483647.99, INT_MAX});
        cases.push_back({-2147483647.5, -2147483647});
        cases.push_back({-2147483648.99, INT_MIN});
        cases.push_back({-2147483649.0, INT_MIN});
    }
    for (const Case& c : cases) EXPECT_EQ(magnora::truncateToInt(c.in), c.out) << value(c.in);
}

using Zones = std::vector<std::pair<const char*, FAUSTFLOAT>>;

// Each run starts on a fresh instance with non-default settings and the tape path on, so every
// control can affect the output. It then applies the case's overrides and runs 6000 samples in
// blocks of 500.
std::vector<FAUSTFLOAT> outputWith(const Zones& zones)
{
    Probe p;
    p.init(44100);
    test::setZones(p, {{"ON", 1}, {"drive", FAUSTFLOAT(0.8)}, {"flutterdepth", FAUSTFLOAT(1.5)},
                       {"flutterfreq", FAUSTFLOAT(23.5)}, {"gain", FAUSTFLOAT(0.3)}, {"speed", 0},
                       {"tapehiss", 0}, {"tapetype", 0}, {"wowdepth", FAUSTFLOAT(0.02)}, {"wowfreq", FAUSTFLOAT(2.5)}});
    for (const auto& [label, v] : zones) p.setZone(label, v);
    return test::run(p, test::signal(6000), 500);  // longer than one wow or flutter cross-fade
}

// Bits are compared so that NaN outputs count as equal. Both vectors come from outputWith on the
// same input, so their lengths match.
bool identical(const std::vector<FAUSTFLOAT>& a, const std::vector<FAUSTFLOAT>& b)
{
    for (std::size_t i = 0; i < a.size(); ++i)
        if (test::bits(a[i]) != test::bits(b[i])) return false;
    return true;
}

TEST(Controls, ZoneValuesAreUsedAsTheyStand)
{
    constexpr FAUSTFLOAT inf = std::numeric_limits<FAUSTFLOAT>::infinity();
    constexpr FAUSTFLOAT nan = std::numeric_limits<FAUSTFLOAT>::quiet_NaN();
    struct Case {
        const char* what;
        Zones a;
        Zones b;
        bool same;
    };
    // same=true means the value behaves exactly like its truncated integer. same=false means the
    // change must show in the output, e.g. drive 2 must differ from drive 1 because nothing clamps
    // it.
    const Case cases[] = {
        {"ON 0.99 is off", {{"ON", FAUSTFLOAT(0.99)}}, {{"ON", 0}}, true},
        {"ON -0.99 is off", {{"ON", FAUSTFLOAT(-0.99)}}, {{"ON", 0}}, true},
        {"ON NaN is off", {{"ON", nan}}, {{"ON", 0}}, true},
        {"ON 1.5 is on", {{"ON", FAUSTFLOAT(1.5)}}, {{"ON", 1}}, true},
        {"ON -1 is on", {{"ON", -1}}, {{"ON", 1}}, true},
        {"ON +inf is on", {{"ON", inf}}, {{"ON", 1}}, true},
        {"ON switches the tape path in", {{"ON", 0}}, {{"ON", 1}}, false},
        {"tapetype 0.999 is the first type", {{"tapetype", FAUSTFLOAT(0.999)}}, {{"tapetype", 0}}, true},
        {"tapetype 1.999 is the second type", {{"tapetype", FAUSTFLOAT(1.999)}}, {{"tapetype", 1}}, true},
        {"tapetype NaN is the first type", {{"tapetype", nan}}, {{"tapetype", 0}}, true},
        {"tapetype switches the chains", {{"tapetype", 0}}, {{"tapetype", 1}}, false},
        {"speed 0.999 selects as 0", {{"speed", FAUSTFLOAT(0.999)}}, {{"speed", 0}}, true},
        {"speed switches the chains", {{"speed", 0}}, {{"speed", 1}}, false},
        {"the hiss shaper takes speed 0.999 untruncated",
         {{"tapehiss", FAUSTFLOAT(0.7)}, {"speed", FAUSTFLOAT(0.999)}}, {{"tapehiss", FAUSTFLOAT(0.7)}, {"speed", 0}}, false},
        {"drive is not clamped", {{"drive", 2}}, {{"drive", 1}}, false},
        {"gain is not clamped", {{"gain", -1}}, {{"gain", 0}}, false},
        {"flutterfreq is not clamped", {{"flutterfreq", 0}}, {{"flutterfreq", 4}}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(identical(outputWith(c.a), outputWith(c.b)), c.same) << c.what;
}

TEST(Controls, ExtremeZoneValuesRunWithoutUndefinedBehaviour)
{
    // The sanitized build traps any out-of-range float-to-int conversion or signed overflow.
    constexpr FAUSTFLOAT inf = std::numeric_limits<FAUSTFLOAT>::infinity();
    constexpr FAUSTFLOAT nan = std::numeric_limits<FAUSTFLOAT>::quiet_NaN();
    const FAUSTFLOAT extremes[] = {nan, inf, -inf, FAUSTFLOAT(1e30), FAUSTFLOAT(-1e30), FAUSTFLOAT(3e9), FAUSTFLOAT(-3e9)};
    const auto input = test::signal(48);
    for (const Control& c : kControls) {
        for (const FAUSTFLOAT v : extremes) {
            // Each control and extreme pair gets its own fresh, activated instance, so one case's
            // non-finite state cannot leak into the next.
            Probe p;
            p.init(44100);
            test::activate(p);
            p.setZone(c.label, v);
            const State before = test::snapshot(p);
            test::run(p, input, 16);
            // The predicate excludes state members, so running may change only state. The zones
            // keep their extreme values and everything else stays as it was.
            EXPECT_TRUE(test::sameState(before, test::snapshot(p), [](const test::Entry& e) { return !test::isStateMember(e); }))
                << c.label << " " << value(v);
        }
    }
    for (const FAUSTFLOAT v : extremes) {
        Probe p;
        p.init(44100);
        // All ten zones take the same extreme at once. onZone must still hold v's exact bits
        // afterwards, so processing never writes a zone back.
        for (const Control& c : kControls) p.setZone(c.label, v);
        test::run(p, input, 16);
        EXPECT_EQ(test::bits(p.onZone), test::bits(v));
    }
}

}  // namespace
