// SPDX-License-Identifier: ISC
// compare_levels RECORDED EXPECTED [SKIP_SECONDS] [TOLERANCE_DB]: checks that a
// recording of a real host's output follows the expected render: both are
// aligned at their first sound, then the RMS of each 100 ms window from
// SKIP_SECONDS on must agree within TOLERANCE_DB. Prints the largest
// difference; exits 1 when it is too large.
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

double windowDb(const std::vector<float>& samples, size_t start, size_t frames)
{
    double energy = 0.0;
    for (size_t i = 2 * start; i < 2 * (start + frames); ++i)
        energy += double(samples[i]) * samples[i];
    return 10.0 * std::log10(energy / double(2 * frames) + 1e-30);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: compare_levels RECORDED EXPECTED [SKIP_SECONDS] [TOLERANCE_DB]\n");
        return 2;
    }
    const double skip = argc > 3 ? std::atof(argv[3]) : 1.0;
    const double tolerance = argc > 4 ? std::atof(argv[4]) : 0.1;
    std::vector<float> recorded, expected;
    SF_INFO ri = {}, ei = {};
    if (!load(argv[1], recorded, ri) || !load(argv[2], expected, ei) || ri.samplerate != ei.samplerate) {
        std::fprintf(stderr, "need two stereo files at one rate\n");
        return 1;
    }
    const size_t r0 = firstSound(recorded), e0 = firstSound(expected);
    const size_t window = size_t(ei.samplerate / 10);
    const size_t recordedFrames = recorded.size() / 2 - r0, expectedFrames = expected.size() / 2 - e0;
    const size_t frames = recordedFrames < expectedFrames ? recordedFrames : expectedFrames;
    double worst = 0.0, worstAt = 0.0;
    size_t windows = 0;
    // The last half second may be cut short by the recording's end.
    for (size_t at = size_t(skip * ei.samplerate); at + window + size_t(ei.samplerate / 2) <= frames; at += window) {
        const double difference = std::fabs(windowDb(recorded, r0 + at, window) - windowDb(expected, e0 + at, window));
        if (difference > worst) {
            worst = difference;
            worstAt = double(at) / ei.samplerate;
        }
        ++windows;
    }
    std::printf("%zu windows compared; largest difference %.4f dB at %.1f s\n", windows, worst, worstAt);
    return windows >= 10 && worst <= tolerance ? 0 : 1;
}
