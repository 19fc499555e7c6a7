// SPDX-License-Identifier: ISC
// The bundle in the build tree, loaded with lilv the way hosts find and load plug-ins.
#include "lv2/Lv2ProgramsExtension.hpp"
#include "support/ControlValues.hpp"
#include "support/Lv2TestHost.hpp"
#include "support/Signals.hpp"

#include <gtest/gtest.h>
#include <lilv/lilv.h>
#include <lv2/port-groups/port-groups.h>
#include <lv2/presets/presets.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// The world and the plug-in are static: loaded once before the first test and shared by the whole
// suite, so the bundles are not scanned again per test. Each test creates the nodes it needs
// through uri() and frees them itself.
class LilvHost : public testing::Test
{
protected:
    static LilvWorld* world;
    // Borrowed from the world, which owns it: it must not be freed, and it is valid only as long
    // as the world is. Null when the lookup finds nothing.
    static const LilvPlugin* plugin;

    static void SetUpTestSuite()
    {
        // The build tree's bundle, beside the installed LV2 schemas.
        setenv("LV2_PATH", QUIETAN_LV2_PATH ":/usr/lib/lv2", 1);
        // LV2_PATH has to be in the environment by now, because lilv_world_load_all reads it when
        // it looks for bundles; setting it later would leave the world with the default search
        // path.
        world = lilv_world_new();
        lilv_world_load_all(world);
        LilvNode* const uri = lilv_new_uri(world, "urn:korvane:quietan");
        plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world), uri);
        // The URI only served as the key of the lookup, so it can go while the plug-in found with
        // it stays.
        lilv_node_free(uri);
    }

    static void TearDownTestSuite()
    {
        // This also releases the plug-in, so both pointers are cleared rather than left dangling.
        lilv_world_free(world);
        world = nullptr;
        plugin = nullptr;
    }

    // A fatal failure in SetUp keeps the test body from running, so the tests can use the plug-in
    // without checking for null.
    void SetUp() override { ASSERT_NE(plugin, nullptr) << "urn:korvane:quietan not found below " QUIETAN_LV2_PATH; }

    // The caller owns the returned node and frees it with lilv_node_free.
    LilvNode* uri(const char* text) { return lilv_new_uri(world, text); }
};

LilvWorld* LilvHost::world = nullptr;
const LilvPlugin* LilvHost::plugin = nullptr;

// Copies the string, so the result outlives the node; a null node gives an empty string, which
// then fails a comparison instead of crashing.
std::string text(const LilvNode* node)
{
    return node != nullptr ? lilv_node_as_string(node) : "";
}

// What setPortValue gets as its user data. The map has to be the one that was handed to lilv for
// the same state, because value types arrive as the numbers that map gave out.
struct PortValues {
    TestUridMap* map;
    std::map<std::string, float> values;
};

// Preset values come typed as the Turtle literal was: "6" is an integer.
void setPortValue(const char* symbol, void* userData, const void* value, uint32_t size, uint32_t type)
{
    PortValues& ports = *static_cast<PortValues*>(userData);
    TestUridMap& map = *ports.map;
    // Stays NaN if no pair of type and size below matches. NaN equals nothing, not even itself, so
    // a value of an unexpected type fails the comparison of the maps.
    float v = std::nanf("");
    // The size is tested along with the type before the pointer is read, so no branch reads more
    // bytes than were passed.
    if (type == map.map(LV2_ATOM__Float) && size == 4)
        v = *static_cast<const float*>(value);
    else if (type == map.map(LV2_ATOM__Double) && size == 8)
        v = float(*static_cast<const double*>(value));
    else if (type == map.map(LV2_ATOM__Int) && size == 4)
        v = float(*static_cast<const int32_t*>(value));
    else if (type == map.map(LV2_ATOM__Long) && size == 8)
        v = float(*static_cast<const int64_t*>(value));
    ports.values[symbol] = v;
}

} // namespace

