// SPDX-License-Identifier: ISC
// run() must not allocate: every heap allocation of the process is counted
// while many blocks run with parameter changes and program loads in between,
// directly and through the built library's LV2 ABI. Built without sanitizers,
// which bring allocators of their own.
#include "plugin/Quietan.hpp"
#include "plugcore/PluginFacade.hpp"
#include "support/LoadedPlugin.hpp"
#include "support/Signals.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

extern "C" {
// glibc's own allocator under its internal names. The replacements below forward to these, since a
// call to plain malloc from inside them would come straight back to themselves.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
}

namespace {

// Constant-initialised atomics: malloc runs before main and on any thread, so the counters must
// work before dynamic initialisation has happened.
std::atomic<bool> gCounting{ false };
std::atomic<long> gAllocations{ 0 };
// When above 0: the allocation with this number (from 1) fails.
std::atomic<long> gFailAt{ 0 };
// Moves only while gFailAt is above 0, because shouldFail stops at its first condition otherwise.
std::atomic<long> gSeen{ 0 };
// Blocks allocated and not yet freed while counting.
std::atomic<long> gLive{ 0 };

// With gFailAt at 3 and gSeen at 0, the calls get the numbers 1, 2, 3, 4: only the third fails,
// and the later ones succeed again.
bool shouldFail()
{
    const long failAt = gFailAt.load();
    return failAt > 0 && gSeen.fetch_add(1) + 1 == failAt;
}

// Counts requests, not successes: it runs before shouldFail, so a refused allocation is in the
// total too.
void note()
{
    if (gCounting.load(std::memory_order_relaxed))
        gAllocations.fetch_add(1, std::memory_order_relaxed);
}

// Only a block that was really handed out raises gLive, since a null result has no matching free.
void* noteResult(void* result)
{
    if (result != nullptr && gCounting.load(std::memory_order_relaxed))
        gLive.fetch_add(1, std::memory_order_relaxed);
    return result;
}

} // namespace

// Interposed for the whole process, the dlopen'ed library included.
extern "C" void* malloc(size_t size)
{
    note();
    return shouldFail() ? nullptr : noteResult(__libc_malloc(size));
}
extern "C" void* calloc(size_t count, size_t size)
{
    note();
    return shouldFail() ? nullptr : noteResult(__libc_calloc(count, size));
}
extern "C" void* realloc(void* pointer, size_t size)
{
    note();
    if (shouldFail())
        return nullptr;
    void* const result = __libc_realloc(pointer, size);
    // Resizing a block leaves the number of live blocks as it was; only a call with null, which
    // acts as malloc, adds one.
    return pointer == nullptr ? noteResult(result) : result;
}
extern "C" void free(void* pointer)
{
    // Freeing null is a no-op and must not lower the count.
    if (pointer != nullptr && gCounting.load(std::memory_order_relaxed))
        gLive.fetch_sub(1, std::memory_order_relaxed);
    __libc_free(pointer);
}

namespace {

struct Counting {
    // The totals are cleared before counting is switched on. Scopes must not nest: an inner one
    // would wipe the outer's totals and switch its counting off.
    Counting()
    {
        gAllocations = 0;
        gLive = 0;
        gCounting = true;
    }
    ~Counting() { gCounting = false; }
    long count() const { return gAllocations.load(); }
};

} // namespace

TEST(Realtime, TheCounterSeesAllocations)
{
    Counting counting;
    // The compiler may drop a malloc/free or new/delete pair whose pointer goes nowhere; storing
    // it in a volatile object keeps both pairs.
    static void* volatile kept;
    kept = std::malloc(16);
    std::free(kept);
    kept = new int(3);
    delete static_cast<int*>(kept);
    // One from malloc, one from operator new, which draws on malloc. Without this proof a count of
    // 0 in the tests below would mean nothing.
    EXPECT_GE(counting.count(), 2);
    EXPECT_EQ(gLive.load(), 0);
}

TEST(Realtime, TheFacadeRunsWithoutAllocating)
{
    PlugCore::gPendingBufferSize = 256;
    PlugCore::gPendingSampleRate = 48000.0;
    PlugCore::PluginFacade facade;
    const StereoBuffer in = sine(256, 1000.0, 1.0, 48000.0);
    StereoBuffer out(256);
    const float* inputs[2] = { in.left.data(), in.right.data() };
    float* outputs[2] = { out.left.data(), out.right.data() };

    // Starts after the buffers and the facade exist, so that their own allocations stay out;
    // activate and deactivate are counted.
    Counting counting;
    facade.activate();
    for (int block = 0; block < 2000; ++block) {
        if (block % 100 == 0)
            facade.applyProgram(block / 100 % 2);
        // 37 shares no factor with 4, so the changes visit each index: blocks 0, 37, 74 and 111
        // set parameters 0, 1, 2 and 3 to 0, -17, -14 and -11.
        if (block % 37 == 0)
            facade.applyParameterValue(block % 4, -float(block % 20));
        facade.run(inputs, outputs, 256);
        (void)facade.parameterValue(block % 4);
    }
    facade.deactivate();
    EXPECT_EQ(counting.count(), 0);
}

