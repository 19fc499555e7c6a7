// SPDX-License-Identifier: ISC
// The built quietan.so, loaded with dlopen as a host loads it.
#pragma once

#include "lv2/Lv2Instance.hpp"
#include "support/ControlValues.hpp"
#include "support/Lv2TestHost.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>

// Opens the built plug-in binary, looks up its exported functions by name and drives an instance
// through the LV2 C interface. A test takes a descriptor from LoadedLibrary and gives it to
// HostedInstance, which instantiates at construction, reconnects the audio ports on each run and
// cleans up at destruction. The descriptor's code lives in the loaded library, so the
// LoadedLibrary must outlive every HostedInstance made from it.
class LoadedLibrary
{
public:
    LoadedLibrary()
    {
        const std::string path = std::string(QUIETAN_BUNDLE_DIR) + "/quietan.so";
        fHandle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        // ADD_FAILURE marks the test failed but lets the constructor finish, with fHandle left
        // null.
        if (fHandle == nullptr)
            ADD_FAILURE() << "cannot load " << path << ": " << dlerror();
    }
    ~LoadedLibrary()
    {
        if (fHandle != nullptr)
            dlclose(fHandle);
    }

    const LV2_Descriptor* descriptor(uint32_t index) const
    {
        using Entry = const LV2_Descriptor* (*)(uint32_t);
        const auto entry = reinterpret_cast<Entry>(dlsym(fHandle, "lv2_descriptor"));
        return entry != nullptr ? entry(index) : nullptr;
    }

    void generateTtl(const char* basename) const
    {
        using Entry = void (*)(const char*);
        const auto entry = reinterpret_cast<Entry>(dlsym(fHandle, "lv2_generate_ttl"));
        // ASSERT_NE returns from this function only; the calling test runs on.
        ASSERT_NE(entry, nullptr);
        entry(basename);
    }

    void* handle() const { return fHandle; }

private:
    void* fHandle = nullptr;
};

// One instance with the usual host features and all ports connected.
struct HostedInstance {
    // Declared before options, which is constructed with a reference to it.
    TestUridMap map;
    OptionsBuilder options{ map };
    FeatureList features;
    const LV2_Descriptor* descriptor = nullptr;
    LV2_Handle handle = nullptr;
    float controls[kControlCount] = { kDefaults[0], kDefaults[1], kDefaults[2], kDefaults[3] };

    HostedInstance(const LV2_Descriptor* d, double sampleRate = 44100.0, int32_t nominal = 256)
        : descriptor(d)
    {
        options.addInt(LV2_BUF_SIZE__nominalBlockLength, nominal).addFloat(LV2_PARAMETERS__sampleRate, float(sampleRate));
        features.add(LV2_URID__map, map.feature()).add(LV2_OPTIONS__options, options.options());
        handle = descriptor->instantiate(descriptor, sampleRate, "/nowhere", features.features());
        if (handle != nullptr) {
            // Ports 4 to 7 stay connected to controls, so writing controls[2] changes what port 6
            // reads on the next run.
            for (uint32_t i = 0; i < 4; ++i)
                descriptor->connect_port(handle, 4 + i, &controls[i]);
        }
    }
    ~HostedInstance()
    {
        // Runs before the members are destroyed, so the map, options and features still exist
        // during cleanup.
        if (handle != nullptr)
            descriptor->cleanup(handle);
    }

    PlugCore::Lv2Instance& instance() const { return *static_cast<PlugCore::Lv2Instance*>(handle); }
    const PlugCore::PluginFacade& facade() const { return instance().fFacade; }

    void run(const float* left, const float* right, float* outLeft, float* outRight, uint32_t frames)
    {
        // connect_port takes a non-const pointer for inputs too, hence the cast.
        descriptor->connect_port(handle, 0, const_cast<float*>(left));
        descriptor->connect_port(handle, 1, const_cast<float*>(right));
        descriptor->connect_port(handle, 2, outLeft);
        descriptor->connect_port(handle, 3, outRight);
        descriptor->run(handle, frames);
    }
};
