// SPDX-License-Identifier: ISC
// PluginHost: finds the Quietan plug-in with lilv and runs it as an LV2 host does.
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

    // From a bundle folder, or from LV2_PATH and the standard folders when empty.
    bool load(const std::string& bundle, std::string& error);

    const std::vector<ControlPort>& controls() const { return fControls; }
    // The version the bundle declares, "minor.micro" as LV2 has it.
    const std::string& version() const { return fVersion; }
    const ControlPort* control(const std::string& symbol) const;
    const std::vector<PresetInfo>& presets() const { return fPresets; }
    const PresetInfo* preset(const std::string& labelOrUri) const;

    // The port values a preset holds, by symbol.
    bool presetValues(const PresetInfo& preset, std::map<std::string, float>& values, std::string& error);

    bool instantiate(double sampleRate, uint32_t blockSize, std::string& error);
    void setControl(const ControlPort& port, float value);
    // frames must not exceed the block size given to instantiate.
    void run(const float* left, const float* right, float* outLeft, float* outRight, uint32_t frames);

    LV2_URID map(const char* uri);

private:
    static LV2_URID mapCallback(LV2_URID_Map_Handle handle, const char* uri);

    LilvWorld* fWorld;
    const LilvPlugin* fPlugin = nullptr;
    LilvInstance* fInstance = nullptr;
    std::vector<ControlPort> fControls;
    std::vector<PresetInfo> fPresets;
    std::string fVersion;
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
