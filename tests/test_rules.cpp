// SPDX-License-Identifier: ISC
// The binding's and the generator's rules on plug-ins other than the leveler:
// bypass and output parameters, many programs, and every row of the port
// descriptions the leveler does not reach.
#include "lv2/Lv2Instance.hpp"
#include "support/LogCapture.hpp"
#include "support/Lv2TestHost.hpp"
#include "support/TestPlugin.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <unistd.h>

using namespace PlugCore;

namespace {

// Each test fills the global gTestPluginConfig, then either instantiates the plug-in and drives it
// through its LV2 callbacks, or calls generate() and inspects the text it produced. Configure
// first: both paths build the plug-in from the configuration as it stands at that moment.
// GoogleTest makes a new fixture for each test, so the map, options and features are not shared
// between tests.
class Rules : public testing::Test
{
protected:
    TestUridMap map;
    // Keeps a reference to the job done by map, so map has to be declared above it: members are
    // initialised in declaration order.
    OptionsBuilder options{ map };
    FeatureList features;
    // Fetched while the fixture is being constructed, which is before SetUp resets the
    // configuration.
    const LV2_Descriptor* descriptor = lv2_descriptor(0);

    void SetUp() override
    {
        // The configuration and the call log are globals that outlive a fixture, so without this
        // reset a test would inherit the parameters and calls of the one before it.
        gTestPluginConfig = TestPluginConfig();
        gTestPluginCalls.clear();
        features.add(LV2_URID__map, map.feature())
            .add(LV2_OPTIONS__options, options.addInt(LV2_BUF_SIZE__nominalBlockLength, 64).options());
    }

    // Clears the call log after instantiation, so that a test's expectations list just the calls
    // made from then on. The result may be null, and the caller has to pass the handle to cleanup.
    LV2_Handle instantiate()
    {
        LV2_Handle handle = descriptor->instantiate(descriptor, 44100.0, "/b", features.features());
        gTestPluginCalls.clear();
        return handle;
    }

    // Runs the generator in a scratch folder; returns the three documents.
    struct Documents {
        // The first three hold the written files; progress is what the generator printed on stdout
        // and log what it printed on stderr.
        std::string manifest, plugin, presets, progress, log;
    };
    Documents generate()
    {
        // Must be a writable array, because mkdtemp replaces the six X characters in place.
        char folder[] = "/tmp/quietan-rules-XXXXXX";
        EXPECT_NE(mkdtemp(folder), nullptr);
        char previous[4096];
        // The generator writes to relative names, so the working directory has to be the scratch
        // folder during the call. It belongs to the whole process, hence it is saved here and
        // restored before returning.
        EXPECT_NE(getcwd(previous, sizeof(previous)), nullptr);
        EXPECT_EQ(chdir(folder), 0);
        testing::internal::CaptureStdout();
        StderrCapture log;
        lv2_generate_ttl("x");
        Documents d;
        // Ends the stdout capture. GoogleTest allows one such capture at a time, and several tests
        // call generate() in a loop.
        d.progress = testing::internal::GetCapturedStdout();
        d.log = log.take();
        // The names are relative, so the files have to be read and unlinked before the directory
        // is changed back.
        d.manifest = read("manifest.ttl");
        d.plugin = read("x.ttl");
        d.presets = read("presets.ttl");
        for (const char* name : { "manifest.ttl", "x.ttl", "presets.ttl" })
            unlink(name);
        EXPECT_EQ(chdir(previous), 0);
        // Removes an empty folder only, so the three files must be gone by now. The result is not
        // checked: a further file would leave the folder behind without failing the test.
        rmdir(folder);
        return d;
    }

