// SPDX-License-Identifier: ISC
#include "Quietan.hpp"

#include "QuietanConversions.hpp"
#include "QuietanLimits.hpp"
#include "QuietanRamps.hpp"

#include <algorithm>
#include <cstdlib>
#include <cmath>
#include <limits>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

// A NaN, an infinity or a sample beyond any real signal, from the host or an
// upstream plug-in, would stick in the envelope and the reduction for good;
// it is taken as silence instead. (A comparison rather than std::isfinite, so
// that loops over it vectorize; NaN fails it.)
inline double finiteOrZero(float sample) noexcept
{
    const double value = sample;
    return std::fabs(value) <= kLargestSample ? value : 0.0;
}

// A linear level whose dB value, as run computes it, is certainly at or below
// thresholdDb: the margin of 1e-9 dwarfs any rounding of exp and log.
double surelyBelow(double thresholdDb) noexcept
{
    return dbToLinear(thresholdDb) * (1.0 - 1e-9);
}

inline bool idle(const KV::DSP::GainStage& stage) noexcept
{
    return stage.fLeft.fRemaining == 0 && stage.fRight.fRemaining == 0;
}

// A stage whose ramps are idle: its matrix and the gains step() would return.
struct IdleGains {
    double mid, side, left, right;
};

inline IdleGains idleGains(const KV::DSP::GainStage& stage) noexcept
{
    return { stage.fMidCoefficient, stage.fSideCoefficient, stage.fLeft.fCurrent, stage.fRight.fCurrent };
}

// GainStage::process through an idle stage: the same operations in the same order.
inline void processIdle(const IdleGains& g, double& left, double& right) noexcept
{
    const double sum = left + right;
    const double difference = right - left;
    left = (sum * g.mid - difference * g.side) * g.left;
    right = (sum * g.mid + difference * g.side) * g.right;
}

// Through a stretch of frames in which no ramp lands, each of the four ramps
// adds its increment before every frame, as GainRamp::step does (an idle
// ramp's increment is 0 and adds nothing: gains are never -0). The loops
// below read the stages' matrices and increments where they are, and keep
// the ramps' momentary gains in Ramps: pre-gain left and right, then leveling.
using Ramps = double[4];

inline void startRamps(const KV::DSP::GainStage& preGain, const KV::DSP::GainStage& leveling, Ramps& ramps) noexcept
{
    ramps[0] = preGain.fLeft.fCurrent;
    ramps[1] = preGain.fRight.fCurrent;
    ramps[2] = leveling.fLeft.fCurrent;
    ramps[3] = leveling.fRight.fCurrent;
}

// Holding with both stages idle: two constant gain stages and nothing else.
// Inputs and outputs are either one buffer or apart, so the iterations are
// independent and the loop vectorizes.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
// Chosen at load time: AVX2 where the processor has it (four doubles a
// register, and still no fused multiply-add), SSE2 everywhere else.
__attribute__((target_clones("avx2", "default")))
#endif
void holdIdle(const float* inLeft, const float* inRight, float* outLeft, float* outRight, uint32_t frames,
              const KV::DSP::GainStage& preGainStage, const KV::DSP::GainStage& levelingStage) noexcept
{
    const IdleGains preGain = idleGains(preGainStage);
    const IdleGains leveling = idleGains(levelingStage);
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
}

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define QUIETAN_AVX2_MEASURE 1
// Asked once, when the library is loaded: never on the audio thread.
// QUIETAN_DISABLE_AVX2 in the environment keeps to SSE2, so that the tests
// can hold both loops to the same bits on one machine.
const bool kHasAvx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2")) &&
                      std::getenv("QUIETAN_DISABLE_AVX2") == nullptr;

