// SPDX-License-Identifier: ISC
// The leveler through the LV2 ABI of the built quietan.so, driven as a host does.
#include "support/ControlValues.hpp"
#include "support/LibrarySymbol.hpp"
#include "support/LoadedPlugin.hpp"
#include "support/LogCapture.hpp"
#include "support/LoopVariants.hpp"
#include "support/Signals.hpp"

#include <gtest/gtest.h>

#include <lv2/state/state.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <sys/wait.h>

using PlugCore::Lv2Instance;

namespace {

// Drives the built library through its LV2 descriptor and compares ports, return codes, log text
// and audio with what a host should see. SetUp fetches descriptor 0; the tests then make instances
// through HostedInstance or by calling instantiate with features and options built by hand.
// Several cast the handle to Lv2Instance to read the state behind the C interface. StderrCapture
// is opened before calls whose messages matter, and processInBlocks feeds audio to run piece by
// piece. Other tests run the TTL generator in a scratch folder or push the audio path to its
// numeric limits.
class Abi : public testing::Test
{
protected:
    LoadedLibrary library;
    const LV2_Descriptor* descriptor = nullptr;

    void SetUp() override
    {
        // A fatal failure in SetUp makes gtest skip the test body, so the tests can use descriptor
        // without checking it again.
        descriptor = library.descriptor(0);
        ASSERT_NE(descriptor, nullptr);
    }
};

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

TEST_F(Abi, TheLibraryExportsTheTwoEntryPointsOnly)
{
    EXPECT_STREQ(descriptor->URI, "urn:korvane:quietan");
    // Index 0 is the sole plug-in. A host counts upwards until it gets null, so any larger index
    // has to return null, and asking for 0 again has to return the same pointer.
    EXPECT_EQ(library.descriptor(1), nullptr);
    EXPECT_EQ(library.descriptor(1000), nullptr);
    EXPECT_EQ(library.descriptor(0), descriptor);

    const std::string command = std::string("nm -D --defined-only ") + QUIETAN_BUNDLE_DIR + "/quietan.so";
    FILE* const pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::vector<std::string> symbols;
    char line[512];
    while (std::fgets(line, sizeof(line), pipe) != nullptr) {
        std::string text(line);
        // Keeps the last column of an nm line and drops its newline. For "0 T ab\n" the size is 7
        // and the last space is at 3, so two characters are taken from position 4: "ab".
        symbols.push_back(text.substr(text.rfind(' ') + 1, text.size() - text.rfind(' ') - 2));
    }
    ASSERT_EQ(pclose(pipe), 0);
    // nm sorts by name, which makes the order of this list stable. A further exported symbol, even
    // a helper, fails the comparison.
    EXPECT_EQ(symbols, (std::vector<std::string>{ "lv2_descriptor", "lv2_generate_ttl" }));
}

TEST_F(Abi, RequiredFeatures)
{
    TestUridMap map;
    OptionsBuilder options(map);
    const LV2_Options_Option* opts = options.addInt(LV2_BUF_SIZE__nominalBlockLength, 256).options();

    struct Case {
        const char* what;
        bool withMap, withOptions, nullMapData, nullOptionsData;
        const char* message;
        bool nullMapFunction = false; // the map's data there, its map function null
    };
    const Case cases[] = {
        { "only the map", true, false, false, false, "[plugcore] Options feature missing, cannot continue!\n" },
        { "only options", false, true, false, false, "[plugcore] URID Map feature missing, cannot continue!\n" },
        { "nothing", false, false, false, false, "[plugcore] Options feature missing, cannot continue!\n" },
        { "options with null data", true, true, false, true, "[plugcore] Options feature missing, cannot continue!\n" },
        { "map with null data", true, true, true, false, "[plugcore] URID Map feature missing, cannot continue!\n" },
        { "map with a null map function", true, true, false, false,
          "[plugcore] URID Map feature missing, cannot continue!\n", true },
    };
    LV2_URID_Map noFunction = *map.feature();
    noFunction.map = nullptr;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FeatureList features;
        features.add(LV2_URID__unmap, nullptr); // real hosts pass null data for features they lack
        if (c.withMap)
            features.add(LV2_URID__map, c.nullMapData       ? nullptr
                                        : c.nullMapFunction ? &noFunction
                                                            : map.feature());
        if (c.withOptions)
            features.add(LV2_OPTIONS__options, c.nullOptionsData ? nullptr : opts);
        StderrCapture log;
        EXPECT_EQ(descriptor->instantiate(descriptor, 44100.0, "/b", features.features()), nullptr);
        EXPECT_EQ(log.take(), c.message);
    }

    const LV2_Feature* const none[] = { nullptr };
    StderrCapture log;
    EXPECT_EQ(descriptor->instantiate(descriptor, 44100.0, "/b", none), nullptr);
    EXPECT_EQ(descriptor->instantiate(descriptor, 44100.0, "/b", nullptr), nullptr);
    EXPECT_EQ(log.take(), "[plugcore] Options feature missing, cannot continue!\n"
                              "[plugcore] Options feature missing, cannot continue!\n");
}

