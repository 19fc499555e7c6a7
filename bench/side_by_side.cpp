// SPDX-License-Identifier: ISC
// quietan-side-by-side [--bundle DIR] [--frames N] [--rounds N] [--blocks N,N,...] [URI ...]: the cost of
// Quietan through its LV2 bundle beside the floors it cannot go below and any
// other LV2 plug-ins named, in one process. Candidates run interleaved
// (A B C A B C ...) for several rounds; each figure is the median of the
// rounds, in thread CPU time, as ns per stereo frame and as a ratio to the
// envelope floor: the one serial chain a leveler cannot avoid.
#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/parameters/parameters.h>
#include <lv2/urid/urid.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

double threadSeconds()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// A level that rises in every frame, by 30 dB over the signal from 30 dB below
// full scale, the right channel 4.4 dB below the left and of opposite sign:
// every block's peak and envelope are the loudest yet.
void rising(std::vector<float>& left, std::vector<float>& right)
{
    for (size_t i = 0; i < left.size(); ++i) {
        const double level = std::pow(10.0, (-30.0 + 30.0 * double(i) / double(left.size())) / 20.0);
        const double sign = i % 2 == 0 ? 1.0 : -1.0;
        left[i] = float(sign * level);
        right[i] = float(-0.6 * sign * level);
    }
}

// Noise with a level that moves, different in the two channels.
void programLike(std::vector<float>& left, std::vector<float>& right, double rate)
{
    uint32_t noise = 1;
    double pink = 0.0;
    for (size_t i = 0; i < left.size(); ++i) {
        noise = noise * 1664525u + 1013904223u;
        const double white = double(noise >> 8) / double(1u << 24) * 2.0 - 1.0;
        pink = 0.95 * pink + 0.05 * white;
        const double level = 0.3 + 0.29 * std::sin(6.283185307179586 * 0.25 * double(i) / rate);
        left[i] = float(level * (pink * 4.0));
        right[i] = float(0.7 * level * (pink * 4.0) + 0.05 * white);
    }
}

struct UridMap {
    std::map<std::string, LV2_URID> ids;
    LV2_URID_Map feature{ this, [](LV2_URID_Map_Handle h, const char* uri) {
                             auto& m = static_cast<UridMap*>(h)->ids;
                             const auto found = m.find(uri);
                             if (found != m.end())
                                 return found->second;
                             const LV2_URID id = LV2_URID(m.size() + 1);
                             m.emplace(uri, id);
                             return id;
                         } };
    LV2_URID map(const char* uri) { return feature.map(feature.handle, uri); }
};

// One way of processing a stereo block, with its own state.
using Process = std::function<void(const float* l, const float* r, float* ol, float* orr, uint32_t n)>;

struct Candidate {
    std::string name;
    Process process;
};

