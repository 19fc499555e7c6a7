// SPDX-License-Identifier: ISC
#include "PluginFacade.hpp"

#include "Log.hpp"

#include <algorithm>
#include <cmath>
#include <new>

namespace PlugCore {

// Wraps one effect instance and gives the host side checked access to it. Construction creates the
// effect, has it describe its ports and parameters, derives the port groups from those and then
// asks for program names. Getters for descriptions read the stored records, while values, programs
// and activation go to the live effect. Failed checks are reported and answered with a fallback,
// so callers test isComplete() to learn whether construction succeeded. fIsActive, shared by the
// activation and change methods, decides whether a change must pause the effect.
PluginFacade::PluginFacade() noexcept
    : fPlugin(createPluginInstance()), fData(nullptr), fIsActive(false)
{
    if (!PC_CHECK(fPlugin != nullptr))
        return;

    // The record belongs to the effect; this is a borrowed pointer that is valid as long as
    // fPlugin.
    fData = fPlugin->fPluginData;
    if (!PC_CHECK(fData != nullptr))
        return;

    if (fData->audioPorts != nullptr) {
        for (uint32_t i = 0; i < kPluginNumInputs; ++i)
            fPlugin->describeAudioPort(true, i, fData->audioPorts[i]);
        for (uint32_t i = 0; i < kPluginNumOutputs; ++i)
            fPlugin->describeAudioPort(false, i, fData->audioPorts[kPluginNumInputs + i]);
    }

    for (uint32_t i = 0; i < fData->parameterCount; ++i)
        fPlugin->describeParameter(i, fData->parameters[i]);

    // Must follow both description passes, since it collects the group ids they wrote.
    buildPortGroups();

    for (uint32_t i = 0; i < fData->programCount; ++i)
        fPlugin->describeProgramName(i, fData->programNames[i]);
}

PluginFacade::~PluginFacade()
{
    // The effect's destructor also frees the record behind fData, so fData is not deleted here.
    delete fPlugin;
}

void PluginFacade::buildPortGroups() noexcept
{
    // The distinct group ids of the audio ports (inputs, then outputs) and of the
    // parameters, in ascending unsigned order, without kPortGroupNone.
    const uint32_t portCount = fData->audioPorts != nullptr ? kPluginNumInputs + kPluginNumOutputs : 0;
    // Upper limit for the id list: every port and every parameter may name a different group.
    const uint32_t candidates = portCount + fData->parameterCount;
    if (candidates == 0)
        return;

    uint32_t* const ids = new (std::nothrow) uint32_t[candidates];
    if (ids == nullptr) {
        fData->outOfMemory = true;
        return;
    }
    uint32_t count = 0;
    for (uint32_t i = 0; i < portCount; ++i)
        ids[count++] = fData->audioPorts[i].groupId;
    for (uint32_t i = 0; i < fData->parameterCount; ++i)
        ids[count++] = fData->parameters[i].groupId;

    // Sorting puts equal ids side by side, which std::unique needs. With N for kPortGroupNone, the
    // ids N, 1, 0, 1, N sort to 0, 1, 1, N, N and shrink to 0, 1, N; dropping the last leaves two
    // groups. Testing only the last entry relies on kPortGroupNone being larger than every other
    // id.
    std::sort(ids, ids + count);
    count = static_cast<uint32_t>(std::unique(ids, ids + count) - ids);
    if (count != 0 && ids[count - 1] == kPortGroupNone)
        --count;

    if (count != 0) {
        fData->portGroups = new (std::nothrow) PortGroupInfo[count];
        if (fData->portGroups == nullptr) {
            fData->outOfMemory = true;
        } else {
            fData->portGroupCount = count;
            // With ids 0, 1 and 7 the count is 3: the effect describes 0 and 1, while 7 goes to
            // the predefined fill, which leaves name and symbol untouched unless it knows the id.
            for (uint32_t p = 0; p < count; ++p) {
                const uint32_t id = ids[p];
                PortGroupInfo& group = fData->portGroups[p];
                group.groupId = id;
                // A plug-in's own ids run 0, 1, 2 ... without gaps; an own id at
                // or above the group count is not passed to the plug-in.
                if (id < count)
                    fPlugin->describePortGroup(id, group);
                else
                    Plugin::fillPredefinedPortGroup(id, group);
            }
        }
    }
    // Reached also when the group array could not be allocated, so the list is freed on both
    // paths.
    delete[] ids;
}

// One failed allocation is enough to make the facade incomplete, even though the getters would
// still answer. Having no parameters or programs is no obstacle.
bool PluginFacade::isComplete() const noexcept
{
    return fPlugin != nullptr && fData != nullptr && fData->audioPorts != nullptr && !fData->outOfMemory;
}

// This and the following text getters call the effect's virtual methods from noexcept code, so an
// exception thrown by an override ends the process.
const char* PluginFacade::name() const noexcept
{
    return PC_CHECK(fPlugin != nullptr) ? fPlugin->name() : "";
}

const char* PluginFacade::description() const noexcept
{
    return PC_CHECK(fPlugin != nullptr) ? fPlugin->description() : "";
}

const char* PluginFacade::maker() const noexcept
{
    return PC_CHECK(fPlugin != nullptr) ? fPlugin->maker() : "";
}

const char* PluginFacade::homePage() const noexcept
{
    return PC_CHECK(fPlugin != nullptr) ? fPlugin->homePage() : "";
}

const char* PluginFacade::license() const noexcept
{
    return PC_CHECK(fPlugin != nullptr) ? fPlugin->license() : "";
}

uint32_t PluginFacade::version() const noexcept
{
    return PC_CHECK(fPlugin != nullptr) ? fPlugin->version() : 0;
}

const AudioPortInfo& PluginFacade::audioPort(bool isInput, uint32_t index) const noexcept
{
    // A missing record is reported, but a missing port array gives the fallback silently, since
    // outOfMemory already records that failure.
    if (!PC_CHECK(fData != nullptr) || fData->audioPorts == nullptr)
        return kFallbackAudioPort;
    // Callers keep index below the port count of its direction.
    return fData->audioPorts[isInput ? index : kPluginNumInputs + index];
}

uint32_t PluginFacade::parameterCount() const noexcept
{
    return PC_CHECK(fData != nullptr) ? fData->parameterCount : 0;
}

// The single range check behind the record getters below. A bad index is reported here once, and
// the null result makes parameterField() choose the fallback.
const ParameterInfo* PluginFacade::parameterAt(uint32_t index) const noexcept
{
    return PC_CHECK(fData != nullptr && index < fData->parameterCount) ? &fData->parameters[index] : nullptr;
}

namespace {

// One field of a parameter's record, or the fallback for an index out of range.
template <typename Field, typename Fallback>
Field parameterField(const ParameterInfo* parameter, Field ParameterInfo::*field, const Fallback& fallback) noexcept
{
    // Returns a copy, which lets a plain 0 serve as fallback for fields of different integer
    // types.
    return parameter != nullptr ? parameter->*field : Field(fallback);
}

// Chosen when the fallback has exactly the field's type, as with strings and ranges. It returns a
// reference to avoid a copy, so the fallback must outlive the call.
template <typename Field>
const Field& parameterField(const ParameterInfo* parameter, Field ParameterInfo::*field, const Field& fallback) noexcept
{
    return parameter != nullptr ? parameter->*field : fallback;
}

} // namespace

uint32_t PluginFacade::parameterHints(uint32_t index) const noexcept
{
    return parameterField(parameterAt(index), &ParameterInfo::hints, 0);
}

uint32_t PluginFacade::parameterDesignation(uint32_t index) const noexcept
{
    return parameterField(parameterAt(index), &ParameterInfo::designation, kDesignationNone);
}

const String& PluginFacade::parameterName(uint32_t index) const noexcept
{
    return parameterField(parameterAt(index), &ParameterInfo::name, kFallbackString);
}

const String& PluginFacade::parameterShortName(uint32_t index) const noexcept
{
    return parameterField(parameterAt(index), &ParameterInfo::shortName, kFallbackString);
}

const String& PluginFacade::parameterSymbol(uint32_t index) const noexcept
{
    return parameterField(parameterAt(index), &ParameterInfo::symbol, kFallbackString);
}

const String& PluginFacade::parameterUnit(uint32_t index) const noexcept
{
    return parameterField(parameterAt(index), &ParameterInfo::unit, kFallbackString);
}

const String& PluginFacade::parameterDescription(uint32_t index) const noexcept
{
    return parameterField(parameterAt(index), &ParameterInfo::description, kFallbackString);
}

const EnumValueList& PluginFacade::parameterEnumeration(uint32_t index) const noexcept
{
    return parameterField(parameterAt(index), &ParameterInfo::enumeration, kFallbackEnumeration);
}

const ParameterRange& PluginFacade::parameterRange(uint32_t index) const noexcept
{
    return parameterField(parameterAt(index), &ParameterInfo::range, kFallbackRange);
}

uint8_t PluginFacade::parameterMidiController(uint32_t index) const noexcept
{
    return parameterField(parameterAt(index), &ParameterInfo::midiController, 0);
}

uint32_t PluginFacade::parameterGroupId(uint32_t index) const noexcept
{
    return parameterField(parameterAt(index), &ParameterInfo::groupId, kPortGroupNone);
}

// Asks the effect for its current value instead of reading the record. presetsDocument() depends
// on this: it applies a program and then reads the values that result.
float PluginFacade::parameterValue(uint32_t index) const noexcept
{
    if (!PC_CHECK(fPlugin != nullptr))
        return 0.0f;
    if (!PC_CHECK(fData != nullptr && index < fData->parameterCount))
        return 0.0f;
    return fPlugin->parameterValue(index);
}

// Only the index is checked; the value is passed on as given, without clamping it to the
// parameter's range.
void PluginFacade::applyParameterValue(uint32_t index, float value) noexcept
{
    if (!PC_CHECK(fPlugin != nullptr))
        return;
    if (!PC_CHECK(fData != nullptr && index < fData->parameterCount))
        return;
    fPlugin->applyParameterValue(index, value);
}

uint32_t PluginFacade::portGroupCount() const noexcept
{
    return PC_CHECK(fData != nullptr) ? fData->portGroupCount : 0;
}

// Searches linearly. An unknown id returns the empty fallback without a report, whereas asking
// when there are no groups at all is reported.
const PortGroupInfo& PluginFacade::portGroupById(uint32_t groupId) const noexcept
{
    if (!PC_CHECK(fData != nullptr && fData->portGroupCount != 0))
        return kFallbackPortGroup;
    for (uint32_t i = 0; i < fData->portGroupCount; ++i) {
        if (fData->portGroups[i].groupId == groupId)
            return fData->portGroups[i];
    }
    return kFallbackPortGroup;
}

const PortGroupInfo& PluginFacade::portGroupByIndex(uint32_t index) const noexcept
{
    if (!PC_CHECK(fData != nullptr && index < fData->portGroupCount))
        return kFallbackPortGroup;
    return fData->portGroups[index];
}

// Returns a reference into the group record, or into the fallback group when the id is not found.
const String& PluginFacade::portGroupSymbolForId(uint32_t groupId) const noexcept
{
    if (!PC_CHECK(fData != nullptr))
        return kFallbackString;
    return portGroupById(groupId).symbol;
}

uint32_t PluginFacade::programCount() const noexcept
{
    return PC_CHECK(fData != nullptr) ? fData->programCount : 0;
}

const String& PluginFacade::programName(uint32_t index) const noexcept
{
    if (!PC_CHECK(fData != nullptr && index < fData->programCount))
        return kFallbackString;
    return fData->programNames[index];
}

void PluginFacade::applyProgram(uint32_t index) noexcept
{
    if (!PC_CHECK(fPlugin != nullptr))
        return;
    if (!PC_CHECK(fData != nullptr && index < fData->programCount))
        return;
    fPlugin->applyProgram(index);
}

void PluginFacade::activate() noexcept
{
    if (!PC_CHECK(fPlugin != nullptr))
        return;
    // Activation must alternate with deactivation: a second activate() is reported and does not
    // reach the effect.
    if (!PC_CHECK(! fIsActive))
        return;
    fIsActive = true;
    fPlugin->activate();
}

void PluginFacade::deactivate() noexcept
{
    if (!PC_CHECK(fPlugin != nullptr))
        return;
    if (!PC_CHECK(fIsActive))
        return;
    fIsActive = false;
    fPlugin->deactivate();
}

// Skips the checks of activate(): fPlugin must not be null, and the effect is activated even if
// the flag was already set.
void PluginFacade::activateForRun() noexcept
{
    fIsActive = true;
    fPlugin->activate();
}

void PluginFacade::changeBufferSize(uint32_t bufferSize) noexcept
{
    if (!PC_CHECK(fData != nullptr))
        return;
    if (!PC_CHECK(fPlugin != nullptr))
        return;
    // Only reports; a size below 2 is still stored and passed on.
    PC_CHECK(bufferSize >= 2);
    // An unchanged size returns early, which spares a running effect a needless deactivate and
    // activate.
    if (bufferSize == fData->bufferSize)
        return;

    fData->bufferSize = bufferSize;
    // An active effect is stopped around the change, so it can rebuild buffers outside its active
    // state. fIsActive stays true, because the effect is active again on return.
    if (fIsActive) {
        fPlugin->deactivate();
        fPlugin->onBufferSizeChange(bufferSize);
        fPlugin->activate();
    } else {
        fPlugin->onBufferSizeChange(bufferSize);
    }
}

void PluginFacade::changeSampleRate(double sampleRate) noexcept
{
    if (!PC_CHECK(fData != nullptr))
        return;
    if (!PC_CHECK(fPlugin != nullptr))
        return;
    PC_CHECK(sampleRate > 0.0);
    // At common rates this amounts to an exact comparison: neighbouring doubles near 44100 lie
    // about 7e-12 apart, far more than this limit.
    if (std::fabs(sampleRate - fData->sampleRate) < 2.220446049250313e-16)
        return;

    fData->sampleRate = sampleRate;
    // The same pause as for the buffer size. The new rate is stored beforehand, so
    // hostSampleRate() already returns it inside all three calls.
    if (fIsActive) {
        fPlugin->deactivate();
        fPlugin->onSampleRateChange(sampleRate);
        fPlugin->activate();
    } else {
        fPlugin->onSampleRateChange(sampleRate);
    }
}

} // namespace PlugCore
