// SPDX-License-Identifier: ISC
#include "Quietan.hpp"

#include "QuietanConversions.hpp"
#include "QuietanLimits.hpp"
#include "QuietanRamps.hpp"
#include "StretchLoops.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

namespace PlugCore {

namespace {

constexpr double kEnvelopeTimeConstantMs = 300.0;

// Blocks shorter than this go frame by frame: cutting them into stretches
// costs more than it saves.
constexpr uint32_t kShortBlock = 8;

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

// A linear level whose dB value, as run computes it, is certainly at or below
// thresholdDb: the margin of 1e-9 dwarfs any rounding of exp and log.
double surelyBelow(double thresholdDb) noexcept
{
    return dbToLinear(thresholdDb) * (1.0 - 1e-9);
}

// The ratio of peak to envelope at which both levels ask for the same
// reduction: the peak's exceeds the envelope's by Threshold Peak less
// Threshold RMS. Unknown (NaN) for thresholds so far out of range that the
// dB values' rounding could outweigh the margin of 1e-9 it is used with.
double sameReductionRatio(double thresholdPeakDb, double thresholdRmsDb) noexcept
{
    if (!(std::fabs(thresholdPeakDb) <= 1000.0 && std::fabs(thresholdRmsDb) <= 1000.0))
        return std::numeric_limits<double>::quiet_NaN();
    return dbToLinear(thresholdPeakDb - thresholdRmsDb);
}

} // namespace

Quietan::Quietan() noexcept
    : Plugin(kParameterCount, kProgramCount, 0),
      fListen(true),
      fThresholdPeakDb(0.0f),
      fThresholdRmsDb(-12.0f),
      fEnvelopeLevel(0.0),
      fReductionDb(0.0),
      fPeakSurelyBelow(surelyBelow(0.0f)),
      fRmsSurelyBelow(surelyBelow(-12.0f)),
      fSameReductionRatio(sameReductionRatio(0.0f, -12.0f)),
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
        // A gain so large (about +670 dB) that a sample the leveler takes
        // could overflow a float through it would leave infinities in the
        // output while its ramp runs, and through the envelope kill the
        // instance: it changes nothing either.
        const double gain = dbToLinear(static_cast<double>(value));
        if (!(gain <= kLargestPreGain))
            return;
        fPreGainStage.setGain(gain);
        break;
    }
    case kThresholdPeak:
        fThresholdPeakDb = value;
        fPeakSurelyBelow = surelyBelow(value);
        fSameReductionRatio = sameReductionRatio(value, fThresholdRmsDb);
        fReductionDb = 0.0;
        fPeakNoDeeper = fRmsNoDeeper = -1.0;
        break;
    case kThresholdRms:
        fThresholdRmsDb = value;
        fRmsSurelyBelow = surelyBelow(value);
        fSameReductionRatio = sameReductionRatio(fThresholdPeakDb, value);
        fReductionDb = 0.0;
        fPeakNoDeeper = fRmsNoDeeper = -1.0;
        break;
    case kListen:
        if (value <= 0.5f) {
            fListen = false;
        } else {
            fReductionDb = 0.0;
            fPeakNoDeeper = fRmsNoDeeper = -1.0;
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

    // Most blocks find both stages still: one loop does the whole block. Ramps
    // in progress and short blocks take the way through stretches.
    const bool still = frames >= kShortBlock && fPreGainStage.idle() && fLevelingStage.idle();
    if (!fListen) {
        if (still)
            Stretches::holdStill(inputs[0], inputs[1], outputs[0], outputs[1], frames, fPreGainStage, fLevelingStage);
        else
            holdStretches(inputs, outputs, frames);
        return;
    }

    BlockMaxima block = { 0.0, 0.0 };
    double envelope;
    if (still) {
        Stretches::RampGains unused; // both stages still: no ramp to carry
        envelope = Stretches::measure<false>(inputs[0], inputs[1], outputs[0], outputs[1], frames, fPreGainStage,
                                             fLevelingStage, unused, fEnvelope.coefficient(), fEnvelopeLevel,
                                             block.envelopeMaximum, block.peakMaximum);
    } else {
        envelope = measureStretches(inputs, outputs, frames, block);
    }
    // Recursive state never keeps a non-finite value past a block. (Stored
    // as it is and cleared apart: a select would put a compare and a trip
    // through a general register on the envelope's chain from block to block.)
    fEnvelopeLevel = envelope;
    if (__builtin_expect(!std::isfinite(envelope), 0))
        forgetEnvelope();

    // Most blocks stay under both thresholds, or over one but within the
    // reduction in place: known without a logarithm.
    if (block.peakMaximum <= fPeakSurelyBelow && block.envelopeMaximum <= fRmsSurelyBelow)
        return;
    if (block.peakMaximum <= fPeakNoDeeper && block.envelopeMaximum <= fRmsNoDeeper)
        return;
    reduceFor(block.peakMaximum, block.envelopeMaximum);
}

__attribute__((cold, noinline)) void Quietan::forgetEnvelope() noexcept
{
    fEnvelopeLevel = 0.0;
}

template <bool kMeasuring>
__attribute__((always_inline)) inline void Quietan::stepFrames(const float** inputs, float** outputs, uint32_t begin,
                                                               uint32_t end, double& envelope,
                                                               BlockMaxima& maxima) noexcept
{
    for (uint32_t i = begin; i < end; ++i) {
        // Both inputs are read before either output is written: buffers may be shared.
        double left = Stretches::finiteOrZero(inputs[0][i]);
        double right = Stretches::finiteOrZero(inputs[1][i]);

        fPreGainStage.process(left, right);

        if (kMeasuring) {
            const double absLeft = std::fabs(left);
            const double absRight = std::fabs(right);
            const double peak = absLeft > absRight ? absLeft : absRight;
            if (peak > maxima.peakMaximum)
                maxima.peakMaximum = peak;
            fEnvelope.follow(0.5 * (absLeft + absRight), envelope);
            if (envelope > maxima.envelopeMaximum)
                maxima.envelopeMaximum = envelope;
        }

        fLevelingStage.process(left, right);

        outputs[0][i] = static_cast<float>(left);
        outputs[1][i] = static_cast<float>(right);
    }
}

