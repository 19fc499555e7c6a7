// SPDX-License-Identifier: ISC
// Fuzzes the plug-in's C ABI as a host would misuse it: any feature list, any
// options, any sample rate, any order of calls. It enters only through
// lv2_descriptor. Every audio buffer is followed by canaries, every option
// value lives in a heap block of exactly its declared size (so a read past it
// is reported), and while the controls stay in their declared ranges every
// output sample must be finite.
#include "lv2/Lv2ProgramsExtension.hpp"

#include <fuzzer/FuzzedDataProvider.h>
#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/parameters/parameters.h>
#include <lv2/urid/urid.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

// Only this symbol is linked by name; instantiate, connect_port, run and the rest are reached
// through the function pointers of the descriptor it returns.
extern "C" const LV2_Descriptor* lv2_descriptor(uint32_t index);

namespace {

// Independent of any block length the options declare, so a run can be longer than the maximum the
// plug-in was told.
constexpr uint32_t kMaxFrames = 8192;
constexpr size_t kCanaries = 16;
// Compared bit for bit, never by tolerance. The value lies far outside the -2 to 2 that ordinary
// test samples take.
constexpr float kCanary = -12345.678f;

// Keys and types are both drawn from this one list, so an option may carry a type URI as its key
// or a key URI as its type.
const char* const kKnownUris[] = {
    LV2_BUF_SIZE__nominalBlockLength, LV2_BUF_SIZE__maxBlockLength, LV2_BUF_SIZE__minBlockLength,
    LV2_PARAMETERS__sampleRate,       LV2_ATOM__Int,                LV2_ATOM__Float,
    LV2_ATOM__Long,                   LV2_ATOM__Double,             LV2_ATOM__Bool,
};

// Hands out ids in order of first request. The feature struct holds a pointer to this object, so
// it must not be copied or moved once built, and it has to outlive the plug-in instance that was
// given it.
class UridMap
{
public:
    UridMap()
    {
        fMap.handle = this;
        // A lambda without captures converts to the plain C function pointer LV2 wants; the map is
        // therefore reached through the handle.
        fMap.map = [](LV2_URID_Map_Handle handle, const char* uri) {
            auto& ids = static_cast<UridMap*>(handle)->fIds;
            const auto found = ids.find(uri);
            if (found != ids.end())
                return found->second;
            // Ids start at 1 because LV2 reserves 0 for "no URID". Nothing is ever erased, so size
            // plus one is always a fresh id.
            const LV2_URID id = LV2_URID(ids.size() + 1);
            ids.emplace(uri, id);
            return id;
        };
    }
    LV2_URID map(const char* uri) { return fMap.map(fMap.handle, uri); }
    const LV2_URID_Map* feature() const { return &fMap; }

private:
    LV2_URID_Map fMap;
    std::map<std::string, LV2_URID> fIds;
};

// An options array whose values each sit in a heap block of their exact size.
class Options
{
public:
    Options(FuzzedDataProvider& data, UridMap& map)
    {
        const size_t count = data.ConsumeIntegralInRange<size_t>(0, 6);
        for (size_t i = 0; i < count; ++i) {
            LV2_Options_Option option = {};
            option.context = LV2_Options_Context(data.ConsumeIntegralInRange<int>(0, 3));
            option.subject = data.ConsumeIntegralInRange<uint32_t>(0, 2);
            option.key = pickUrid(data, map);
            option.type = pickUrid(data, map);
            option.size = data.ConsumeIntegralInRange<uint32_t>(0, 12);
            // One of the sixteen choices leaves the value null while the declared size may still
            // be up to 12.
            if (data.ConsumeIntegralInRange<int>(0, 15) != 0) {
                // malloc(0) may return null, so a zero size asks for one byte and the option still
                // gets a real pointer.
                fValues.emplace_back(static_cast<unsigned char*>(std::malloc(option.size == 0 ? 1 : option.size)),
                                     &std::free);
                unsigned char* const value = fValues.back().get();
                // The plausible form needs four bytes. With size 12, bytes 0 to 3 hold the length
                // or the rate and bytes 4 to 11 are arbitrary; with size 3 all three bytes are
                // arbitrary.
                if (data.ConsumeBool() && option.size >= 4) {
                    // A plausible value of its size: a length, a rate.
                    const int32_t plausible = data.ConsumeIntegralInRange<int32_t>(-2, 9000);
                    const float rate = data.ConsumeFloatingPoint<float>();
                    std::memcpy(value, data.ConsumeBool() ? static_cast<const void*>(&plausible)
                                                          : static_cast<const void*>(&rate),
                                4);
                    for (uint32_t b = 4; b < option.size; ++b)
                        value[b] = data.ConsumeIntegral<unsigned char>();
                } else {
                    for (uint32_t b = 0; b < option.size; ++b)
                        value[b] = data.ConsumeIntegral<unsigned char>();
                }
                // The raw pointer stays good while fValues grows: the vector moves its
                // unique_ptrs, not the heap blocks they own.
                option.value = value;
            }
            fArray.push_back(option);
        }
        // LV2 ends an options array at an entry with key 0 and a null value. A drawn option can
        // have both as well, and then the array ends early for its reader.
        fArray.push_back(LV2_Options_Option{ LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr });
    }
    // Not const, because the options interface's get writes its answers into the entries. The
    // value blocks are still freed through fValues, even if get replaces a value pointer.
    LV2_Options_Option* array() { return fArray.data(); }

private:
    static LV2_URID pickUrid(FuzzedDataProvider& data, UridMap& map)
    {
        // The range is inclusive and runs two past the list: with nine URIs, 0 to 8 pick a known
        // one, 9 gives the invalid id 0 and 10 gives an arbitrary number that may never have been
        // mapped.
        const size_t which = data.ConsumeIntegralInRange<size_t>(0, std::size(kKnownUris) + 1);
        if (which < std::size(kKnownUris))
            return map.map(kKnownUris[which]);
        return which == std::size(kKnownUris) ? 0 : data.ConsumeIntegral<LV2_URID>();
    }