// measureStretch four frames at a time, for processors with AVX2: the same
// operations lane by lane, and no fused multiply-add. frames is a multiple of
// 4. The envelope comes in and goes out by value: in registers, since its
// chain runs on from block to block and a trip through memory would lengthen
// it. The gains are read from the stages, not copied first: the copy would
// delay the block's first frames, which the envelope waits for.
template <bool kRamping>
__attribute__((target("avx2"))) double measureStretchAvx2(const float* inLeft, const float* inRight,
                                                           float* outLeft, float* outRight, uint32_t frames,
                                                           const KV::DSP::GainStage& preGain,
                                                           const KV::DSP::GainStage& leveling, Ramps& ramps,
                                                           const double coefficient, double state,
                                                           double& stateMaximum, double& peak) noexcept
{
    const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7FFFFFFFFFFFFFFFll));
    const __m256d largest = _mm256_set1_pd(kLargestSample);
    const __m256d half = _mm256_set1_pd(0.5);
    const __m256d pMid = _mm256_set1_pd(preGain.fMidCoefficient);
    const __m256d pSide = _mm256_set1_pd(preGain.fSideCoefficient);
    const __m256d gMid = _mm256_set1_pd(leveling.fMidCoefficient);
    const __m256d gSide = _mm256_set1_pd(leveling.fSideCoefficient);
    __m256d pLeft, pRight, gLeft, gRight;
    if (!kRamping) {
        pLeft = _mm256_set1_pd(preGain.fLeft.fCurrent);
        pRight = _mm256_set1_pd(preGain.fRight.fCurrent);
        gLeft = _mm256_set1_pd(leveling.fLeft.fCurrent);
        gRight = _mm256_set1_pd(leveling.fRight.fCurrent);
    }
    // Ramping: each gain a chain of additions beside the envelope's.
    double ramp[4] = {};
    if (kRamping) {
        for (int k = 0; k < 4; ++k)
            ramp[k] = ramps[k];
    }
    const double increment[4] = { preGain.fLeft.fIncrement, preGain.fRight.fIncrement, leveling.fLeft.fIncrement,
                                  leveling.fRight.fIncrement };
    __m256d peaks = _mm256_set1_pd(peak);
    double s = state, m = stateMaximum;
    for (uint32_t i = 0; i < frames; i += 4) {
        if (kRamping) {
            __m256d lanes[4];
            for (int k = 0; k < 4; ++k) {
                const double a = ramp[k] + increment[k];
                const double b = a + increment[k];
                const double c = b + increment[k];
                ramp[k] = c + increment[k];
                lanes[k] = _mm256_set_pd(ramp[k], c, b, a);
            }
            pLeft = lanes[0];
            pRight = lanes[1];
            gLeft = lanes[2];
            gRight = lanes[3];
        }
        __m256d l = _mm256_cvtps_pd(_mm_loadu_ps(inLeft + i));
        __m256d r = _mm256_cvtps_pd(_mm_loadu_ps(inRight + i));
        l = _mm256_and_pd(l, _mm256_cmp_pd(_mm256_and_pd(l, magnitude), largest, _CMP_LE_OQ));
        r = _mm256_and_pd(r, _mm256_cmp_pd(_mm256_and_pd(r, magnitude), largest, _CMP_LE_OQ));
        __m256d sum = _mm256_add_pd(l, r);
        __m256d difference = _mm256_sub_pd(r, l);
        l = _mm256_mul_pd(_mm256_sub_pd(_mm256_mul_pd(sum, pMid), _mm256_mul_pd(difference, pSide)), pLeft);
        r = _mm256_mul_pd(_mm256_add_pd(_mm256_mul_pd(sum, pMid), _mm256_mul_pd(difference, pSide)), pRight);
        const __m256d absLeft = _mm256_and_pd(l, magnitude);
        const __m256d absRight = _mm256_and_pd(r, magnitude);
        peaks = _mm256_max_pd(peaks, _mm256_max_pd(absLeft, absRight));
        alignas(32) double x[4];
        _mm256_store_pd(x, _mm256_mul_pd(half, _mm256_add_pd(absLeft, absRight)));
        sum = _mm256_add_pd(l, r);
        difference = _mm256_sub_pd(r, l);
        l = _mm256_mul_pd(_mm256_sub_pd(_mm256_mul_pd(sum, gMid), _mm256_mul_pd(difference, gSide)), gLeft);
        r = _mm256_mul_pd(_mm256_add_pd(_mm256_mul_pd(sum, gMid), _mm256_mul_pd(difference, gSide)), gRight);
        _mm_storeu_ps(outLeft + i, _mm256_cvtpd_ps(l));
        _mm_storeu_ps(outRight + i, _mm256_cvtpd_ps(r));
        for (int k = 0; k < 4; ++k) {
            s = x[k] + coefficient * (s - x[k]);
            m = s > m ? s : m;
        }
    }
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, peaks);
    for (const double lane : lanes)
        peak = lane > peak ? lane : peak;
    stateMaximum = m;
    if (kRamping) {
        for (int k = 0; k < 4; ++k)
            ramps[k] = ramp[k];
    }
    return s;
}
#endif

