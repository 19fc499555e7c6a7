// SPDX-License-Identifier: ISC
#include "PluginHost.hpp"

#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/parameters/parameters.h>
#include <lv2/presets/presets.h>
#include <lv2/units/units.h>

#include <cmath>
#include <dlfcn.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Render {

namespace {

// Finds one LV2 plug-in through lilv, reads its ports and presets, and runs it on stereo blocks. A
// load method has to succeed first: it sorts the ports into the lists that instantiate connects
// and run relies on. Control values sit in one array indexed by port number, and the plug-in reads
// and writes that array directly, so setting a control or reading an output is a plain array
// access. The instance is activated at its first run, and the flag kept for that decides whether
// it is deactivated before it is freed.
constexpr size_t kAtomBufferBytes = 8192;

// A null node gives an empty string, so optional lilv results can be passed in unchecked. The text
// is copied and outlives the node.
std::string asText(const LilvNode* node)
{
    return node != nullptr ? lilv_node_as_string(node) : "";
}

// Travels through lilv's untyped user pointer. typeError is never cleared by a later good value,
// so one check after the restore covers the whole preset.
struct PresetCollector {
    PluginHost* host;
    std::map<std::string, float>* values;
    bool typeError = false;
};

// Preset values come typed as their Turtle literal: "6" is an integer, "0.5" a double.
void collectPortValue(const char* symbol, void* userData, const void* value, uint32_t size, uint32_t type)
{
    PresetCollector& collector = *static_cast<PresetCollector*>(userData);
    PluginHost& host = *collector.host;
    double v = 0.0;
    // Type and size must both match before the pointer is read as that type. The type numbers are
    // comparable because presetValues gives lilv this same host's map.
    if (type == host.map(LV2_ATOM__Float) && size == sizeof(float))
        v = *static_cast<const float*>(value);
    else if (type == host.map(LV2_ATOM__Double) && size == sizeof(double))
        v = *static_cast<const double*>(value);
    else if (type == host.map(LV2_ATOM__Int) && size == sizeof(int32_t))
        v = *static_cast<const int32_t*>(value);
    else if (type == host.map(LV2_ATOM__Long) && size == sizeof(int64_t))
        v = static_cast<double>(*static_cast<const int64_t*>(value));
    else if (type == host.map(LV2_ATOM__Bool) && size == sizeof(int32_t))
        v = *static_cast<const int32_t*>(value) != 0 ? 1.0 : 0.0;
    else {
        // The callback cannot return a failure, so it leaves a mark for presetValues. Values
        // collected before this one stay in the map.
        collector.typeError = true;
        return;
    }
    (*collector.values)[symbol] = static_cast<float>(v);
}

// The bundle beside this program: in the build tree it was built in
// (<build>/tools/ beside <build>/lv2/quietan.lv2/), else the one installed
// with it (<prefix>/bin/../<LV2 folder>/quietan.lv2/).
std::string ownPrefixBundle()
{
    char exe[4096];
    // readlink adds no terminating zero, so the string is built from the returned length. A
    // failure gives an empty path.
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    std::string path = n > 0 ? std::string(exe, size_t(n)) : "";
    // /opt/x/bin/tool becomes /opt/x/bin. An empty path stays empty, since rfind then gives npos
    // and substr takes everything.
    path = path.substr(0, path.rfind('/')); // bin, or the build tree's tools
    struct stat info;
    if (!path.empty() && ::stat((path + "/../CMakeCache.txt").c_str(), &info) == 0)
        return path + "/../lv2/quietan.lv2/";
    // An absolute folder is used as it is, even when the program's own path is unknown. A relative
    // one needs that path: lib/lv2 with the program in /opt/x/bin gives
    // /opt/x/bin/../lib/lv2/quietan.lv2/.
    const std::string folder = QUIETAN_INSTALL_LV2_DIR;
    if (!folder.empty() && folder[0] == '/')
        return folder + "/quietan.lv2/";
    if (path.empty())
        return "";
    return path + "/../" + folder + "/quietan.lv2/";
}

} // namespace

PluginHost::PluginHost()
    : fWorld(lilv_world_new())
{
    // The map carries this object's address, so the host must stay in place for as long as lilv or
    // an instance may call it.
    fMap.handle = this;
    fMap.map = &PluginHost::mapCallback;
}

// The instance goes before the world that its plug-in description belongs to. A world borrowed
// through loadShared is left to the host that owns it.
PluginHost::~PluginHost()
{
    if (fInstance != nullptr) {
        if (fActive)
            lilv_instance_deactivate(fInstance);
        lilv_instance_free(fInstance);
    }
    if (fOwnsWorld)
        lilv_world_free(fWorld);
}

