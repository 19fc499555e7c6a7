// SPDX-License-Identifier: ISC
#include "KVDynamicsEnvelope.hpp"

#include <cmath>

namespace KV {
namespace DSP {

void KVDynamicsEnvelope::computeCoefficient() noexcept
{
    fCoefficient = std::exp(-1000.0 / (fTimeConstantMs * fSampleRateHz));
}

} // namespace DSP
} // namespace KV
