// SPDX-License-Identifier: ISC
// An independent model of the leveler, written from its description of
// processing and nothing else: it shares no code with dsp/ or the plug-in, so
// a fault in either shows as a difference. Host side included: a control
// reaches the leveler only when its port value moved by at least the
// binding's epsilon, as the LV2 run cycle passes it on.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

class LevelerModel
{
public:
    explicit LevelerModel(double sampleRate)
        : fCoefficient(std::exp(-1000.0 / (300.0 * sampleRate)))
    {
    }

    // The four control ports: pregain, threshold_peak, threshold_rms, listen.
    void setPort(int index, float value)
    {
        if (!(std::fabs(fPorts[index] - value) >= 1.1920929e-7f))
            return; // no change, or NaN
        fPorts[index] = value;
        apply(index, value);
    }

    // A program sets all four controls, changed or not, in port order; the
    // host's ports then show `shown`, which the next run does not pass back.
    void selectProgram(const float values[4], const float shown[4])
    {
        for (int i = 0; i < 4; ++i) {
            apply(i, values[i]);
            fPorts[i] = shown[i];
        }
    }

    void run(const float* inLeft, const float* inRight, float* outLeft, float* outRight, uint32_t frames)
    {
        const bool measure = fListen;
        double peak = 0.0, envelopeMax = 0.0;
        for (uint32_t i = 0; i < frames; ++i) {
            double l = inLeft[i], r = inRight[i];
            // Beyond +100 dBFS, NaN or infinite: silence.
            l = std::fabs(l) <= 1e5 ? l : 0.0;
            r = std::fabs(r) <= 1e5 ? r : 0.0;
            apply(fPre, l, r);
            if (measure) {
                peak = std::fmax(peak, std::fmax(std::fabs(l), std::fabs(r)));
                const double x = 0.5 * (std::fabs(l) + std::fabs(r));
                fEnvelope = x + fCoefficient * (fEnvelope - x);
                envelopeMax = std::fmax(envelopeMax, fEnvelope);
            }
            apply(fLevel, l, r);
            outLeft[i] = float(l);
            outRight[i] = float(r);
        }
        if (!measure)
            return;
        if (!std::isfinite(fEnvelope))
            fEnvelope = 0.0;
        const double peakDb = std::log(peak) * 8.685889638065037;
        const double envelopeDb = std::log(envelopeMax) * 8.685889638065037;
        if (peakDb <= fThresholdPeak && envelopeDb <= fThresholdRms)
            return;
        fReduction = std::fmin(std::fmin(double(fThresholdPeak) - peakDb, double(fThresholdRms) - envelopeDb),
                               std::fmin(fReduction, 0.0));
        if (!std::isfinite(fReduction))
            fReduction = 0.0;
        target(fLevel, std::exp(fReduction * 0.1151292546497));
    }

    double reduction() const { return fReduction; }
    double envelope() const { return fEnvelope; }

private:
    // A control value as the leveler takes it.
    void apply(int index, float value)
    {
        if (!std::isfinite(value))
            return;
        switch (index) {
        case 0: {
            const double gain = std::exp(double(value) * 0.1151292546497);
            // Any sample taken, through the pre-gain, fits a float.
            if (gain <= double(std::numeric_limits<float>::max()) / 1e5)
                target(fPre, gain);
            break;
        }
        case 1:
            fThresholdPeak = value;
            fReduction = 0.0;
            break;
        case 2:
            fThresholdRms = value;
            fReduction = 0.0;
            break;
        default:
            if (value <= 0.5f) {
                fListen = false;
            } else {
                fListen = true;
                fReduction = 0.0;
            }
            break;
        }
    }

    struct Ramp {
        double current = 1.0, target = 1.0, increment = 0.0;
        int32_t remaining = 0;
    };
    struct Stage {
        int32_t length;
        Ramp channel[2];
    };

    static void target(Stage& stage, double gain)
    {
        for (Ramp& ramp : stage.channel) {
            if (gain == ramp.target)
                continue;
            ramp.target = gain;
            ramp.remaining = stage.length;
            ramp.increment = (gain - ramp.current) / stage.length;
        }
    }

    static double step(Ramp& ramp)
    {
        if (ramp.remaining > 0) {
            ramp.current += ramp.increment;
            if (--ramp.remaining == 0) {
                ramp.current = ramp.target;
                ramp.increment = 0.0;
            }
        }
        return ramp.current;
    }

    // The mid/side matrix at 0.5 and 0.5, then one gain per channel.
    static void apply(Stage& stage, double& l, double& r)
    {
        const double gl = step(stage.channel[0]);
        const double gr = step(stage.channel[1]);
        const double sum = l + r, difference = r - l;
        l = (sum * 0.5 - difference * 0.5) * gl;
        r = (sum * 0.5 + difference * 0.5) * gr;
    }

    double fCoefficient;
    float fPorts[4] = { 0.0f, 0.0f, -12.0f, 1.0f };
    bool fListen = true;
    float fThresholdPeak = 0.0f, fThresholdRms = -12.0f;
    double fEnvelope = 0.0, fReduction = 0.0;
    Stage fPre{ 1000, {} }, fLevel{ 10000, {} };
};