TEST_F(Abi, BlockSizeNegotiation)
{
    const std::string noBlockLength = "[plugcore] Host does not provide nominalBlockLength or maxBlockLength options\n";
    struct Option {
        const char* key;
        const char* type; // "int", "float", "long", "short int", "null int"
        int32_t value;
    };
    struct Case {
        const char* what;
        std::vector<Option> options;
        uint32_t blockSize;
        // Tells whether a nominal length of the right type was offered, not whether it was usable:
        // "nominal 0" sets it although the block size falls back to 2048.
        bool nominalGiven;
        std::string messages;
    };
    const char* const nominal = LV2_BUF_SIZE__nominalBlockLength;
    const char* const maximum = LV2_BUF_SIZE__maxBlockLength;
    // A usable nominal length wins over a maximum in either order, and of two maximum lengths the
    // last one counts. An option of the wrong type is reported and skipped, so "max then nominal
    // as float" keeps 512 from the maximum. If no length remains, the block size is 2048 and the
    // general message follows the specific one.
    const Case cases[] = {
        { "nominal", { { nominal, "int", 256 } }, 256, true, "" },
        { "max then nominal", { { maximum, "int", 4096 }, { nominal, "int", 512 } }, 512, true, "" },
        { "nominal then max", { { nominal, "int", 512 }, { maximum, "int", 4096 } }, 512, true, "" },
        { "max only", { { maximum, "int", 512 } }, 512, false, "" },
        { "two max", { { maximum, "int", 512 }, { maximum, "int", 1024 } }, 1024, false, "" },
        { "max then nominal as float",
          { { maximum, "int", 512 }, { nominal, "float", 0 } },
          512,
          false,
          "[plugcore] Host provides nominalBlockLength but has wrong value type\n" },
        { "nominal 0", { { nominal, "int", 0 } }, 2048, true, noBlockLength },
        { "max as long",
          { { maximum, "long", 0 } },
          2048,
          false,
          "[plugcore] Host provides maxBlockLength but has wrong value type\n" + noBlockLength },
        { "max as an int of size 2",
          { { maximum, "short int", 512 } },
          2048,
          false,
          "[plugcore] Host provides maxBlockLength but has wrong value type\n" + noBlockLength },
        { "nominal as an int without value",
          { { nominal, "null int", 0 } },
          2048,
          false,
          "[plugcore] Host provides nominalBlockLength but has wrong value type\n" + noBlockLength },
        { "empty", {}, 2048, false, noBlockLength },
        { "other options only", { { LV2_PARAMETERS__sampleRate, "float", 0 } }, 2048, false, noBlockLength },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestUridMap map;
        OptionsBuilder options(map);
        for (const Option& o : c.options) {
            // The value column matters for the two int kinds alone. A float option carries 44100
            // and a long one 512, whatever the row says.
            const std::string type = o.type;
            if (type == "int")
                options.addInt(o.key, o.value);
            else if (type == "float")
                options.addFloat(o.key, 44100.0f);
            else if (type == "long")
                options.addLong(o.key, 512, 4);
            else if (type == "short int")
                options.addInt(o.key, o.value, 2);
            else
                options.addRaw(o.key, LV2_ATOM__Int, nullptr, 4);
        }
        FeatureList features;
        features.add(LV2_OPTIONS__options, options.options()).add(LV2_URID__map, map.feature());
        StderrCapture log;
        const LV2_Handle handle = descriptor->instantiate(descriptor, 48000.0, "/b", features.features());
        EXPECT_EQ(log.take(), c.messages);
        // Wrong or absent lengths are reported but do not stop instantiation; only the missing
        // features of the test above do.
        ASSERT_NE(handle, nullptr);
        // The LV2 handle is the Lv2Instance itself, which is what makes this cast valid here and
        // in the other tests.
        const Lv2Instance& instance = *static_cast<const Lv2Instance*>(handle);
        EXPECT_EQ(instance.fFacade.data()->bufferSize, c.blockSize);
        EXPECT_EQ(instance.fFacade.data()->sampleRate, 48000.0);
        EXPECT_EQ(instance.fNominalBlockLengthGiven, c.nominalGiven);
        descriptor->cleanup(handle);
    }
}

TEST_F(Abi, InstantiationMapsItsUridsAndStartsFromThePluginsValues)
{
    HostedInstance host(descriptor);
    ASSERT_NE(host.handle, nullptr);
    // The list holds the map requests in call order with repeats, so LV2_ATOM__Int appears three
    // times: from the test's options, from the negotiation and from the instance's own table.
    // Adding, dropping or reordering a map call during instantiation means changing this list too.
    const std::vector<std::string> expected = {
        LV2_BUF_SIZE__nominalBlockLength, // the options the test itself built
        LV2_ATOM__Int,
        LV2_PARAMETERS__sampleRate,
        LV2_ATOM__Float,
        LV2_BUF_SIZE__nominalBlockLength, // block-size negotiation
        LV2_BUF_SIZE__maxBlockLength,
        LV2_ATOM__Int,
        LV2_ATOM__Blank,
        LV2_ATOM__Object,
        LV2_ATOM__Double,
        LV2_ATOM__Float,
        LV2_ATOM__Int,
        LV2_ATOM__Long,
        LV2_ATOM__Path,
        LV2_ATOM__Sequence,
        LV2_ATOM__String,
        LV2_ATOM__URID,
        "urn:plugcore:KeyValueState",
        "http://lv2plug.in/ns/ext/midi#MidiEvent",
        "http://lv2plug.in/ns/ext/patch#Set",
        "http://lv2plug.in/ns/ext/patch#property",
        "http://lv2plug.in/ns/ext/patch#value",
        "http://lv2plug.in/ns/ext/time#Position",
        "http://lv2plug.in/ns/ext/time#bar",
        "http://lv2plug.in/ns/ext/time#barBeat",
        "http://lv2plug.in/ns/ext/time#beatUnit",
        "http://lv2plug.in/ns/ext/time#beatsPerBar",
        "http://lv2plug.in/ns/ext/time#beatsPerMinute",
        "http://kxstudio.sf.net/ns/lv2ext/props#TimePositionTicksPerBeat",
        "http://lv2plug.in/ns/ext/time#frame",
        "http://lv2plug.in/ns/ext/time#speed",
    };
    EXPECT_EQ(host.map.mapped(), expected);

    // A fresh instance, before any port is connected.
    TestUridMap map;
    OptionsBuilder options(map);
    FeatureList features;
    features.add(LV2_OPTIONS__options, options.addInt(LV2_BUF_SIZE__nominalBlockLength, 64).options())
        .add(LV2_URID__map, map.feature());
    StderrCapture log;
    const LV2_Handle handle = descriptor->instantiate(descriptor, 44100.0, "/b", features.features());
    const Lv2Instance& instance = *static_cast<const Lv2Instance*>(handle);
    const float* const values = kDefaults;
    // The last values must equal the plug-in's own before a port exists. Otherwise the first run
    // would miss a port value that differs from them, or pass on one that does not.
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(instance.fLastValues[i], values[i]);
        EXPECT_EQ(instance.fControlPorts[i], nullptr);
    }
    // Asking the test map again for a URI it already knows returns the number it gave the
    // instance.
    EXPECT_EQ(instance.fMappedUrids.atomInt, map.map(LV2_ATOM__Int));
    EXPECT_EQ(instance.fMappedUrids.atomFloat, map.map(LV2_ATOM__Float));
    EXPECT_FALSE(instance.fFacade.isActive());
    descriptor->cleanup(handle);
    // Taken after cleanup, so the silence covers instantiation and destruction alike.
    EXPECT_EQ(log.take(), "");
}