    // A file that cannot be opened gives an empty string, the same as an empty file, so comparing
    // with "" does not tell the two apart.
    static std::string read(const char* name)
    {
        std::ifstream in(name);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
};

// Uses one text for both name and symbol. With the default hints of 0 the parameter is an input
// that is neither automatable, boolean nor integer, with the range 0 to 1.
TestParameter param(const char* symbol, uint32_t hints = 0, float def = 0.0f, float min = 0.0f, float max = 1.0f)
{
    TestParameter p;
    p.name = symbol;
    p.symbol = symbol;
    p.hints = hints;
    p.def = def;
    p.min = min;
    p.max = max;
    return p;
}

bool contains(const std::string& text, const std::string& piece)
{
    return text.find(piece) != std::string::npos;
}

// The control-port statement of parameter index, from its "lv2:index" row to its closing row.
std::string portBlock(const std::string& document, uint32_t index)
{
    // The four audio ports take indexes 0 to 3, so parameter 0 is port 4. The closing " ;" keeps
    // index 1 from matching 13, for example.
    const std::string key = "        lv2:index " + std::to_string(4 + index) + " ;\n";
    const size_t start = document.find(key);
    if (start == std::string::npos)
        return "";
    // A port closes with a bracket indented by four spaces. Brackets of scale points, units and
    // MIDI bindings inside it are indented by eight, so they do not end the block early.
    const size_t end = document.find("\n    ]", start);
    // The block starts after the index row, so the port's type row above it is left out as well.
    // The added 1 keeps the newline of the last row, which lets callers compare whole lines.
    return document.substr(start + key.size(), end - start - key.size() + 1);
}

} // namespace

// Covers both directions of the inversion between the plug-in's bypass value and the port value,
// as well as which calls a run makes with and without frames.
TEST_F(Rules, BypassAndOutputParametersOnTheirPorts)
{
    // The default of 1 means bypassed in the plug-in's own terms, so the 0 derived from a port
    // value of 1 is a change the first run has to pass on.
    TestParameter bypass = param("bypass", kParamBoolean, 1.0f);
    bypass.designation = kDesignationBypass;
    TestParameter meter = param("meter", kParamOutput);
    TestParameter outBypass = param("outBypass", kParamOutput);
    outBypass.designation = kDesignationBypass;
    gTestPluginConfig.parameters = { bypass, meter, outBypass };
    const LV2_Handle handle = instantiate();
    ASSERT_NE(handle, nullptr);

    // 123 and 456 are markers: if either is still there after a run, that output was not written.
    float ports[3] = { 1.0f, 123.0f, 456.0f };
    for (uint32_t i = 0; i < 3; ++i)
        descriptor->connect_port(handle, 4 + i, &ports[i]);
    // Sets what the plug-in reports: 0.5 goes to the meter port unchanged, while 0.25 belongs to
    // the output designated as bypass and appears inverted, as 1 - 0.25 = 0.75.
    gLastTestPlugin->fValues = { 1.0f, 0.5f, 0.25f };

    // Enabled 1 means bypass off: the plug-in gets 0. Outputs are written on
    // every run, also with 0 frames, and what the host left there is not used.
    descriptor->run(handle, 0);
    // With 0 frames the parameter change is applied, but neither activate nor run is called.
    EXPECT_EQ(gTestPluginCalls, (std::vector<std::string>{ "apply 0 0.000000" }));
    EXPECT_EQ(ports[1], 0.5f);
    EXPECT_EQ(ports[2], 0.75f);
    EXPECT_EQ(ports[0], 1.0f) << "an input port is never written by run";

    gTestPluginCalls.clear();
    ports[1] = 9.0f;
    gLastTestPlugin->fValues[1] = 0.125f;
    descriptor->run(handle, 0);
    // The input port still holds 1, so there is no new value to apply, yet the meter below is
    // refreshed from 0.5 to 0.125.
    EXPECT_TRUE(gTestPluginCalls.empty());
    EXPECT_EQ(ports[1], 0.125f);

    ports[0] = 0.0f; // disabled: bypass on
    descriptor->run(handle, 8);
    // The order matters: the changed value arrives before activation. The host has not called
    // activate here, so the first run with frames brings it about.
    EXPECT_EQ(gTestPluginCalls, (std::vector<std::string>{ "apply 0 1.000000", "activate", "run 8" }));
    descriptor->cleanup(handle);
    // The log is a global, so it can still be read after the instance is gone.
    EXPECT_EQ(gTestPluginCalls.back(), "run 8") << "cleanup does not deactivate";
}

// Checks that choosing a program updates the host's input ports at once, and that the next run
// does not mistake those new port values for changes made by the host.
TEST_F(Rules, ProgramSelectionWritesInputPortsInPortForm)
{
    TestParameter bypass = param("bypass", kParamBoolean);
    bypass.designation = kDesignationBypass;
    gTestPluginConfig.parameters = { bypass, param("meter", kParamOutput), param("gain") };
    // 131 programs are enough to pass the end of a bank, which holds 128.
    for (int p = 0; p < 131; ++p) {
        gTestPluginConfig.programs.push_back("P" + std::to_string(p));
        // One value per parameter: bypass, then a 7 for the output that must not reach its port,
        // then the program's own number so that the gain port shows which program was chosen.
        gTestPluginConfig.programValues.push_back({ 0.0f, 7.0f, float(p) });
    }
    const LV2_Handle handle = instantiate();
    const auto* programs = static_cast<const Lv2ProgramsInterface*>(
        descriptor->extension_data("http://kxstudio.sf.net/ns/lv2ext/programs#Interface"));
    // The -1 marks the output port, which selection has to leave alone.
    float ports[3] = { 0.0f, -1.0f, 0.0f };
    for (uint32_t i = 0; i < 3; ++i)
        descriptor->connect_port(handle, 4 + i, &ports[i]);

    // Takes a flat index and splits it into bank and program: 130 = 1 * 128 + 2.
    const Lv2ProgramDescriptor* entry = programs->get_program(handle, 130);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->bank, 1u);
    EXPECT_EQ(entry->program, 2u);
    EXPECT_STREQ(entry->name, "P130");
    // The valid indexes are 0 to 130; the first one past the end gives null, which is how a host
    // finds the end of the list.
    EXPECT_EQ(programs->get_program(handle, 131), nullptr);

