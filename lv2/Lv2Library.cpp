// SPDX-License-Identifier: ISC
// Load-time set-up of the shared library hosts load.
#include "dsp/DenormalGuard.hpp"

namespace {

// The loading thread flushes denormal results to zero from now on; run()
// guards the host's audio thread itself.
__attribute__((constructor)) void switchLoadingThreadToFlushToZero()
{
    KV::DSP::DenormalGuard::enableForThisThread();
}

} // namespace