TEST_F(Abi, PortsReachTheirBuffers)
{
    HostedInstance host(descriptor);
    Lv2Instance& instance = host.instance();
    // One float more than there are ports: 0 and 1 are audio inputs, 2 and 3 audio outputs, 4 to 7
    // the controls. The ninth address must not turn up in any pointer.
    float buffers[9] = {};
    for (uint32_t port = 0; port < 9; ++port)
        descriptor->connect_port(host.handle, port, &buffers[port]);
    EXPECT_EQ(instance.fAudioInputs[0], &buffers[0]);
    EXPECT_EQ(instance.fAudioInputs[1], &buffers[1]);
    EXPECT_EQ(instance.fAudioOutputs[0], &buffers[2]);
    EXPECT_EQ(instance.fAudioOutputs[1], &buffers[3]);
    for (uint32_t i = 0; i < 4; ++i)
        EXPECT_EQ(instance.fControlPorts[i], &buffers[4 + i]);
    // A port past the last is ignored: every pointer stays where it was.
    descriptor->connect_port(host.handle, 8, &buffers[8]);
    descriptor->connect_port(host.handle, 1000, &buffers[8]);
    EXPECT_EQ(instance.fAudioInputs[0], &buffers[0]);
    EXPECT_EQ(instance.fAudioOutputs[1], &buffers[3]);
    for (uint32_t i = 0; i < 4; ++i)
        EXPECT_EQ(instance.fControlPorts[i], &buffers[4 + i]);
}

TEST_F(Abi, ControlChangesArePassedOnce)
{
    HostedInstance host(descriptor);
    Lv2Instance& instance = host.instance();
    host.controls[1] = -6.0f;
    // A run of 0 frames still reads the control ports, which lets this test watch parameter
    // changes without any audio.
    descriptor->run(host.handle, 0);
    EXPECT_EQ(instance.fLastValues[1], -6.0f);
    EXPECT_FALSE(instance.fFacade.isActive()) << "0 frames neither process nor activate";

    // A difference of exactly 2^-23 is passed on, a smaller one is not.
    host.controls[0] = 1.1920929e-7f;
    // Floats near 12 lie 2^-20, about 9.5e-7, apart, so adding 1e-7 is lost and the port holds
    // exactly -12.
    host.controls[2] = -12.0f + 1e-7f; // rounds back to -12
    descriptor->run(host.handle, 0);
    EXPECT_EQ(instance.fLastValues[0], 1.1920929e-7f);
    EXPECT_EQ(instance.fLastValues[2], -12.0f);
    // The port now holds about 2.29e-7, which is 1.1e-7 from the last value passed on and below
    // 2^-23, about 1.19e-7. The comparison is with the last value passed, so a small step like
    // this one leaves fLastValues as it was.
    host.controls[0] = 1.1920929e-7f + 1.1e-7f;
    descriptor->run(host.handle, 0);
    EXPECT_EQ(instance.fLastValues[0], 1.1920929e-7f);

    // NaN never counts as a change; the port is never written for an input.
    host.controls[3] = std::nanf("");
    // Comparing a difference with NaN in it against a threshold is false, so parameter 3 keeps 1.0
    // while the NaN stays in the host's port.
    descriptor->run(host.handle, 0);
    EXPECT_EQ(instance.fLastValues[3], 1.0f);
    EXPECT_TRUE(std::isnan(host.controls[3]));

    // A port connected to null is skipped: its last value stays.
    host.controls[1] = -3.0f;
    // Port 5 is parameter 1, as the controls start at port 4. The -3 in the host's variable is
    // therefore out of reach and -6 remains.
    descriptor->connect_port(host.handle, 5, nullptr);
    descriptor->run(host.handle, 0);
    EXPECT_EQ(instance.fLastValues[1], -6.0f);
}

TEST_F(Abi, RunActivatesImplicitlyAndALaterActivateIsReported)
{
    HostedInstance host(descriptor);
    StereoBuffer in = sine(64, 1000.0, 0.5, 44100.0);
    StereoBuffer out(64);
    StderrCapture log;
    // No activate call comes before this run. The instance has to activate itself, and without
    // logging anything.
    host.run(in.left.data(), in.right.data(), out.left.data(), out.right.data(), 64);
    EXPECT_TRUE(host.facade().isActive());
    EXPECT_EQ(log.take(), "");
    StderrCapture second;
    // The instance is already active, so the explicit call trips the assertion, which is logged
    // once. It is reported rather than fatal, and the test carries on.
    descriptor->activate(host.handle);
    EXPECT_EQ(countOccurrences(second.take(), assertionLinePrefix("! fIsActive")), 1);
    EXPECT_NEAR(out.left[10], in.left[10], 1e-6);
}