    // The way back: bank 1 and program 2 give 1 * 128 + 2 = 130.
    programs->select_program(handle, 1, 2);
    EXPECT_EQ(gTestPluginCalls, (std::vector<std::string>{ "program 130" }));
    EXPECT_EQ(ports[0], 1.0f); // bypass 0 shown as enabled 1
    EXPECT_EQ(ports[1], -1.0f) << "output ports are left to run";
    // Gain is declared with a range of 0 to 1, so this also shows that a program's value is
    // written to the port without being limited to the range.
    EXPECT_EQ(ports[2], 130.0f);

    gTestPluginCalls.clear();
    // Port 0 holds 1, which converts back to bypass 0, and gain holds 130. Both match the selected
    // program, so nothing counts as changed.
    descriptor->run(handle, 0);
    EXPECT_TRUE(gTestPluginCalls.empty()) << "the selected values are not passed back";
    descriptor->cleanup(handle);
}

TEST_F(Rules, PortRowsForEveryKindOfParameter)
{
    // The leveler's own documents are compared whole elsewhere; here the port
    // rows its four parameters do not reach, one parameter of each kind.
    TestParameter logZero = param("logzero", kParamLogarithmic | kParamAutomatable, 0.0f, 0.0f, 1.0f);
    // A logarithmic scale cannot include 0. A limit or default of 0 is therefore moved into the
    // range by 0.0001: upwards when 0 is the minimum, downwards when it is the maximum, as here.
    TestParameter logAtMax = param("logmax", kParamLogarithmic | kParamAutomatable, 0.0f, -1.0f, 0.0f);
    // Limits of an integer parameter are cut off towards zero: 0.9 becomes 0 and 7.9 becomes 7.
    TestParameter integer = param("int", kParamInteger | kParamAutomatable, 3.0f, 0.9f, 7.9f);
    // Scale points of an integer are rounded instead, with halves going away from zero: 2.5
    // becomes 3 and -2.5 becomes -3.
    integer.enumeration = { { 2.5f, "two and a half" }, { -2.5f, "minus" } };
    TestParameter oneValue = param("one", kParamAutomatable);
    oneValue.enumeration = { { 0.5f, "half" } };
    // Restricting is not enough for an enumeration row; with a single value the row is expected to
    // be absent.
    oneValue.restricted = true;
    TestParameter twoFree = param("two", kParamAutomatable);
    // The quotes inside the second label force the triple-quoted Turtle form.
    twoFree.enumeration = { { 0.0f, "a" }, { 1.0f, "say \"b\"" } };
    // A copy that differs in symbol and in the restricted flag, so the pair shows that the flag
    // alone brings in the enumeration row.
    TestParameter twoRestricted = twoFree;
    twoRestricted.symbol = "tworestricted";
    twoRestricted.restricted = true;
    // With an empty symbol the generator makes one up. As parameter 0, on port index 4, it gets
    // "lv2_port_3".
    TestParameter unnamed = param("", kParamAutomatable);
    // The boolean hint adds a toggled row besides the trigger row.
    TestParameter trigger = param("trigger", kParamBoolean | kParamTrigger | kParamNotOnGui | kParamAutomatable);
    TestParameter described = param("described", kParamAutomatable);
    // The line break also calls for the triple-quoted form, in which it is written as it is.
    described.description = "two\nlines";
    described.shortName = "Desc";
    described.midiController = 7;
    TestParameter outBypass = param("outbypass", kParamOutput);
    // On an output this designation does not turn the port into the enabled port; it keeps its own
    // symbol.
    outBypass.designation = kDesignationBypass;
    TestParameter inBypass = param("inbypass", kParamBoolean);
    inBypass.designation = kDesignationBypass;
    // The position in this list is the number used by the port field of the rows below, so
    // inserting a parameter means renumbering them.
    gTestPluginConfig.parameters = { unnamed, logZero, logAtMax, integer, oneValue, twoFree, twoRestricted,
                                     trigger, described, outBypass, inBypass };

    const Documents d = generate();

    // One expectation for one port block. The pieces are searched for separately, so order is
    // checked only within a piece and not between pieces.
    struct Row {
        const char* what;
        uint32_t port;                    // the n-th control port block
        std::vector<std::string> present; // each a run of lines in the block
        std::vector<std::string> absent;
    };
    // Rows with absent pieces also have present ones. That is needed because portBlock returns an
    // empty text for an unknown port, in which each absent piece would pass.
    const Row rows[] = {
        { "an empty symbol", 0, { "        lv2:name \"\" ;\n        lv2:symbol \"lv2_port_3\" ;\n" }, {} },
        { "logarithmic from 0", 1,
          { "        lv2:default 0.0001 ;\n        lv2:minimum 0.0001 ;\n        lv2:maximum 1 ;\n",
            "lv2:portProperty <http://lv2plug.in/ns/ext/port-props#logarithmic> ;\n" },
          {} },
        { "logarithmic up to 0", 2, { "        lv2:default -0.0001 ;\n        lv2:minimum -1 ;\n        lv2:maximum -0.0001 ;\n" },
          {} },
        { "integer with rounded scale points", 3,
          { "        lv2:default 3 ;\n        lv2:minimum 0 ;\n        lv2:maximum 7 ;\n",
            "        lv2:scalePoint [\n"
            "            rdfs:label  \"two and a half\" ;\n"
            "            rdf:value 3 ;\n"
            "        ] ,\n"
            "        [\n"
            "            rdfs:label  \"minus\" ;\n"
            "            rdf:value -3 ;\n"
            "        ] ;\n",
            "        lv2:portProperty lv2:integer ;\n" },
          { "lv2:enumeration", "expensive" } },
        { "one restricted value is no enumeration", 4, { "            rdf:value 0.5 ;\n" }, { "lv2:enumeration" } },
        { "free values are no enumeration", 5, { "            rdfs:label  \"\"\"say \"b\"\"\"\" ;\n" }, { "lv2:enumeration" } },
        { "restricted values are", 6, { "        lv2:portProperty lv2:enumeration ;\n        lv2:scalePoint [\n" }, {} },
        { "a trigger", 7,
          { "        lv2:portProperty <http://lv2plug.in/ns/ext/port-props#trigger> ;\n"
            "        lv2:portProperty lv2:toggled ;\n"
            "        lv2:portProperty <http://lv2plug.in/ns/ext/port-props#notOnGUI> ;\n" },
          {} },
        { "described", 8,
          { "        lv2:shortName \"\"\"Desc\"\"\" ;\n",
            "        midi:binding [\n            a midi:Controller ;\n            midi:controllerNumber 7 ;\n        ] ;\n",
            "        rdfs:comment \"\"\"two\nlines\"\"\" ;\n" },
          {} },
        { "an output bypass is an ordinary output", 9, { "        lv2:symbol \"outbypass\" ;\n" },
          { "lv2:default", "expensive" } },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string block = portBlock(d.plugin, row.port);
        for (const std::string& piece : row.present)
            EXPECT_TRUE(contains(block, piece)) << piece << "\nin\n" << block;
        for (const std::string& piece : row.absent)
            EXPECT_FALSE(contains(block, piece)) << piece;
    }
    // Searched in the whole document, since portBlock cuts off both of these rows. Index 13 is the
    // output bypass: 4 audio ports plus position 9.
    EXPECT_TRUE(contains(d.plugin, "        a lv2:OutputPort, lv2:ControlPort ;\n        lv2:index 13 ;\n"));
    // An input bypass is the enabled port.
    EXPECT_EQ(portBlock(d.plugin, 10),
              "        lv2:name \"Enabled\" ;\n"
              "        lv2:symbol \"lv2_enabled\" ;\n"
              "        lv2:default 1 ;\n"
              "        lv2:minimum 0 ;\n"
              "        lv2:maximum 1 ;\n"
              "        lv2:portProperty lv2:toggled , lv2:integer ;\n"
              "        lv2:designation lv2:enabled ;\n");

    EXPECT_EQ(d.presets, "@prefix lv2:   <http://lv2plug.in/ns/lv2core#> .\n"
                         "@prefix pset:  <http://lv2plug.in/ns/ext/presets#> .\n\n")
        << "no programs: only the head";
}

