// SPDX-License-Identifier: ISC
// quietan-demo-clip FILE.wav [RATE]: writes a deterministic 30-second stereo
// clip of program-like material, with quiet and loud passages, for the demo
// (44100 Hz unless RATE is given).
#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

// Synthesizes the clip in memory and then writes it as 24-bit stereo WAV. Each frame mixes a
// five-note chord, a noise beat twice a second and a little steady noise, scales them by the
// passage's level and pans the result slowly. Nothing random or time-dependent goes in, so one
// rate gives the same samples on every run. The exit code is 2 for bad arguments and 1 when the
// file cannot be written.
int main(int argc, char** argv)
{
    const int rate = argc == 3 ? std::atoi(argv[2]) : 44100;
    if ((argc != 2 && argc != 3) || rate < 8000 || rate > 384000) {
        std::fprintf(stderr, "usage: quietan-demo-clip FILE.wav [RATE]\n");
        return 2;
    }
    const int seconds = 30;
    const size_t frames = size_t(rate) * seconds;
    std::vector<float> samples(frames * 2);

    // Passages of 2.5 s: a quiet verse, a louder one, a loud chorus, a drop.
    const double passageDb[] = { -30.0, -18.0, -6.0, -24.0, -3.0, -12.0, -30.0, -4.0, -9.0, -20.0, -2.0, -14.0 };
    const double chord[] = { 110.0, 164.81, 220.0, 277.18, 329.63 };
    const double twoPi = 6.283185307179586;
    uint32_t noise = 20261221u;
    double smoothedGain = std::pow(10.0, passageDb[0] / 20.0);
    for (size_t i = 0; i < frames; ++i) {
        const double t = double(i) / rate;
        const size_t passage = std::min<size_t>(size_t(t / 2.5), 11);
        const double target = std::pow(10.0, passageDb[passage] / 20.0);
        // Closes 1/2000 of the gap per sample, so a change of passage glides instead of clicking.
        // The time constant is 2000 samples, about 45 ms at 44100 Hz, and shortens as the rate
        // rises.
        smoothedGain += (target - smoothedGain) * 0.0005;

        double tone = 0.0;
        for (size_t k = 0; k < 5; ++k)
            tone += std::sin(twoPi * chord[k] * (1.0 + 0.5 * (passage % 2)) * t + k) / 5.0;
        // The unsigned product wraps modulo 2^32, which the generator relies on. The next line
        // scales its top 24 bits to -1 up to just under 1.
        noise = noise * 1664525u + 1013904223u;
        const double white = double(noise >> 8) / double(1u << 24) * 2.0 - 1.0;
        // A beat: a decaying click of noise every half second.
        const double beatPhase = std::fmod(t, 0.5);
        const double beat = white * std::exp(-beatPhase * 30.0);
        const double mix = 0.7 * tone + 0.5 * beat + 0.05 * white;
        const double pan = 0.5 + 0.3 * std::sin(twoPi * 0.1 * t);
        // The pan swings between 0.2 and 0.8, so the two side gains run oppositely between 0.68
        // and 0.92 and add up to 1.6.
        samples[2 * i] = float(smoothedGain * mix * (1.0 - 0.4 * pan) * 1.2);
        samples[2 * i + 1] = float(smoothedGain * mix * (0.6 + 0.4 * pan) * 1.2);
    }

    const std::string target = argv[1];
    const std::string temporary = target + ".partial";
    SF_INFO info = {};
    info.samplerate = rate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
    SNDFILE* const file = sf_open(temporary.c_str(), SFM_WRITE, &info);
    if (file == nullptr) {
        std::fprintf(stderr, "quietan-demo-clip: cannot write %s: %s\n", target.c_str(), sf_strerror(nullptr));
        return 1;
    }
    const bool written = sf_writef_float(file, samples.data(), sf_count_t(frames)) == sf_count_t(frames);
    // The file is closed first, even after a short write, and is renamed only once both succeeded.
    if (sf_close(file) != 0 || !written || std::rename(temporary.c_str(), target.c_str()) != 0) {
        std::fprintf(stderr, "quietan-demo-clip: cannot write %s\n", target.c_str());
        unlink(temporary.c_str());
        return 1;
    }
    return 0;
}