TEST(Realtime, TheLv2RunCycleRunsWithoutAllocating)
{
    LoadedLibrary library;
    const LV2_Descriptor* const descriptor = library.descriptor(0);
    ASSERT_NE(descriptor, nullptr);
    HostedInstance host(descriptor, 48000.0, 256);
    ASSERT_NE(host.handle, nullptr);
    const auto* programs = static_cast<const Lv2ProgramsInterface*>(
        descriptor->extension_data("http://kxstudio.sf.net/ns/lv2ext/programs#Interface"));
    const StereoBuffer in = sine(256, 1000.0, 1.0, 48000.0);
    StereoBuffer out(256);
    descriptor->connect_port(host.handle, 0, const_cast<float*>(in.left.data()));
    descriptor->connect_port(host.handle, 1, const_cast<float*>(in.right.data()));
    descriptor->connect_port(host.handle, 2, out.left.data());
    descriptor->connect_port(host.handle, 3, out.right.data());

    Counting counting;
    descriptor->activate(host.handle);
    for (int block = 0; block < 2000; ++block) {
        if (block % 100 == 0)
            programs->select_program(host.handle, 0, block / 100 % 2);
        // An LV2 host changes a control by writing the connected float; the plug-in sees it in its
        // next run.
        if (block % 37 == 0)
            host.controls[block % 4] = -float(block % 20);
        // Each program change falls on a multiple of 50 as well, so the first run after it has
        // zero frames, which LV2 allows.
        descriptor->run(host.handle, block % 50 == 0 ? 0 : 256);
    }
    descriptor->deactivate(host.handle);
    EXPECT_EQ(counting.count(), 0);
}

TEST(Realtime, InstantiationOutOfMemoryReturnsNullAndLeavesNothingBehind)
{
    LoadedLibrary library;
    const LV2_Descriptor* const descriptor = library.descriptor(0);
    ASSERT_NE(descriptor, nullptr);

    TestUridMap map;
    OptionsBuilder options(map);
    FeatureList features;
    features.add(LV2_URID__map, map.feature())
        .add(LV2_OPTIONS__options, options.addInt(LV2_BUF_SIZE__nominalBlockLength, 256).options());
    const LV2_Feature* const* array = features.features();
    map.stopRecording();

    // Count what one instantiation allocates, then fail each of those in turn.
    long needed = 0;
    {
        Counting counting;
        const LV2_Handle handle = descriptor->instantiate(descriptor, 48000.0, "/b", array);
        // Read before the assertion and the cleanup, so that it covers instantiate alone.
        needed = counting.count();
        ASSERT_NE(handle, nullptr);
        descriptor->cleanup(handle);
    }
    ASSERT_GT(needed, 3);
    int nulls = 0;
    for (long failAt = 1; failAt <= needed; ++failAt) {
        SCOPED_TRACE(failAt);
        // Declared after the trace, so destroyed before it: the trace's own memory never enters
        // gLive.
        Counting counting;
        gSeen = 0;
        // Armed only after gSeen is back at 0, and disarmed right after the call, so that no
        // allocation of the test itself is refused.
        gFailAt = failAt;
        const LV2_Handle handle = descriptor->instantiate(descriptor, 48000.0, "/b", array);
        gFailAt = 0;
        if (handle == nullptr) {
            ++nulls;
            // With failAt at 5, the four blocks obtained before the failure must all have been
            // given back.
            EXPECT_EQ(gLive.load(), 0) << "a failed instantiation leaked";
            continue;
        }
        // A String that could not be allocated is left empty; the instance still works.
        float in[4] = {}, out[4] = {};
        descriptor->connect_port(handle, 0, in);
        descriptor->connect_port(handle, 1, in);
        descriptor->connect_port(handle, 2, out);
        descriptor->connect_port(handle, 3, out);
        descriptor->run(handle, 4);
        descriptor->cleanup(handle);
        EXPECT_EQ(gLive.load(), 0) << "cleanup left blocks behind";
    }
    // Without a single null result the leak check above would never have run.
    EXPECT_GT(nulls, 0);
}