TEST_F(Abi, OptionsInterface)
{
    const auto* options = static_cast<const LV2_Options_Interface*>(descriptor->extension_data(LV2_OPTIONS__interface));
    const void* programs = descriptor->extension_data("http://kxstudio.sf.net/ns/lv2ext/programs#Interface");
    ASSERT_NE(options, nullptr);
    ASSERT_NE(programs, nullptr);
    // The two extensions have separate interface structures. An unknown URI gives null, and so
    // does the state interface, which this plug-in does not offer.
    EXPECT_NE(static_cast<const void*>(options), programs);
    EXPECT_EQ(descriptor->extension_data(LV2_STATE__interface), nullptr);
    EXPECT_EQ(descriptor->extension_data(""), nullptr);

    HostedInstance host(descriptor);
    const PlugCore::PluginData& data = *host.facade().data();
    LV2_Options_Option terminator[] = { { LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr } };
    // Even an array with nothing but the terminator makes get answer "unknown", while set has
    // nothing to reject and succeeds.
    EXPECT_EQ(options->get(host.handle, terminator), LV2_OPTIONS_ERR_UNKNOWN);
    EXPECT_EQ(options->set(host.handle, terminator), LV2_OPTIONS_SUCCESS);

    struct Case {
        const char* what;
        std::function<void(OptionsBuilder&)> build;
        uint32_t status;
        std::string messages;
        uint32_t blockSize;
        double sampleRate;
    };
    const std::string noMessage;
    // The rows share one instance and depend on their order. 512 from the first row is still
    // expected after the rejected long, and 48000 from the sample rate row is still expected after
    // the rejected double. A row that is moved or inserted shifts the values the later rows
    // expect.
    const Case cases[] = {
        { "nominal 512", [](OptionsBuilder& o) { o.addInt(LV2_BUF_SIZE__nominalBlockLength, 512); }, 0, noMessage, 512,
          44100.0 },
        { "nominal as long",
          [](OptionsBuilder& o) { o.addLong(LV2_BUF_SIZE__nominalBlockLength, 1024); },
          LV2_OPTIONS_ERR_BAD_VALUE,
          "[plugcore] Host changed nominalBlockLength but with wrong value type\n",
          512,
          44100.0 },
        { "max ignored after a nominal length", [](OptionsBuilder& o) { o.addInt(LV2_BUF_SIZE__maxBlockLength, 4096); },
          0, noMessage, 512, 44100.0 },
        { "max of a wrong type ignored too", [](OptionsBuilder& o) { o.addLong(LV2_BUF_SIZE__maxBlockLength, 4096); },
          0, noMessage, 512, 44100.0 },
        { "sample rate", [](OptionsBuilder& o) { o.addFloat(LV2_PARAMETERS__sampleRate, 48000.0f); }, 0, noMessage,
          512, 48000.0 },
        { "sample rate as double",
          [](OptionsBuilder& o) { o.addDouble(LV2_PARAMETERS__sampleRate, 96000.0); },
          LV2_OPTIONS_ERR_BAD_VALUE,
          "[plugcore] Host changed sampleRate but with wrong value type\n",
          512,
          48000.0 },
        { "unknown keys are ignored, valid ones still applied",
          [](OptionsBuilder& o) {
              // The wrongly typed rate sits between an unknown key and a valid length. The length
              // 128 is still applied, and that later success does not clear the error status.
              o.addInt("urn:other", 5).addLong(LV2_PARAMETERS__sampleRate, 1, 4).addInt(LV2_BUF_SIZE__nominalBlockLength, 128);
          },
          LV2_OPTIONS_ERR_BAD_VALUE,
          "[plugcore] Host changed sampleRate but with wrong value type\n",
          128,
          48000.0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Built with the instance's own map: options are matched by number, and another map could
        // number the same URIs differently.
        OptionsBuilder builder(host.map);
        c.build(builder);
        StderrCapture log;
        EXPECT_EQ(options->set(host.handle, builder.options()), c.status);
        EXPECT_EQ(log.take(), c.messages);
        EXPECT_EQ(data.bufferSize, c.blockSize);
        EXPECT_EQ(data.sampleRate, c.sampleRate);
    }

    // This comes last because it leaves the shared instance with a rate of 0. The assertion is
    // logged but does not reject the value: set returns 0 and the rate is stored.
    OptionsBuilder zero(host.map);
    StderrCapture log;
    EXPECT_EQ(options->set(host.handle, zero.addFloat(LV2_PARAMETERS__sampleRate, 0.0f).options()), 0u);
    EXPECT_EQ(countOccurrences(log.take(), assertionLinePrefix("sampleRate > 0.0")), 1);
    EXPECT_EQ(data.sampleRate, 0.0);
}

// The counterpart of the rows above where a maximum is ignored. Here the instance was made without
// a nominal length, so a later maximum takes effect and the block size goes from 256 to 4096.
TEST_F(Abi, AnInstanceWithoutNominalLengthAcceptsMaximumLengths)
{
    TestUridMap map;
    OptionsBuilder options(map);
    FeatureList features;
    features.add(LV2_OPTIONS__options, options.addInt(LV2_BUF_SIZE__maxBlockLength, 256).options())
        .add(LV2_URID__map, map.feature());
    const LV2_Handle handle = descriptor->instantiate(descriptor, 44100.0, "/b", features.features());
    ASSERT_NE(handle, nullptr);
    const auto* interface = static_cast<const LV2_Options_Interface*>(descriptor->extension_data(LV2_OPTIONS__interface));
    OptionsBuilder change(map);
    EXPECT_EQ(interface->set(handle, change.addInt(LV2_BUF_SIZE__maxBlockLength, 4096).options()), 0u);
    EXPECT_EQ(static_cast<Lv2Instance*>(handle)->fFacade.data()->bufferSize, 4096u);
    descriptor->cleanup(handle);
}

TEST_F(Abi, Programs)
{
    const auto* programs = static_cast<const Lv2ProgramsInterface*>(
        descriptor->extension_data("http://kxstudio.sf.net/ns/lv2ext/programs#Interface"));
    ASSERT_NE(programs, nullptr);
    HostedInstance host(descriptor);
    HostedInstance other(descriptor);

    const Lv2ProgramDescriptor* first = programs->get_program(host.handle, 0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->bank, 0u);
    EXPECT_EQ(first->program, 0u);
    EXPECT_STREQ(first->name, "Init");
    const Lv2ProgramDescriptor* second = programs->get_program(host.handle, 1);
    // An instance has a single program record that get_program refills, hence the same pointer.
    // What a host read through first changes with the next successful call, so it has to copy what
    // it wants to keep.
    EXPECT_EQ(second, first);
    EXPECT_EQ(second->program, 1u);
    EXPECT_STREQ(second->name, "Tuned");
    // An index past the end returns null and leaves the record alone, so it still reads "Tuned"
    // below.
    EXPECT_EQ(programs->get_program(host.handle, 2), nullptr);
    EXPECT_STREQ(first->name, "Tuned");

    // Another instance's call leaves this instance's record alone.
    const Lv2ProgramDescriptor* others = programs->get_program(other.handle, 0);
    EXPECT_NE(others, first);
    EXPECT_STREQ(first->name, "Tuned");

    programs->select_program(host.handle, 0, 1);
    EXPECT_EQ(host.controls[0], 6.0f);
    EXPECT_EQ(host.controls[1], -4.0f);
    EXPECT_EQ(host.controls[2], -18.0f);
    EXPECT_EQ(host.controls[3], 1.0f);
    // Selecting a program writes the ports and the last values together. If only the ports were
    // written, the next run would take the program's values for changes made by the host.
    const Lv2Instance& instance = host.instance();
    for (uint32_t i = 0; i < 4; ++i)
        EXPECT_EQ(instance.fLastValues[i], host.controls[i]);

    // Out of range, also where 32-bit arithmetic would wrap to program 0.
    for (auto bankAndProgram : { std::make_pair(1u, 0u), std::make_pair(0u, 2u), std::make_pair(0x02000000u, 0u),
                                 std::make_pair(0xFFFFFFFFu, 0xFFFFFFFFu) }) {
        // With 128 programs to a bank, bank 0x02000000 starts at 2^25 * 2^7 = 2^32, which is 0 in
        // 32 bits. Program 0 would set parameter 2 to 0, so the -18 that remains shows that no
        // program was applied.
        programs->select_program(host.handle, bankAndProgram.first, bankAndProgram.second);
        EXPECT_EQ(host.controls[2], -18.0f);
    }
    programs->select_program(host.handle, 0, 0);
    EXPECT_EQ(host.controls[2], 0.0f);
    EXPECT_EQ(host.controls[0], 0.0f);
}

// A program shows its values on the input ports. A host that keeps its own
// control state may write its values back over them: they are passed on at
// the next run, though every port then holds what it held before the program.
TEST_F(Abi, PortValuesWrittenBackOverAProgramArePassedOn)
{
    const auto* programs = static_cast<const Lv2ProgramsInterface*>(
        descriptor->extension_data("http://kxstudio.sf.net/ns/lv2ext/programs#Interface"));
    ASSERT_NE(programs, nullptr);
    HostedInstance host(descriptor);
    const float* const hosts = kDefaults;
    // Two runs with the host's values first, so that they are both what the instance was last
    // given and what the ports held at the previous run.
    descriptor->run(host.handle, 0);
    descriptor->run(host.handle, 0);
    programs->select_program(host.handle, 0, 1); // Tuned: +6, -4, -18, on
    ASSERT_EQ(host.controls[2], -18.0f);
    // The ports are now back to what they held at the last run. Comparing them with that run would
    // show no difference; comparing them with the last values, which the program replaced, does.
    std::copy(hosts, hosts + 4, host.controls);
    descriptor->run(host.handle, 0);
    for (uint32_t i = 0; i < 4; ++i)
        EXPECT_EQ(host.instance().fLastValues[i], hosts[i]) << "parameter " << i;
}

TEST_F(Abi, ConcurrentInstantiationsKeepTheirOwnSampleRate)
{
    constexpr int kThreads = 12;
    constexpr int kPerThread = 6;
    // The outer vector has its full size before the threads start, and thread t touches made[t]
    // alone, so no lock is needed. The instances are read after the joins.
    std::vector<std::vector<std::unique_ptr<HostedInstance>>> made(kThreads);
    std::atomic<bool> go{ false };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Holds the threads until all have been started, so that their instantiations overlap
            // as much as possible.
            while (!go.load())
                std::this_thread::yield();
            for (int k = 0; k < kPerThread; ++k) {
                // Gives 72 different rates: k adds at most 50, less than the 1000 between threads.
                // Thread 3 with k = 2 uses 25070 Hz and a block length of 67. A rate that leaked
                // from one instantiation into another would therefore show up below.
                const double rate = 22050.0 + 1000.0 * t + 10.0 * k;
                made[t].push_back(std::make_unique<HostedInstance>(descriptor, rate, 64 + t));
            }
        });
    }
    go = true;
    for (std::thread& thread : threads)
        thread.join();

    for (int t = 0; t < kThreads; ++t) {
        for (int k = 0; k < kPerThread; ++k) {
            const double rate = 22050.0 + 1000.0 * t + 10.0 * k;
            const HostedInstance& host = *made[t][k];
            ASSERT_NE(host.handle, nullptr);
            EXPECT_EQ(host.facade().data()->sampleRate, rate);
            EXPECT_EQ(host.facade().data()->bufferSize, uint32_t(64 + t));
        }
    }
}