// Numbers run from 1 in order of first request, so 0 stays free to mean no type, and asking again
// for a URI returns the same number. Uniqueness rests on entries never being removed, as the next
// number comes from the map's size.
LV2_URID PluginHost::map(const char* uri)
{
    const auto found = fUrids.find(uri);
    if (found != fUrids.end())
        return found->second;
    const LV2_URID id = static_cast<LV2_URID>(fUrids.size() + 1);
    fUrids.emplace(uri, id);
    return id;
}

LV2_URID PluginHost::mapCallback(LV2_URID_Map_Handle handle, const char* uri)
{
    return static_cast<PluginHost*>(handle)->map(uri);
}

// With no bundle named, all installed bundles are searched, then the one beside the program. With
// one named, only that folder is loaded, so an installed copy cannot stand in for it.
bool PluginHost::load(const std::string& bundle, std::string& error)
{
    if (bundle.empty()) {
        lilv_world_load_all(fWorld);
    } else {
        struct stat info;
        if (::stat(bundle.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
            error = "bundle folder " + bundle + " does not exist";
            return false;
        }
        // lilv expects a bundle's URI to end in a slash; without it, the files inside would
        // resolve against the parent folder.
        std::string path = bundle;
        if (path.back() != '/')
            path += '/';
        if (::stat((path + "manifest.ttl").c_str(), &info) != 0) {
            error = "no Quietan plug-in in bundle folder " + bundle;
            return false;
        }
        LilvNode* const bundleUri = lilv_new_file_uri(fWorld, nullptr, path.c_str());
        lilv_world_load_bundle(fWorld, bundleUri);
        lilv_node_free(bundleUri);
    }

    LilvNode* const uri = lilv_new_uri(fWorld, PlugCore::kPluginUri);
    fPlugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(fWorld), uri);
    if (fPlugin == nullptr && bundle.empty()) {
        // Installed under another prefix than the LV2 folders, or not installed: beside the tool.
        const std::string own = ownPrefixBundle();
        struct stat info;
        if (!own.empty() && ::stat((own + "manifest.ttl").c_str(), &info) == 0) {
            LilvNode* const bundleUri = lilv_new_file_uri(fWorld, nullptr, own.c_str());
            lilv_world_load_bundle(fWorld, bundleUri);
            lilv_node_free(bundleUri);
            // The lookup is repeated because the world has gained a bundle since the first one;
            // uri is therefore freed only after this block.
            fPlugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(fWorld), uri);
        }
    }
    lilv_node_free(uri);
    if (fPlugin == nullptr) {
        error = bundle.empty() ? std::string("the Quietan plug-in (") + PlugCore::kPluginUri +
                                     ") is not installed; install it or name its folder with --bundle"
                               : "no Quietan plug-in in bundle folder " + bundle;
        return false;
    }

    if (!readPorts(error))
        return false;

    LilvNode* const presetClass = lilv_new_uri(fWorld, LV2_PRESETS__Preset);
    LilvNode* const label = lilv_new_uri(fWorld, "http://www.w3.org/2000/01/rdf-schema#label");
    LilvNodes* const related = lilv_plugin_get_related(fPlugin, presetClass);
    LILV_FOREACH (nodes, it, related) {
        const LilvNode* const preset = lilv_nodes_get(related, it);
        // A preset's own file is read only on request. Until then the world knows little more than
        // that it exists, and its label and port values could not be found.
        lilv_world_load_resource(fWorld, preset);
        LilvNodes* const labels = lilv_world_find_nodes(fWorld, preset, label, nullptr);
        // A preset without a label is kept with an empty one and can still be chosen by URI.
        fPresets.push_back({ asText(preset), labels != nullptr ? asText(lilv_nodes_get_first(labels)) : "" });
        lilv_nodes_free(labels);
    }
    lilv_nodes_free(related);
    lilv_node_free(presetClass);
    lilv_node_free(label);
    return true;
}

// Takes over the world, plug-in and presets another host has already read, which saves parsing
// them again. This host's own world is freed first, and the lending host must outlive this one.
// Ports are read anew, so each host has its own control values; URI numbers are its own too.
bool PluginHost::loadShared(const PluginHost& loaded, std::string& error)
{
    if (fOwnsWorld)
        lilv_world_free(fWorld);
    fWorld = loaded.fWorld;
    fOwnsWorld = false;
    fPlugin = loaded.fPlugin;
    fPresets = loaded.fPresets;
    return readPorts(error);
}

