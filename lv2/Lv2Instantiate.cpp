// SPDX-License-Identifier: ISC
// instantiate: feature checks, block-size negotiation and the construction hand-off.
#include "Lv2Instance.hpp"
#include "Lv2Uris.hpp"
#include "plugcore/Log.hpp"

#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/midi/midi.h>
#include <lv2/patch/patch.h>
#include <lv2/time/time.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <new>

namespace PlugCore {
namespace Lv2 {

namespace {

// Turns a host's instantiate call into a live instance, or null when something needed is absent or
// fails. instantiate() picks the options and the URID map out of the feature list and checks both
// before build() uses them. build() settles the block size, constructs the instance through the
// shared hand-off, then fills in the mapped URIDs and the per-parameter arrays that connectPort()
// and run() work on. Until the final release a unique_ptr owns the instance, so an early return or
// an exception destroys it.
constexpr uint32_t kFallbackBufferSize = 2048;

// nominalGiven outlives the negotiation: build() stores it in the instance, and setOptions() then
// skips later changes of the maximum length.
struct BlockSize {
    uint32_t frames = 0;
    bool nominalGiven = false;
};

// A usable nominal length wins over any maximum length before it, and nothing
// after the first nominal-length option is looked at.
BlockSize negotiateBlockSize(const LV2_Options_Option* options, const LV2_URID_Map* map)
{
    // The host hands out URIDs at run time, so the keys are asked for here rather than compared as
    // strings in the loop.
    const LV2_URID nominalKey = map->map(map->handle, LV2_BUF_SIZE__nominalBlockLength);
    const LV2_URID maxKey = map->map(map->handle, LV2_BUF_SIZE__maxBlockLength);
    const LV2_URID intType = map->map(map->handle, LV2_ATOM__Int);

    BlockSize result;
    // Key 0 ends the array; it is not a valid URID, so no real option can carry it.
    for (const LV2_Options_Option* option = options; option->key != 0; ++option) {
        uint32_t value = 0;
        if (option->key == nominalKey) {
            if (readInt32Option(*option, intType, value)) {
                result.frames = value;
                result.nominalGiven = true;
            } else {
                logPlain("Host provides nominalBlockLength but has wrong value type");
            }
            // Leaves the loop even when the value was unreadable. With max 4096, a nominal length
            // of the wrong type and then max 1024, the result stays 4096 and nominalGiven stays
            // false.
            break;
        }
        if (option->key == maxKey) {
            if (readInt32Option(*option, intType, value))
                result.frames = value;
            else
                logPlain("Host provides maxBlockLength but has wrong value type");
        }
    }

    // Zero means that no usable length was stored, so the plug-in is constructed with 2048 frames
    // instead.
    if (result.frames == 0) {
        logPlain("Host does not provide nominalBlockLength or maxBlockLength options");
        result.frames = kFallbackBufferSize;
    }
    return result;
}

// Asks the host for every URID once, at instantiation, so that later calls such as setOptions()
// can compare option types with stored numbers.
void mapUrids(Lv2Urids& urids, const LV2_URID_Map* map)
{
    const auto m = [map](const char* uri) { return map->map(map->handle, uri); };
    urids.atomBlank = m(LV2_ATOM__Blank);
    urids.atomObject = m(LV2_ATOM__Object);
    urids.atomDouble = m(LV2_ATOM__Double);
    urids.atomFloat = m(LV2_ATOM__Float);
    urids.atomInt = m(LV2_ATOM__Int);
    urids.atomLong = m(LV2_ATOM__Long);
    urids.atomPath = m(LV2_ATOM__Path);
    urids.atomSequence = m(LV2_ATOM__Sequence);
    urids.atomString = m(LV2_ATOM__String);
    urids.atomUrid = m(LV2_ATOM__URID);
    urids.keyValueState = m(kKeyValueStateUri);
    urids.midiEvent = m(LV2_MIDI__MidiEvent);
    urids.patchSet = m(LV2_PATCH__Set);
    urids.patchProperty = m(LV2_PATCH__property);
    urids.patchValue = m(LV2_PATCH__value);
    urids.timePosition = m(LV2_TIME__Position);
    urids.timeBar = m(LV2_TIME__bar);
    urids.timeBarBeat = m(LV2_TIME__barBeat);
    urids.timeBeatUnit = m(LV2_TIME__beatUnit);
    urids.timeBeatsPerBar = m(LV2_TIME__beatsPerBar);
    urids.timeBeatsPerMinute = m(LV2_TIME__beatsPerMinute);
    urids.timeTicksPerBeat = m(kKxStudioPropsTimePositionTicksPerBeat);
    urids.timeFrame = m(LV2_TIME__frame);
    urids.timeSpeed = m(LV2_TIME__speed);
}

// Builds the instance; null when memory runs out, with everything released.
Lv2Instance* build(double sampleRate, const LV2_Options_Option* options, const LV2_URID_Map* map)
{
    // Owned until complete, so that nothing is left behind on any way out.
    // Instantiations on other threads, and the generator, set the same
    // hand-off values: the shared sequence keeps ours until our plug-in has read them.
    const BlockSize blockSize = negotiateBlockSize(options, map);
    std::unique_ptr<Lv2Instance> instance = constructWithHandOff(
        blockSize.frames, sampleRate, [] { return std::unique_ptr<Lv2Instance>(new (std::nothrow) Lv2Instance); });
    if (instance == nullptr) {
        logPlain("Out of memory for the instance, cannot continue!");
        return nullptr;
    }
    // Set only now because the hand-off carries just the frames and the sample rate.
    instance->fNominalBlockLengthGiven = blockSize.nominalGiven;

    // The instance can exist while its plug-in does not; nothing may be asked of the facade before
    // this check.
    if (!instance->fFacade.isComplete()) {
        logPlain("The plug-in could not be made, cannot continue!");
        return nullptr;
    }

    mapUrids(instance->fMappedUrids, map);
    // Only the pointer is kept, and setOptions() calls through it, so the host's map has to stay
    // valid as long as the instance.
    instance->fHostUridMap = map;

    PluginFacade& facade = instance->fFacade;
    const uint32_t count = facade.parameterCount();
    if (count != 0) {
        // Each array is stored in the instance at once, so a failure of a later one leaves the
        // earlier ones to the instance's destruction. The nothrow form gives null instead of an
        // exception, which lets one test below cover all five.
        instance->fControlPorts = new (std::nothrow) float*[count];
        instance->fLastValues = new (std::nothrow) float[count];
        instance->fPortKinds = new (std::nothrow) uint8_t[count];
        instance->fInputParameters = new (std::nothrow) uint32_t[count];
        instance->fSeenBits = new (std::nothrow) uint32_t[count];
        if (instance->fControlPorts == nullptr || instance->fLastValues == nullptr || instance->fPortKinds == nullptr ||
            instance->fInputParameters == nullptr || instance->fSeenBits == nullptr) {
            logPlain("Out of memory for the control ports, cannot continue!");
            return nullptr;
        }
        for (uint32_t i = 0; i < count; ++i) {
            // Null means not connected yet; passControlChanges() skips such a port.
            instance->fControlPorts[i] = nullptr;
            // Starting from the plug-in's own values means the first run passes on only ports that
            // differ from them by at least kControlEpsilon.
            instance->fLastValues[i] = facade.parameterValue(i);
            // The two kinds are separate bits, so a parameter can carry both; later tests must
            // mask the bit they want.
            instance->fPortKinds[i] = uint8_t(((facade.parameterHints(i) & kParamOutput) != 0 ? kPortKindOutput : 0) |
                                              (facade.parameterDesignation(i) == kDesignationBypass ? kPortKindBypass : 0));
            instance->fSeenBits[i] = 0;
            // Collects the input indices without gaps: with parameter 1 an output among three,
            // fInputParameters starts 0, 2 and fInputCount is 2. The control passes in run() walk
            // this list and never see output ports.
            if ((instance->fPortKinds[i] & kPortKindOutput) != 0)
                instance->fHasOutputParameters = true;
            else
                instance->fInputParameters[instance->fInputCount++] = i;
        }
        // connectPort() ignores control ports at or beyond this count, so it is set once the
        // arrays behind it are filled.
        instance->fParameterCount = count;
    }
    // From here the host owns the instance, as an opaque handle, until cleanup() deletes it.
    return instance.release();
}

} // namespace

// Needs both the options and the URID map; the descriptor and the bundle path are not used.
LV2_Handle instantiate(const LV2_Descriptor*, double sampleRate, const char*, const LV2_Feature* const* features)
{
    // A feature whose data is null counts as absent; the last usable one counts.
    const LV2_Options_Option* options = nullptr;
    const LV2_URID_Map* map = nullptr;
    // Accepts a null list as well as an empty one; a null entry ends it.
    for (const LV2_Feature* const* feature = features; feature != nullptr && *feature != nullptr; ++feature) {
        const LV2_Feature& f = **feature;
        if (f.URI == nullptr || f.data == nullptr)
            continue;
        if (std::strcmp(f.URI, LV2_OPTIONS__options) == 0)
            options = static_cast<const LV2_Options_Option*>(f.data);
        else if (std::strcmp(f.URI, LV2_URID__map) == 0)
            map = static_cast<const LV2_URID_Map*>(f.data);
    }

    // Has to come before build(), which walks the options and calls the map without testing
    // either.
    if (options == nullptr) {
        logPlain("Options feature missing, cannot continue!");
        return nullptr;
    }
    if (map == nullptr || map->map == nullptr) {
        logPlain("URID Map feature missing, cannot continue!");
        return nullptr;
    }

    try {
        return build(sampleRate, options, map);
    } catch (...) {
        // No exception crosses the C ABI (a host's map callback may throw);
        // build() has released what it made.
        logPlain("Instantiation failed (the host's URID map or an allocation threw), cannot continue!");
        return nullptr;
    }
}

} // namespace Lv2
} // namespace PlugCore