TEST_F(LilvHost, FindsThePluginWithItsIdentity)
{
    EXPECT_TRUE(lilv_plugin_verify(plugin));
    // The name is a new node for the caller to free; the class, its URI and the library URI below
    // belong to lilv and are not freed.
    LilvNode* const name = lilv_plugin_get_name(plugin);
    EXPECT_EQ(text(name), "Quietan");
    lilv_node_free(name);
    EXPECT_EQ(text(lilv_plugin_class_get_uri(lilv_plugin_get_class(plugin))), "http://lv2plug.in/ns/lv2core#UtilityPlugin");
    // Only the end of the path is looked for, since the part before it depends on where the build
    // tree is.
    EXPECT_NE(std::string(text(lilv_plugin_get_library_uri(plugin))).find("quietan.lv2/quietan.so"), std::string::npos);

    LilvNode* const mapFeature = uri(LV2_URID__map);
    LilvNode* const optionsFeature = uri(LV2_OPTIONS__options);
    LilvNodes* const required = lilv_plugin_get_required_features(plugin);
    EXPECT_TRUE(lilv_nodes_contains(required, mapFeature));
    EXPECT_TRUE(lilv_nodes_contains(required, optionsFeature));
    lilv_nodes_free(required);
    lilv_node_free(mapFeature);
    lilv_node_free(optionsFeature);
}

TEST_F(LilvHost, PortsAreUniqueContiguousAndInRange)
{
    // Fatal, because the vectors below have eight elements and lilv writes one range for each port
    // it knows: more ports would write past their ends.
    ASSERT_EQ(lilv_plugin_get_num_ports(plugin), 8u);
    struct Expected {
        const char* symbol;
        bool audio, input;
        float def, min, max;
    };
    // In port index order. The zeros of the audio ports are fillers: ranges are compared for
    // control ports only.
    const Expected expected[] = {
        { "lv2_audio_in_1", true, true, 0, 0, 0 },        { "lv2_audio_in_2", true, true, 0, 0, 0 },
        { "lv2_audio_out_1", true, false, 0, 0, 0 },      { "lv2_audio_out_2", true, false, 0, 0, 0 },
        { "pregain", false, true, 0.0f, -60.0f, 12.0f },  { "threshold_peak", false, true, 0.0f, -60.0f, 0.0f },
        { "threshold_rms", false, true, -12.0f, -60.0f, 0.0f }, { "listen", false, true, 1.0f, 0.0f, 1.0f },
    };
    LilvNode* const audioClass = uri(LV2_CORE__AudioPort);
    LilvNode* const controlClass = uri(LV2_CORE__ControlPort);
    LilvNode* const inputClass = uri(LV2_CORE__InputPort);
    LilvNode* const toggled = uri(LV2_CORE__toggled);
    LilvNode* const group = uri(LV2_PORT_GROUPS__group);

    std::vector<float> mins(8), maxs(8), defs(8);
    lilv_plugin_get_port_ranges_float(plugin, mins.data(), maxs.data(), defs.data());
    std::set<std::string> symbols;
    for (uint32_t i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        const LilvPort* const port = lilv_plugin_get_port_by_index(plugin, i);
        ASSERT_NE(port, nullptr);
        const std::string symbol = text(lilv_port_get_symbol(plugin, port));
        EXPECT_EQ(symbol, expected[i].symbol);
        // insert() reports false in .second if the symbol was already in the set.
        EXPECT_TRUE(symbols.insert(symbol).second) << "duplicate symbol " << symbol;
        EXPECT_EQ(lilv_port_is_a(plugin, port, expected[i].audio ? audioClass : controlClass), true);
        EXPECT_EQ(lilv_port_is_a(plugin, port, inputClass), expected[i].input);
        if (!expected[i].audio) {
            EXPECT_EQ(defs[i], expected[i].def);
            EXPECT_EQ(mins[i], expected[i].min);
            EXPECT_EQ(maxs[i], expected[i].max);
            EXPECT_LE(mins[i], defs[i]);
            EXPECT_LE(defs[i], maxs[i]);
            // Both sides are booleans, so this checks two things: listen is toggled, and no other
            // control port is.
            EXPECT_EQ(lilv_port_has_property(plugin, port, toggled), std::string(expected[i].symbol) == "listen");
            LilvNodes* const groups = lilv_port_get_value(plugin, port, group);
            // Fatal, so that the first node is read only when there is exactly one.
            ASSERT_EQ(lilv_nodes_size(groups), 1u);
            EXPECT_EQ(text(lilv_nodes_get_first(groups)), "urn:korvane:quietan#portGroup_leveler");
            lilv_nodes_free(groups);
        }
    }
    for (LilvNode* node : { audioClass, controlClass, inputClass, toggled, group })
        lilv_node_free(node);
}

