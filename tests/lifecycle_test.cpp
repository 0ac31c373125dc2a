// Creation, initialisation, reset, cloning and destruction of the processing class.
#include "state_view.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

namespace {

using test::Base;
using test::Kind;
using test::Probe;
using test::State;

static_assert(std::is_base_of_v<dsp, Base>);
static_assert(std::has_virtual_destructor_v<Base>);
static_assert(std::is_same_v<decltype(&Base::classInit), void (*)(int)>);

// Feeds n samples of test::signal through test::run in blocks of 256. The same seed gives the same
// input, so two instances run with it can be compared bit for bit.
std::vector<FAUSTFLOAT> runFor(dsp& d, std::size_t n, std::uint32_t seed = 12345u)
{
    return test::run(d, test::signal(n, seed), 256);
}

// Logs every operation a host can call, then does what the class does.
struct Recorder : Probe {
    // The calls in the order they were made; the three methods that take a rate log it too, e.g.
    // "init 44100".
    std::vector<std::string> calls;

    void log(const std::string& call) { calls.push_back(call); }

    int getNumInputs() override { log("getNumInputs"); return Probe::getNumInputs(); }
    int getNumOutputs() override { log("getNumOutputs"); return Probe::getNumOutputs(); }
    void buildUserInterface(UI* ui) override { log("buildUserInterface"); Probe::buildUserInterface(ui); }
    int getSampleRate() override { log("getSampleRate"); return Probe::getSampleRate(); }
    // Each override logs before it forwards to Probe, so an outer call is logged ahead of any
    // calls made inside it through these overrides.
    void init(int r) override { log("init " + std::to_string(r)); Probe::init(r); }
    void instanceInit(int r) override { log("instanceInit " + std::to_string(r)); Probe::instanceInit(r); }
    void instanceConstants(int r) override { log("instanceConstants " + std::to_string(r)); Probe::instanceConstants(r); }
    void instanceResetUserInterface() override { log("instanceResetUserInterface"); Probe::instanceResetUserInterface(); }
    void instanceClear() override { log("instanceClear"); Probe::instanceClear(); }
    Base* clone() override { log("clone"); return Probe::clone(); }
    void metadata(Meta* m) override { log("metadata"); Probe::metadata(m); }
    using Probe::compute;
    void compute(int n, FAUSTFLOAT** in, FAUSTFLOAT** out) override { log("compute"); Probe::compute(n, in, out); }
};

TEST(Lifecycle, InitReachesTheInstanceStepsInOrderThroughVirtualDispatch)
{
    // A negative rate such as -7 must reach every step unchanged, just as 44100 does.
    for (int rate : {44100, -7}) {
        const std::string r = std::to_string(rate);
        Recorder rec;
        dsp* d = &rec;

        d->init(rate);
        EXPECT_EQ(rec.calls, (std::vector<std::string>{"init " + r, "instanceInit " + r, "instanceConstants " + r,
                                                       "instanceResetUserInterface", "instanceClear"}));
        EXPECT_EQ(rec.sampleRate, rate);
        // Compared by bit pattern, so a value that only compares equal as a float (such as -0)
        // would not pass.
        EXPECT_EQ(test::bits(rec.flutterFreqZone), test::bits(FAUSTFLOAT(4)));

        // Cleared so that the second check sees only the chain that instanceInit starts, without
        // the init entry.
        rec.calls.clear();
        d->instanceInit(rate);
        EXPECT_EQ(rec.calls, (std::vector<std::string>{"instanceInit " + r, "instanceConstants " + r,
                                                       "instanceResetUserInterface", "instanceClear"}));
    }
}

TEST(Lifecycle, DeletingThroughDspRunsTheDestructor)
{
    struct Flagged : Probe {
        bool* destroyed;
        explicit Flagged(bool* flag) : destroyed(flag) {}
        ~Flagged() override { *destroyed = true; }
    };
    // The flag lives outside the object, so it can still be read after delete has freed the
    // object.
    bool destroyed = false;
    dsp* d = new Flagged(&destroyed);
    d->init(44100);
    delete d;  // AddressSanitizer also checks that the whole allocation is freed with its size
    EXPECT_TRUE(destroyed);
}

TEST(Lifecycle, MemberListIsComplete)
{
    // Guards the member list the other tests rely on: 68 members of the declared kinds.
    Probe p;
    // Each counter adds a bool as 0 or 1, so a member counts only when its type and length both
    // match. bytes sums the sizes of all listed members.
    int zones = 0, histories2 = 0, histories3 = 0, intHistories = 0, lines = 0, scalars = 0;
    std::size_t bytes = 0;
    test::forEachMember(static_cast<const Base&>(p), [&](const char*, Kind kind, const auto* first, std::size_t n) {
        using T = std::remove_cv_t<std::remove_pointer_t<decltype(first)>>;
        bytes += n * sizeof(T);
        switch (kind) {
        case Kind::Zone: zones += std::is_same_v<T, FAUSTFLOAT> && n == 1; break;
        case Kind::History:
            if (std::is_same_v<T, int>) intHistories += n == 2;
            else if (std::is_same_v<T, test::Sample>) (n == 2 ? histories2 : histories3) += 1;
            break;
        case Kind::Line: lines += std::is_same_v<T, test::Sample> && n == 8192; break;
        case Kind::WriteIndex:
        case Kind::Rate: scalars += std::is_same_v<T, int> && n == 1; break;
        }
    });
    EXPECT_EQ(zones, 10);
    EXPECT_EQ(histories2, 37);
    EXPECT_EQ(histories3, 15);
    EXPECT_EQ(intHistories, 2);
    EXPECT_EQ(lines, 2);
    EXPECT_EQ(scalars, 2);
    // The extra pointer's worth allows for the vtable pointer that a class with virtual methods
    // carries.
    EXPECT_LE(bytes + sizeof(void*), sizeof(Base));
    EXPECT_LT(sizeof(Base) - bytes, 256u);  // no member outside the list, only padding
}

TEST(Lifecycle, NewInstanceHasEveryMemberZero)
{
    // Built over garbage with default initialisation, so the zeros come from the class itself.
    auto storage = std::make_unique<unsigned char[]>(sizeof(Probe));
    // Every byte is set non-zero, so any member the constructor leaves alone shows up in the
    // snapshot.
    std::memset(storage.get(), 0xA5, sizeof(Probe));
    Probe* p = new (storage.get()) Probe;
    EXPECT_TRUE(test::allZero(test::snapshot(*p)));
    EXPECT_EQ(p->getSampleRate(), 0);
    // An object built with placement new is destroyed by hand; the unique_ptr then frees only the
    // raw bytes.
    p->~Probe();

    // make_unique value-initialises the object, so this covers the other path of construction.
    const auto q = std::make_unique<Probe>();
    EXPECT_TRUE(test::allZero(test::snapshot(*q)));
}

TEST(Lifecycle, CloneIsAZeroInstanceOfTheClassAndCopiesNothing)
{
    Probe source;
    source.init(48000);
    test::activate(source);
    runFor(source, 1500);
    const State before = test::snapshot(source);

    // Called through dsp& so that the virtual override runs. The unique_ptr<dsp> then deletes the
    // clone through the virtual destructor checked above.
    std::unique_ptr<dsp> clone(static_cast<dsp&>(source).clone());
    ASSERT_NE(clone, nullptr);
    const dsp& made = *clone;
    // The clone has the type of the base class, not of the Probe it was called on.
    EXPECT_TRUE(typeid(made) == typeid(Base));
    const Base& c = static_cast<const Base&>(made);
    EXPECT_TRUE(test::allZero(test::snapshot(c)));  // zones too: "drive", "gain", "flutterfreq" are 0
    EXPECT_EQ(clone->getSampleRate(), 0);
    // Cloning must leave the source's state exactly as it was after its run.
    EXPECT_TRUE(test::sameState(before, test::snapshot(source)));

    // Once initialised, it runs as any new instance.
    Probe fresh;
    // Both are initialised and activated the same way, so that the sample-by-sample comparison
    // below can hold.
    for (dsp* d : {static_cast<dsp*>(clone.get()), static_cast<dsp*>(&fresh)}) {
        d->init(48000);
        test::activate(*d);
    }
    const auto a = runFor(*clone, 1000);
    const auto b = runFor(fresh, 1000);
    for (std::size_t i = 0; i < a.size(); ++i) ASSERT_EQ(test::bits(a[i]), test::bits(b[i])) << "sample " << i;
    EXPECT_TRUE(test::sameState(test::snapshot(c), test::snapshot(fresh)));
}

TEST(Lifecycle, AnyRateIsStoredAndChangesNothingElse)
{
    // Covers zero, the sign extremes and ordinary rates; no value is rejected or clamped.
    for (int rate : {0, 1, -1, -44100, INT_MIN, INT_MAX, 44100, 48000}) {
        Probe p;
        dsp& d = p;
        d.init(rate);
        EXPECT_EQ(d.getSampleRate(), rate);

        // instanceConstants alone records the rate and touches nothing else.
        test::activate(p);
        runFor(p, 300);
        const State before = test::snapshot(p);
        // XOR gives a different rate to store: 44100 becomes 63006, and 0 becomes 23130.
        d.instanceConstants(rate ^ 0x5a5a);
        EXPECT_EQ(d.getSampleRate(), rate ^ 0x5a5a);
        // The filter leaves out only the Rate member, so every other member must match what it was
        // before.
        EXPECT_TRUE(test::sameState(before, test::snapshot(p), [](const test::Entry& e) { return e.kind != Kind::Rate; }));
    }
}

TEST(Lifecycle, HostRateDoesNotChangeTheProcessing)
{
    Probe reference;
    // The reference uses the design rate; every other rate below must give the same output bits.
    reference.init(magnora::designRate);
    test::activate(reference);
    const auto expected = runFor(reference, 3000);

    for (int rate : {0, -44100, 22050, 96000, INT_MAX, INT_MIN}) {
        Probe p;
        p.init(rate);
        test::activate(p);
        const auto out = runFor(p, 3000);
        for (std::size_t i = 0; i < out.size(); ++i)
            ASSERT_EQ(test::bits(out[i]), test::bits(expected[i])) << "rate " << rate << ", sample " << i;
        // Everything but the stored rate must also end equal to the reference.
        EXPECT_TRUE(test::sameState(test::snapshot(p), test::snapshot(reference),
                                    [](const test::Entry& e) { return e.kind != Kind::Rate; }));
    }
}

TEST(Lifecycle, OneInputAndOneOutput)
{
    Probe p;
    dsp& d = p;
    // Checked both before and after init, so the counts depend on nothing init sets.
    EXPECT_EQ(d.getNumInputs(), 1);
    EXPECT_EQ(d.getNumOutputs(), 1);
    d.init(44100);
    EXPECT_EQ(d.getNumInputs(), 1);
    EXPECT_EQ(d.getNumOutputs(), 1);
}

TEST(Lifecycle, InstanceClearKeepsControlsAndRateAndRestartsTheState)
{
    Probe p;
    p.init(96000);
    test::activate(p);
    runFor(p, 2000);
    p.setZone("speed", 1);
    p.setZone("flutterfreq", FAUSTFLOAT(51.25));
    runFor(p, 1234, 99u);
    // A non-zero write index proves the state has moved, so the zero check after the clear is not
    // trivially true.
    ASSERT_NE(p.writeIndex, 0);

    const State before = test::snapshot(p);
    static_cast<dsp&>(p).instanceClear();
    const State after = test::snapshot(p);
    // Controls and rate, the members that are not state, stay identical, while every state member
    // returns to zero.
    EXPECT_TRUE(test::sameState(before, after, [](const test::Entry& e) { return !test::isStateMember(e); }));
    EXPECT_TRUE(test::allZero(after, test::isStateMember));

    // From here on it runs exactly as a new instance with the same controls.
    Probe fresh;
    fresh.init(96000);
    test::activate(fresh);
    fresh.setZone("speed", 1);
    fresh.setZone("flutterfreq", FAUSTFLOAT(51.25));
    // p continues after its clear and fresh starts new. Both use the default seed, so their
    // outputs must match bit for bit.
    const auto a = runFor(p, 3000);
    const auto b = runFor(fresh, 3000);
    for (std::size_t i = 0; i < a.size(); ++i) ASSERT_EQ(test::bits(a[i]), test::bits(b[i])) << "sample " << i;
    EXPECT_TRUE(test::sameState(test::snapshot(p), test::snapshot(fresh)));
}

}  // namespace