// An LV2 plug-in with two audio inputs and two audio outputs, hosted as a host does.
class Hosted
{
public:
    // Control ports start at their defaults but for those named in settings (by symbol).
    Hosted(LilvWorld* world, const LilvPlugin* plugin, double rate, uint32_t block, UridMap& map,
           const std::map<std::string, float>& settings)
        : fBlock(int32_t(block)), fRate(float(rate))
    {
        const LV2_URID intType = map.map(LV2_ATOM__Int), floatType = map.map(LV2_ATOM__Float);
        fOptions = { { LV2_OPTIONS_INSTANCE, 0, map.map(LV2_BUF_SIZE__nominalBlockLength), 4, intType, &fBlock },
                     { LV2_OPTIONS_INSTANCE, 0, map.map(LV2_BUF_SIZE__maxBlockLength), 4, intType, &fBlock },
                     { LV2_OPTIONS_INSTANCE, 0, map.map(LV2_PARAMETERS__sampleRate), 4, floatType, &fRate },
                     { LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr } };
        const LV2_Feature mapFeature = { LV2_URID__map, &map.feature };
        const LV2_Feature optionsFeature = { LV2_OPTIONS__options, fOptions.data() };
        const LV2_Feature bounded = { LV2_BUF_SIZE__boundedBlockLength, nullptr };
        const LV2_Feature* features[] = { &mapFeature, &optionsFeature, &bounded, nullptr };
        fInstance = lilv_plugin_instantiate(plugin, rate, features);
        if (fInstance == nullptr)
            return;
        LilvNode* const audio = lilv_new_uri(world, LV2_CORE__AudioPort);
        LilvNode* const control = lilv_new_uri(world, LV2_CORE__ControlPort);
        LilvNode* const input = lilv_new_uri(world, LV2_CORE__InputPort);
        LilvNode* const atom = lilv_new_uri(world, LV2_ATOM__AtomPort);
        fSequence = map.map(LV2_ATOM__Sequence);
        fChunk = map.map(LV2_ATOM__Chunk);
        const uint32_t count = lilv_plugin_get_num_ports(plugin);
        std::vector<float> defaults(count);
        lilv_plugin_get_port_ranges_float(plugin, nullptr, nullptr, defaults.data());
        fControls.assign(count, 0.0f);
        for (uint32_t i = 0; i < count; ++i) {
            const LilvPort* const port = lilv_plugin_get_port_by_index(plugin, i);
            if (lilv_port_is_a(plugin, port, audio)) {
                (lilv_port_is_a(plugin, port, input) ? fIn : fOut).push_back(i);
            } else if (lilv_port_is_a(plugin, port, control)) {
                fControls[i] = std::isnan(defaults[i]) ? 0.0f : defaults[i];
                const LilvNode* const symbol = lilv_port_get_symbol(plugin, port);
                if (symbol != nullptr)
                    fControlIndex[lilv_node_as_string(symbol)] = i;
                const auto setting = symbol != nullptr ? settings.find(lilv_node_as_string(symbol)) : settings.end();
                if (setting != settings.end())
                    fControls[i] = setting->second;
                lilv_instance_connect_port(fInstance, i, &fControls[i]);
            } else if (lilv_port_is_a(plugin, port, atom)) {
                // An event port: an empty sequence in, room for one out.
                fAtoms.emplace_back(4096 / sizeof(uint64_t), 0);
                fAtomPorts.push_back({ i, lilv_port_is_a(plugin, port, input) });
                lilv_instance_connect_port(fInstance, i, fAtoms.back().data());
            } else {
                fUsable = false; // a CV port: not a plain stereo effect
            }
        }
        lilv_node_free(audio);
        lilv_node_free(control);
        lilv_node_free(input);
        lilv_node_free(atom);
        fUsable = fUsable && fIn.size() == 2 && fOut.size() == 2;
        if (fUsable)
            lilv_instance_activate(fInstance);
    }
    ~Hosted()
    {
        if (fInstance != nullptr) {
            if (fUsable)
                lilv_instance_deactivate(fInstance);
            lilv_instance_free(fInstance);
        }
    }
    bool usable() const { return fInstance != nullptr && fUsable; }
    // A control port's value from the next call on.
    void set(const std::string& symbol, float value)
    {
        const auto found = fControlIndex.find(symbol);
        if (found != fControlIndex.end())
            fControls[found->second] = value;
    }
    void run(const float* l, const float* r, float* ol, float* orr, uint32_t n)
    {
        for (size_t k = 0; k < fAtomPorts.size(); ++k) {
            LV2_Atom* const a = reinterpret_cast<LV2_Atom*>(fAtoms[k].data());
            a->type = fAtomPorts[k].second ? fSequence : fChunk;
            a->size = fAtomPorts[k].second ? uint32_t(sizeof(LV2_Atom_Sequence_Body))
                                           : uint32_t(fAtoms[k].size() * sizeof(uint64_t) - sizeof(LV2_Atom));
            if (fAtomPorts[k].second)
                reinterpret_cast<LV2_Atom_Sequence*>(a)->body = LV2_Atom_Sequence_Body{ 0, 0 };
        }
        lilv_instance_connect_port(fInstance, fIn[0], const_cast<float*>(l));
        lilv_instance_connect_port(fInstance, fIn[1], const_cast<float*>(r));
        lilv_instance_connect_port(fInstance, fOut[0], ol);
        lilv_instance_connect_port(fInstance, fOut[1], orr);
        lilv_instance_run(fInstance, n);
    }

private:
    int32_t fBlock;
    float fRate;
    std::vector<LV2_Options_Option> fOptions;
    LilvInstance* fInstance = nullptr;
    std::vector<float> fControls;
    std::map<std::string, uint32_t> fControlIndex;
    std::vector<uint32_t> fIn, fOut;
    std::vector<std::vector<uint64_t>> fAtoms;          // 8-byte aligned, as atoms must be
    std::vector<std::pair<uint32_t, bool>> fAtomPorts; // index, is an input
    LV2_URID fSequence = 0, fChunk = 0;
    bool fUsable = true;
};

} // namespace

