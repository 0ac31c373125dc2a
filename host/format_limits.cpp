#include "format_limits.h"

#include <sndfile.h>

namespace magnora::host {

namespace {

constexpr std::uint64_t most32 = 0xffffffff, mostSigned32 = 0x7fffffff, most24 = 0xffffff;

constexpr const char* framesIn32Bits = "its header counts frames in 32 bits";
constexpr const char* signedCount = "libsndfile reads its frame count as a signed 32-bit number";
constexpr const char* bytesIn24Bits = "its header counts bytes in 24 bits";

// Bytes of a frame of one channel, for the codecs of a fixed width; 0 for the others.
std::uint64_t frameBytes(int codec)
{
    switch (codec) {
        case SF_FORMAT_PCM_S8: case SF_FORMAT_PCM_U8: case SF_FORMAT_ULAW: case SF_FORMAT_ALAW:
        case SF_FORMAT_DPCM_8: return 1;
        case SF_FORMAT_PCM_16: case SF_FORMAT_DPCM_16: return 2;
        case SF_FORMAT_PCM_24: return 3;
        case SF_FORMAT_PCM_32: case SF_FORMAT_FLOAT: return 4;
        case SF_FORMAT_DOUBLE: return 8;
        default: return 0;
    }
}

// The most frames of width bytes after a header of header bytes in a file whose size less 8 is
// counted in 32 bits (RIFF, AIFF and IFF), with the pad byte that evens odd data where there is
// one; none for a codec of no fixed width.
std::optional<HeaderLimit> inSize32(std::uint64_t header, std::uint64_t width, bool padded)
{
    if (width == 0) return std::nullopt;
    constexpr std::uint64_t file = most32 + 8;
    std::uint64_t frames = (file - header) / width;
    if (padded && frames * width % 2 == 1 && header + frames * width + 1 > file) --frames;
    return HeaderLimit{frames, sizeIn32Bits};
}

// The most frames in whole blocks, where libsndfile counts the blocks' frames in a signed 32-bit
// number.
HeaderLimit blocksInSigned32(std::uint64_t framesPerBlock)
{
    return {mostSigned32 / framesPerBlock * framesPerBlock, signedCount};
}

// IMA ADPCM in WAV and W64: libsndfile's block of 256 to 2048 bytes by the rate, of 2 * bytes - 7
// frames.
std::uint64_t imaBlock(int rate)
{
    const std::uint64_t bytes = rate < 12000   ? 256
                                : rate < 23000 ? 512
                                : rate < 44000 ? 1024
                                               : 2048;
    return 2 * bytes - 7;
}

}  // namespace

// Each container as libsndfile 1.2.0 writes and reads it, for one channel. Where a header counts
// bytes, the frames follow from the codec's bytes per frame and the header's own size (as
// libsndfile writes it: no strings, a PEAK chunk for float and double).
std::optional<HeaderLimit> headerLimit(int format, int rate)
{
    const int container = format & SF_FORMAT_TYPEMASK, codec = format & SF_FORMAT_SUBMASK;
    const bool floating = codec == SF_FORMAT_FLOAT || codec == SF_FORMAT_DOUBLE;
    const bool law = codec == SF_FORMAT_ULAW || codec == SF_FORMAT_ALAW;
    const std::uint64_t width = frameBytes(codec);
    switch (container) {
        case SF_FORMAT_WAV:
        case SF_FORMAT_W64:
            if (codec == SF_FORMAT_IMA_ADPCM) return blocksInSigned32(imaBlock(rate));
            if (container == SF_FORMAT_W64) return std::nullopt;
            if (codec >= SF_FORMAT_NMS_ADPCM_16 && codec <= SF_FORMAT_NMS_ADPCM_32) {
                return blocksInSigned32(160);
            }
            // MS ADPCM, GSM and G.721: the fact chunk's count of frames. The others: the RIFF
            // size, after 44 bytes of header, 58 with a fact chunk (u-law, A-law), 80 with a PEAK
            // chunk too (float, double).
            if (width == 0) return HeaderLimit{most32, framesIn32Bits};
            return inSize32(floating ? 80 : law ? 58 : 44, width, true);
        case SF_FORMAT_WAVEX: return inSize32(floating ? 104 : 80, width, true);
        case SF_FORMAT_AIFF: {
            if (codec == SF_FORMAT_IMA_ADPCM) return blocksInSigned32(64);
            if (width == 0) return HeaderLimit{most32, framesIn32Bits};  // GSM, DWVW: COMM count
            // Plain AIFF for integers in the default byte order (54 bytes), with a PEAK chunk for
            // float and double (96); AIFC for the others (72).
            const bool plain = codec >= SF_FORMAT_PCM_S8 && codec <= SF_FORMAT_PCM_32
                               && (format & SF_FORMAT_ENDMASK) == SF_ENDIAN_FILE;
            return inSize32(floating ? 96 : plain ? 54 : 72, width, true);
        }
        case SF_FORMAT_SVX: return inSize32(100, width, false);  // no name through virtual I/O
        case SF_FORMAT_VOC:
            // One block, whose length in 24 bits counts 2 bytes more for 8 bits, 12 for 16 bits
            // and 13 for u-law and A-law.
            if (codec == SF_FORMAT_PCM_U8) return HeaderLimit{most24 - 2, bytesIn24Bits};
            if (codec == SF_FORMAT_PCM_16) return HeaderLimit{(most24 - 12) / 2, bytesIn24Bits};
            if (law) return HeaderLimit{most24 - 13, bytesIn24Bits};
            return std::nullopt;
        case SF_FORMAT_SDS:
            return HeaderLimit{(1 << 21) - 1, "its header counts frames in 21 bits"};
        case SF_FORMAT_HTK:  // 12 bytes of header and 2 a frame, in a signed 32-bit size
            return HeaderLimit{(mostSigned32 - 12) / 2,
                               "libsndfile reads its size as a signed 32-bit number"};
        case SF_FORMAT_MAT4:
        case SF_FORMAT_AVR: return HeaderLimit{mostSigned32, signedCount};
        case SF_FORMAT_MAT5:
            if (width == 0) return std::nullopt;
            return HeaderLimit{mostSigned32 / width,
                               "its header counts the data's bytes in 31 bits"};
        case SF_FORMAT_WVE:
        case SF_FORMAT_MPC2K: return HeaderLimit{most32, framesIn32Bits};
        case SF_FORMAT_PAF:
            if (codec != SF_FORMAT_PCM_24) return std::nullopt;
            return blocksInSigned32(10);
        case SF_FORMAT_FLAC:
            return HeaderLimit{(std::uint64_t(1) << 36) - 1, "its header counts frames in 36 bits"};
        default: return std::nullopt;
    }
}

// RIFF, AIFF and IFF count the file's size less 8; MP3's Xing header counts all of it.
std::optional<std::uint64_t> sizeLimit(int format)
{
    switch (format & SF_FORMAT_TYPEMASK) {
        case SF_FORMAT_WAV: case SF_FORMAT_WAVEX: case SF_FORMAT_AIFF: case SF_FORMAT_SVX:
            return most32 + 8;
        case SF_FORMAT_MPEG: return most32;
        default: return std::nullopt;
    }
}

// libsndfile only estimates the length of MPEG audio (from its bit rate, where no Xing header
// counts the frames), and its readers of SDS and of 24-bit PAF drop a partly filled last block (a
// 120-byte packet, at most 60 frames; 10 frames).
std::optional<std::uint64_t> shortfallAllowed(int format)
{
    const int container = format & SF_FORMAT_TYPEMASK, codec = format & SF_FORMAT_SUBMASK;
    if (codec >= SF_FORMAT_MPEG_LAYER_I && codec <= SF_FORMAT_MPEG_LAYER_III) return std::nullopt;
    if (container == SF_FORMAT_SDS) return 60;
    if (container == SF_FORMAT_PAF && codec == SF_FORMAT_PCM_24) return 10;
    return 0;
}

}  // namespace magnora::host