// The block is cut where the ramps land: up to there the ramps step, from
// there on both stages are constant gains for the rest of the block (a new
// target comes only at its end), and a loop of their own does the work.
void Quietan::holdStretches(const float** inputs, float** outputs, uint32_t frames) noexcept
{
    double unusedEnvelope = 0.0;
    BlockMaxima unusedMaxima = { 0.0, 0.0 };
    uint32_t i = 0;
    if (frames < kShortBlock) {
        stepFrames<false>(inputs, outputs, 0, frames, unusedEnvelope, unusedMaxima);
        return;
    }
    while (i < frames && !(fPreGainStage.idle() && fLevelingStage.idle())) {
        const uint32_t ramping = std::max(fPreGainStage.framesToRest(), fLevelingStage.framesToRest());
        const uint32_t end = frames - i < ramping ? frames : i + ramping;
        stepFrames<false>(inputs, outputs, i, end, unusedEnvelope, unusedMaxima);
        i = end;
    }
    if (i < frames)
        Stretches::holdStill(inputs[0] + i, inputs[1] + i, outputs[0] + i, outputs[1] + i, frames - i, fPreGainStage,
                             fLevelingStage);
}

double Quietan::measureStretches(const float** inputs, float** outputs, uint32_t frames, BlockMaxima& block) noexcept
{
    double envelope = fEnvelopeLevel;
    uint32_t i = 0;
    if (frames < kShortBlock) {
        stepFrames<true>(inputs, outputs, 0, frames, envelope, block);
        return envelope;
    }
    const float* const inLeft = inputs[0];
    const float* const inRight = inputs[1];
    float* const outLeft = outputs[0];
    float* const outRight = outputs[1];
    const double coefficient = fEnvelope.coefficient();
    while (i < frames && !(fPreGainStage.idle() && fLevelingStage.idle())) {
        // Up to the frame where the first ramp lands, the ramps only add: a
        // loop of their own; that frame itself steps.
        const uint32_t adding = std::min({ fPreGainStage.framesBeforeLanding(), fLevelingStage.framesBeforeLanding(),
                                           frames - i });
        if (adding < kShortBlock) {
            const uint32_t end = std::min(frames, i + adding + 1);
            stepFrames<true>(inputs, outputs, i, end, envelope, block);
            i = end;
            continue;
        }
        Stretches::RampGains ramps;
        envelope = Stretches::measure<true>(inLeft + i, inRight + i, outLeft + i, outRight + i, adding, fPreGainStage,
                                            fLevelingStage, ramps, coefficient, envelope, block.envelopeMaximum,
                                            block.peakMaximum);
        using Gain = Stretches::RampGains;
        fPreGainStage.advance(adding, ramps.gain[Gain::kPreGainLeft], ramps.gain[Gain::kPreGainRight]);
        fLevelingStage.advance(adding, ramps.gain[Gain::kLevelingLeft], ramps.gain[Gain::kLevelingRight]);
        i += adding;
    }
    if (i < frames) {
        Stretches::RampGains unused; // both stages still: no ramp to carry
        envelope = Stretches::measure<false>(inLeft + i, inRight + i, outLeft + i, outRight + i, frames - i,
                                             fPreGainStage, fLevelingStage, unused, coefficient, envelope,
                                             block.envelopeMaximum, block.peakMaximum);
    }
    return envelope;
}

void Quietan::reduceFor(double peakMaximum, double envelopeMaximum) noexcept
{
    const double thresholdPeakDb = fThresholdPeakDb;
    const double thresholdRmsDb = fThresholdRmsDb;
    // A maximum of 0 gives minus infinity, which never exceeds a threshold.
    // Where the two levels are surely apart from the ratio at which they ask
    // for the same reduction, the one asking for the smaller cannot be the
    // reduction, nor decide whether there is one: its logarithm is left out,
    // and it is taken as minus infinity too. (The margin of 1e-9 dwarfs any
    // rounding of the dB values; NaN maxima or ratio take both logarithms.)
    const double balance = envelopeMaximum * fSameReductionRatio;
    const bool peakDecides = peakMaximum > balance * (1.0 + 1e-9);
    const bool envelopeDecides = peakMaximum < balance * (1.0 - 1e-9);
    constexpr double kNever = -std::numeric_limits<double>::infinity();
    const double peakDb = envelopeDecides ? kNever : linearToDb(peakMaximum);
    const double envelopeDb = peakDecides ? kNever : linearToDb(envelopeMaximum);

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
    const bool kept = reductionDb == fReductionDb;
    fReductionDb = reductionDb;

    fLevelingStage.setGain(dbToLinear(fReductionDb));
    // Kept: the reduction is in place, and blocks like this one will keep it.
    // (Bounds already known belong to this very reduction.)
    if (!kept) {
        fPeakNoDeeper = fRmsNoDeeper = -1.0;
    } else if (fPeakNoDeeper < 0.0) {
        fPeakNoDeeper = surelyBelow(thresholdPeakDb - reductionDb);
        fRmsNoDeeper = surelyBelow(thresholdRmsDb - reductionDb);
    }
}

Plugin* createPluginInstance()
{
    return new (std::nothrow) Quietan;
}

} // namespace PlugCore