TEST_F(LilvHost, PresetsAreFoundAndApplyThroughTheStateApi)
{
    LilvNode* const presetClass = uri(LV2_PRESETS__Preset);
    LilvNode* const label = uri("http://www.w3.org/2000/01/rdf-schema#label");
    LilvNodes* const presets = lilv_plugin_get_related(plugin, presetClass);
    ASSERT_EQ(lilv_nodes_size(presets), 2u);

    TestUridMap map;
    // Init is not the same as the port defaults: it puts threshold_rms at 0, where the port's
    // default is -12.
    const std::map<std::string, std::map<std::string, float>> expected = {
        { "Init", { { "pregain", 0.0f }, { "threshold_peak", 0.0f }, { "threshold_rms", 0.0f }, { "listen", 1.0f } } },
        { "Tuned", { { "pregain", 6.0f }, { "threshold_peak", -4.0f }, { "threshold_rms", -18.0f }, { "listen", 1.0f } } },
    };
    std::set<std::string> seen;
    LILV_FOREACH (nodes, i, presets) {
        const LilvNode* const preset = lilv_nodes_get(presets, i);
        // A preset's label and port values may be in a file of their own that the bundle only
        // refers to; until that is loaded, the searches below may find nothing.
        lilv_world_load_resource(world, preset);
        LilvNodes* const labels = lilv_world_find_nodes(world, preset, label, nullptr);
        ASSERT_NE(labels, nullptr);
        const std::string name = text(lilv_nodes_get_first(labels));
        lilv_nodes_free(labels);
        seen.insert(name);

        // The cast only fits lilv's signature, which takes a non-const map.
        LilvState* const state = lilv_state_new_from_world(world, const_cast<LV2_URID_Map*>(map.feature()), preset);
        ASSERT_NE(state, nullptr) << name;
        // The presets consist of port values alone, with no state properties for the plug-in to
        // restore.
        EXPECT_EQ(lilv_state_get_num_properties(state), 0u);
        PortValues values{ &map, {} };
        // Without an instance lilv just passes each port value to the callback, which is all this
        // test needs.
        lilv_state_restore(state, nullptr, setPortValue, &values, 0, nullptr);
        lilv_state_free(state);
        // Fatal, because at() on the next line would throw for an unknown name.
        ASSERT_EQ(expected.count(name), 1u) << name;
        // Compares whole maps, so a missing port, an extra one and a wrong value all fail.
        EXPECT_EQ(values.values, expected.at(name)) << name;
    }
    // With the count of two checked above, this also rules out two presets sharing one label.
    EXPECT_EQ(seen, (std::set<std::string>{ "Init", "Tuned" }));
    lilv_nodes_free(presets);
    lilv_node_free(presetClass);
    lilv_node_free(label);
}

