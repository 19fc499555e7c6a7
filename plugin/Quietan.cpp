#include "Quietan.hpp"

#include "QuietanConversions.hpp"
#include "QuietanRamps.hpp"

#include <cmath>
#include <limits>
#include <new>

namespace PlugCore {

namespace {

constexpr double kEnvelopeTimeConstantMs = 300.0;

struct ProgramValues {
    const char* name;
    float preGainDb;
    float thresholdPeakDb;
    float thresholdRmsDb;
    float listen;
};

// "Init" sets Threshold RMS to 0 dB, not to the parameter default of -12 dB.
constexpr ProgramValues kPrograms[Quietan::kProgramCount] = {
    { "Init", 0.0f, 0.0f, 0.0f, 1.0f },
    { "Tuned", 6.0f, -4.0f, -18.0f, 1.0f },
};

struct ParameterDescription {
    const char* name;
    const char* symbol;
    const char* unit;
    float defaultValue;
    float minimum;
    float maximum;
    uint32_t hints;
};

constexpr ParameterDescription kParameters[Quietan::kParameterCount] = {
    { "PreGain", "pregain", "dB", 0.0f, -60.0f, 12.0f, 0 },
    { "Threshold Peak", "threshold_peak", "dB", 0.0f, -60.0f, 0.0f, 0 },
    { "Threshold RMS", "threshold_rms", "dB", -12.0f, -60.0f, 0.0f, 0 },
    { "Listen", "listen", "", 1.0f, 0.0f, 1.0f, kParamBoolean },
};

constexpr uint32_t kLevelerGroup = 0;

// A NaN or infinite sample from the host or an upstream plug-in would stick in
// the envelope and the reduction for good; it is taken as silence instead.
// (A comparison rather than std::isfinite, so that loops over it vectorize.)
inline double finiteOrZero(float sample) noexcept
{
    const double value = sample;
    return std::fabs(value) <= std::numeric_limits<double>::max() ? value : 0.0;
}

// One sample pair through a stage whose ramps are idle: GainStage::process
// with the gains that step() would return, the same operations in the same order.
inline void processIdle(const KV::DSP::GainStage& stage, double& left, double& right) noexcept
{
    const double sum = left + right;
    const double difference = right - left;
    left = (sum * stage.fMidCoefficient - difference * stage.fSideCoefficient) * stage.fLeft.fCurrent;
    right = (sum * stage.fMidCoefficient + difference * stage.fSideCoefficient) * stage.fRight.fCurrent;
}

inline bool idle(const KV::DSP::GainStage& stage) noexcept
{
    return stage.fLeft.fRemaining == 0 && stage.fRight.fRemaining == 0;
}

} // namespace

Quietan::Quietan() noexcept
    : Plugin(kParameterCount, kProgramCount, 0),
      fListen(true),
      fThresholdPeakDb(0.0f),
      fThresholdRmsDb(-12.0f),
      fEnvelopeLevel(0.0),
      fReductionDb(0.0),
      fEnvelope(kEnvelopeTimeConstantMs, 44100.0),
      fLevelingStage(kLevelingRampSamples),
      fPreGainStage(kPreGainRampSamples)
{
    // The follower is built for 44100 Hz above and only now given the host's
    // rate: that is the order of construction, not a forgotten rate. Later
    // sample-rate changes from the host do not reach it, by design.
    fEnvelope.setSampleRateHz(hostSampleRate());
    fEnvelope.setTimeConstantMs(kEnvelopeTimeConstantMs);
}

const char* Quietan::description() const
{
    return "Automatically level down audio signals according to peak and rms threshold. "
           "Use on chains or master chain.";
}

void Quietan::describeParameter(uint32_t index, ParameterInfo& parameter)
{
    if (index >= kParameterCount)
        return;
    const ParameterDescription& description = kParameters[index];
    parameter.hints = description.hints;
    parameter.name = description.name;
    parameter.symbol = description.symbol;
    parameter.unit = description.unit;
    parameter.range.defaultValue = description.defaultValue;
    parameter.range.minimum = description.minimum;
    parameter.range.maximum = description.maximum;
    parameter.groupId = kLevelerGroup;
}

void Quietan::describePortGroup(uint32_t groupId, PortGroupInfo& portGroup)
{
    if (groupId != kLevelerGroup)
        return;
    portGroup.name = "Leveler";
    portGroup.symbol = "leveler";
}

void Quietan::describeProgramName(uint32_t index, String& name)
{
    if (index < kProgramCount)
        name = kPrograms[index].name;
}

float Quietan::parameterValue(uint32_t index) const
{
    switch (index) {
    case kPreGain:
        // Read back from the stored linear gain, not from the ramp's momentary value.
        return static_cast<float>(linearToDb(std::fabs(fPreGainStage.gain())));
    case kThresholdPeak:
        return fThresholdPeakDb;
    case kThresholdRms:
        return fThresholdRmsDb;
    case kListen:
        return fListen ? 1.0f : 0.0f;
    default:
        return 0.0f;
    }
}

void Quietan::applyParameterValue(uint32_t index, float value)
{
    // Values are used unclamped, but a non-finite one would poison the gain
    // stages or the reduction, so it changes nothing.
    if (!std::isfinite(value))
        return;

    switch (index) {
    case kPreGain: {
        // A gain past the float range (about +770 dB) overflows every output
        // sample it touches and, through the envelope, kills the instance: it
        // changes nothing either.
        const double gain = dbToLinear(static_cast<double>(value));
        if (!(gain <= double(std::numeric_limits<float>::max())))
            return;
        fPreGainStage.setGain(gain);
        break;
    }
    case kThresholdPeak:
        fThresholdPeakDb = value;
        fReductionDb = 0.0;
        break;
    case kThresholdRms:
        fThresholdRmsDb = value;
        fReductionDb = 0.0;
        break;
    case kListen:
        if (value <= 0.5f) {
            fListen = false;
        } else {
            fReductionDb = 0.0;
            fListen = true;
        }
        break;
    default:
        break;
    }
}

void Quietan::applyProgram(uint32_t index)
{
    if (index >= kProgramCount)
        return;
    const ProgramValues& program = kPrograms[index];
    applyParameterValue(kPreGain, program.preGainDb);
    applyParameterValue(kThresholdPeak, program.thresholdPeakDb);
    applyParameterValue(kThresholdRms, program.thresholdRmsDb);
    applyParameterValue(kListen, program.listen);
}

void Quietan::run(const float** inputs, float** outputs, uint32_t frames)
{
    const KV::DSP::DenormalGuard denormalGuard;

    const bool measuring = fListen;
    const float* const inLeft = inputs[0];
    const float* const inRight = inputs[1];
    float* const outLeft = outputs[0];
    float* const outRight = outputs[1];

    // Holding with both stages idle, the block is two constant gain stages:
    // nothing changes state, and the loop is free of branches. Inputs and
    // outputs are either one buffer or apart, so the iterations are independent.
    if (!measuring && idle(fPreGainStage) && idle(fLevelingStage)) {
        const KV::DSP::GainStage preGain = fPreGainStage;
        const KV::DSP::GainStage leveling = fLevelingStage;
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC ivdep
#endif
        for (uint32_t i = 0; i < frames; ++i) {
            double left = finiteOrZero(inLeft[i]);
            double right = finiteOrZero(inRight[i]);
            processIdle(preGain, left, right);
            processIdle(leveling, left, right);
            outLeft[i] = static_cast<float>(left);
            outRight[i] = static_cast<float>(right);
        }
        return;
    }

    double peakMaximum = 0.0;
    double envelopeMaximum = 0.0;
    double envelopeLevel = fEnvelopeLevel;

    for (uint32_t i = 0; i < frames; ++i) {
        // Both inputs are read before either output is written: buffers may be shared.
        double left = finiteOrZero(inLeft[i]);
        double right = finiteOrZero(inRight[i]);

        fPreGainStage.process(left, right);

        if (measuring) {
            const double absLeft = std::fabs(left);
            const double absRight = std::fabs(right);
            const double peak = absLeft > absRight ? absLeft : absRight;
            if (peak > peakMaximum)
                peakMaximum = peak;
            fEnvelope.follow(0.5 * (absLeft + absRight), envelopeLevel);
            if (envelopeLevel > envelopeMaximum)
                envelopeMaximum = envelopeLevel;
        }

        fLevelingStage.process(left, right);

        outLeft[i] = static_cast<float>(left);
        outRight[i] = static_cast<float>(right);
    }

    if (!measuring)
        return;
    // Recursive state never keeps a non-finite value past a block.
    fEnvelopeLevel = std::isfinite(envelopeLevel) ? envelopeLevel : 0.0;

    // A maximum of 0 gives minus infinity, which never exceeds a threshold.
    const double peakDb = linearToDb(peakMaximum);
    const double envelopeDb = linearToDb(envelopeMaximum);
    const double thresholdPeakDb = fThresholdPeakDb;
    const double thresholdRmsDb = fThresholdRmsDb;

    if (peakDb <= thresholdPeakDb && envelopeDb <= thresholdRmsDb)
        return;

    double reductionDb = fReductionDb < 0.0 ? fReductionDb : 0.0;
    const double peakReduction = thresholdPeakDb - peakDb;
    const double envelopeReduction = thresholdRmsDb - envelopeDb;
    if (peakReduction < reductionDb)
        reductionDb = peakReduction;
    if (envelopeReduction < reductionDb)
        reductionDb = envelopeReduction;
    if (!std::isfinite(reductionDb))
        reductionDb = 0.0;
    fReductionDb = reductionDb;

    fLevelingStage.setGain(dbToLinear(fReductionDb));
}

Plugin* createPluginInstance()
{
    return new (std::nothrow) Quietan;
}

} // namespace PlugCore
