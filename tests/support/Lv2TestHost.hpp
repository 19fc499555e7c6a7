// SPDX-License-Identifier: ISC
// What an LV2 host hands a plug-in: a URID map, options and feature arrays.
#pragma once

#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/parameters/parameters.h>
#include <lv2/urid/urid.h>

#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Builds what a plug-in receives at instantiation: a map from URIs to numbers, an options array
// and a feature array. OptionsBuilder numbers its keys and types through the TestUridMap it was
// given, so the plug-in must be offered that same map for the numbers to agree. The arrays point
// into these objects, which must therefore outlive their use.
class TestUridMap
{
public:
    TestUridMap()
    {
        // The C callback finds its way back to this object through the handle, so the object must
        // stay at one address; the mutex member already rules out copying.
        fFeatureData.handle = this;
        fFeatureData.map = &TestUridMap::mapCallback;
    }

    LV2_URID map(const char* uri)
    {
        const std::lock_guard<std::mutex> lock(fMutex);
        // Recorded before the lookup, so a URI asked for twice appears twice.
        if (fRecord)
            fMapped.push_back(uri);
        auto found = fIds.find(uri);
        if (found != fIds.end())
            return found->second;
        // Zero means "no URID" in LV2, so numbering starts at 1. Entries are never erased, so the
        // size plus one is always unused: the third new URI gets 3.
        const LV2_URID id = static_cast<LV2_URID>(fIds.size() + 1);
        fIds.emplace(uri, id);
        return id;
    }

    const LV2_URID_Map* feature() const { return &fFeatureData; }
    const std::vector<std::string>& mapped() const { return fMapped; }
    // Clears the record only; known URIs keep their numbers.
    void forget() { fMapped.clear(); }
    // Not recording keeps the map from allocating once every URI is known.
    void stopRecording() { fRecord = false; }

private:
    static LV2_URID mapCallback(LV2_URID_Map_Handle handle, const char* uri)
    {
        return static_cast<TestUridMap*>(handle)->map(uri);
    }

    LV2_URID_Map fFeatureData;
    std::map<std::string, LV2_URID> fIds;
    std::vector<std::string> fMapped;
    bool fRecord = true;
    std::mutex fMutex;
};

// An options array under construction; values live as long as the builder.
class OptionsBuilder
{
public:
    explicit OptionsBuilder(TestUridMap& map) : fMap(map) {}

    // The size is only what the option announces; four bytes are stored whatever it says.
    OptionsBuilder& addInt(const char* key, int32_t value, uint32_t size = sizeof(int32_t))
    {
        return add(key, LV2_ATOM__Int, &store(value), size);
    }
    OptionsBuilder& addFloat(const char* key, float value) { return add(key, LV2_ATOM__Float, &store(value), 4); }
    OptionsBuilder& addDouble(const char* key, double value) { return add(key, LV2_ATOM__Double, &store(value), 8); }
    OptionsBuilder& addLong(const char* key, int64_t value, uint32_t size = 8)
    {
        return add(key, LV2_ATOM__Long, &store(value), size);
    }
    // The value is not copied here, so the caller must keep it alive.
    OptionsBuilder& addRaw(const char* key, const char* type, const void* value, uint32_t size)
    {
        return add(key, type, value, size);
    }

    const LV2_Options_Option* options()
    {
        // The terminator goes on a copy, so options can still be added afterwards. The next call
        // refills the array, so take a fresh pointer then.
        fArray = fOptions;
        fArray.push_back(LV2_Options_Option{ LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr });
        return fArray.data();
    }

private:
    template <typename T>
    const T& store(T value)
    {
        // Each value has its own heap block, and a deque leaves its elements in place when it
        // grows at the end, so pointers given to earlier options stay valid.
        fValues.emplace_back(sizeof(T), 0);
        std::memcpy(fValues.back().data(), &value, sizeof(T));
        return *reinterpret_cast<const T*>(fValues.back().data());
    }

    OptionsBuilder& add(const char* key, const char* type, const void* value, uint32_t size)
    {
        fOptions.push_back(LV2_Options_Option{ LV2_OPTIONS_INSTANCE, 0, fMap.map(key), size, fMap.map(type), value });
        return *this;
    }

    TestUridMap& fMap;
    std::deque<std::vector<unsigned char>> fValues;
    std::vector<LV2_Options_Option> fOptions;
    std::vector<LV2_Options_Option> fArray;
};

class FeatureList
{
public:
    FeatureList& add(const char* uri, const void* data)
    {
        // Each feature is allocated separately, so its address survives growth of the list.
        fFeatures.push_back(std::make_unique<LV2_Feature>(LV2_Feature{ uri, const_cast<void*>(data) }));
        return *this;
    }
    const LV2_Feature* const* features()
    {
        fArray.clear();
        for (auto& f : fFeatures)
            fArray.push_back(f.get());
        fArray.push_back(nullptr);
        return fArray.data();
    }

private:
    std::vector<std::unique_ptr<LV2_Feature>> fFeatures;
    std::vector<const LV2_Feature*> fArray;
};
