// SPDX-License-Identifier: ISC
// Quietan: the stereo leveler that lowers its level whenever the peak or the
// smoothed average level of the pre-gained signal exceeds its threshold.
#pragma once

#include "dsp/DenormalGuard.hpp"
#include "dsp/GainStage.hpp"
#include "dsp/KVDynamicsEnvelope.hpp"
#include "plugcore/Plugin.hpp"

#include "QuietanVersion.hpp"

namespace PlugCore {

class Quietan : public Plugin
{
public:
    enum Parameters : uint32_t { kPreGain = 0, kThresholdPeak, kThresholdRms, kListen, kParameterCount };
    enum Programs : uint32_t { kProgramInit = 0, kProgramTuned, kProgramCount };

    Quietan() noexcept;

    const char* label() const override { return "Quietan"; }
    const char* description() const override;
    const char* maker() const override { return "Korvane"; }
    const char* license() const override { return "GPL"; }
    uint32_t version() const override
    {
        return QuietanBuild::kVersionMajor * 65536 + QuietanBuild::kVersionMinor * 256 + QuietanBuild::kVersionMicro;
    }
    int64_t uniqueId() const override { return 0x4B56514E; } // 'KVQN'

    void describeParameter(uint32_t index, ParameterInfo& parameter) override;
    void describePortGroup(uint32_t groupId, PortGroupInfo& portGroup) override;
    void describeProgramName(uint32_t index, String& name) override;

    float parameterValue(uint32_t index) const override;
    void applyParameterValue(uint32_t index, float value) override;
    void applyProgram(uint32_t index) override;

    void run(const float** inputs, float** outputs, uint32_t frames) override;

    // State for tests and tools; the host sees only audio and parameters.
    double reductionDb() const noexcept { return fReductionDb; }
    double envelopeLevel() const noexcept { return fEnvelopeLevel; }
    bool listening() const noexcept { return fListen; }
    const KV::DSP::KVDynamicsEnvelope& envelope() const noexcept { return fEnvelope; }
    const KV::DSP::GainStage& levelingStage() const noexcept { return fLevelingStage; }
    const KV::DSP::GainStage& preGainStage() const noexcept { return fPreGainStage; }

private:
    // A measured block's maxima.
    struct BlockMaxima {
        double envelopeMaximum;
        double peakMaximum;
    };
    // Frames begin to end stepping through GainStage::process: the reference
    // every other loop gives the same bits as.
    template <bool kMeasuring>
    void stepFrames(const float** inputs, float** outputs, uint32_t begin, uint32_t end, double& envelope,
                    BlockMaxima& maxima) noexcept;
    // Blocks with a ramp in progress, and short blocks: stretch by stretch.
    void holdStretches(const float** inputs, float** outputs, uint32_t frames) noexcept;
    // The same, measuring into block; returns where the envelope stands after it.
    double measureStretches(const float** inputs, float** outputs, uint32_t frames, BlockMaxima& block) noexcept;
    // A block's envelope came out non-finite: it starts again from silence.
    void forgetEnvelope() noexcept;
    // A block over a threshold, or close to one: the reduction it asks for.
    void reduceFor(double peakMaximum, double envelopeMaximum) noexcept;

    bool fListen;
    float fThresholdPeakDb;  // dB
    float fThresholdRmsDb;   // dB
    double fEnvelopeLevel;   // linear; written only by run() while listening
    double fReductionDb;     // dB, never positive
    // Linear levels surely at or below the thresholds (a margin of 1e-9 below
    // them): a block under both needs no logarithm to know it does not exceed.
    double fPeakSurelyBelow;
    double fRmsSurelyBelow;
    // The ratio of peak to envelope at which both ask for the same reduction.
    double fSameReductionRatio;
    // Linear levels surely at or below the thresholds less the reduction in
    // place, once a block over a threshold has left that reduction as it was
    // (and so applied): a block under both changes nothing, as is known
    // without a logarithm. Below 0 (unknown) after any other outcome.
    double fPeakNoDeeper = -1.0;
    double fRmsNoDeeper = -1.0;
    KV::DSP::KVDynamicsEnvelope fEnvelope;
    KV::DSP::GainStage fLevelingStage;
    KV::DSP::GainStage fPreGainStage;
};

} // namespace PlugCore