// Runs the generator once per unit text and compares all rows that follow the range, so a surplus
// row fails as well as a missing one.
TEST_F(Rules, Units)
{
    struct Case {
        const char* unit;
        uint32_t hints;
        std::string rows;
    };
    const std::string custom = "        unit:unit [\n            a unit:Unit ;\n";
    // Known units match whatever their case, while a custom unit keeps its spelling. The render
    // format follows the type: %d for an integer and %f otherwise. "dB FS" is neither known nor
    // made into a custom unit, so it yields no unit row.
    const Case cases[] = {
        { "dB", 0, "        unit:unit unit:db ;\n" },
        { "DB", 0, "        unit:unit unit:db ;\n" },
        { "db", 0, "        unit:unit unit:db ;\n" },
        { "Hz", 0, "        unit:unit unit:hz ;\n" },
        { "kHz", 0, "        unit:unit unit:khz ;\n" },
        { "%", 0, "        unit:unit unit:pc ;\n" },
        { "MS", 0, "        unit:unit unit:ms ;\n" },
        { "s", 0, "        unit:unit unit:s ;\n" },
        { "semitones", 0,
          custom + "            rdfs:label  \"semitones\" ;\n            unit:symbol \"semitones\" ;\n"
                   "            unit:render \"%f semitones\" ;\n        ] ;\n" },
        { "Steps", kParamInteger,
          custom + "            rdfs:label  \"Steps\" ;\n            unit:symbol \"Steps\" ;\n"
                   "            unit:render \"%d Steps\" ;\n        ] ;\n" },
        { "dB FS", 0, "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.unit);
        TestParameter p = param("p", c.hints | kParamAutomatable);
        p.unit = c.unit;
        gTestPluginConfig.parameters = { p };
        const Documents d = generate();
        const std::string block = portBlock(d.plugin, 0);
        // If the block is empty or has no maximum row, find returns npos and substr throws, which
        // GoogleTest reports as a failure.
        const std::string afterRange = block.substr(block.find("lv2:maximum"));
        // Skips the rest of the maximum row, so the text starts with the first row after the
        // range.
        const std::string rows = afterRange.substr(afterRange.find('\n') + 1);
        // The integer hint adds its property row after the unit, which the expected text has to
        // include.
        const std::string expectedRows = c.rows + (c.hints & kParamInteger ? "        lv2:portProperty lv2:integer ;\n" : "");
        EXPECT_EQ(rows, expectedRows);
    }
}

// Sets up ports that mix CV, sidechain and group settings, then checks the port rows and the type
// of each group.
TEST_F(Rules, AudioPortsGroupsAndCvRanges)
{
    // Entries 0 and 1 are the inputs, 2 and 3 the outputs. Bipolar without scaling gives the range
    // -1 to 1.
    gTestPluginConfig.audioHints[0] = kAudioPortCV | kCVPortBipolar | kCVPortOptional;
    // Has the scaled hint but not kAudioPortCV: the types become CV, including mod:CVPort, while
    // symbol and name stay those of an audio input. Scaling makes the negative range -10 to 0.
    gTestPluginConfig.audioHints[1] = kCVPortScaled | kCVPortNegativeUnipolar | kAudioPortSidechain;
    // Without a CV type the optional hint adds no connectionOptional row, but the positive range
    // is still written.
    gTestPluginConfig.audioHints[2] = kCVPortPositiveUnipolar | kCVPortOptional;
    gTestPluginConfig.audioGroups[2] = kPortGroupStereo;
    gTestPluginConfig.audioGroups[3] = kPortGroupStereo;
    // 0 is a real group number here and not a mark for having no group.
    gTestPluginConfig.audioGroups[0] = 0;
    TestParameter meter = param("meter", kParamOutput);
    // Puts an output into the group that already holds the audio input, so the group has both
    // directions and becomes a plain pg:Group.
    meter.groupId = 0;
    TestParameter lonely = param("lonely");
    lonely.groupId = 1;
    gTestPluginConfig.parameters = { meter, lonely };
    // The stereo group is not listed, yet it is expected at the end of the document with a name
    // and symbol of its own.
    gTestPluginConfig.groups = { { 0, "Mixed", "mixed" }, { 1, "Lonely", "lonely" } };
    const Documents d = generate();

    EXPECT_TRUE(contains(d.plugin,
                         "    lv2:port [\n"
                         "        a lv2:InputPort, lv2:CVPort ;\n"
                         "        lv2:index 0 ;\n"
                         "        lv2:symbol \"lv2_cv_in_1\" ;\n"
                         "        lv2:name \"CV Input 1\" ;\n"
                         "        pg:group <urn:korvane:quietan#portGroup_mixed> ;\n"
                         "        lv2:minimum -1.0 ;\n"
                         "        lv2:maximum 1.0 ;\n"
                         "        lv2:portProperty lv2:connectionOptional;\n"
                         "    ] ,\n"));
    EXPECT_TRUE(contains(d.plugin,
                         "        a lv2:InputPort, lv2:CVPort, mod:CVPort ;\n"
                         "        lv2:index 1 ;\n"
                         "        lv2:symbol \"lv2_audio_in_2\" ;\n"
                         "        lv2:name \"Audio Input 2\" ;\n"
                         "        lv2:portProperty lv2:isSideChain;\n"
                         "        lv2:minimum -10.0 ;\n"
                         "        lv2:maximum 0.0 ;\n"
                         "    ] ;\n\n"));
    EXPECT_TRUE(contains(d.plugin,
                         "        a lv2:OutputPort, lv2:AudioPort ;\n"
                         "        lv2:index 2 ;\n"
                         "        lv2:symbol \"lv2_audio_out_1\" ;\n"
                         "        lv2:name \"Audio Output 1\" ;\n"
                         "        pg:group <urn:korvane:quietan#portGroup_plugcore_stereo> ;\n"
                         "        lv2:designation pg:left ;\n"
                         "        lv2:minimum 0.0 ;\n"
                         "        lv2:maximum 1.0 ;\n"
                         "    ] ,\n"));
    // The second member of the stereo pair is the right channel. It is also the last output, so
    // its list ends with a semicolon instead of a comma.
    EXPECT_TRUE(contains(d.plugin, "        lv2:designation pg:right ;\n    ] ;\n\n"));

    // Group 0 has an audio input and an output parameter; group 1 an input parameter.
    EXPECT_TRUE(contains(d.plugin,
                         "    lv2:minorVersion 4 .\n"
                         "\n<urn:korvane:quietan#portGroup_mixed>\n    a pg:Group ;\n"
                         "    lv2:name \"Mixed\" ;\n    lv2:symbol \"mixed\" .\n"
                         "\n<urn:korvane:quietan#portGroup_lonely>\n    a pg:InputGroup ;\n"
                         "    lv2:name \"Lonely\" ;\n    lv2:symbol \"lonely\" .\n"
                         "\n<urn:korvane:quietan#portGroup_plugcore_stereo>\n    a pg:OutputGroup , pg:StereoGroup ;\n"
                         "    lv2:name \"Stereo\" ;\n    lv2:symbol \"plugcore_stereo\" .\n"))
        << d.plugin;
}

// First tries licence texts one by one, then the remaining project fields together with an empty
// licence.
TEST_F(Rules, ProjectMetadataAndLicences)
{
    struct Case {
        const char* license;
        // The exact Turtle term: an address in angle brackets or a quoted text.
        std::string row;
        bool logged;
    };
    const Case cases[] = {
        { "gpl-3.0-or-later", "<https://spdx.org/licenses/GPL-3.0-or-later.html>", false },
        { "GPL V3+", "<https://spdx.org/licenses/GPL-3.0-or-later.html>", false },
        { "gplv3.0+", "<https://spdx.org/licenses/GPL-3.0-or-later.html>", false },
        { "mit", "<https://spdx.org/licenses/MIT.html>", false },
        { "lgpl", "<http://opensource.org/licenses/lgpl-license>", false },
        { "GPL", "<http://opensource.org/licenses/gpl-license>", false },
        { "agpl", "\"agpl\"", true },
        { "https://example.org/licence", "<https://example.org/licence>", false },
        { "say \"free\"", "\"\"\"say \"free\"\"\"\"", false },
    };
    gTestPluginConfig.parameters = { param("a") };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.license);
        gTestPluginConfig.license = c.license;
        const Documents d = generate();
        EXPECT_TRUE(contains(d.plugin, "    doap:license " + c.row + " ;\n\n")) << d.plugin;
        // An exact comparison: a recognised licence must log nothing, and an unknown one a single
        // line.
        EXPECT_EQ(d.log, c.logged ? "[plugcore] Unknown license string '" + std::string(c.license) + "'\n" : "");
    }

    gTestPluginConfig.license = "";
    gTestPluginConfig.description = "a \"quoted\" text";
    gTestPluginConfig.name = "N\"ame";
    gTestPluginConfig.homePage = "https://example.org/";
    // Version 1.0.0 is expected as minor version 2 and micro version 0.
    gTestPluginConfig.version = 0x010000; // 1.0.0
    const Documents d = generate();
    EXPECT_FALSE(contains(d.plugin, "doap:license"));
    EXPECT_TRUE(contains(d.plugin,
                         "    rdfs:comment \"\"\"a \"quoted\" text\"\"\" ;\n\n"
                         "    doap:name \"\"\"N\"ame\"\"\" ;\n"
                         "    doap:maintainer [\n"
                         "        foaf:name \"Maker\" ;\n"
                         "        foaf:homepage <https://example.org/> ;\n"
                         "    ] ;\n\n"
                         "    lv2:microVersion 0 ;\n"
                         "    lv2:minorVersion 2 .\n"));
}