// Sorts each port by class: audio, then atom, then control; a port of none of these is passed over
// and never connected. The lists are appended to, so a host is loaded once: a second pass would
// count four audio inputs and fail the check below.
bool PluginHost::readPorts(std::string& error)
{
    LilvNode* const audioClass = lilv_new_uri(fWorld, LV2_CORE__AudioPort);
    LilvNode* const controlClass = lilv_new_uri(fWorld, LV2_CORE__ControlPort);
    LilvNode* const inputClass = lilv_new_uri(fWorld, LV2_CORE__InputPort);
    LilvNode* const toggled = lilv_new_uri(fWorld, LV2_CORE__toggled);
    LilvNode* const atomClass = lilv_new_uri(fWorld, LV2_ATOM__AtomPort);
    LilvNode* const unitOf = lilv_new_uri(fWorld, LV2_UNITS__unit);
    LilvNode* const symbolOf = lilv_new_uri(fWorld, LV2_UNITS__symbol);
    const uint32_t portCount = lilv_plugin_get_num_ports(fPlugin);
    std::vector<float> mins(portCount), maxs(portCount), defs(portCount);
    lilv_plugin_get_port_ranges_float(fPlugin, mins.data(), maxs.data(), defs.data());
    // Sized for all ports, so a port's number is its index. instantiate hands out addresses of
    // these elements, so the array must not be resized while an instance exists.
    fControlValues.assign(portCount, 0.0f);
    for (uint32_t i = 0; i < portCount; ++i) {
        const LilvPort* const port = lilv_plugin_get_port_by_index(fPlugin, i);
        const bool isInput = lilv_port_is_a(fPlugin, port, inputClass);
        if (lilv_port_is_a(fPlugin, port, audioClass)) {
            (isInput ? fAudioInputs : fAudioOutputs).push_back(i);
            continue;
        }
        if (lilv_port_is_a(fPlugin, port, atomClass)) {
            (isInput ? fAtomInputs : fAtomOutputs).push_back(i);
            continue;
        }
        if (!lilv_port_is_a(fPlugin, port, controlClass))
            continue;
        if (!isInput) {
            fOutputs[asText(lilv_port_get_symbol(fPlugin, port))] = i;
            continue;
        }
        // The name is a new node that must be freed, whereas the symbol belongs to the port and
        // must not be.
        LilvNode* const name = lilv_port_get_name(fPlugin, port);
        // The unit's own symbol where the world holds the units vocabulary, else the name its URI ends in.
        std::string unit;
        if (LilvNode* const unitNode = lilv_port_get(fPlugin, port, unitOf)) {
            LilvNode* const symbol = lilv_world_get(fWorld, unitNode, symbolOf, nullptr);
            const std::string uri = lilv_node_is_uri(unitNode) ? lilv_node_as_uri(unitNode) : "";
            // A URI ending in #hz gives hz. Without a # the whole URI is kept, because npos + 1
            // wraps to 0.
            unit = symbol != nullptr ? asText(symbol) : uri == LV2_UNITS__db ? "dB" : uri.substr(uri.rfind('#') + 1);
            lilv_node_free(symbol);
            lilv_node_free(unitNode);
        }
        fControls.push_back({ i, asText(lilv_port_get_symbol(fPlugin, port)), asText(name), mins[i], maxs[i],
                              defs[i], lilv_port_has_property(fPlugin, port, toggled), unit });
        lilv_node_free(name);
        // lilv reports a missing default as NaN. The plug-in is given 0 instead, while the entry
        // in fControls keeps the NaN.
        fControlValues[i] = std::isnan(defs[i]) ? 0.0f : defs[i];
    }
    lilv_node_free(audioClass);
    lilv_node_free(controlClass);
    lilv_node_free(inputClass);
    lilv_node_free(toggled);
    lilv_node_free(atomClass);
    lilv_node_free(unitOf);
    lilv_node_free(symbolOf);
    // run connects exactly two buffers each way, so a mono or surround plug-in is refused here.
    if (fAudioInputs.size() != 2 || fAudioOutputs.size() != 2) {
        error = "the plug-in " + asText(lilv_plugin_get_uri(fPlugin)) +
                " does not have two audio inputs and two audio outputs";
        return false;
    }

    LilvNode* const minor = lilv_new_uri(fWorld, LV2_CORE__minorVersion);
    LilvNode* const micro = lilv_new_uri(fWorld, LV2_CORE__microVersion);
    LilvNodes* const minors = lilv_plugin_get_value(fPlugin, minor);
    LilvNodes* const micros = lilv_plugin_get_value(fPlugin, micro);
    // Minor 2 and micro 4 give 2.4. If either is missing, fVersion is left as it was.
    if (minors != nullptr && micros != nullptr)
        fVersion = asText(lilv_nodes_get_first(minors)) + "." + asText(lilv_nodes_get_first(micros));
    lilv_nodes_free(minors);
    lilv_nodes_free(micros);
    lilv_node_free(minor);
    lilv_node_free(micro);
    LilvNode* const name = lilv_plugin_get_name(fPlugin);
    fName = asText(name);
    lilv_node_free(name);
    return true;

}