TEST_F(Abi, ConcurrentInstancesProcessLikeOnesMadeAlone)
{
    // The envelope coefficient follows the sample rate, so the audio shows
    // which rate each plug-in was constructed with.
    const StereoBuffer in = sine(8192, 1000.0, 1.0, 44100.0);
    // The input is the same whatever rate an instance was made with, so the rate inside the
    // plug-in is the one thing that can make two outputs differ.
    const auto render = [&](HostedInstance& host) {
        return processInBlocks(in, 256, [&](const float** i, float** o, uint32_t n) {
            host.run(i[0], i[1], o[0], o[1], n);
        });
    };
    constexpr int kThreads = 8;
    std::vector<std::unique_ptr<HostedInstance>> made(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] { made[t] = std::make_unique<HostedInstance>(descriptor, 8000.0 * (t + 1)); });
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t) {
        // Made after the joins, with no other instantiation under way, as the reference for the
        // same rate. Both run the same arithmetic on the same input, so the samples must be equal,
        // not merely close.
        HostedInstance alone(descriptor, 8000.0 * (t + 1));
        EXPECT_EQ(render(*made[t]).left, render(alone).left) << t;
    }
}

TEST_F(Abi, HostsThatDiffer)
{
    const StereoBuffer in = sine(10000, 440.0, 1.0, 44100.0);
    StereoBuffer out(10000);

    // An empty options array, odd and oversized blocks, connect before every run.
    TestUridMap map;
    OptionsBuilder options(map);
    FeatureList features;
    features.add(LV2_OPTIONS__options, options.options()).add(LV2_URID__map, map.feature());
    StderrCapture log;
    const LV2_Handle handle = descriptor->instantiate(descriptor, 44100.0, "/b", features.features());
    // Drops the message about the missing block length, which an empty options array always
    // brings.
    log.take();
    ASSERT_NE(handle, nullptr);
    size_t at = 0;
    // Without a length option the block size is 2048, so 4096 and 5000 are larger than the host
    // announced. The blocks add up to 9360 frames and stay inside the 10000 allocated. The control
    // ports are left unconnected, so run also has to cope with null for all four.
    for (uint32_t frames : { 1u, 7u, 255u, 4096u, 1u, 5000u }) {
        descriptor->connect_port(handle, 0, const_cast<float*>(in.left.data() + at));
        descriptor->connect_port(handle, 1, const_cast<float*>(in.right.data() + at));
        descriptor->connect_port(handle, 2, out.left.data() + at);
        descriptor->connect_port(handle, 3, out.right.data() + at);
        descriptor->run(handle, frames);
        at += frames;
    }
    for (int cycle = 0; cycle < 3; ++cycle) {
        descriptor->deactivate(handle);
        descriptor->activate(handle);
        // The audio ports still point at the last block, which starts at frame 4360. These runs go
        // over its first 16 frames again, and the check below covers the result.
        descriptor->run(handle, 16);
    }
    descriptor->cleanup(handle);
    for (size_t i = 0; i < at; ++i)
        ASSERT_TRUE(std::isfinite(out.left[i]) && std::fabs(out.left[i]) <= 1.0f) << i;

    // Instances cleaned up without ever running, active or not (the sanitizer
    // build reports anything they leave).
    HostedInstance never(descriptor);
    HostedInstance active(descriptor);
    // Leaves one instance active without a run and the other untouched. Both are destroyed in
    // these states when the test ends.
    descriptor->activate(active.handle);
    EXPECT_FALSE(never.facade().isActive());
    EXPECT_TRUE(active.facade().isActive());
}

