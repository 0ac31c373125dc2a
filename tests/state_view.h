// The whole state of an instance in view: every member by name, captured bit for bit, so that
// tests can compare two instances (or one instance before and after a call) member by member.
// Members are reached through pointers to members of the class itself, so this works on any
// instance, a clone included, not only on a test::Probe.
#pragma once

#include "support.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace test {

enum class Kind { Zone, History, Line, WriteIndex, Rate };

template <class T, std::size_t N>
std::pair<T*, std::size_t> entriesOf(T (&a)[N]) { return {a, N}; }

template <class T>
std::pair<T*, std::size_t> entriesOf(T& a) { return {&a, 1}; }

// Calls f(name, kind, first entry, entry count) for every member, in declared order.
template <class Object, class F>
void forEachMember(Object& d, F&& f)
{
    static_assert(std::is_same_v<std::remove_const_t<Object>, Base>);
#define MAGNORA_MEMBER(member, kind)                                    \
    {                                                                   \
        auto e = entriesOf(d.*(&Probe::member));                        \
        f(#member, Kind::kind, e.first, e.second);                      \
    }
    MAGNORA_MEMBER(onZone, Zone)
    MAGNORA_MEMBER(startFlag, History)
    MAGNORA_MEMBER(inputHighpass, History)
    MAGNORA_MEMBER(driveZone, Zone)
    MAGNORA_MEMBER(driveSmooth, History)
    MAGNORA_MEMBER(inputStage, History)
    MAGNORA_MEMBER(flutterDepthZone, Zone)
    MAGNORA_MEMBER(flutterFreqZone, Zone)
    MAGNORA_MEMBER(flutterSin, History)
    MAGNORA_MEMBER(flutterCos, History)
    MAGNORA_MEMBER(flutterCosCopy, History)
    MAGNORA_MEMBER(flutterStep, History)
    MAGNORA_MEMBER(flutterFade, History)
    MAGNORA_MEMBER(flutterTapA, History)
    MAGNORA_MEMBER(flutterTapB, History)
    MAGNORA_MEMBER(wowDepthZone, Zone)
    MAGNORA_MEMBER(wowFreqZone, Zone)
    MAGNORA_MEMBER(wowSin, History)
    MAGNORA_MEMBER(wowCos, History)
    MAGNORA_MEMBER(wowCosCopy, History)
    MAGNORA_MEMBER(wowStep, History)
    MAGNORA_MEMBER(wowFade, History)
    MAGNORA_MEMBER(wowTapA, History)
    MAGNORA_MEMBER(wowTapB, History)
    MAGNORA_MEMBER(tapeTypeZone, Zone)
    MAGNORA_MEMBER(speedZone, Zone)
    MAGNORA_MEMBER(satLowpass, History)
    MAGNORA_MEMBER(satEmphasis, History)
    MAGNORA_MEMBER(satOut, History)
    MAGNORA_MEMBER(headLowpass1, History)
    MAGNORA_MEMBER(headLowpass2, History)
    MAGNORA_MEMBER(headOut, History)
    MAGNORA_MEMBER(lowCut1, History)
    MAGNORA_MEMBER(lowCut2, History)
    MAGNORA_MEMBER(eqABump, History)
    MAGNORA_MEMBER(eqABumpOut, History)
    MAGNORA_MEMBER(eqALowpass1, History)
    MAGNORA_MEMBER(eqALowpass2, History)
    MAGNORA_MEMBER(eqBLowpass1, History)
    MAGNORA_MEMBER(eqBLowpass2, History)
    MAGNORA_MEMBER(eqCLowCut, History)
    MAGNORA_MEMBER(eqCBump, History)
    MAGNORA_MEMBER(eqCFeedback, History)
    MAGNORA_MEMBER(eqCLoop, History)
    MAGNORA_MEMBER(eqCLowpassA, History)
    MAGNORA_MEMBER(eqCLowpassB, History)
    MAGNORA_MEMBER(eqDBump, History)
    MAGNORA_MEMBER(eqDFeedback, History)
    MAGNORA_MEMBER(eqDLoop, History)
    MAGNORA_MEMBER(eqDLowpassA, History)
    MAGNORA_MEMBER(eqDLowpassB, History)
    MAGNORA_MEMBER(tapeHissZone, Zone)
    MAGNORA_MEMBER(hissLevel, History)
    MAGNORA_MEMBER(noiseState, History)
    MAGNORA_MEMBER(hissNoise, History)
    MAGNORA_MEMBER(hissLowpass, History)
    MAGNORA_MEMBER(hissHighpass, History)
    MAGNORA_MEMBER(hissShaper, History)
    MAGNORA_MEMBER(writeIndex, WriteIndex)
    MAGNORA_MEMBER(wowLine, Line)
    MAGNORA_MEMBER(flutterLine, Line)
    MAGNORA_MEMBER(flutterFeedback, History)
    MAGNORA_MEMBER(flutterOut, History)
    MAGNORA_MEMBER(outputHighpass, History)
    MAGNORA_MEMBER(gainZone, Zone)
    MAGNORA_MEMBER(gainSmooth, History)
    MAGNORA_MEMBER(outputLowpass, History)
    MAGNORA_MEMBER(sampleRate, Rate)
#undef MAGNORA_MEMBER
}

inline std::uint64_t entryBits(double v) { return bits(v); }
inline std::uint64_t entryBits(float v) { return bits(v); }
inline std::uint64_t entryBits(int v) { return std::uint32_t(v); }

// One entry of one member, by its bit pattern.
struct Entry {
    const char* member;
    std::size_t index;
    Kind kind;
    std::uint64_t bits;
};

using State = std::vector<Entry>;

inline State snapshot(const Base& d)
{
    State s;
    forEachMember(d, [&](const char* name, Kind kind, const auto* first, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) s.push_back({name, i, kind, entryBits(first[i])});
    });
    return s;
}

