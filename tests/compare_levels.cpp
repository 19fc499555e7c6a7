// SPDX-License-Identifier: ISC
// compare_levels RECORDED EXPECTED [SKIP_SECONDS] [TOLERANCE_DB] [QUANTUM]:
// checks that a recording of a real host's output follows the expected
// render: both are aligned at their first sound, then the RMS of each 100 ms
// window from SKIP_SECONDS on must agree within TOLERANCE_DB. Prints the
// largest difference; exits 1 when it is too large.
// With QUANTUM, the recording is that of a real-time graph run in cycles of
// QUANTUM frames, which drops a cycle when the machine is too busy: the
// recording then lacks cycles, or holds silent or repeated ones. Each cycle
// of the recording is placed where it matches the expected audio best, a
// whole number of cycles from where the one before it went; a window that is
// not wholly placed is not compared.
#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

bool load(const char* path, std::vector<float>& samples, SF_INFO& info)
{
    SNDFILE* const file = sf_open(path, SFM_READ, &info);
    if (file == nullptr) {
        std::fprintf(stderr, "cannot read %s: %s\n", path, sf_strerror(nullptr));
        return false;
    }
    samples.resize(size_t(info.frames) * size_t(info.channels));
    samples.resize(size_t(sf_readf_float(file, samples.data(), info.frames)) * size_t(info.channels));
    sf_close(file);
    return info.channels == 2;
}

size_t firstSound(const std::vector<float>& samples)
{
    for (size_t i = 0; i < samples.size(); ++i) {
        if (std::fabs(samples[i]) > 1e-4f)
            return i / 2;
    }
    return samples.size() / 2;
}

// For each expected frame, the recorded frame placed there, or -1. Without a
// quantum, the two are aligned at their first sounds.
std::vector<long> place(const std::vector<float>& recorded, const std::vector<float>& expected, long quantum,
                        long& moves)
{
    const long recordedFrames = long(recorded.size() / 2), expectedFrames = long(expected.size() / 2);
    long shift = long(firstSound(expected)) - long(firstSound(recorded)); // expected = recorded + shift
    std::vector<long> placed(size_t(expectedFrames), -1);
    moves = 0;
    if (quantum <= 0) {
        for (long e = 0; e < expectedFrames; ++e) {
            if (e - shift >= 0 && e - shift < recordedFrames)
                placed[size_t(e)] = e - shift;
        }
        return placed;
    }
    const auto energy = [](const std::vector<float>& samples, long from, long frames) {
        double sum = 0.0;
        for (long i = 2 * from; i < 2 * (from + frames); ++i)
            sum += double(samples[size_t(i)]) * samples[size_t(i)];
        return sum;
    };
    for (long start = 0; start + quantum <= recordedFrames; start += quantum) {
        if (energy(recorded, start, quantum) < 1e-12)
            continue; // silence: a cycle the graph dropped, or quiet audio
        double best = -1.0;
        long bestShift = shift;
        for (long k = -8; k <= 8; ++k) {
            const long candidate = shift + k * quantum;
            if (start + candidate < 0 || start + candidate + quantum > expectedFrames)
                continue;
            double cost = 0.0;
            for (long i = 0; i < 2 * quantum; ++i) {
                const double d = double(recorded[size_t(2 * start + i)]) - expected[size_t(2 * (start + candidate) + i)];
                cost += d * d;
            }
            if (best < 0.0 || cost < best) {
                best = cost;
                bestShift = candidate;
            }
        }
        // A cycle placed matches to within 1 % of its energy (a gain 0.05 dB off).
        if (best < 0.0 || best > 0.01 * energy(expected, start + bestShift, quantum))
            continue;
        moves += bestShift != shift;
        shift = bestShift;
        for (long i = 0; i < quantum; ++i) {
            if (placed[size_t(start + shift + i)] < 0)
                placed[size_t(start + shift + i)] = start + i;
        }
    }
    return placed;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: compare_levels RECORDED EXPECTED [SKIP_SECONDS] [TOLERANCE_DB] [QUANTUM]\n");
        return 2;
    }
    const double skip = argc > 3 ? std::atof(argv[3]) : 1.0;
    const double tolerance = argc > 4 ? std::atof(argv[4]) : 0.1;
    const long quantum = argc > 5 ? std::atol(argv[5]) : 0;
    std::vector<float> recorded, expected;
    SF_INFO ri = {}, ei = {};
    if (!load(argv[1], recorded, ri) || !load(argv[2], expected, ei) || ri.samplerate != ei.samplerate) {
        std::fprintf(stderr, "need two stereo files at one rate\n");
        return 1;
    }
    long moves = 0;
    const std::vector<long> placed = place(recorded, expected, quantum, moves);
    const size_t e0 = firstSound(expected);
    const size_t window = size_t(ei.samplerate / 10);
    double worst = 0.0, worstAt = 0.0;
    size_t windows = 0, compared = 0;
    // The last half second may be cut short by the recording's end.
    for (size_t at = e0 + size_t(skip * ei.samplerate); at + window + size_t(ei.samplerate / 2) <= placed.size();
         at += window) {
        ++windows;
        double recordedEnergy = 0.0, expectedEnergy = 0.0;
        bool whole = true;
        for (size_t e = at; e < at + window && whole; ++e) {
            const long r = placed[e];
            whole = r >= 0;
            for (size_t c = 0; c < 2 && whole; ++c) {
                recordedEnergy += double(recorded[size_t(2 * r) + c]) * recorded[size_t(2 * r) + c];
                expectedEnergy += double(expected[2 * e + c]) * expected[2 * e + c];
            }
        }
        if (!whole)
            continue;
        const double difference = std::fabs(10.0 * std::log10((recordedEnergy + 1e-30) / (expectedEnergy + 1e-30)));
        if (difference > worst) {
            worst = difference;
            worstAt = double(at - e0) / ei.samplerate;
        }
        ++compared;
    }
    std::printf("%zu of %zu windows compared (%ld cycles dropped or added); largest difference %.4f dB at %.1f s\n",
                compared, windows, moves, worst, worstAt);
    return compared >= 10 && 2 * compared >= windows && worst <= tolerance ? 0 : 1;
}