// Goes through four configurations on one fixture. Later steps keep what earlier ones set, so
// their order matters: the program added in the second is still there in the last two.
TEST_F(Rules, ManifestAndPresetsOfOtherPlugins)
{
    // No programs: a manifest of nine lines and a presets head.
    gTestPluginConfig.parameters = { param("a") };
    Documents d = generate();
    EXPECT_EQ(std::count(d.manifest.begin(), d.manifest.end(), '\n'), 9);
    EXPECT_TRUE(contains(d.manifest, "    lv2:binary <x.so> ;\n    rdfs:seeAlso <x.ttl> .\n\n"));
    EXPECT_EQ(d.presets, "@prefix lv2:   <http://lv2plug.in/ns/lv2core#> .\n"
                         "@prefix pset:  <http://lv2plug.in/ns/ext/presets#> .\n\n");
    EXPECT_EQ(d.progress, "Writing manifest.ttl... done!\nWriting x.ttl... done!\nWriting presets.ttl... done!\n");

    // Input, output, input; an empty symbol; a bypass at 0; a quoted program name.
    TestParameter bypass = param("bypass", kParamBoolean);
    bypass.designation = kDesignationBypass;
    gTestPluginConfig.parameters = { param("", kParamInteger), param("meter", kParamOutput), param("b"), bypass };
    gTestPluginConfig.programs = { "Say \"hi\"" };
    // One value per parameter, outputs included. The integer's 2.7 is cut to 2.0 and not rounded,
    // 9.0 is dropped because it belongs to an output, and bypass 0 becomes enabled 1.0.
    gTestPluginConfig.programValues = { { 2.7f, 9.0f, 0.25f, 0.0f } };
    d = generate();
    EXPECT_TRUE(contains(d.manifest, "    rdfs:label\"\"\"Say \"hi\"\"\"\" ;\n"));
    // Starts at the first preset to leave out the prefix head. Skipping the output must not leave
    // a stray comma between its neighbours.
    EXPECT_EQ(d.presets.substr(d.presets.find("<urn")),
              "<urn:korvane:quietan#preset001>\n"
              "    lv2:port [\n"
              "        lv2:symbol \"lv2_port_3\" ;\n"
              "        pset:value 2.0 ;\n"
              "    ] ,\n"
              "    [\n"
              "        lv2:symbol \"b\" ;\n"
              "        pset:value 0.25 ;\n"
              "    ] ,\n"
              "    [\n"
              "        lv2:symbol \"lv2_enabled\" ;\n"
              "        pset:value 1.0 ;\n"
              "    ] .\n\n");

    // Only outputs: still a complete statement.
    gTestPluginConfig.parameters = { param("meter", kParamOutput) };
    gTestPluginConfig.programValues = { { 0.0f } };
    d = generate();
    // With no input to list there is no port row, so the statement has to end with its type.
    EXPECT_EQ(d.presets.substr(d.presets.find("<urn")), "<urn:korvane:quietan#preset001>\n    a pset:Preset .\n\n");

    // Programs without parameters: an empty presets file and the report.
    gTestPluginConfig.parameters = {};
    gTestPluginConfig.programValues = {};
    d = generate();
    EXPECT_EQ(d.presets, "");
    // The last progress line has no "done!", which shows that writing stopped at this file.
    EXPECT_EQ(d.progress.substr(d.progress.rfind("Writing")), "Writing presets.ttl...");
    // The search text ends before the file name and line, since those depend on the build.
    EXPECT_TRUE(contains(d.log, "[plugcore] assertion failure: Programs require parameters or full state, "
                                "condition \"valid\" in file "));
}