int main(int argc, char** argv)
{
    std::string bundle = QUIETAN_BENCH_BUNDLE;
    // A short signal, gone through several times a round: it stays in the
    // cache, as a host's port buffers do.
    size_t frames = 16384;
    constexpr int kRepeats = 6;
    int rounds = 31;
    std::vector<uint32_t> blocks = { 1, 16, 64, 256, 1024, 4096 };
    std::vector<std::string> others;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--bundle" && i + 1 < argc)
            bundle = argv[++i];
        else if (arg == "--frames" && i + 1 < argc)
            frames = size_t(std::max(1024L, std::atol(argv[++i])));
        else if (arg == "--rounds" && i + 1 < argc)
            rounds = int(std::max(1L, std::min(1001L, std::atol(argv[++i]))));
        else if (arg == "--blocks" && i + 1 < argc) {
            blocks.clear();
            for (const char* at = argv[++i]; *at != '\0';) {
                char* end = nullptr;
                const long block = std::strtol(at, &end, 10);
                if (end == at || block < 1 || block > 65536) {
                    std::fprintf(stderr, "quietan-side-by-side: --blocks takes sizes from 1 to 65536, as 64,256\n");
                    return 2;
                }
                blocks.push_back(uint32_t(block));
                at = *end == ',' ? end + 1 : end;
            }
        } else if (arg == "-h" || arg == "--help") {
            std::printf("usage: quietan-side-by-side [--bundle DIR] [--frames N] [--rounds N] [--blocks N,N,...] "
                        "[URI ...]\n");
            return 0;
        } else
            others.push_back(arg);
    }
    const double rate = 48000.0;
    std::vector<float> left(frames), right(frames), outLeft(frames), outRight(frames);
    programLike(left, right, rate);
    std::vector<float> risingLeft(frames), risingRight(frames);
    rising(risingLeft, risingRight);

    LilvWorld* const world = lilv_world_new();
    lilv_world_load_all(world);
    LilvNode* const bundleUri = lilv_new_file_uri(world, nullptr, (bundle + "/").c_str());
    lilv_world_load_bundle(world, bundleUri);
    lilv_node_free(bundleUri);
    const LilvPlugins* const plugins = lilv_world_get_all_plugins(world);
    const auto find = [&](const std::string& uri) {
        LilvNode* const node = lilv_new_uri(world, uri.c_str());
        const LilvPlugin* const plugin = lilv_plugins_get_by_uri(plugins, node);
        lilv_node_free(node);
        return plugin;
    };
    const LilvPlugin* const quietan = find("urn:korvane:quietan");
    if (quietan == nullptr) {
        std::fprintf(stderr, "quietan-side-by-side: no Quietan in %s\n", bundle.c_str());
        return 1;
    }

    std::vector<std::pair<std::string, const LilvPlugin*>> peers;
    for (const std::string& uri : others) {
        if (const LilvPlugin* const plugin = find(uri))
            peers.emplace_back(uri, plugin);
        else
            std::fprintf(stderr, "quietan-side-by-side: %s is not installed\n", uri.c_str());
    }

    std::printf("%-34s %6s %10s %8s\n", "candidate", "block", "ns/frame", "ratio");
    UridMap map;
    for (const uint32_t block : blocks) {
        std::vector<Candidate> candidates;
        // The floors: the envelope step with its maximum (a serial chain), and a plain stereo gain.
        double state = 0.0;
        const double c = std::exp(-1000.0 / (300.0 * rate));
        candidates.push_back({ "floor: envelope step and maximum", [&state, c](const float* l, const float* r, float* ol,
                                                                             float*, uint32_t n) {
                                  double maximum = 0.0;
                                  for (uint32_t i = 0; i < n; ++i) {
                                      const double x = 0.5 * (std::fabs(double(l[i])) + std::fabs(double(r[i])));
                                      state = x + c * (state - x);
                                      maximum = state > maximum ? state : maximum;
                                  }
                                  ol[0] = float(maximum);
                              } });
        candidates.push_back({ "floor: stereo gain", [](const float* l, const float* r, float* ol, float* orr,
                                                        uint32_t n) {
                                  for (uint32_t i = 0; i < n; ++i) {
                                      ol[i] = float(double(l[i]) * 0.5);
                                      orr[i] = float(double(r[i]) * 0.5);
                                  }
                              } });
        std::vector<std::unique_ptr<Hosted>> hosted;
        const auto addHosted = [&](const std::string& name, const LilvPlugin* plugin,
                                   const std::map<std::string, float>& settings) {
            hosted.emplace_back(new Hosted(world, plugin, rate, block, map, settings));
            Hosted* const h = hosted.back().get();
            if (!h->usable()) {
                std::fprintf(stderr, "quietan-side-by-side: %s is not a stereo effect this host can run\n", name.c_str());
                return;
            }
            candidates.push_back({ name, [h](const float* l, const float* r, float* ol, float* orr, uint32_t n) {
                                      h->run(l, r, ol, orr, n);
                                  } });
        };
        addHosted("Quietan, Listen on", quietan, { { "listen", 1.0f } });
        addHosted("Quietan, Listen off", quietan, { { "listen", 0.0f } });
        // The Tuned program's settings: the signal goes over them. The
        // reduction reaches its depth in the first round, ramping; after that
        // it is in place, and the blocks over a threshold are held to it.
        addHosted("Quietan, Tuned", quietan,
                  { { "pregain", 6.0f }, { "threshold_peak", -4.0f }, { "threshold_rms", -18.0f }, { "listen", 1.0f } });
        // A loud onset, over and over: at the start of every pass over the
        // signal a threshold moves a little, which clears the reduction, and
        // from there on every block deepens it (and so restarts the leveling
        // ramp). Its own signal, in place of the shared one.
        addHosted("Quietan, deepening every block", quietan,
                  { { "threshold_peak", -30.0f }, { "threshold_rms", -40.0f }, { "listen", 1.0f } });
        if (!hosted.empty() && hosted.back()->usable()) {
            Hosted* const h = hosted.back().get();
            candidates.back().process = [h, &left, &risingLeft, &risingRight, pass = 0](
                                            const float* l, const float*, float* ol, float* orr, uint32_t n) mutable {
                const size_t at = size_t(l - left.data());
                if (at == 0)
                    h->set("threshold_rms", ++pass % 2 == 0 ? -40.0f : -40.5f);
                h->run(risingLeft.data() + at, risingRight.data() + at, ol, orr, n);
            };
        }
        for (const auto& [uri, plugin] : peers)
            addHosted(uri, plugin, {});

        std::vector<std::vector<double>> seconds(candidates.size());
        for (int round = 0; round < rounds; ++round) {
            for (size_t k = 0; k < candidates.size(); ++k) {
                const double start = threadSeconds();
                for (int repeat = 0; repeat < kRepeats; ++repeat) {
                    for (size_t at = 0; at < frames; at += block) {
                        const uint32_t n = uint32_t(std::min<size_t>(block, frames - at));
                        candidates[k].process(left.data() + at, right.data() + at, outLeft.data() + at,
                                              outRight.data() + at, n);
                    }
                }
                seconds[k].push_back((threadSeconds() - start) / kRepeats);
            }
        }
        std::vector<double> medians;
        for (std::vector<double>& s : seconds) {
            std::sort(s.begin(), s.end());
            medians.push_back(s[s.size() / 2] / double(frames) * 1e9);
        }
        for (size_t k = 0; k < candidates.size(); ++k)
            std::printf("%-34s %6u %10.2f %8.2f\n", candidates[k].name.c_str(), block, medians[k],
                        medians[k] / medians[0]);
    }
    lilv_world_free(world);
    return 0;
}