// Measuring through a stretch in which no ramp lands (kRamping), or with both
// stages idle. The envelope step is the one serial chain; two frames at a
// time, everything else runs in vector registers beside it, lane by lane the
// very operations of the stepping loop, so every bit is the same. Maxima are
// exact in any order. Ramping, ramps ends as the ramps stand after the
// stretch (with both stages idle it is not used). Returns where the envelope
// stands after the stretch.
template <bool kRamping>
double measureStretch(const float* inLeft, const float* inRight, float* outLeft, float* outRight, uint32_t frames,
                      const KV::DSP::GainStage& preGain, const KV::DSP::GainStage& leveling, Ramps& ramps,
                      const double coefficient, double state, double& envelopeMaximum, double& peakMaximum) noexcept
{
    uint32_t i = 0;
#if defined(QUIETAN_AVX2_MEASURE)
    if (kHasAvx2) {
        i = frames & ~3u;
        state = measureStretchAvx2<kRamping>(inLeft, inRight, outLeft, outRight, i, preGain, leveling, ramps,
                                             coefficient, state, envelopeMaximum, peakMaximum);
        if (i == frames)
            return state;
    }
#endif
    double stateMaximum = envelopeMaximum;
    double peak = peakMaximum;
    IdleGains p = idleGains(preGain);
    IdleGains g = idleGains(leveling);
    if (kRamping) {
        p.left = ramps[0];
        p.right = ramps[1];
        g.left = ramps[2];
        g.right = ramps[3];
    }
    const double pLeftIncrement = preGain.fLeft.fIncrement, pRightIncrement = preGain.fRight.fIncrement;
    const double gLeftIncrement = leveling.fLeft.fIncrement, gRightIncrement = leveling.fRight.fIncrement;
#if defined(__SSE2__)
    const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7FFFFFFFFFFFFFFFll));
    const __m128d largest = _mm_set1_pd(kLargestSample);
    const __m128d half = _mm_set1_pd(0.5);
    const __m128d pMid = _mm_set1_pd(p.mid), pSide = _mm_set1_pd(p.side);
    __m128d pLeft = _mm_set1_pd(p.left), pRight = _mm_set1_pd(p.right);
    const __m128d gMid = _mm_set1_pd(g.mid), gSide = _mm_set1_pd(g.side);
    __m128d gLeft = _mm_set1_pd(g.left), gRight = _mm_set1_pd(g.right);
    __m128d peaks = _mm_set1_pd(peak);
    for (; i + 2 <= frames; i += 2) { // what AVX2 left, or all of it
        if (kRamping) {
            // The ramps, as step() adds to them: one frame, then the next.
            const double pl = p.left + pLeftIncrement, pr = p.right + pRightIncrement;
            const double gl = g.left + gLeftIncrement, gr = g.right + gRightIncrement;
            p.left = pl + pLeftIncrement;
            p.right = pr + pRightIncrement;
            g.left = gl + gLeftIncrement;
            g.right = gr + gRightIncrement;
            pLeft = _mm_set_pd(p.left, pl);
            pRight = _mm_set_pd(p.right, pr);
            gLeft = _mm_set_pd(g.left, gl);
            gRight = _mm_set_pd(g.right, gr);
        }
        __m128d l = _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(inLeft + i))));
        __m128d r = _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(inRight + i))));
        // finiteOrZero
        l = _mm_and_pd(l, _mm_cmple_pd(_mm_and_pd(l, magnitude), largest));
        r = _mm_and_pd(r, _mm_cmple_pd(_mm_and_pd(r, magnitude), largest));
        // The pre-gain stage.
        __m128d sum = _mm_add_pd(l, r);
        __m128d difference = _mm_sub_pd(r, l);
        l = _mm_mul_pd(_mm_sub_pd(_mm_mul_pd(sum, pMid), _mm_mul_pd(difference, pSide)), pLeft);
        r = _mm_mul_pd(_mm_add_pd(_mm_mul_pd(sum, pMid), _mm_mul_pd(difference, pSide)), pRight);
        // The measuring point.
        const __m128d absLeft = _mm_and_pd(l, magnitude);
        const __m128d absRight = _mm_and_pd(r, magnitude);
        peaks = _mm_max_pd(peaks, _mm_max_pd(absLeft, absRight));
        const __m128d x = _mm_mul_pd(half, _mm_add_pd(absLeft, absRight));
        // The leveling stage, and the output.
        sum = _mm_add_pd(l, r);
        difference = _mm_sub_pd(r, l);
        l = _mm_mul_pd(_mm_sub_pd(_mm_mul_pd(sum, gMid), _mm_mul_pd(difference, gSide)), gLeft);
        r = _mm_mul_pd(_mm_add_pd(_mm_mul_pd(sum, gMid), _mm_mul_pd(difference, gSide)), gRight);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(outLeft + i), _mm_castps_si128(_mm_cvtpd_ps(l)));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(outRight + i), _mm_castps_si128(_mm_cvtpd_ps(r)));
        // The envelope, one frame after the other.
        const double x0 = _mm_cvtsd_f64(x);
        const double x1 = _mm_cvtsd_f64(_mm_unpackhi_pd(x, x));
        state = x0 + coefficient * (state - x0);
        stateMaximum = state > stateMaximum ? state : stateMaximum;
        state = x1 + coefficient * (state - x1);
        stateMaximum = state > stateMaximum ? state : stateMaximum;
    }
    const double peak0 = _mm_cvtsd_f64(peaks);
    const double peak1 = _mm_cvtsd_f64(_mm_unpackhi_pd(peaks, peaks));
    peak = peak0 > peak1 ? peak0 : peak1;
