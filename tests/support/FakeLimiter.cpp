// SPDX-License-Identifier: ISC
// A stand-in for the limiter of --limit, under its URI, for the tests of how
// the tool checks it: it passes its input through, or, as
// QUIETAN_FAKE_LIMITER says, puts out NaN ("nan") or reports a latency of a
// billion frames ("latency"). The test writes its description (and may
// leave a control out of it).
#include <lv2/core/lv2.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

struct Fake {
    const float* in[2] = {};
    float* out[2] = {};
    float* latency = nullptr;
    bool nan = false, late = false;
};

LV2_Handle instantiate(const LV2_Descriptor*, double, const char*, const LV2_Feature* const*)
{
    Fake* const fake = new (std::nothrow) Fake;
    if (fake == nullptr)
        return nullptr;
    const char* const mode = std::getenv("QUIETAN_FAKE_LIMITER");
    fake->nan = mode != nullptr && std::strcmp(mode, "nan") == 0;
    fake->late = mode != nullptr && std::strcmp(mode, "latency") == 0;
    return fake;
}

void connect(LV2_Handle handle, uint32_t port, void* data)
{
    Fake* const fake = static_cast<Fake*>(handle);
    if (port < 2)
        fake->in[port] = static_cast<const float*>(data);
    else if (port < 4)
        fake->out[port - 2] = static_cast<float*>(data);
    else if (port == 8)
        fake->latency = static_cast<float*>(data);
}

void run(LV2_Handle handle, uint32_t frames)
{
    Fake* const fake = static_cast<Fake*>(handle);
    for (int c = 0; c < 2; ++c) {
        for (uint32_t i = 0; i < frames; ++i)
            fake->out[c][i] = fake->nan ? NAN : 0.5f * fake->in[c][i];
    }
    if (fake->latency != nullptr)
        *fake->latency = fake->late ? 1e9f : 0.0f;
}

void cleanup(LV2_Handle handle)
{
    delete static_cast<Fake*>(handle);
}

const LV2_Descriptor kDescriptor = { "http://gareus.org/oss/lv2/dpl#stereo", instantiate, connect, nullptr, run, nullptr,
                                     cleanup, nullptr };

} // namespace

extern "C" LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index)
{
    return index == 0 ? &kDescriptor : nullptr;
}
