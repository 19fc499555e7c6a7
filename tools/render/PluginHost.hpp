// SPDX-License-Identifier: ISC
// PluginHost: finds an LV2 plug-in with lilv (Quietan, or another installed
// one such as the limiter) and runs it as an LV2 host does.
#pragma once

#include "lv2/Lv2Uris.hpp"

#include <lilv/lilv.h>
#include <lv2/options/options.h>
#include <lv2/urid/urid.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Render {

struct ControlPort {
    uint32_t index;
    std::string symbol;
    std::string name;
    float minimum, maximum, defaultValue;
    bool toggled;
    std::string unit; // its units:symbol ("dB"), or empty
};

struct PresetInfo {
    std::string uri;
    std::string label;
};

class PluginHost
{
public:
    PluginHost();
    ~PluginHost();
    PluginHost(const PluginHost&) = delete;
    PluginHost& operator=(const PluginHost&) = delete;

    // Quietan, from a bundle folder, or from LV2_PATH and the standard folders when empty.
    bool load(const std::string& bundle, std::string& error);
    // Another stereo plug-in, by URI, from LV2_PATH and the standard folders;
    // missing, the error names the package that installs it.
    bool loadInstalled(const std::string& uri, const std::string& package, std::string& error);
    // The plug-in another host has loaded, for another thread: lilv's world
    // is read once and shared (the caller holds the run's lock for lilv, and
    // loaded outlives this host).
    bool loadShared(const PluginHost& loaded, std::string& error);

    const std::vector<ControlPort>& controls() const { return fControls; }
    // The version the bundle declares, "minor.micro" as LV2 has it.
    const std::string& version() const { return fVersion; }
    const std::string& name() const { return fName; }
    const ControlPort* control(const std::string& symbol) const;
    const std::vector<PresetInfo>& presets() const { return fPresets; }
    const PresetInfo* preset(const std::string& labelOrUri) const;

    // The port values a preset holds, by symbol.
    bool presetValues(const PresetInfo& preset, std::map<std::string, float>& values, std::string& error);

    bool instantiate(double sampleRate, uint32_t blockSize, std::string& error);
    void setControl(const ControlPort& port, float value);
    // What a control output port (a latency, a meter) held after the last run; NaN for an unknown symbol.
    float output(const std::string& symbol) const;
    // frames must not exceed the block size given to instantiate.
    void run(const float* left, const float* right, float* outLeft, float* outRight, uint32_t frames);

    LV2_URID map(const char* uri);

private:
    bool readPorts(std::string& error);
    static LV2_URID mapCallback(LV2_URID_Map_Handle handle, const char* uri);

    LilvWorld* fWorld;
    bool fOwnsWorld = true;
    const LilvPlugin* fPlugin = nullptr;
    LilvInstance* fInstance = nullptr;
    std::vector<ControlPort> fControls;
    std::vector<PresetInfo> fPresets;
    std::string fVersion, fName;
    std::map<std::string, uint32_t> fOutputs; // control output ports, by symbol
    // Atom ports (a UI's messages): an empty sequence in, room for the plug-in's out.
    std::vector<uint32_t> fAtomInputs, fAtomOutputs;
    std::vector<std::vector<uint64_t>> fAtomBuffers; // by atom port, inputs first
    std::vector<float> fControlValues; // by port index
    std::vector<uint32_t> fAudioInputs;  // port indices, in order
    std::vector<uint32_t> fAudioOutputs;
    std::map<std::string, LV2_URID> fUrids;
    LV2_URID_Map fMap;
    int32_t fBlockLength = 0;
    float fSampleRate = 0.0f;
    std::vector<LV2_Options_Option> fOptions;
    bool fActive = false;
};

} // namespace Render