#endif
    for (; i < frames; ++i) {
        if (kRamping) {
            p.left += pLeftIncrement;
            p.right += pRightIncrement;
            g.left += gLeftIncrement;
            g.right += gRightIncrement;
        }
        double left = finiteOrZero(inLeft[i]);
        double right = finiteOrZero(inRight[i]);
        processIdle(p, left, right);
        const double absLeft = std::fabs(left);
        const double absRight = std::fabs(right);
        const double framePeak = absLeft > absRight ? absLeft : absRight;
        peak = framePeak > peak ? framePeak : peak;
        const double x = 0.5 * (absLeft + absRight);
        state = x + coefficient * (state - x);
        stateMaximum = state > stateMaximum ? state : stateMaximum;
        processIdle(g, left, right);
        outLeft[i] = static_cast<float>(left);
        outRight[i] = static_cast<float>(right);
    }
    envelopeMaximum = stateMaximum;
    peakMaximum = peak;
    if (kRamping) {
        ramps[0] = p.left;
        ramps[1] = p.right;
        ramps[2] = g.left;
        ramps[3] = g.right;
    }
    return state;
}

// Frames before the first running ramp of the two stages lands: through
// them every running ramp only adds its increment.
inline uint32_t framesBeforeLanding(const KV::DSP::GainStage& a, const KV::DSP::GainStage& b) noexcept
{
    int32_t soonest = std::numeric_limits<int32_t>::max();
    for (const KV::DSP::GainRamp* ramp : { &a.fLeft, &a.fRight, &b.fLeft, &b.fRight }) {
        if (ramp->fRemaining > 0 && ramp->fRemaining < soonest)
            soonest = ramp->fRemaining;
    }
    return uint32_t(soonest - 1);
}

// After a stretch of n frames that landed no ramp: where its ramps stand.
inline void advanceRamps(KV::DSP::GainStage& stage, double left, double right, uint32_t n) noexcept
{
    KV::DSP::GainRamp* const ramps[2] = { &stage.fLeft, &stage.fRight };
    const double current[2] = { left, right };
    for (int k = 0; k < 2; ++k) {
        if (ramps[k]->fRemaining > 0) {
            ramps[k]->fRemaining -= int32_t(n);
            ramps[k]->fCurrent = current[k];
        }
    }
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
        fReductionDb = 0.0;
        fPeakNoDeeper = fRmsNoDeeper = -1.0;
        break;
    case kThresholdRms:
        fThresholdRmsDb = value;
        fRmsSurelyBelow = surelyBelow(value);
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
    const bool still = frames >= kShortBlock && idle(fPreGainStage) && idle(fLevelingStage);
    if (!fListen) {
        if (still)
            holdIdle(inputs[0], inputs[1], outputs[0], outputs[1], frames, fPreGainStage, fLevelingStage);
        else
            runStretches(inputs, outputs, frames, nullptr);
        return;
    }

    BlockMaxima block = { 0.0, 0.0 };
    double envelope;
    if (still) {
        Ramps unused; // both stages still: no ramp to carry
#if defined(QUIETAN_AVX2_MEASURE)
        // Hosts' blocks are mostly a multiple of 4 frames: straight to the AVX2 loop.
        if (kHasAvx2 && (frames & 3u) == 0)
            envelope = measureStretchAvx2<false>(inputs[0], inputs[1], outputs[0], outputs[1], frames, fPreGainStage,
                                                 fLevelingStage, unused, fEnvelope.coefficient(), fEnvelopeLevel,
                                                 block.envelopeMaximum, block.peakMaximum);
        else
#endif
            envelope = measureStretch<false>(inputs[0], inputs[1], outputs[0], outputs[1], frames, fPreGainStage,
                                             fLevelingStage, unused, fEnvelope.coefficient(), fEnvelopeLevel,
                                             block.envelopeMaximum, block.peakMaximum);
    } else {
        envelope = runStretches(inputs, outputs, frames, &block);
    }
    // Recursive state never keeps a non-finite value past a block.
    fEnvelopeLevel = std::isfinite(envelope) ? envelope : 0.0;

    // Most blocks stay under both thresholds, or over one but within the
    // reduction in place: known without a logarithm.
    if (block.peakMaximum <= fPeakSurelyBelow && block.envelopeMaximum <= fRmsSurelyBelow)
        return;
    if (block.peakMaximum <= fPeakNoDeeper && block.envelopeMaximum <= fRmsNoDeeper)
        return;
    reduceFor(block.peakMaximum, block.envelopeMaximum);
}

