// The four filter kinds of the tape machine, each a few lines with its exact grouping.
//
// Coefficients are constants of the build, passed as template arguments so that every choice
// that depends on them (the grouping that follows the sign of a1) is made by the compiler.
// State follows the history convention of the class: v[0] is this sample's value, v[1] the
// previous one and v[2] the one before. v is a history array or anything indexed the same way
// (the class's view of a history during a block).
//
// In 32-bit arithmetic the class groups some sums differently (the addition of the input comes
// last); where a kind does so for every section, the helper carries both forms.
#pragma once

#include <type_traits>

namespace magnora {

template <class T>
inline constexpr bool isSingle = std::is_same_v<T, float>;

// Lowpass1 and Highpass1: y = a*y[1] + b*(x[0] +/- x[1]).
template <class T>
struct FirstOrder {
    T a;
    T b;
};

// LowpassSection in direct form II; b2 equals b0.
template <class T>
struct LowpassCoefs {
    T a1;
    T a2;
    T b0;
    T b1;
};

// PeakEqualizer in direct form II, held with m = -a1 (a1 is negative for every centre far below
// a quarter of the design rate); b1 equals a1.
template <class T>
struct PeakCoefs {
    T m;
    T a2;
    T b0;
    T b2;
};

// Lowpass1. The two inputs are added first. A negative pole (corner above a quarter of the
// design rate) gives the same bits as holding |a| and subtracting.
template <const auto& s, class T>
inline T lowpass1(T y1, T x0, T x1)
{
    return s.a * y1 + s.b * (x0 + x1);
}

// Highpass1, given the input difference x[0] - x[1], which two sections may share.
template <const auto& s, class T>
inline T highpass1(T y1, T difference)
{
    return s.a * y1 + s.b * difference;
}

// LowpassSection, new state v[0] for input x. With a1 >= 0 (corner at or above a quarter of the
// design rate) both feedback terms are summed and subtracted together; a negative a1 is held as
// its magnitude and its term added to the input first. The two differ in the last bits.
template <const auto& s, class T, class History>
inline T sectionState(T x, const History& v)
{
    if constexpr (s.a1 < 0) {
        constexpr T n = -s.a1;
        return (x + n * v[1]) - s.a2 * v[2];
    } else {
        return x - (s.a1 * v[1] + s.a2 * v[2]);
    }
}

// LowpassSection output, once v[0] is written: b1*v[1] + b0*(v[0] + v[2]).
template <const auto& s, class History>
inline auto sectionOutput(const History& v)
{
    return s.b1 * v[1] + s.b0 * (v[0] + v[2]);
}

// PeakEqualizer. P = m*v[1] is formed once by the caller: it is the a1 term of the recursion and
// the b1 term of the output.
template <const auto& s, class T, class History>
inline T peakState(T x, T P, const History& v)
{
    if constexpr (isSingle<T>) {
        return (P - s.a2 * v[2]) + x;
    } else {
        return (x + P) - s.a2 * v[2];
    }
}

template <const auto& s, class T, class History>
inline T peakOutput(T P, const History& v)
{
    if constexpr (isSingle<T>) {
        return (s.b2 * v[2] - P) + s.b0 * v[0];
    } else {
        return (s.b0 * v[0] + s.b2 * v[2]) - P;
    }
}

// Peak output less a further value f, subtracted together with P.
template <const auto& s, class T, class History>
inline T peakOutputLess(T f, T P, const History& v)
{
    return (s.b0 * v[0] + s.b2 * v[2]) - (f + P);
}

}  // namespace magnora
