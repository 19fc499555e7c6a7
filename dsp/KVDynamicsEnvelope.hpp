// SPDX-License-Identifier: ISC
// KVDynamicsEnvelope: a one-pole envelope follower whose running value the caller owns.
#pragma once

namespace KV {
namespace DSP {

class KVDynamicsEnvelope
{
public:
    KVDynamicsEnvelope(double timeConstantMs, double sampleRateHz) noexcept
        : fSampleRateHz(sampleRateHz), fTimeConstantMs(timeConstantMs), fCoefficient(0.0)
    {
        computeCoefficient();
    }

    virtual ~KVDynamicsEnvelope() = default;

    virtual void setTimeConstantMs(double ms)
    {
        fTimeConstantMs = ms;
        updateCoefficient();
    }

    virtual void setSampleRateHz(double rate)
    {
        fSampleRateHz = rate;
        updateCoefficient();
    }

    virtual double timeConstantMs() const { return fTimeConstantMs; }
    virtual double sampleRateHz() const { return fSampleRateHz; }

    // exp(-1000 / (ms * Hz)): after one time constant the state has covered 1 - 1/e of the way.
    virtual void updateCoefficient() { computeCoefficient(); }

    double coefficient() const noexcept { return fCoefficient; }

    // One step towards input; rising and falling input share one coefficient.
    inline void follow(double input, double& state) const noexcept
    {
        state = input + fCoefficient * (state - input);
    }

private:
    double fSampleRateHz;   // Hz
    double fTimeConstantMs; // ms
    double fCoefficient;

    void computeCoefficient() noexcept;
};

} // namespace DSP
} // namespace KV
