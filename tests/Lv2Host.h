// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A small offline LV2 host on lilv, as the LV2 tests use it: it loads one bundle from disk,
// instantiates its plug-in with the usual features (or none, as lv2apply does), connects every
// control port to a value of its own (at the port's default), runs blocks of stereo audio with
// parameter messages on the atom port and collects the values the plug-in reports there.

#include <lilv/lilv.h>
#include <lv2/urid/urid.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vorlix::lv2test
{
// How the host passes the maximum block length.
enum class BlockLengthOption
{
    int32,  // an atom:Int with a 4-byte body, as the LV2 atom vocabulary defines it
    int64,  // an atom:Int with an 8-byte body, as Audacity 3.2.4 passes it
    long64, // an atom:Long
    int16,  // an atom:Int with a 2-byte body, which no host should send
    none    // no maximum block length among the options
};

// What the host gives the instance.
enum class HostFeatures
{
    all, // urid:map and unmap, the options and a bounded block length
    none // nothing, and the atom ports left unconnected (lv2apply, ecasound)
};

class Lv2World
{
public:
    // Loads the LV2 vocabularies installed with the system and the bundle at BUNDLEPATH.
    explicit Lv2World (const std::string& bundlePath);
    ~Lv2World();

    LilvWorld* get() const noexcept { return world; }
    const LilvPlugin* plugin (const std::string& uri) const;

    LV2_URID map (const std::string& uri);
    std::string unmap (LV2_URID urid) const;
    LV2_URID_Map* mapFeature() noexcept { return &mapData; }
    LV2_URID_Unmap* unmapFeature() noexcept { return &unmapData; }

private:
    LilvWorld* world = nullptr;
    std::map<std::string, LV2_URID> ids;
    std::vector<std::string> uris;
    LV2_URID_Map mapData {};
    LV2_URID_Unmap unmapData {};
};

class Lv2Instance
{
public:
    // Instantiates the plug-in; instance() is null when the plug-in refuses.
    Lv2Instance (Lv2World& world, const LilvPlugin* plugin, double sampleRate, int maxBlockLength, BlockLengthOption option = BlockLengthOption::int32, HostFeatures features = HostFeatures::all);
    ~Lv2Instance();

    LilvInstance* instance() const noexcept { return handle; }

    // Queues a patch:Set of the parameter with the given URI, or a patch:Get, for the next run.
    void set (const std::string& parameterUri, float value);
    void get();
    // Queues an event of any type with the given body bytes, as a faulty host might send it.
    void send (std::uint32_t type, std::vector<std::uint8_t> body);

    // The host's value of the control port with the given symbol, which the next run passes.
    void setPort (const std::string& symbol, float value);
    float port (const std::string& symbol) const;

    // Runs one block in place on the two channels; returns the patch:Set values the plug-in sent
    // in that block, by parameter URI.
    std::map<std::string, float> run (float* left, float* right, int frames);

    // The type of every object the plug-in sent on the notify port in the last run, in order.
    const std::vector<std::string>& sentObjectTypes() const noexcept { return objectTypes; }

    // The plug-in's state through its state interface with the host's control port values, and a
    // state restored (a preset's, or one saved before), whose port values the host's ports take.
    LilvState* save();
    void restore (const LilvState* state);

    // The port values the last restore set, by symbol.
    const std::map<std::string, float>& restoredPortValues() const noexcept { return restoredPorts; }

private:
    struct Message
    {
        bool isGet;
        LV2_URID property;
        float value;
    };

    Lv2World& world;
    const LilvPlugin* plugin;
    LilvInstance* handle = nullptr;
    // Atom buffers as 64-bit words, so that the sequences in them are aligned as atoms must be.
    std::vector<std::uint64_t> inputBuffer, outputBuffer;
    std::vector<Message> pending;
    std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> rawEvents;
    bool atomPorts = true;
    // Every control port's value, by port index (std::map: the addresses stay put).
    std::map<std::uint32_t, float> controls;
    std::map<std::string, float> restoredPorts;
    std::vector<std::string> objectTypes;
    std::int64_t blockLength64 = 0;
    std::int32_t blockLength32 = 0, sequenceSize = 0;
    std::int16_t blockLength16 = 0;
};
} // namespace vorlix::lv2test