// Loads any installed plug-in by URI; package serves only the error message. Presets are not read
// on this path.
bool PluginHost::loadInstalled(const std::string& uri, const std::string& package, std::string& error)
{
    lilv_world_load_all(fWorld);
    LilvNode* const node = lilv_new_uri(fWorld, uri.c_str());
    fPlugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(fWorld), node);
    lilv_node_free(node);
    if (fPlugin == nullptr) {
        error = "the LV2 plug-in " + uri + " is not installed (in LV2_PATH or the standard LV2 folders): install " +
                package + " (Debian: apt-get install " + package + ")";
        return false;
    }
    // Another project's library stays loaded for the rest of the run, as a
    // host keeps the plug-ins it has used: what it keeps in its own statics
    // lives on with it, and the next instance finds it there.
    if (const LilvNode* const library = lilv_plugin_get_library_uri(fPlugin)) {
        // RTLD_NODELETE keeps the library mapped even after lilv closes its own handle. The parsed
        // path is a separate allocation, released with lilv_free.
        if (char* const path = lilv_file_uri_parse(lilv_node_as_uri(library), nullptr)) {
            ::dlopen(path, RTLD_NOW | RTLD_NODELETE);
            lilv_free(path);
        }
    }
    return readPorts(error);
}

// Finds input controls only, matching case exactly; output ports are read through output. The
// pointer refers into fControls and lasts as long as that list is unchanged.
const ControlPort* PluginHost::control(const std::string& symbol) const
{
    for (const ControlPort& port : fControls) {
        if (port.symbol == symbol)
            return &port;
    }
    return nullptr;
}

// Labels match without regard to case, URIs exactly. Where two presets share a label, the first
// one listed wins.
const PresetInfo* PluginHost::preset(const std::string& labelOrUri) const
{
    for (const PresetInfo& preset : fPresets) {
        if (strcasecmp(preset.label.c_str(), labelOrUri.c_str()) == 0 || preset.uri == labelOrUri)
            return &preset;
    }
    return nullptr;
}

// Adds the preset's port values to values: symbols the preset sets are overwritten, others keep
// what the caller put there. On a type error the map may already be partly filled.
bool PluginHost::presetValues(const PresetInfo& preset, std::map<std::string, float>& values, std::string& error)
{
    LilvNode* const node = lilv_new_uri(fWorld, preset.uri.c_str());
    LilvState* const state = lilv_state_new_from_world(fWorld, &fMap, node);
    lilv_node_free(node);
    if (state == nullptr) {
        error = "preset " + preset.uri + " could not be read";
        return false;
    }
    PresetCollector collector{ this, &values };
    // With no instance given, lilv only passes the port values to the callback, so a preset can be
    // read before instantiate and without touching a running plug-in.
    lilv_state_restore(state, nullptr, collectPortValue, &collector, 0, nullptr);
    lilv_state_free(state);
    if (collector.typeError) {
        error = "preset " + preset.uri + " holds a value of a type this host does not read";
        return false;
    }
    return true;
}

