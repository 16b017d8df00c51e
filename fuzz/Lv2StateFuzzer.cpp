// SPDX-License-Identifier: GPL-3.0-or-later
// Arbitrary bytes as the value of the plug-in's state property, restored into the built LV2 bundle
// through its state interface as a host restores a saved session or preset: the bundle's shared
// object opened with dlopen, one instance made with the features a host must give and kept across
// inputs. Before each input the instance gets a distinctive state back. Afterwards a block must
// process to finite samples within full scale; a refused restore must leave the saved state as it
// was, and an accepted one must save a state that restores and saves again to the same text.
#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>

#include <lilv/lilv.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <map>
#include <string>
#include <vector>

namespace
{
void require (bool condition, const char* what)
{
    if (condition)
        return;
    std::fprintf (stderr, "LV2 state fuzzer: %s\n", what);
    std::abort();
}

const char* const pluginUri = "https://quorvel.example/plugins/vorlix";
const std::string stateKey = std::string (pluginUri) + ":StateString";
constexpr std::uint32_t blockLength = 64;

struct Urids
{
    std::map<std::string, LV2_URID> ids;
    std::vector<std::string> uris;

    LV2_URID map (const char* uri)
    {
        const auto [it, inserted] = ids.emplace (uri, (LV2_URID) (uris.size() + 1));
        if (inserted)
            uris.emplace_back (uri);
        return it->second;
    }
};

// The bundle, one instance of its plug-in with every port connected, and the state calls.
class Plugin
{
public:
    Plugin()
    {
        mapFeature.handle = &urids;
        mapFeature.map = [] (LV2_URID_Map_Handle self, const char* uri)
        {
            return static_cast<Urids*> (self)->map (uri);
        };

        const std::string bundle = VORLIX_LV2_BUNDLE;
        library = ::dlopen ((bundle + "/libVorLIX.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        require (library != nullptr, "cannot open the bundle's shared object");
        const auto entry = reinterpret_cast<LV2_Descriptor_Function> (::dlsym (library, "lv2_descriptor"));
        require (entry != nullptr, "the shared object has no lv2_descriptor");
        descriptor = entry (0);
        require (descriptor != nullptr && std::strcmp (descriptor->URI, pluginUri) == 0, "no descriptor of the plug-in");

        blockLength32 = (std::int32_t) blockLength;
        sequenceSize = (std::int32_t) sizeof (atomIn);
        const LV2_Options_Option options[] {
            { LV2_OPTIONS_INSTANCE, 0, urids.map (LV2_BUF_SIZE__maxBlockLength), 4, urids.map (LV2_ATOM__Int), &blockLength32 },
            { LV2_OPTIONS_INSTANCE, 0, urids.map (LV2_BUF_SIZE__sequenceSize), 4, urids.map (LV2_ATOM__Int), &sequenceSize },
            { LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr },
        };
        const LV2_Feature map { LV2_URID__map, &mapFeature };
        const LV2_Feature optionsFeature { LV2_OPTIONS__options, const_cast<LV2_Options_Option*> (options) };
        const LV2_Feature bounded { LV2_BUF_SIZE__boundedBlockLength, nullptr };
        const LV2_Feature* features[] { &map, &optionsFeature, &bounded, nullptr };
        handle = descriptor->instantiate (descriptor, 48000.0, bundle.c_str(), features);
        require (handle != nullptr, "the plug-in did not instantiate");

        connectPorts (bundle);
        state = static_cast<const LV2_State_Interface*> (descriptor->extension_data (LV2_STATE__interface));
        require (state != nullptr, "the plug-in has no state interface");
        if (descriptor->activate != nullptr)
            descriptor->activate (handle);
    }

    LV2_State_Status restore (const void* data, std::size_t size, LV2_URID type)
    {
        value = { static_cast<const char*> (data), static_cast<const char*> (data) + size };
        valueType = type;
        const LV2_Feature map { LV2_URID__map, &mapFeature };
        const LV2_Feature* features[] { &map, nullptr };
        return state->restore (handle, &Plugin::retrieve, this, 0, features);
    }

    std::string save()
    {
        saved.clear();
        stores = 0;
        const LV2_Feature map { LV2_URID__map, &mapFeature };
        const LV2_Feature* features[] { &map, nullptr };
        require (state->save (handle, &Plugin::store, this, LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, features) == LV2_STATE_SUCCESS, "the save failed");
        require (stores == 1, "the save stored other than one property");
        return saved;
    }

    // One block of a loud sine, with an empty event sequence; every output sample must be finite
    // and within full scale.
    void processBlock()
    {
        for (std::uint32_t i = 0; i < blockLength; ++i)
            for (auto& input : audioIns)
                input[i] = 0.9f * std::sin (0.3f * (float) i);

        auto* in = reinterpret_cast<LV2_Atom_Sequence*> (atomIn);
        in->atom.size = sizeof (LV2_Atom_Sequence_Body);
        in->atom.type = urids.map (LV2_ATOM__Sequence);
        in->body.unit = 0;
        in->body.pad = 0;
        auto* out = reinterpret_cast<LV2_Atom_Sequence*> (atomOut);
        out->atom.size = (std::uint32_t) (sizeof (atomOut) - sizeof (LV2_Atom));
        out->atom.type = urids.map (LV2_ATOM__Chunk);

        descriptor->run (handle, blockLength);

        for (const auto& output : audioOuts)
            for (std::uint32_t i = 0; i < blockLength; ++i)
                require (std::isfinite (output[i]) && std::fabs (output[i]) <= 1.0f, "an output sample not finite or beyond full scale");
    }

    LV2_URID stringType() { return urids.map (LV2_ATOM__String); }
    LV2_URID map (const char* uri) { return urids.map (uri); }

private:
    void connectPorts (const std::string& bundle)
    {
        // The ports as the bundle's description lists them, through lilv.
        LilvWorld* world = lilv_world_new();
        LilvNode* bundleUri = lilv_new_file_uri (world, nullptr, (bundle + "/").c_str());
        lilv_world_load_bundle (world, bundleUri);
        LilvNode* uri = lilv_new_uri (world, pluginUri);
        const LilvPlugin* plugin = lilv_plugins_get_by_uri (lilv_world_get_all_plugins (world), uri);
        require (plugin != nullptr, "lilv finds no plug-in in the bundle");

        LilvNode* audio = lilv_new_uri (world, LV2_CORE__AudioPort);
        LilvNode* control = lilv_new_uri (world, LV2_CORE__ControlPort);
        LilvNode* atom = lilv_new_uri (world, LV2_ATOM__AtomPort);
        LilvNode* input = lilv_new_uri (world, LV2_CORE__InputPort);
        const auto ports = lilv_plugin_get_num_ports (plugin);
        controls.assign (ports, 0.0f);
        std::vector<float> defaults (ports, 0.0f);
        lilv_plugin_get_port_ranges_float (plugin, nullptr, nullptr, defaults.data());
        audioIns.reserve (ports);
        audioOuts.reserve (ports);

        for (std::uint32_t i = 0; i < ports; ++i)
        {
            const LilvPort* port = lilv_plugin_get_port_by_index (plugin, i);
            const bool isInput = lilv_port_is_a (plugin, port, input);
            void* buffer = nullptr;
            if (lilv_port_is_a (plugin, port, audio))
            {
                auto& list = isInput ? audioIns : audioOuts;
                list.emplace_back (blockLength, 0.0f);
                buffer = list.back().data();
            }
            else if (lilv_port_is_a (plugin, port, control))
            {
                controls[i] = std::isnan (defaults[i]) ? 0.0f : defaults[i];
                buffer = &controls[i];
            }
            else if (lilv_port_is_a (plugin, port, atom))
            {
                buffer = isInput ? (void*) atomIn : (void*) atomOut;
            }
            descriptor->connect_port (handle, i, buffer);
        }

        for (auto* node : { audio, control, atom, input, uri, bundleUri })
            lilv_node_free (node);
        lilv_world_free (world);
    }

    static const void* retrieve (LV2_State_Handle self, std::uint32_t key, std::size_t* size, std::uint32_t* type, std::uint32_t* flags)
    {
        auto& plugin = *static_cast<Plugin*> (self);
        if (key != plugin.urids.map (stateKey.c_str()))
            return nullptr;
        *size = plugin.value.size();
        *type = plugin.valueType;
        *flags = LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE;
        // An empty value still has an address, as a host's would.
        return plugin.value.empty() ? static_cast<const void*> ("") : plugin.value.data();
    }

    static LV2_State_Status store (LV2_State_Handle self, std::uint32_t key, const void* data, std::size_t size, std::uint32_t type, std::uint32_t)
    {
        auto& plugin = *static_cast<Plugin*> (self);
        ++plugin.stores;
        require (key == plugin.urids.map (stateKey.c_str()) && type == plugin.urids.map (LV2_ATOM__String), "a stored property of another key or type");
        plugin.saved.assign (static_cast<const char*> (data), size);
        return LV2_STATE_SUCCESS;
    }

    Urids urids;
    LV2_URID_Map mapFeature {};
    void* library = nullptr;
    const LV2_Descriptor* descriptor = nullptr;
    LV2_Handle handle = nullptr;
    const LV2_State_Interface* state = nullptr;
    std::int32_t blockLength32 = 0, sequenceSize = 0;
    alignas (8) std::uint8_t atomIn[8192] {};
    alignas (8) std::uint8_t atomOut[65536] {};
    std::vector<std::vector<float>> audioIns, audioOuts;
    std::vector<float> controls;
    std::vector<char> value;
    LV2_URID valueType = 0;
    std::string saved;
    int stores = 0;
};

Plugin& plugin()
{
    static Plugin instance;
    return instance;
}

// The framework's text form of a block (the size, a dot, six bits a character, low bits first),
// both ways, for the baseline below.
const char alphabet[] = ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+";

std::string decodeText (const std::string& text)
{
    const auto dot = text.find ('.');
    std::string bytes (std::strtoul (text.c_str(), nullptr, 10), '\0');
    std::size_t bit = 0;
    for (std::size_t i = dot + 1; i < text.size() && text[i] != '\0'; ++i)
    {
        const auto value = (int) (std::strchr (alphabet, text[i]) - alphabet);
        for (int b = 0; b < 6; ++b, ++bit)
            if (((value >> b) & 1) != 0 && bit / 8 < bytes.size())
                bytes[bit / 8] = (char) (bytes[bit / 8] | (1 << (bit % 8)));
    }
    return bytes;
}

std::string encodeText (const std::string& bytes)
{
    std::string text = std::to_string (bytes.size()) + ".";
    for (std::size_t at = 0; at < bytes.size() * 8; at += 6)
    {
        int value = 0;
        for (std::size_t b = 0; b < 6 && at + b < bytes.size() * 8; ++b)
            value |= (((unsigned char) bytes[(at + b) / 8] >> ((at + b) % 8)) & 1) << b;
        text += alphabet[value];
    }
    return text + '\0';
}

// A state away from the defaults, as the plug-in saves it: every input starts from it, so that a
// refused input that changed anything shows. It is the default state with the blend at 0.25 and
// the pre gain at 1.5, written as the plug-in writes it (the framework's envelope: a magic word,
// the text's length, the text and a zero byte).
const std::string& baseline()
{
    static const std::string text = []
    {
        auto& p = plugin();
        auto xml = decodeText (p.save()).substr (8);
        xml = xml.substr (0, xml.find ('\0'));
        const auto replace = [&xml] (const std::string& from, const std::string& to)
        {
            const auto at = xml.find (from);
            require (at != std::string::npos, "the default state is not as the fuzzer expects");
            xml.replace (at, from.size(), to);
        };
        replace ("id=\"BLEND\" value=\"1.0\"", "id=\"BLEND\" value=\"0.25\"");
        replace ("id=\"PRE GAIN\" value=\"1.0\"", "id=\"PRE GAIN\" value=\"1.5\"");
        const auto length = (std::uint32_t) xml.size();
        std::string block = "\x56\x43\x32\x21";
        block.append (reinterpret_cast<const char*> (&length), 4);
        block += xml;
        block += '\0';
        const auto encoded = encodeText (block);
        require (p.restore (encoded.data(), encoded.size(), p.stringType()) == LV2_STATE_SUCCESS, "the baseline state was refused");
        return p.save();
    }();
    return text;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    auto& p = plugin();
    const auto& before = baseline();
    require (p.restore (before.data(), before.size(), p.stringType()) == LV2_STATE_SUCCESS, "the baseline state did not restore");
    require (p.save() == before, "the baseline state did not save as it was");

    // Half the inputs as a text, the others with the first byte choosing another atom type.
    const bool asText = size == 0 || (data[0] & 0x80) == 0;
    const auto type = asText ? p.stringType() : p.map ((data[0] & 1) != 0 ? LV2_ATOM__Int : LV2_ATOM__Chunk);
    const auto status = p.restore (data, size, type);
    p.processBlock();
    const auto after = p.save();

    if (status != LV2_STATE_SUCCESS)
    {
        require (after == before, "a refused state changed the saved state");
    }
    else
    {
        require (asText, "a value that is no text was accepted");
        require (p.restore (after.data(), after.size(), p.stringType()) == LV2_STATE_SUCCESS, "the saved state of an accepted one did not restore");
        require (p.save() == after, "the saved state of an accepted one did not save again the same");
    }
    return 0;
}