namespace {

// The generator writes into the current folder: a fresh one for each case.
struct ScratchFolder {
    // mkdtemp replaces the six X characters in place, so the array holds the real folder name
    // afterwards.
    char path[32] = "/tmp/quietan-generate-XXXXXX";
    char previous[4096] = {};
    bool entered = false;

    ScratchFolder()
    {
        // The order counts: the old folder has to be recorded before chdir leaves it. entered
        // becomes true only when all three steps worked, and the tests assert it before they write
        // anything.
        entered = mkdtemp(path) != nullptr && getcwd(previous, sizeof(previous)) != nullptr && chdir(path) == 0;
    }
    void leave()
    {
        // Clearing entered makes a second call do nothing, so a test can leave early and the
        // destructor can still call this.
        if (entered && chdir(previous) == 0)
            entered = false;
    }
    ~ScratchFolder()
    {
        // Steps out before the removal, so the process is not left inside a deleted folder. This
        // also covers a test that ends early on a failed assertion.
        leave();
        std::system(("rm -rf '" + std::string(path) + "'").c_str());
    }
};

} // namespace

TEST_F(Abi, TheGeneratorWritesTheExpectedDocuments)
{
    ScratchFolder scratch;
    ASSERT_TRUE(scratch.entered);
    const char* const folder = scratch.path;

    // Existing files are replaced, not appended to.
    std::ofstream("manifest.ttl") << "old manifest text that is longer than nothing\n";
    testing::internal::CaptureStdout();
    StderrCapture log;
    library.generateTtl("quietan");
    const std::string progress = testing::internal::GetCapturedStdout();
    EXPECT_EQ(log.take(), "");
    // Back in the original folder first. The generated files are then reached through the absolute
    // path in scratch.path.
    scratch.leave();

    EXPECT_EQ(progress, "Writing manifest.ttl... done!\nWriting quietan.ttl... done!\nWriting presets.ttl... done!\n");
    for (const char* name : { "manifest.ttl", "quietan.ttl", "presets.ttl" }) {
        SCOPED_TRACE(name);
        // Both files are read in binary mode, so a difference in line endings or trailing space
        // fails as well. Any change to the generated text needs the expected files updated with
        // it.
        EXPECT_EQ(readFile(std::string(folder) + "/" + name), readFile(std::string(QUIETAN_EXPECTED_DIR) + "/" + name));
    }
}

// A document that cannot be written is reported as such, never as "done!".
TEST_F(Abi, TheGeneratorSaysWhenItCannotWrite)
{
    ScratchFolder scratch;
    ASSERT_TRUE(scratch.entered);
    // A folder in the place of two of the files (root writes anywhere else).
    ASSERT_EQ(mkdir("manifest.ttl", 0755), 0);
    // Opening a folder for writing fails for root too, unlike a file without write permission. The
    // document between the two blocked ones must still be written: one failure does not end the
    // run.
    ASSERT_EQ(mkdir("presets.ttl", 0755), 0);
    testing::internal::CaptureStdout();
    library.generateTtl("quietan");
    const std::string progress = testing::internal::GetCapturedStdout();
    scratch.leave();
    EXPECT_EQ(progress, "Writing manifest.ttl... failed: Is a directory\nWriting quietan.ttl... done!\n"
                        "Writing presets.ttl... failed: Is a directory\n");
}

// A sample far beyond any real signal (a flipped exponent bit in a float
// file) is silence, as NaN is: one such block must not hold the rest of the
// stream hundreds of dB down. At the bound, and in any real signal, every bit
// passes as it is.
TEST_F(Abi, SamplesBeyondAnyRealSignalAreTakenAsSilence)
{
    // A falling, asymmetric program: the bad block sits in its loud start.
    const size_t frames = 44100;
    StereoBuffer clean(frames);
    for (size_t i = 0; i < frames; ++i) {
        // The level drops from 0.8 to 0.05 halfway. A reduction wrongly raised in the loud half
        // would still show in the quiet one, where the signal itself asks for little.
        const double fall = i < frames / 2 ? 0.8 : 0.05;
        clean.left[i] = float(fall * std::sin(2.0 * M_PI * 440.0 * double(i) / 44100.0));
        clean.right[i] = float(0.6 * fall * std::sin(2.0 * M_PI * 330.0 * double(i) / 44100.0));
    }
    const auto render = [&](const StereoBuffer& in) {
        // A fresh instance for each rendering, so no envelope or gain carries over from one input
        // to the next.
        HostedInstance host(descriptor);
        return processInBlocks(in, 512, [&](const float** i, float** o, uint32_t n) { host.run(i[0], i[1], o[0], o[1], n); });
    };
    const StereoBuffer expected = render(clean);
    // The values run from close to the largest float down to just past the bound: floats near 1e5
    // are 1/128 apart, so 1.000001e5 is stored as a number distinct from 1e5.
    for (const float absurd : { 1e10f, 1e30f, 1e38f, -3.4e38f, 1.000001e5f }) {
        // Block 4, from its first frame to its last, one channel only in part.
        StereoBuffer dirty = clean, silenced = clean;
        for (size_t i = 2048; i < 2560; ++i) {
            dirty.left[i] = i % 2 == 0 ? absurd : -absurd;
            silenced.left[i] = 0.0f;
            // The right channel is spoiled in every third frame only. The frames between them show
            // that a bad left sample does not silence the right one beside it.
            if (i % 3 == 0) {
                dirty.right[i] = absurd;
                silenced.right[i] = 0.0f;
            }
        }
        const StereoBuffer out = render(dirty), reference = render(silenced);
        // Exact equality: a sample past the bound has to act as a true 0 in the output and in all
        // later gain, not merely be reduced.
        ASSERT_EQ(out.left, reference.left) << absurd;
        ASSERT_EQ(out.right, reference.right) << absurd;
        // The quiet half keeps its level: the same as without the bad block.
        const size_t last = frames - 1000;
        EXPECT_NEAR(out.left[last], expected.left[last], 1e-3f) << absurd;
    }
    // At +100 dBFS exactly the sample is a signal: it drives the reduction.
    StereoBuffer atBound = clean;
    // 20 * log10(1e5) is 100 dB, and the bound itself still counts as signal. This one sample
    // holds the output more than 40 dB down at frame 43100, some 41000 frames later, which is the
    // effect the values above must not have.
    atBound.left[2048] = 1e5f;
    const StereoBuffer out = render(atBound);
    EXPECT_LT(std::fabs(out.left[frames - 1000]), 0.01f * std::fabs(expected.left[frames - 1000]));
}

