// SPDX-License-Identifier: GPL-3.0-or-later
#include "Lv2Host.h"

#include <lv2/atom/forge.h>
#include <lv2/atom/util.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/options/options.h>
#include <lv2/patch/patch.h>
#include <lv2/state/state.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace vorlix::lv2test
{
namespace
{
// The capacity in bytes of each atom buffer. The constructor divides it by 8 for the element
// count, 8192, while the forge, the notify port and the sequence size option take the byte figure,
// so the three uses must stay in step.
constexpr std::size_t atomBufferSize = 65536;

} // namespace

//===========================================================================================
Lv2World::Lv2World (const std::string& bundlePath)
{
    world = lilv_world_new();
    // The LV2 vocabularies (lv2core's classes among them) from the system, then the bundle alone.
    lilv_world_load_specifications (world);
    // Takes the classes from the specifications loaded just above, so the two calls cannot change
    // places.
    lilv_world_load_plugin_classes (world);

    auto path = bundlePath;
    // A bundle is named by its directory with a trailing slash, so "/tmp/a.lv2" becomes
    // "/tmp/a.lv2/". The empty test comes first because back() on an empty string is undefined.
    if (path.empty() || path.back() != '/')
        path += '/';
    LilvNode* bundle = lilv_new_file_uri (world, nullptr, path.c_str());
    lilv_world_load_bundle (world, bundle);
    lilv_node_free (bundle);

    // The C callbacks cannot capture, so the object travels in the handle. That is its raw
    // address: the world must stay where it is for as long as a plug-in may map or unmap.
    mapData.handle = this;
    mapData.map = [] (LV2_URID_Map_Handle self, const char* uri)
    {
        return static_cast<Lv2World*> (self)->map (uri);
    };
    unmapData.handle = this;
    unmapData.unmap = [] (LV2_URID_Unmap_Handle self, LV2_URID urid)
    {
        const auto& known = static_cast<Lv2World*> (self)->uris;
        // Ids start at 1, so 0 and anything past the table give null. The pointer returned is to
        // the table's own string, not to a copy.
        return urid >= 1 && urid <= known.size() ? known[urid - 1].c_str() : nullptr;
    };
}

// The plug-in pointers handed out by plugin() belong to this world and end with it, so an instance
// made from one has to be destroyed first.
Lv2World::~Lv2World() { lilv_world_free (world); }

// Null when no loaded plug-in has this URI. The result stays the world's property; only the lookup
// node is freed here.
const LilvPlugin* Lv2World::plugin (const std::string& uri) const
{
    LilvNode* node = lilv_new_uri (world, uri.c_str());
    const auto* result = lilv_plugins_get_by_uri (lilv_world_get_all_plugins (world), node);
    lilv_node_free (node);
    return result;
}

// The id is the URI's position in the table plus one: the first URI gets 1 and sits at index 0,
// the second gets 2. A URI seen before inserts nothing and keeps its id, so ids never change once
// given out. The table and the lookup must grow together, or unmapping returns the wrong URI.
LV2_URID Lv2World::map (const std::string& uri)
{
    const auto [it, inserted] = ids.emplace (uri, (LV2_URID) (uris.size() + 1));
    if (inserted)
        uris.push_back (uri);
    return it->second;
}

// The same range check as the feature callback, but an unknown id gives an empty string here
// instead of null.
std::string Lv2World::unmap (LV2_URID urid) const
{
    return urid >= 1 && urid <= uris.size() ? uris[urid - 1] : std::string();
}

//===========================================================================================
Lv2Instance::Lv2Instance (Lv2World& w, const LilvPlugin* p, double sampleRate, int maxBlockLength, BlockLengthOption option, HostFeatures hostFeatures)
    : world (w),
      plugin (p),
      inputBuffer (atomBufferSize / 8),
      outputBuffer (atomBufferSize / 8),
      atomPorts (hostFeatures == HostFeatures::all)
{
    // The options carry pointers to these values, not copies, so they are members and are set
    // before instantiation. The 16-bit one is clamped: 65536 is offered as 32767, where a plain
    // cast would wrap it to 0.
    blockLength64 = maxBlockLength;
    blockLength32 = maxBlockLength;
    blockLength16 = (std::int16_t) std::min (maxBlockLength, 32767);
    sequenceSize = (std::int32_t) atomBufferSize;

    const auto intType = world.map (LV2_ATOM__Int);
    LV2_Options_Option length { LV2_OPTIONS_INSTANCE, 0, world.map (LV2_BUF_SIZE__maxBlockLength), 4, intType, &blockLength32 };
    // Each case changes how the same block length is presented. int64 and int16 alter the size to
    // 8 or 2 bytes but leave the type as Int; only long64 changes the type along with the size.
    // For none the entry stays as it is, because the array without it is chosen below.
    switch (option)
    {
        case BlockLengthOption::int32:
            break;
        case BlockLengthOption::int64:
            length.size = 8;
            length.value = &blockLength64;
            break;
        case BlockLengthOption::long64:
            length.size = 8;
            length.type = world.map (LV2_ATOM__Long);
            length.value = &blockLength64;
            break;
        case BlockLengthOption::int16:
            length.size = 2;
            length.value = &blockLength16;
            break;
        case BlockLengthOption::none:
            break;
    }

    const LV2_Options_Option sequence { LV2_OPTIONS_INSTANCE, 0, world.map (LV2_BUF_SIZE__sequenceSize), 4, intType, &sequenceSize };
    // An entry with key 0 and a null value ends the list; the plug-in has no other way to tell its
    // length.
    const LV2_Options_Option end { LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr };
    // The arrays copy the length entry, so they must be built after the switch has settled it.
    const LV2_Options_Option withLength[] { length, sequence, end };
    const LV2_Options_Option withoutLength[] { sequence, end };
    const auto* options = option == BlockLengthOption::none ? withoutLength : withLength;

    const LV2_Feature mapFeature { LV2_URID__map, world.mapFeature() };
    const LV2_Feature unmapFeature { LV2_URID__unmap, world.unmapFeature() };
    const LV2_Feature optionsFeature { LV2_OPTIONS__options, const_cast<LV2_Options_Option*> (options) };
    const LV2_Feature boundedFeature { LV2_BUF_SIZE__boundedBlockLength, nullptr };
    const LV2_Feature* features[] { &mapFeature, &unmapFeature, &optionsFeature, &boundedFeature, nullptr };

    // Without HostFeatures::all the list is null and the plug-in gets none of the features above.
    // When instantiation fails the handle stays null and no port is set up, so callers check the
    // instance before using it.
    handle = lilv_plugin_instantiate (plugin, sampleRate, hostFeatures == HostFeatures::all ? features : nullptr);
    if (handle == nullptr)
        return;

    // Every control port at its default (the outputs at 0), as lilv's hosts start them.
    LilvNode* controlClass = lilv_new_uri (world.get(), LV2_CORE__ControlPort);
    for (std::uint32_t i = 0, n = lilv_plugin_get_num_ports (plugin); i < n; ++i)
    {
        const auto* port = lilv_plugin_get_port_by_index (plugin, i);
        if (! lilv_port_is_a (plugin, port, controlClass))
            continue;
        // Stays null for a port that declares no default, which then starts at 0.
        LilvNode* value = nullptr;
        lilv_port_get_range (plugin, port, &value, nullptr, nullptr);
        controls[i] = value != nullptr ? lilv_node_as_float (value) : 0.0f;
        lilv_node_free (value);
        // The plug-in keeps this address and reads or writes the value there on each run. The
        // map's entries must therefore stay in place for the life of the instance.
        lilv_instance_connect_port (handle, i, &controls[i]);
    }
    lilv_node_free (controlClass);

    const auto port = [this] (const char* symbol)
    {
        LilvNode* node = lilv_new_string (world.get(), symbol);
        const auto* result = lilv_plugin_get_port_by_symbol (plugin, node);
        lilv_node_free (node);
        if (result == nullptr)
            throw std::runtime_error (std::string ("the plug-in has no port \"") + symbol + "\"");
        return lilv_port_get_index (plugin, result);
    };

    // The atom buffers keep their addresses, so connecting them once is enough, unlike the audio
    // ports, which run() connects on each call.
    if (atomPorts)
    {
        lilv_instance_connect_port (handle, port ("in"), inputBuffer.data());
        lilv_instance_connect_port (handle, port ("out"), outputBuffer.data());
    }
    lilv_instance_activate (handle);
}

Lv2Instance::~Lv2Instance()
{
    if (handle != nullptr)
    {
        lilv_instance_deactivate (handle);
        lilv_instance_free (handle);
    }
}

// Only queues the message; the next run() sends it as a patch:Set at frame 0. Several calls before
// a run arrive in the order they were made.
void Lv2Instance::set (const std::string& parameterUri, float value)
{
    pending.push_back ({ false, world.map (parameterUri), value });
}

// Queues a patch:Get. Its property and value are placeholders that run() does not write.
void Lv2Instance::get() { pending.push_back ({ true, 0, 0.0f }); }

// The type is an already mapped URID. Raw events follow all queued set and get messages in the
// next block, whatever the order of the calls.
void Lv2Instance::send (std::uint32_t type, std::vector<std::uint8_t> body) { rawEvents.emplace_back (type, std::move (body)); }

namespace
{
std::uint32_t portIndex (Lv2World& world, const LilvPlugin* plugin, const std::string& symbol)
{
    LilvNode* node = lilv_new_string (world.get(), symbol.c_str());
    const auto* result = lilv_plugin_get_port_by_symbol (plugin, node);
    lilv_node_free (node);
    if (result == nullptr)
        throw std::runtime_error ("the plug-in has no port \"" + symbol + "\"");
    return lilv_port_get_index (plugin, result);
}
} // namespace

// Writes where the plug-in's port points, so the value counts from the next run. An unknown symbol
// throws runtime_error; a port that is not a control port has no entry, and at() throws
// out_of_range.
void Lv2Instance::setPort (const std::string& symbol, float value) { controls.at (portIndex (world, plugin, symbol)) = value; }

float Lv2Instance::port (const std::string& symbol) const { return controls.at (portIndex (world, plugin, symbol)); }

// Processes one block in place from the caller's view: left and right are the input and are
// overwritten with the output. The result maps property URIs to the float values the plug-in
// reported with patch:Set during this block.
std::map<std::string, float> Lv2Instance::run (float* left, float* right, int frames)
{
    const auto symbolIndex = [this] (const char* symbol)
    {
        LilvNode* node = lilv_new_string (world.get(), symbol);
        const auto index = lilv_port_get_index (plugin, lilv_plugin_get_port_by_symbol (plugin, node));
        lilv_node_free (node);
        return index;
    };

    // Audio in and out are separate buffers, as a host that does not run in place has them.
    std::vector<float> inLeft (left, left + frames), inRight (right, right + frames);
    // The input copies live only until this call returns, so the audio ports have to be connected
    // anew before each run.
    lilv_instance_connect_port (handle, symbolIndex ("audio_in_1"), inLeft.data());
    lilv_instance_connect_port (handle, symbolIndex ("audio_in_2"), inRight.data());
    lilv_instance_connect_port (handle, symbolIndex ("audio_out_1"), left);
    lilv_instance_connect_port (handle, symbolIndex ("audio_out_2"), right);

    LV2_Atom_Forge forge;
    lv2_atom_forge_init (&forge, world.mapFeature());
    lv2_atom_forge_set_buffer (&forge, reinterpret_cast<std::uint8_t*> (inputBuffer.data()), atomBufferSize);
    LV2_Atom_Forge_Frame sequence;
    // Unit 0 means that event times count audio frames.
    lv2_atom_forge_sequence_head (&forge, &sequence, 0);

    const auto patchSet = world.map (LV2_PATCH__Set), patchGet = world.map (LV2_PATCH__Get);
    const auto patchProperty = world.map (LV2_PATCH__property), patchValue = world.map (LV2_PATCH__value);

    for (const auto& message : pending)
    {
        LV2_Atom_Forge_Frame object;
        lv2_atom_forge_frame_time (&forge, 0);
        lv2_atom_forge_object (&forge, &object, 0, message.isGet ? patchGet : patchSet);
        if (! message.isGet)
        {
            lv2_atom_forge_key (&forge, patchProperty);
            lv2_atom_forge_urid (&forge, message.property);
            lv2_atom_forge_key (&forge, patchValue);
            lv2_atom_forge_float (&forge, message.value);
        }
        // Closes the object before the next event; otherwise that event's bytes would be counted
        // as part of this one.
        lv2_atom_forge_pop (&forge, &object);
    }
    for (const auto& [type, body] : rawEvents)
    {
        lv2_atom_forge_frame_time (&forge, 0);
        // Writes only the header with the body's size. The write that follows adds the body and
        // pads it to 8 bytes: a body of 5 bytes takes 8, while its stated size remains 5.
        lv2_atom_forge_atom (&forge, (std::uint32_t) body.size(), type);
        if (! body.empty())
            lv2_atom_forge_write (&forge, body.data(), (std::uint32_t) body.size());
    }
    lv2_atom_forge_pop (&forge, &sequence);
    pending.clear();
    rawEvents.clear();

    // The notify port: its size is the room the plug-in may fill.
    auto* out = reinterpret_cast<LV2_Atom_Sequence*> (outputBuffer.data());
    std::map<std::string, float> reported;
    objectTypes.clear();
    // With the atom ports unconnected there is nothing to read back, and the queued messages have
    // already been cleared.
    if (! atomPorts)
    {
        lilv_instance_run (handle, (std::uint32_t) frames);
        return reported;
    }
    // The size leaves out the 8-byte atom header: 65536 - 8 = 65528. It is set again before each
    // run because the plug-in replaces it with the size of what it wrote.
    out->atom.size = (std::uint32_t) (atomBufferSize - sizeof (LV2_Atom));
    out->atom.type = world.map (LV2_ATOM__Chunk);

    lilv_instance_run (handle, (std::uint32_t) frames);

    const auto objectType = world.map (LV2_ATOM__Object), floatType = world.map (LV2_ATOM__Float);
    const auto uridType = world.map (LV2_ATOM__URID);

    // Still a Chunk means that the plug-in wrote no sequence, so there are no events to walk.
    if (out->atom.type != world.map (LV2_ATOM__Sequence))
        return reported;

    LV2_ATOM_SEQUENCE_FOREACH (out, event)
    {
        if (event->body.type != objectType)
            continue;
        const auto* object = reinterpret_cast<const LV2_Atom_Object*> (&event->body);
        // Each object's type is recorded, patch:Set or not, and the list covers the latest block
        // only.
        objectTypes.push_back (world.unmap (object->body.otype));
        if (object->body.otype != patchSet)
            continue;
        const LV2_Atom* property = nullptr;
        const LV2_Atom* value = nullptr;
        // A key missing from the object leaves its pointer null, hence the checks below; the final
        // 0 ends the key list. If one block sets a property twice, the later value wins.
        lv2_atom_object_get (object, patchProperty, &property, patchValue, &value, 0);
        if (property != nullptr && property->type == uridType && value != nullptr && value->type == floatType)
            reported[world.unmap (reinterpret_cast<const LV2_Atom_URID*> (property)->body)] =
                reinterpret_cast<const LV2_Atom_Float*> (value)->body;
    }

    return reported;
}

// The caller owns the returned state and frees it. No directories are passed, so the state has no
// place for files.
LilvState* Lv2Instance::save()
{
    const LV2_Feature mapFeature { LV2_URID__map, world.mapFeature() };
    const LV2_Feature* features[] { &mapFeature, nullptr };
    // lilv asks for each input port's value by symbol.
    const auto getValue = [] (const char* symbol, void* self, std::uint32_t* size, std::uint32_t* type) -> const void*
    {
        auto& host = *static_cast<Lv2Instance*> (self);
        LilvNode* node = lilv_new_string (host.world.get(), symbol);
        const auto* port = lilv_plugin_get_port_by_symbol (host.plugin, node);
        lilv_node_free (node);
        const auto it = port != nullptr ? host.controls.find (lilv_port_get_index (host.plugin, port)) : host.controls.end();
        // A symbol without a control entry, such as an audio port's, yields null and leaves size
        // and type untouched.
        if (it == host.controls.end())
            return nullptr;
        *size = sizeof (float);
        *type = host.world.map (LV2_ATOM__Float);
        return &it->second;
    };
    return lilv_state_new_from_instance (plugin, handle, world.mapFeature(), nullptr, nullptr, nullptr, nullptr, getValue, this, 0, features);
}

void Lv2Instance::restore (const LilvState* state)
{
    const LV2_Feature mapFeature { LV2_URID__map, world.mapFeature() };
    const LV2_Feature* features[] { &mapFeature, nullptr };
    // Cleared first, so that it afterwards holds just the ports this state carried and the host
    // accepted.
    restoredPorts.clear();
    const auto setValue = [] (const char* symbol, void* self, const void* value, std::uint32_t size, std::uint32_t type)
    {
        auto& host = *static_cast<Lv2Instance*> (self);
        // Only a 4-byte Float is taken; a port value of another type is skipped and the control
        // keeps its current value.
        if (size != sizeof (float) || type != host.world.map (LV2_ATOM__Float))
            return;
        float v;
        std::memcpy (&v, value, sizeof (v));
        LilvNode* node = lilv_new_string (host.world.get(), symbol);
        const auto* port = lilv_plugin_get_port_by_symbol (host.plugin, node);
        lilv_node_free (node);
        // The count check matters because operator[] below would otherwise create an entry that no
        // port is connected to.
        if (port == nullptr || host.controls.count (lilv_port_get_index (host.plugin, port)) == 0)
            return;
        host.controls[lilv_port_get_index (host.plugin, port)] = v;
        host.restoredPorts[symbol] = v;
    };
    lilv_state_restore (state, handle, setValue, this, 0, features);
}
} // namespace vorlix::lv2test
