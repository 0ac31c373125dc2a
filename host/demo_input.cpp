// Writes the demo's dry signal as a mono 32-bit float WAV file, the same every time:
//   0.0-4.0 s  four chords (C, A minor, F, G) with a bass line, bright additive tones
//   4.0-5.5 s  a held 440 Hz sine, on which wow and flutter are easiest to hear
//   5.5-6.0 s  silence, where only the tape hiss is left
//   6.0-9.0 s  a logarithmic sine sweep from 20 Hz to 20 kHz
//   9.0-9.5 s  silence
//
//   magnora-demo-input <output.wav> [sample rate, default 48000]
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <vector>

namespace {

constexpr double twoPi = 2.0 * std::numbers::pi;

double noteFrequency(int midiNote) { return 440.0 * std::pow(2.0, (midiNote - 69) / 12.0); }

// A note of the given length: harmonics falling as 1/k up to 0.45 of the rate, a 10 ms attack,
// an exponential decay and a 50 ms release.
void addNote(std::vector<float>& out, int rate, double start, double length, int midiNote,
             double level)
{
    const double f = noteFrequency(midiNote);
    const auto first = std::size_t(start * rate);
    const auto count = std::size_t(length * rate);
    for (std::size_t i = 0; i < count && first + i < out.size(); ++i) {
        const double t = double(i) / rate;
        double env = std::min(1.0, t / 0.010) * std::exp(-1.2 * t);
        env *= std::min(1.0, (length - t) / 0.050);
        double v = 0;
        for (int k = 1; k <= 8 && k * f < 0.45 * rate; ++k) v += std::sin(twoPi * k * f * t) / k;
        out[first + i] += float(level * env * v);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s <output.wav> [sample rate]\n", argv[0]);
        return 2;
    }
    const int rate = argc == 3 ? std::atoi(argv[2]) : 48000;
    if (rate < 8000 || rate > 384000) {
        std::fprintf(stderr, "%s: sample rate %s is out of 8000..384000\n", argv[0], argv[2]);
        return 2;
    }

    std::vector<float> signal(std::size_t(9.5 * rate), 0.0f);

    // Chords: C major, A minor, F major, G major, one second each, with the root an octave down.
    const int chords[4][3] = {{60, 64, 67}, {57, 60, 64}, {53, 57, 60}, {55, 59, 62}};
    for (int c = 0; c < 4; ++c) {
        for (int note : chords[c]) addNote(signal, rate, c, 1.0, note, 0.12);
        addNote(signal, rate, c, 1.0, chords[c][0] - 12, 0.2);
    }

    // Held sine with short fades.
    for (std::size_t i = 0; i < std::size_t(1.5 * rate); ++i) {
        const double t = double(i) / rate;
        const double env = std::min({1.0, t / 0.02, (1.5 - t) / 0.02});
        signal[std::size_t(4.0 * rate) + i] = float(0.4 * env * std::sin(twoPi * 440.0 * t));
    }

    // Sweep: the phase of a frequency rising exponentially from f0 to f1 over the length.
    const double f0 = 20.0, f1 = 20000.0, length = 3.0;
    const double growth = std::log(f1 / f0);
    for (std::size_t i = 0; i < std::size_t(length * rate); ++i) {
        const double t = double(i) / rate;
        const double phase = twoPi * f0 * length / growth * (std::exp(growth * t / length) - 1.0);
        const double env = std::min({1.0, t / 0.02, (length - t) / 0.02});
        signal[std::size_t(6.0 * rate) + i] = float(0.4 * env * std::sin(phase));
    }

    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(argv[1], SFM_WRITE, &info);
    if (!file) {
        std::fprintf(stderr, "%s: cannot write %s: %s\n", argv[0], argv[1], sf_strerror(nullptr));
        return 1;
    }
    const sf_count_t written = sf_writef_float(file, signal.data(), sf_count_t(signal.size()));
    const int closed = sf_close(file);
    if (written != sf_count_t(signal.size()) || closed != 0) {
        std::fprintf(stderr, "%s: writing %s failed\n", argv[0], argv[1]);
        std::remove(argv[1]);
        return 1;
    }
    return 0;
}