inline bool any(const Entry&) { return true; }
inline bool isZone(const Entry& e) { return e.kind == Kind::Zone; }
inline bool isStateMember(const Entry& e) { return e.kind != Kind::Zone && e.kind != Kind::Rate; }

inline std::string hexBits(std::uint64_t b)
{
    std::ostringstream out;
    out << "0x" << std::hex << b;
    return out.str();
}

inline std::string describe(const Entry& e)
{
    return std::string(e.member) + "[" + std::to_string(e.index) + "] bits " + hexBits(e.bits);
}

// Entries that pass keep must match bit for bit; lists the first few that do not.
template <class Keep = bool (*)(const Entry&)>
::testing::AssertionResult sameState(const State& a, const State& b, Keep keep = any)
{
    if (a.size() != b.size()) return ::testing::AssertionFailure() << "different member lists";
    int mismatches = 0;
    std::string report;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!keep(a[i]) || a[i].bits == b[i].bits) continue;
        if (++mismatches <= 5) report += "\n  " + describe(a[i]) + " vs " + hexBits(b[i].bits);
    }
    if (mismatches == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << mismatches << " entries differ:" << report;
}

// Entries that pass keep must be 0 (+0.0 for floating-point members).
template <class Keep = bool (*)(const Entry&)>
::testing::AssertionResult allZero(const State& s, Keep keep = any)
{
    int nonZero = 0;
    std::string report;
    for (const Entry& e : s) {
        if (!keep(e) || e.bits == 0) continue;
        if (++nonZero <= 5) report += "\n  " + describe(e);
    }
    if (nonZero == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << nonZero << " entries are not zero:" << report;
}

// The nearest FAUSTFLOAT of a decimal text, rounded once.
inline FAUSTFLOAT fromDecimal(const char* text)
{
    if constexpr (std::is_same_v<FAUSTFLOAT, float>) return std::strtof(text, nullptr);
    else return std::strtod(text, nullptr);
}

// Writes control values by label, through the instance's own buildUserInterface.
inline void setZones(dsp& d, std::initializer_list<std::pair<const char*, FAUSTFLOAT>> values)
{
    ZoneFinder finder;
    d.buildUserInterface(&finder);
    for (const auto& [label, value] : values) *finder.zones.at(label) = value;
}

// Control values under which every stage shapes the output: the tape path switched in, hiss,
// wow and flutter all active, the second tape type, nothing at a default.
inline void activate(dsp& d)
{
    setZones(d, {{"ON", 1}, {"drive", FAUSTFLOAT(0.8)}, {"flutterdepth", FAUSTFLOAT(1.5)},
                 {"flutterfreq", FAUSTFLOAT(23.5)}, {"gain", FAUSTFLOAT(0.3)}, {"speed", 0},
                 {"tapehiss", FAUSTFLOAT(0.7)}, {"tapetype", 1}, {"wowdepth", FAUSTFLOAT(0.02)},
                 {"wowfreq", FAUSTFLOAT(2.5)}});
}

// A deterministic test input: a square-ish wave under pseudo-random noise, within [-0.9, 0.9].
inline std::vector<FAUSTFLOAT> signal(std::size_t n, std::uint32_t seed = 12345u)
{
    std::vector<FAUSTFLOAT> x(n);
    std::uint32_t s = seed;
    for (std::size_t i = 0; i < n; ++i) {
        s = s * 1664525u + 1013904223u;
        const double noise = double(s >> 8) / double(1u << 24) - 0.5;  // [-0.5, 0.5)
        const double wave = (i / 37) % 2 ? 0.4 : -0.4;
        x[i] = FAUSTFLOAT(wave + noise);
    }
    return x;
}

}  // namespace test