    std::vector<std::unique_ptr<unsigned char, decltype(&std::free)>> fValues;
    std::vector<LV2_Options_Option> fArray;
};

// One audio buffer with canaries behind it.
struct Buffer {
    std::vector<float> samples;
    uint32_t frames = 0;

    // Fills the audio part with the canary value too. The vector may reallocate, so ports must be
    // connected again after each resize. Even with 0 frames the canaries remain, so data() points
    // at real storage.
    void resize(uint32_t n)
    {
        frames = n;
        samples.assign(size_t(n) + kCanaries, kCanary);
    }
    bool canariesIntact() const
    {
        for (size_t i = frames; i < samples.size(); ++i) {
            if (std::memcmp(&samples[i], &kCanary, sizeof(float)) != 0)
                return false;
        }
        return true;
    }
};

// Three of the sixteen cases are hostile values (NaN, an infinity, a subnormal); the other
// thirteen stay within twice full scale.
float sample(FuzzedDataProvider& data)
{
    switch (data.ConsumeIntegralInRange<int>(0, 15)) {
    case 0:
        return NAN;
    case 1:
        return data.ConsumeBool() ? INFINITY : -INFINITY;
    case 2:
        return 1e-40f; // subnormal
    default:
        return data.ConsumeFloatingPointInRange<float>(-2.0f, 2.0f);
    }
}

struct Range {
    float minimum, maximum;
};
// Indexed like the controls array: entry i belongs to port 4 + i. These bounds decide whether the
// output check stays on, so they must match the ranges the plug-in declares.
const Range kControlRanges[4] = { { -60.0f, 12.0f }, { -60.0f, 0.0f }, { -60.0f, 0.0f }, { 0.0f, 1.0f } };

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    FuzzedDataProvider data(bytes, size);
    const LV2_Descriptor* const descriptor = lv2_descriptor(data.ConsumeIntegralInRange<uint32_t>(0, 1));
    if (descriptor == nullptr)
        return 0;