TEST_F(LilvHost, InstantiatesWithPresetValuesAndRunsAudio)
{
    TestUridMap map;
    OptionsBuilder options(map);
    options.addInt(LV2_BUF_SIZE__nominalBlockLength, 512)
        .addInt(LV2_BUF_SIZE__maxBlockLength, 512)
        .addFloat(LV2_PARAMETERS__sampleRate, 48000.0f);
    FeatureList features;
    features.add(LV2_URID__map, map.feature()).add(LV2_OPTIONS__options, options.options());

    LilvInstance* const instance = lilv_plugin_instantiate(plugin, 48000.0, features.features());
    ASSERT_NE(instance, nullptr);

    // The instance keeps pointers to these floats, so the preset values written further down reach
    // it without connecting the ports again. The array must outlive the instance.
    float controls[kControlCount] = { kDefaults[0], kDefaults[1], kDefaults[2], kDefaults[3] };
    // Control ports follow the four audio ports: control i is port 4 + i.
    for (uint32_t i = 0; i < 4; ++i)
        lilv_instance_connect_port(instance, 4 + i, &controls[i]);

    LilvNode* const tuned = uri("urn:korvane:quietan#preset002");
    lilv_world_load_resource(world, tuned);
    LilvState* const state = lilv_state_new_from_world(world, const_cast<LV2_URID_Map*>(map.feature()), tuned);
    ASSERT_NE(state, nullptr);
    PortValues values{ &map, {} };
    lilv_state_restore(state, instance, setPortValue, &values, 0, nullptr);
    // lilv hands port values to the callback, not to the instance, so they are copied to the
    // connected controls here, as a host would do.
    controls[0] = values.values["pregain"];
    controls[1] = values.values["threshold_peak"];
    controls[2] = values.values["threshold_rms"];
    controls[3] = values.values["listen"];
    lilv_state_free(state);
    lilv_node_free(tuned);

    const StereoBuffer in = sine(48000 * 3, 1000.0, 0.5, 48000.0);
    StereoBuffer out(in.frames());
    lilv_instance_activate(instance);
    // Audio ports are connected anew for each block, as the pointers move on. 144000 frames make
    // 281 full blocks and a last one of 128, hence the min.
    for (size_t start = 0; start < in.frames(); start += 512) {
        lilv_instance_connect_port(instance, 0, const_cast<float*>(in.left.data() + start));
        lilv_instance_connect_port(instance, 1, const_cast<float*>(in.right.data() + start));
        lilv_instance_connect_port(instance, 2, out.left.data() + start);
        lilv_instance_connect_port(instance, 3, out.right.data() + start);
        lilv_instance_run(instance, static_cast<uint32_t>(std::min<size_t>(512, in.frames() - start)));
    }
    lilv_instance_deactivate(instance);
    lilv_instance_free(instance);

    // Tuned: +6 dB in front of a -18 dB average-level threshold. The pre-gained
    // sine peaks near 0 dB and its envelope tends to 2/pi of that (-3.9 dB),
    // which asks for about -14 dB: the output ends about 8 dB below the input.
    double inPeak = 0.0, outPeak = 0.0;
    // Only the last 4800 frames count: 0.1 s, or 100 cycles of the sine, after 2.9 s for the gain
    // to settle.
    for (size_t i = in.frames() - 4800; i < in.frames(); ++i) {
        ASSERT_TRUE(std::isfinite(out.left[i]));
        inPeak = std::max(inPeak, double(std::fabs(in.left[i])));
        outPeak = std::max(outPeak, double(std::fabs(out.left[i])));
    }
    const double gainDb = 20.0 * std::log10(outPeak / inPeak);
    // 0.5 is -6.02 dB, so -0.02 dB after the pre-gain; 2/pi takes off 3.92 more, giving -3.94.
    // From there down to -18 is -14.06 dB, and with the +6 dB the total is -8.06.
    EXPECT_NEAR(gainDb, 6.0 - 14.06, 0.3);
}

