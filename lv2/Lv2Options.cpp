// SPDX-License-Identifier: ISC
// The options interface: block size and sample rate changes of a running instance.
#include "Lv2Instance.hpp"
#include "plugcore/Log.hpp"

#include <lv2/buf-size/buf-size.h>
#include <lv2/parameters/parameters.h>

namespace PlugCore {
namespace Lv2 {

namespace {

uint32_t getOptions(LV2_Handle, LV2_Options_Option*)
{
    return LV2_OPTIONS_ERR_UNKNOWN;
}

// Unrecognised keys are ignored; a recognised key with a value we cannot read
// is logged, skipped and reported as a bad value.
uint32_t setOptions(LV2_Handle handle, const LV2_Options_Option* options)
{
    Lv2Instance* const instance = static_cast<Lv2Instance*>(handle);
    if (options == nullptr)
        return LV2_OPTIONS_SUCCESS;

    const LV2_URID_Map* const map = instance->fHostUridMap;
    const LV2_URID nominalKey = map->map(map->handle, LV2_BUF_SIZE__nominalBlockLength);
    const LV2_URID maxKey = map->map(map->handle, LV2_BUF_SIZE__maxBlockLength);
    const LV2_URID sampleRateKey = map->map(map->handle, LV2_PARAMETERS__sampleRate);
    const Lv2Urids& urids = instance->fMappedUrids;

    uint32_t status = LV2_OPTIONS_SUCCESS;
    for (const LV2_Options_Option* option = options; option->key != 0; ++option) {
        if (option->key == nominalKey || option->key == maxKey) {
            // An instance that was given a nominal length keeps to nominal lengths.
            const bool nominal = option->key == nominalKey;
            if (!nominal && instance->fNominalBlockLengthGiven)
                continue;
            uint32_t frames = 0;
            if (readInt32Option(*option, urids.atomInt, frames)) {
                instance->fFacade.changeBufferSize(frames);
            } else {
                logPlain(nominal ? "Host changed nominalBlockLength but with wrong value type"
                                 : "Host changed maxBlockLength but with wrong value type");
                status |= LV2_OPTIONS_ERR_BAD_VALUE;
            }
        } else if (option->key == sampleRateKey) {
            float rate = 0.0f;
            if (readFloatOption(*option, urids.atomFloat, rate)) {
                instance->fFacade.changeSampleRate(static_cast<double>(rate));
            } else {
                logPlain("Host changed sampleRate but with wrong value type");
                status |= LV2_OPTIONS_ERR_BAD_VALUE;
            }
        }
    }
    return status;
}

} // namespace

const LV2_Options_Interface kOptionsInterface = { getOptions, setOptions };

} // namespace Lv2
} // namespace PlugCore