    // The map and the options are declared before the instance is made and outlive its cleanup,
    // since the features point into both.
    UridMap map;
    Options options(data, map);
    std::vector<LV2_Feature> features;
    const size_t featureCount = data.ConsumeIntegralInRange<size_t>(0, 5);
    for (size_t i = 0; i < featureCount; ++i) {
        const bool nullData = data.ConsumeIntegralInRange<int>(0, 7) == 0;
        switch (data.ConsumeIntegralInRange<int>(0, 4)) {
        case 0:
            features.push_back({ LV2_URID__map, nullData ? nullptr : const_cast<LV2_URID_Map*>(map.feature()) });
            break;
        case 1:
            features.push_back({ LV2_OPTIONS__options, nullData ? nullptr : options.array() });
            break;
        case 2:
            features.push_back({ LV2_BUF_SIZE__boundedBlockLength, nullptr });
            break;
        case 3:
            features.push_back({ LV2_URID__unmap, nullptr });
            break;
        default:
            features.push_back({ "urn:fuzz:unknown", nullptr });
            break;
        }
    }
    // Pointers are taken only once the features vector is complete; a later push_back could move
    // its elements and leave them dangling.
    std::vector<const LV2_Feature*> featureList;
    for (LV2_Feature& f : features)
        featureList.push_back(&f);
    featureList.push_back(nullptr);

    // Two of the four choices take a common rate, one any rate from 1 to 768000, and one any
    // finite double, zero and negatives included.
    double rate = 48000.0;
    switch (data.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
        rate = data.ConsumeFloatingPoint<double>();
        break;
    case 1:
        rate = data.ConsumeFloatingPointInRange<double>(1.0, 768000.0);
        break;
    default:
        rate = data.PickValueInArray({ 44100.0, 48000.0, 96000.0, 22050.0 });
        break;
    }

    // The bundle path does not exist, so nothing can be loaded from it. Refusing with null is an
    // accepted answer to any of these inputs.
    LV2_Handle handle = descriptor->instantiate(descriptor, rate, "/nonexistent/bundle/", featureList.data());
    if (handle == nullptr)
        return 0;

    // Either interface may be null; the loop below then skips the calls that need it.
    const auto* const optionsInterface =
        static_cast<const LV2_Options_Interface*>(descriptor->extension_data(LV2_OPTIONS__interface));
    const auto* const programs = static_cast<const Lv2ProgramsInterface*>(
        descriptor->extension_data("http://kxstudio.sf.net/ns/lv2ext/programs#Interface"));

    // The ports keep pointers to these floats, so writing a new value here is enough for the next
    // run to see it, with no new connect_port. The starting values lie inside kControlRanges.
    float controls[4] = { 0.0f, 0.0f, -12.0f, 1.0f };
    for (uint32_t i = 0; i < 4; ++i)
        descriptor->connect_port(handle, 4 + i, &controls[i]);
    Buffer buffers[4];
    // A latch: once a control has left its range it stays false for the rest of the input, even if
    // the control returns, because state inside the plug-in may still carry the effect.
    bool inRange = std::isfinite(rate) && rate > 0.0; // outputs are checked only for a sane host
    bool active = false;