// A pre-gain accepted at all leaves every output sample finite, through its
// ramp and after it, with any sample the leveler takes; one larger changes nothing.
TEST_F(Abi, AnyPreGainTakenKeepsTheOutputFinite)
{
    const StereoBuffer in = sine(16384, 1000.0, 1.0, 44100.0);
    StereoBuffer loud = in;
    for (size_t i = 0; i < loud.frames(); i += 7)
        loud.left[i] = 1e5f; // the largest sample taken
    struct Case {
        float preGainDb;
        bool taken;
    };
    // 660 dB is a factor of 1e33, and times the largest sample, 1e5, that is 1e38, below the float
    // maximum of about 3.4e38. 675 dB gives about 5.6e33, and the product of about 5.6e38 would
    // overflow. At 765 dB the factor alone, about 1.8e38, still fits a float, so checking the gain
    // without the sample would let it through.
    for (const Case c : { Case{ 660.0f, true }, Case{ 675.0f, false }, Case{ 765.0f, false } }) {
        HostedInstance host(descriptor);
        size_t block = 0;
        const StereoBuffer out = processInBlocks(loud, 256, [&](const float** i, float** o, uint32_t n) {
            // An absurd pre-gain for four blocks, then back in range while its ramp comes down.
            host.controls[0] = block >= 2 && block < 6 ? c.preGainDb : 0.0f;
            host.run(i[0], i[1], o[0], o[1], n);
            ++block;
        });
        bool moved = false;
        for (size_t i = 0; i < out.frames(); ++i) {
            ASSERT_TRUE(std::isfinite(out.left[i]) && std::isfinite(out.right[i])) << c.preGainDb << " at " << i;
            // The right input is a sine that peaks at 1, so an output above 10 there means the
            // pre-gain was applied. The left channel cannot tell, as it already carries samples of
            // 1e5.
            moved = moved || std::fabs(out.right[i]) > 10.0f;
        }
        EXPECT_EQ(moved, c.taken) << c.preGainDb;
    }
}

// Of two options features, the last one counts, as of two maps.
TEST_F(Abi, TheLastOptionsFeatureCounts)
{
    TestUridMap map;
    // Both arrays are built on one map, so their keys and types have the same numbers and differ
    // in the value alone: 256 first, 1024 last.
    OptionsBuilder small(map), large(map);
    const LV2_Options_Option* first = small.addInt(LV2_BUF_SIZE__nominalBlockLength, 256).options();
    const LV2_Options_Option* last = large.addInt(LV2_BUF_SIZE__nominalBlockLength, 1024).options();
    FeatureList features;
    features.add(LV2_URID__map, map.feature()).add(LV2_OPTIONS__options, first).add(LV2_OPTIONS__options, last);
    const LV2_Handle handle = descriptor->instantiate(descriptor, 44100.0, "/b", features.features());
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(static_cast<Lv2Instance*>(handle)->fFacade.data()->bufferSize, 1024u);
    descriptor->cleanup(handle);
}

// One impulse in an otherwise silent block, at every place a loop can miss:
// the first, a middle and the last frame of blocks whose lengths fall on and
// off the vector widths, in either channel, with the stages still and while
// the pre-gain ramps. After the block the reduction is Threshold Peak minus
// the impulse's level, whatever the frame's place.
TEST_F(Abi, AnImpulseAnywhereInABlockSetsTheReduction)
{
    // Lengths just below, at and above 8, just below 16, and just above 32 leave remainders of
    // different sizes after a vector loop. 4095 does the same for a long block.
    for (const uint32_t length : { 5u, 7u, 8u, 9u, 13u, 14u, 15u, 33u, 4095u }) {
        for (const uint32_t at : { 0u, length / 2, length - 1 }) {
            for (const int channel : { 0, 1 }) {
                for (const bool ramping : { false, true }) {
                    SCOPED_TRACE(std::to_string(length) + " frames, impulse at " + std::to_string(at) + ", channel " +
                                 std::to_string(channel) + (ramping ? ", pre-gain ramping" : ""));
                    // A new instance for each combination, since the reduction left by one impulse
                    // would hide that of the next. 4096 is the largest block run here.
                    HostedInstance host(descriptor, 44100.0, 4096);
                    // Threshold RMS out of the way: the peak alone decides.
                    host.controls[1] = -20.0f;
                    host.controls[2] = 0.0f;
                    std::vector<float> silence(length, 0.0f), left(length, 0.0f), right(length, 0.0f);
                    std::vector<float> out(length), outRight(length);
                    // A first block settles the controls; ramping: a PreGain change starts a ramp.
                    host.run(silence.data(), silence.data(), out.data(), outRight.data(), length);
                    if (ramping)
                        host.controls[0] = -6.0f;
                    (channel == 0 ? left : right)[at] = 0.5f;
                    // The pre-gain was changed after the settling block, so its ramp begins in the
                    // very block that holds the impulse.
                    host.run(left.data(), right.data(), out.data(), outRight.data(), length);
                    // The reduction, read off the output: Listen off holds it,
                    // silence lets the ramps land, then a steady signal shows the gain.
                    host.controls[3] = 0.0f;
                    // At 0.01 the steady signal is at -40 dB, well under the -20 dB threshold, so
                    // it reveals the gain without asking for more reduction.
                    std::vector<float> steady(4096, 0.01f), held(4096), heldRight(4096);
                    for (int k = 0; k < 4; ++k)
                        host.run(steady.data(), steady.data(), held.data(), heldRight.data(), 4096);
                    const double preGainDb = ramping ? -6.0 : 0.0;
                    // The last sample is read once the ramps have landed, and the known pre-gain
                    // is subtracted. Without ramping, -20 - (-6.02) gives -13.98 dB, a factor of
                    // 0.2, so 0.01 comes out as 0.002.
                    const double reduction = 20.0 * std::log10(double(held[4095]) / 0.01) - preGainDb;
                    const double expected = -20.0 - 20.0 * std::log10(0.5);
                    if (!ramping) {
                        EXPECT_NEAR(reduction, expected, 1e-4);
                    } else {
                        // Under the ramp the impulse meets a gain between 0 and -6 dB.
                        EXPECT_LT(reduction, expected + 6.0 + 1e-4);
                        // A gain of g dB at the impulse makes the reduction -13.98 - g. With g
                        // between -6 and 0 it lies between -13.98 and -7.98 dB, depending on how
                        // far the ramp has come at that frame.
                        EXPECT_GT(reduction, expected - 1e-4);
                    }
                }
            }
        }
    }
}