// A host that drives the programs interface and options set, through lilv's
// extension data: the selected program rewrites the control ports, and a
// block-length change is taken; the result is the same audio as a host that
// sets the program's values on the ports.
TEST_F(LilvHost, ProgramsAndOptionsThroughTheExtensionData)
{
    TestUridMap map;
    OptionsBuilder options(map);
    options.addInt(LV2_BUF_SIZE__nominalBlockLength, 256).addFloat(LV2_PARAMETERS__sampleRate, 48000.0f);
    FeatureList features;
    features.add(LV2_URID__map, map.feature()).add(LV2_OPTIONS__options, options.options());

    // The first instance is driven through the programs interface, the second has the same values
    // set on its ports and serves as the reference.
    LilvInstance* const instances[2] = { lilv_plugin_instantiate(plugin, 48000.0, features.features()),
                                         lilv_plugin_instantiate(plugin, 48000.0, features.features()) };
    ASSERT_NE(instances[0], nullptr);
    ASSERT_NE(instances[1], nullptr);
    float controls[2][kControlCount] = { { kDefaults[0], kDefaults[1], kDefaults[2], kDefaults[3] },
                                         { kTuned[0], kTuned[1], kTuned[2], kTuned[3] } };
    // Needed before select_program below, which writes the program's values through these
    // connected pointers.
    for (int n = 0; n < 2; ++n) {
        for (uint32_t i = 0; i < 4; ++i)
            lilv_instance_connect_port(instances[n], 4 + i, &controls[n][i]);
    }

    const auto* const programs = static_cast<const Lv2ProgramsInterface*>(
        lilv_instance_get_extension_data(instances[0], "http://kxstudio.sf.net/ns/lv2ext/programs#Interface"));
    ASSERT_NE(programs, nullptr);
    std::vector<std::string> names;
    // The list has no count: get_program returns null past the last program, which ends the loop.
    for (uint32_t i = 0; const Lv2ProgramDescriptor* p = programs->get_program(instances[0]->lv2_handle, i); ++i)
        names.push_back(p->name);
    EXPECT_EQ(names, (std::vector<std::string>{ "Init", "Tuned" }));
    // Bank 0, program 1, which is Tuned in the list just read.
    programs->select_program(instances[0]->lv2_handle, 0, 1);
    EXPECT_EQ(std::vector<float>(controls[0], controls[0] + 4), std::vector<float>(controls[1], controls[1] + 4))
        << "selecting Tuned rewrites the control ports";

    const auto* const optionsInterface =
        static_cast<const LV2_Options_Interface*>(lilv_instance_get_extension_data(instances[0], LV2_OPTIONS__interface));
    ASSERT_NE(optionsInterface, nullptr);
    OptionsBuilder longer(map), wrongType(map);
    longer.addInt(LV2_BUF_SIZE__nominalBlockLength, 1024);
    // The same number as a float: the option is an integer, so the type alone must get it refused.
    wrongType.addFloat(LV2_BUF_SIZE__nominalBlockLength, 1024.0f);
    EXPECT_EQ(optionsInterface->set(instances[0]->lv2_handle, longer.options()), uint32_t(LV2_OPTIONS_SUCCESS));
    EXPECT_EQ(optionsInterface->set(instances[0]->lv2_handle, wrongType.options()), uint32_t(LV2_OPTIONS_ERR_BAD_VALUE));
    OptionsBuilder samePlainly(map);
    samePlainly.addInt(LV2_BUF_SIZE__nominalBlockLength, 1024);
    const auto* const otherOptions =
        static_cast<const LV2_Options_Interface*>(lilv_instance_get_extension_data(instances[1], LV2_OPTIONS__interface));
    // The reference gets the same block length, so that the two instances differ only in how they
    // came by their control values.
    EXPECT_EQ(otherOptions->set(instances[1]->lv2_handle, samePlainly.options()), uint32_t(LV2_OPTIONS_SUCCESS));

    // Blocks of the new length, on asymmetric material that gets quieter too.
    const StereoBuffer in = steppedProgram(48000 * 2, 48000.0, 4);
    StereoBuffer out[2] = { StereoBuffer(in.frames()), StereoBuffer(in.frames()) };
    for (int n = 0; n < 2; ++n) {
        lilv_instance_activate(instances[n]);
        // 96000 frames make 93 blocks of 1024 and a last one of 768.
        for (size_t start = 0; start < in.frames(); start += 1024) {
            lilv_instance_connect_port(instances[n], 0, const_cast<float*>(in.left.data() + start));
            lilv_instance_connect_port(instances[n], 1, const_cast<float*>(in.right.data() + start));
            lilv_instance_connect_port(instances[n], 2, out[n].left.data() + start);
            lilv_instance_connect_port(instances[n], 3, out[n].right.data() + start);
            lilv_instance_run(instances[n], static_cast<uint32_t>(std::min<size_t>(1024, in.frames() - start)));
        }
        lilv_instance_deactivate(instances[n]);
        lilv_instance_free(instances[n]);
    }
    // Exact equality, without a tolerance: both instances should do the same arithmetic on the
    // same values.
    EXPECT_EQ(out[0].left, out[1].left);
    EXPECT_EQ(out[0].right, out[1].right);
    // Without this, two instances that merely passed the input through would satisfy the
    // comparisons above.
    EXPECT_NE(out[0].left, in.left) << "Tuned levels the material";
}