double Quietan::runStretches(const float** inputs, float** outputs, uint32_t frames, BlockMaxima* measured) noexcept
{
    const bool measuring = measured != nullptr;
    const float* const inLeft = inputs[0];
    const float* const inRight = inputs[1];
    float* const outLeft = outputs[0];
    float* const outRight = outputs[1];

    double peakMaximum = 0.0;
    double envelopeMaximum = 0.0;
    double envelopeLevel = fEnvelopeLevel;

    // Samples begin to end with the ramps stepping: the reference of every other loop.
    const auto stepping = [&](uint32_t begin, uint32_t end) __attribute__((always_inline)) {
        for (uint32_t i = begin; i < end; ++i) {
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
    };

    // The block is cut where the ramps land: up to there the ramps step, from
    // there on both stages are constant gains for the rest of the block (a new
    // target comes only at its end), and a loop of their own does the work.
    uint32_t i = 0;
    if (frames < kShortBlock) {
        stepping(0, frames);
        i = frames;
    }
    while (i < frames && !(idle(fPreGainStage) && idle(fLevelingStage))) {
        if (measuring) {
            // Up to the frame where the first ramp lands, the ramps only add:
            // a loop of their own; that frame itself steps.
            const uint32_t adding = std::min(framesBeforeLanding(fPreGainStage, fLevelingStage), frames - i);
            if (adding >= kShortBlock) {
                Ramps ramps;
                startRamps(fPreGainStage, fLevelingStage, ramps);
                envelopeLevel = measureStretch<true>(inLeft + i, inRight + i, outLeft + i, outRight + i, adding,
                                                     fPreGainStage, fLevelingStage, ramps, fEnvelope.coefficient(),
                                                     envelopeLevel, envelopeMaximum, peakMaximum);
                advanceRamps(fPreGainStage, ramps[0], ramps[1], adding);
                advanceRamps(fLevelingStage, ramps[2], ramps[3], adding);
                i += adding;
                continue;
            }
            const uint32_t end = std::min(frames, i + adding + 1);
            stepping(i, end);
            i = end;
            continue;
        }
        const uint32_t ramping = uint32_t(std::max({ fPreGainStage.fLeft.fRemaining, fPreGainStage.fRight.fRemaining,
                                                     fLevelingStage.fLeft.fRemaining, fLevelingStage.fRight.fRemaining }));
        const uint32_t end = frames - i < ramping ? frames : i + ramping;
        stepping(i, end);
        i = end;
    }
    if (i < frames) {
        if (measuring) {
            Ramps unused; // both stages still: no ramp to carry
            envelopeLevel = measureStretch<false>(inLeft + i, inRight + i, outLeft + i, outRight + i, frames - i,
                                                  fPreGainStage, fLevelingStage, unused, fEnvelope.coefficient(),
                                                  envelopeLevel, envelopeMaximum, peakMaximum);
        } else {
            holdIdle(inLeft + i, inRight + i, outLeft + i, outRight + i, frames - i, fPreGainStage, fLevelingStage);
        }
    }
    if (measuring)
        *measured = { envelopeMaximum, peakMaximum };
    return envelopeLevel;
}

void Quietan::reduceFor(double peakMaximum, double envelopeMaximum) noexcept
{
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