// The run loops' variant the library takes when it is loaded, on any
// processor: the one asked for, or the widest the processor runs where it
// lacks that one, and never one it lacks (that would end in SIGILL). The
// switch's test hook withholds features, so that a processor which has them
// shows the fallback too. Each load is a child's, the environment set before
// dlopen; the variant is read from the library, and every variant gives the
// same bits.
TEST(LoopVariantSwitch, AVariantTheProcessorLacksIsNeverTaken)
{
    const char* const names[] = { "sse2", "avx2", "avx512" };
    struct Case {
        const char* withheld; // QUIETAN_WITHHOLD_CPU, or unset
        const char* asked;    // QUIETAN_LOOPS, or unset
    };
    const Case cases[] = {
        { nullptr, nullptr },       { nullptr, "sse2" },         { nullptr, "avx2" },
        { nullptr, "avx512" },      { nullptr, "neon" },         { "avx512f", nullptr },
        { "avx512f", "avx512" },    { "avx512f", "avx2" },       { "avx2", nullptr },
        { "avx2", "avx512" },       { "avx2", "avx2" },          { "avx512f,avx2", "avx512" },
        { "sse4_2,avx512f", "avx512" },
    };
    const std::string path = std::string(QUIETAN_BUNDLE_DIR) + "/quietan.so";
    const double rate = 8000.0; // steps of 2000 frames: three of them in a pass
    const StereoBuffer in = steppedProgram(4099, rate);
    struct Outcome {
        int variant; // as the library's switch holds it; -1: not found
        uint64_t bits;
    };
    uint64_t firstBits = 0;
    for (const Case& c : cases) {
        const std::string trace = std::string("withheld ") + (c.withheld ? c.withheld : "none") + ", asked " +
                                  (c.asked ? c.asked : "none");
        SCOPED_TRACE(trace);
        // Independently: the widest the processor runs without the features
        // withheld, and the one asked for where it is narrower.
        int widest = 0;
        for (int v = 0; v < 3; ++v) {
            if (processorRuns(names[v], c.withheld != nullptr ? c.withheld : ""))
                widest = v;
        }
        int asked = widest;
        for (int v = 0; v < 3; ++v) {
            if (c.asked != nullptr && std::strcmp(c.asked, names[v]) == 0)
                asked = v;
        }
        const int expected = std::min(asked, widest);

        int pipeEnds[2];
        ASSERT_EQ(pipe(pipeEnds), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(pipeEnds[0]);
            c.withheld != nullptr ? setenv("QUIETAN_WITHHOLD_CPU", c.withheld, 1) : unsetenv("QUIETAN_WITHHOLD_CPU");
            c.asked != nullptr ? setenv("QUIETAN_LOOPS", c.asked, 1) : unsetenv("QUIETAN_LOOPS");
            Outcome outcome = { -1, 0 };
            // Already loaded, it chose under another environment.
            if (dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD) != nullptr)
                _exit(3);
            void* const handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (handle == nullptr)
                _exit(4);
            if (const void* const variant = librarySymbol(handle, path, "_ZN8PlugCore12kLoopVariantE"))
                outcome.variant = *static_cast<const uint8_t*>(variant);
            using Entry = const LV2_Descriptor* (*)(uint32_t);
            const auto entry = reinterpret_cast<Entry>(dlsym(handle, "lv2_descriptor"));
            {
                HostedInstance hosted(entry(0), rate);
                outcome.bits = 1469598103934665603ull;
                // Measuring (Listen on), then holding (off): the holding loop has an AVX-512 variant.
                for (const float listen : { 1.0f, 0.0f }) {
                    hosted.controls[3] = listen;
                    StereoBuffer out(in.frames());
                    // Blocks about the vector loops' widths: 1, 3, 4, 5, 8, 9, then long ones.
                    size_t at = 0;
                    for (const uint32_t n : { 1u, 3u, 4u, 5u, 8u, 9u, 1024u, 3045u }) {
                        hosted.run(in.left.data() + at, in.right.data() + at, out.left.data() + at,
                                   out.right.data() + at, n);
                        at += n;
                    }
                    for (const std::vector<float>* channel : { &out.left, &out.right }) {
                        const auto* const bytes = reinterpret_cast<const unsigned char*>(channel->data());
                        for (size_t i = 0; i < channel->size() * sizeof(float); ++i)
                            outcome.bits = (outcome.bits ^ bytes[i]) * 1099511628211ull;
                    }
                }
            }
            const bool sent = write(pipeEnds[1], &outcome, sizeof(outcome)) == ssize_t(sizeof(outcome));
            _exit(sent ? 0 : 5);
        }
        close(pipeEnds[1]);
        Outcome outcome = { -1, 0 };
        const bool got = read(pipeEnds[0], &outcome, sizeof(outcome)) == ssize_t(sizeof(outcome));
        close(pipeEnds[0]);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_FALSE(WIFSIGNALED(status)) << "the library's load or run ended by signal " << WTERMSIG(status);
        ASSERT_EQ(WEXITSTATUS(status), 0) << "3: the library was loaded already; 4: it cannot be loaded";
        ASSERT_TRUE(got);
        if (outcome.variant < 0)
            GTEST_SKIP() << "the library's symbol table is stripped: its variant cannot be read";
        EXPECT_EQ(outcome.variant, expected) << "took " << names[std::clamp(outcome.variant, 0, 2)] << ", not "
                                             << names[expected];
        if (&c == cases)
            firstBits = outcome.bits;
        EXPECT_EQ(outcome.bits, firstBits) << "another variant, other bits";
    }
}
