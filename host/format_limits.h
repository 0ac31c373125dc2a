// What libsndfile 1.2.0's containers can hold, for outputs of one channel: the length a header
// counts right, the padding a codec adds to the count, and how far short of its count a reader
// may stop. Numbers only; sound_files.cpp says what they mean to a run.
#pragma once

#include <cstdint>
#include <optional>

namespace magnora::host {

// The most frames a format's header counts right at a rate, and why no more.
struct HeaderLimit {
    std::uint64_t frames;
    const char* why;
};

// None where no run can reach a limit (64-bit sizes, or a length taken from the file's size).
std::optional<HeaderLimit> headerLimit(int format, int rate);

// The largest finished file of a container whose header counts all its bytes in 32 bits, where
// the sound decides how many there are (DWVW, MP3); none for the others.
std::optional<std::uint64_t> sizeLimit(int format);
inline constexpr const char* sizeIn32Bits = "its header counts the file's bytes in 32 bits";

// The most frames that libsndfile adds to a file's count where a codec pads its last block with
// silence: IMA ADPCM in WAV and W64, whose blocks hold 4089 frames from 44 kHz on.
inline constexpr std::uint64_t lastBlockPadding = 4088;

// How many frames short of its header's count libsndfile may read a whole file; none where the
// count is only an estimate.
std::optional<std::uint64_t> shortfallAllowed(int format);

}  // namespace magnora::host