bool PluginHost::instantiate(double sampleRate, uint32_t blockSize, std::string& error)
{
    // A new instance replaces the one before.
    if (fInstance != nullptr) {
        if (fActive)
            lilv_instance_deactivate(fInstance);
        lilv_instance_free(fInstance);
        fInstance = nullptr;
        fActive = false;
    }
    // Both are members because the options below hold their addresses, which must stay valid after
    // this method returns.
    fBlockLength = static_cast<int32_t>(blockSize);
    fSampleRate = static_cast<float>(sampleRate);
    const LV2_URID intType = map(LV2_ATOM__Int);
    const LV2_URID floatType = map(LV2_ATOM__Float);
    // Nominal and maximum length are the same number, so run must not be given more frames than
    // blockSize. The all-zero entry ends the list.
    fOptions = {
        { LV2_OPTIONS_INSTANCE, 0, map(LV2_BUF_SIZE__nominalBlockLength), sizeof(int32_t), intType, &fBlockLength },
        { LV2_OPTIONS_INSTANCE, 0, map(LV2_BUF_SIZE__maxBlockLength), sizeof(int32_t), intType, &fBlockLength },
        { LV2_OPTIONS_INSTANCE, 0, map(LV2_PARAMETERS__sampleRate), sizeof(float), floatType, &fSampleRate },
        { LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr },
    };
    const LV2_Feature mapFeature = { LV2_URID__map, &fMap };
    const LV2_Feature optionsFeature = { LV2_OPTIONS__options, fOptions.data() };
    const LV2_Feature boundedFeature = { LV2_BUF_SIZE__boundedBlockLength, nullptr };
    const LV2_Feature* const features[] = { &mapFeature, &optionsFeature, &boundedFeature, nullptr };

    fInstance = lilv_plugin_instantiate(fPlugin, sampleRate, features);
    if (fInstance == nullptr) {
        error = "the plug-in could not be instantiated";
        return false;
    }
    // The plug-in keeps these addresses, so a later setControl reaches it without reconnecting.
    // The values are not reset here: settings made earlier carry over to a new instance.
    for (const ControlPort& port : fControls)
        lilv_instance_connect_port(fInstance, port.index, &fControlValues[port.index]);
    for (const auto& output : fOutputs)
        lilv_instance_connect_port(fInstance, output.second, &fControlValues[output.second]);
    // Elements of uint64_t give the 8-byte alignment atoms need; 8192 bytes make 1024 of them.
    fAtomBuffers.assign(fAtomInputs.size() + fAtomOutputs.size(), std::vector<uint64_t>(kAtomBufferBytes / 8, 0));
    for (size_t i = 0; i < fAtomBuffers.size(); ++i) {
        // Input buffers come first, then outputs: with one of each, buffer 0 serves fAtomInputs[0]
        // and buffer 1 fAtomOutputs[0]. run tells them apart by the same order.
        const uint32_t port = i < fAtomInputs.size() ? fAtomInputs[i] : fAtomOutputs[i - fAtomInputs.size()];
        lilv_instance_connect_port(fInstance, port, fAtomBuffers[i].data());
    }
    return true;
}

// The value is stored without clamping to the port's range and is seen by the plug-in at the next
// run.
void PluginHost::setControl(const ControlPort& port, float value)
{
    fControlValues[port.index] = value;
}

// An unknown symbol gives NaN, which no comparison mistakes for a reading. Before the first run
// the value is the initial 0.
float PluginHost::output(const std::string& symbol) const
{
    const auto found = fOutputs.find(symbol);
    return found != fOutputs.end() ? fControlValues[found->second] : NAN;
}

// Needs a successful instantiate, and buffers holding at least frames samples each.
void PluginHost::run(const float* left, const float* right, float* outLeft, float* outRight, uint32_t frames)
{
    // Each run: an empty sequence in, and the whole buffer offered for the plug-in's own.
    const LV2_URID sequence = fAtomBuffers.empty() ? 0 : map(LV2_ATOM__Sequence);
    for (size_t i = 0; i < fAtomBuffers.size(); ++i) {
        LV2_Atom_Sequence* const atoms = reinterpret_cast<LV2_Atom_Sequence*>(fAtomBuffers[i].data());
        const bool input = i < fAtomInputs.size();
        // An empty sequence still counts its 8-byte body. An output offers what follows the atom
        // header, 8192 - 8 = 8184 bytes; this is renewed each time because the plug-in overwrites
        // it with the size it wrote.
        atoms->atom.size = input ? uint32_t(sizeof(LV2_Atom_Sequence_Body)) : uint32_t(kAtomBufferBytes - sizeof(LV2_Atom));
        atoms->atom.type = input ? sequence : 0;
        atoms->body.unit = 0;
        atoms->body.pad = 0;
    }
    // Activation waits for the first block, so it comes after the ports set up by instantiate are
    // connected, and happens once per instance.
    if (!fActive) {
        lilv_instance_activate(fInstance);
        fActive = true;
    }
    // Audio ports are reconnected for each block, so the caller may pass different buffers every
    // time. The cast is needed only because lilv takes a non-const pointer for inputs and outputs
    // alike.
    lilv_instance_connect_port(fInstance, fAudioInputs[0], const_cast<float*>(left));
    lilv_instance_connect_port(fInstance, fAudioInputs[1], const_cast<float*>(right));
    lilv_instance_connect_port(fInstance, fAudioOutputs[0], outLeft);
    lilv_instance_connect_port(fInstance, fAudioOutputs[1], outRight);
    lilv_instance_run(fInstance, frames);
}

} // namespace Render