    // Choosing an action uses up input, so the loop ends when the bytes do.
    while (data.remaining_bytes() > 0) {
        switch (data.ConsumeIntegralInRange<int>(0, 8)) {
        case 0:
            // activate and deactivate are kept in pairs, but run is not tied to them: it may come
            // before the first activate or after a deactivate.
            if (!active)
                descriptor->activate(handle);
            active = true;
            break;
        case 1:
            if (active)
                descriptor->deactivate(handle);
            active = false;
            break;
        case 2: {
            const uint32_t index = data.ConsumeIntegralInRange<uint32_t>(0, 3);
            const Range& range = kControlRanges[index];
            // One choice in eight draws any finite float, which usually lies outside the range and
            // so turns the output check off.
            if (data.ConsumeIntegralInRange<int>(0, 7) == 0) {
                controls[index] = data.ConsumeFloatingPoint<float>();
                inRange = inRange && controls[index] >= range.minimum && controls[index] <= range.maximum;
            } else {
                controls[index] = data.ConsumeFloatingPointInRange<float>(range.minimum, range.maximum);
            }
            break;
        }
        case 3:
            if (optionsInterface != nullptr) {
                // The request and its value blocks are freed when this case ends, so a pointer the
                // plug-in kept from set would be stale in later calls.
                Options request(data, map);
                if (data.ConsumeBool())
                    optionsInterface->set(handle, request.array());
                else
                    optionsInterface->get(handle, request.array());
            }
            break;
        case 4:
            if (programs != nullptr) {
                // The index is any 32-bit number, mostly far past the last program. Reading the
                // name to its end makes a bad or unterminated string show.
                const Lv2ProgramDescriptor* const program = programs->get_program(handle, data.ConsumeIntegral<uint32_t>());
                if (program != nullptr && program->name != nullptr)
                    (void)std::strlen(program->name);
            }
            break;
        case 5:
            if (programs != nullptr) {
                programs->select_program(handle, data.ConsumeIntegralInRange<uint32_t>(0, 2),
                                         data.ConsumeIntegralInRange<uint32_t>(0, 3));
                // A program may rewrite the control ports; its values are in range.
            }
            break;
        case 6:
            // An unknown port index must be ignored.
            descriptor->connect_port(handle, data.ConsumeIntegralInRange<uint32_t>(8, 64), &controls[0]);
            break;
        // Two of the nine choices, 7 and 8, land here and process a block.
        default: {
            const uint32_t frames = data.ConsumeIntegralInRange<uint32_t>(0, kMaxFrames);
            const bool inPlace = data.ConsumeBool();
            for (Buffer& b : buffers)
                b.resize(frames);
            // When the bytes run out, the remaining input frames keep the -12345.678 that resize
            // wrote: finite, but far beyond full scale.
            for (uint32_t i = 0; i < frames && data.remaining_bytes() > 0; ++i) {
                buffers[0].samples[i] = sample(data);
                buffers[1].samples[i] = sample(data);
            }
            // In place, the outputs share the input buffers, as LV2 hosts may do; buffers 2 and 3
            // are then left unconnected.
            Buffer* const out[2] = { inPlace ? &buffers[0] : &buffers[2], inPlace ? &buffers[1] : &buffers[3] };
            descriptor->connect_port(handle, 0, buffers[0].samples.data());
            descriptor->connect_port(handle, 1, buffers[1].samples.data());
            descriptor->connect_port(handle, 2, out[0]->samples.data());
            descriptor->connect_port(handle, 3, out[1]->samples.data());
            descriptor->run(handle, frames);
            // The inputs are checked too, since a write behind them is just as wrong. Aborting is
            // how a failure is reported to the fuzzer.
            for (const Buffer& b : buffers) {
                if (!b.canariesIntact())
                    std::abort();
            }
            // The inputs may hold NaN and infinities even here, so the plug-in has to keep them
            // out of its output.
            if (inRange) {
                for (const Buffer* b : out) {
                    for (uint32_t i = 0; i < frames; ++i) {
                        if (!std::isfinite(b->samples[i]))
                            std::abort();
                    }
                }
            }
            break;
        }
        }
    }
    // LV2 requires an active instance to be deactivated before cleanup.
    if (active)
        descriptor->deactivate(handle);
    descriptor->cleanup(handle);
    return 0;
}
