// The floating-point modes that the class's hosts switch on around each block.
//
// The Max objects switch on flush-to-zero and denormals-are-zero before every signal vector; the
// VST plug-in (the build with 32-bit state) switches on flush-to-zero alone. A subnormal result
// then becomes zero, and with denormals-are-zero a subnormal operand counts as zero too. Hosts
// here do the same around each compute, and put the previous modes back afterwards, so that
// nothing else in the program runs under them.
#pragma once

#include "magnora_config.h"

#include <xmmintrin.h>

namespace magnora {

inline constexpr unsigned flushToZero = 0x8000u;       // MXCSR FTZ
inline constexpr unsigned denormalsAreZero = 0x0040u;  // MXCSR DAZ

// The modes of this build's host.
inline constexpr unsigned hostFloatModes =
    isSingle<Sample> ? flushToZero : flushToZero | denormalsAreZero;

// Switches the given modes on for its lifetime and restores the previous control word after.
class ScopedFloatModes {
  public:
    explicit ScopedFloatModes(unsigned modes = hostFloatModes) noexcept : saved_(_mm_getcsr())
    {
        _mm_setcsr(saved_ | modes);
    }
    ~ScopedFloatModes() { _mm_setcsr(saved_); }

    ScopedFloatModes(const ScopedFloatModes&) = delete;
    ScopedFloatModes& operator=(const ScopedFloatModes&) = delete;

  private:
    unsigned saved_;
};

}  // namespace magnora
