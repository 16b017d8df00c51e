// SPDX-License-Identifier: GPL-3.0-or-later
// The built LV2 bundle loaded from disk by a small lilv host, as an LV2 host loads it: the values
// it reports, the block length option, the bit scale points, its presets, and renders compared
// bit for bit with the VST3 bundle's through vorlix-host.

#include "Lv2Host.h"

#include <gtest/gtest.h>

#include <lv2/core/lv2.h>
#include <lv2/presets/presets.h>
#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace
{
using namespace vorlix::lv2test;
namespace fs = std::filesystem;

const std::string pluginUri = "https://quorvel.example/plugins/vorlix";
constexpr double sampleRate = 48000.0;
constexpr int blockSize = 512;

std::string environment (const char* name)
{
    const auto* value = std::getenv (name);
    if (value == nullptr || *value == '\0')
        throw std::runtime_error (std::string (name) + " is not set");
    return value;
}

// The parameter IDs as the bundle's description names them (JUCE escapes the space as %20, and
// the % as _).
std::string parameterUri (const std::string& id)
{
    std::string escaped;
    for (const auto c : id)
        escaped += c == ' ' ? std::string ("_20") : std::string (1, c);
    return pluginUri + ":" + escaped;
}

const std::vector<std::string>& parameterIds()
{
    static const std::vector<std::string> ids { "BIT 8", "BIT 7", "BIT 6", "BIT 5", "BIT 4", "BIT 3", "BIT 2", "BIT 1", "PRE GAIN", "POST GAIN", "BLEND" };
    return ids;
}

struct Stereo
{
    std::vector<float> left, right;
};

// A second of a swelling sine on the left (driven past full scale, so that it folds) and
// pseudo-random noise on the right, then a quiet tail long enough for the silence fade.
Stereo testSignal()
{
    Stereo s;
    std::uint32_t seed = 12345;
    for (int i = 0; i < 24000; ++i)
    {
        const auto quiet = i >= 23000;
        seed = seed * 1664525u + 1013904223u;
        const auto noise = (float) ((double) (seed >> 8) / 8388608.0 - 1.0);
        s.left.push_back (quiet ? 0.0f : (float) (1.4 * i / 23000.0 * std::sin (2.0 * M_PI * 440.0 * i / sampleRate)));
        s.right.push_back (quiet ? 1.0e-4f * noise : 0.7f * noise);
    }
    return s;
}

void writeWav (const fs::path& path, const Stereo& s)
{
    SF_INFO info {};
    info.samplerate = (int) sampleRate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open (path.c_str(), SFM_WRITE, &info);
    ASSERT_NE (file, nullptr) << sf_strerror (nullptr);
    std::vector<float> frames;
    for (size_t i = 0; i < s.left.size(); ++i)
        frames.insert (frames.end(), { s.left[i], s.right[i] });
    sf_writef_float (file, frames.data(), (sf_count_t) s.left.size());
    sf_close (file);
}

Stereo readWav (const fs::path& path)
{
    SF_INFO info {};
    SNDFILE* file = sf_open (path.c_str(), SFM_READ, &info);
    if (file == nullptr || info.channels != 2)
        throw std::runtime_error ("cannot read a stereo file " + path.string());
    std::vector<float> frames ((size_t) info.frames * 2);
    sf_readf_float (file, frames.data(), info.frames);
    sf_close (file);
    Stereo s;
    for (size_t i = 0; i < frames.size(); i += 2)
    {
        s.left.push_back (frames[i]);
        s.right.push_back (frames[i + 1]);
    }
    return s;
}

// Runs vorlix-host with the arguments; fails the test on a non-zero exit.
void runHost (const std::vector<std::string>& arguments)
{
    std::vector<char*> argv;
    auto host = environment ("VORLIX_HOST");
    argv.push_back (host.data());
    auto copies = arguments;
    for (auto& a : copies)
        argv.push_back (a.data());
    argv.push_back (nullptr);

    const auto child = fork();
    if (child == 0)
    {
        freopen ("/dev/null", "w", stdout);
        execv (argv[0], argv.data());
        _exit (127);
    }
    int status = 0;
    waitpid (child, &status, 0);
    ASSERT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0) << "vorlix-host render failed";
}

// The VST3 bundle's render of the test signal through vorlix-host, with its options.
Stereo renderVst3 (const std::vector<std::string>& options)
{
    const auto folder = fs::temp_directory_path() / ("vorlix-lv2-" + std::to_string (getpid()));
    fs::create_directories (folder);
    const auto in = folder / "in.wav", out = folder / "out.wav";
    writeWav (in, testSignal());
    std::vector<std::string> arguments { "render", environment ("VORLIX_VST3"), in, out, "--block", std::to_string (blockSize) };
    arguments.insert (arguments.end(), options.begin(), options.end());
    runHost (arguments);
    auto result = readWav (out);
    fs::remove_all (folder);
    return result;
}

// The LV2 instance's render of the test signal in blocks of blockSize.
Stereo renderLv2 (Lv2Instance& instance)
{
    auto s = testSignal();
    for (size_t start = 0; start < s.left.size(); start += blockSize)
    {
        const auto n = std::min ((size_t) blockSize, s.left.size() - start);
        instance.run (s.left.data() + start, s.right.data() + start, (int) n);
    }
    return s;
}

void expectIdentical (const Stereo& actual, const Stereo& expected, const std::string& what)
{
    ASSERT_EQ (actual.left.size(), expected.left.size()) << what;
    for (size_t i = 0; i < actual.left.size(); ++i)
    {
        // Bit for bit, the sign of a zero included.
        ASSERT_EQ (std::memcmp (&actual.left[i], &expected.left[i], sizeof (float)), 0)
            << what << ": left frame " << i << " is " << actual.left[i] << ", the VST3 gives " << expected.left[i];
        ASSERT_EQ (std::memcmp (&actual.right[i], &expected.right[i], sizeof (float)), 0)
            << what << ": right frame " << i << " is " << actual.right[i] << ", the VST3 gives " << expected.right[i];
    }
}

class Lv2Bundle : public ::testing::Test
{
protected:
    Lv2World world { environment ("VORLIX_LV2") };
    const LilvPlugin* plugin = world.plugin (pluginUri);

    void SetUp() override { ASSERT_NE (plugin, nullptr) << "the bundle has no plug-in " << pluginUri; }

    // The values reported in one block of silence of a few frames.
    static std::map<std::string, float> reportedValues (Lv2Instance& instance)
    {
        float left[4] {}, right[4] {};
        return instance.run (left, right, 4);
    }

    // Each preset of the bundle, as lilv reads it from the description: label and state.
    std::vector<std::pair<std::string, LilvState*>> presets()
    {
        std::vector<std::pair<std::string, LilvState*>> result;
        LilvNode* presetClass = lilv_new_uri (world.get(), LV2_PRESETS__Preset);
        LilvNode* label = lilv_new_uri (world.get(), LILV_NS_RDFS "label");
        LilvNodes* related = lilv_plugin_get_related (plugin, presetClass);
        LILV_FOREACH (nodes, i, related)
        {
            const auto* preset = lilv_nodes_get (related, i);
            lilv_world_load_resource (world.get(), preset);
            LilvNodes* labels = lilv_world_find_nodes (world.get(), preset, label, nullptr);
            const std::string name = labels != nullptr && lilv_nodes_size (labels) > 0
                                         ? lilv_node_as_string (lilv_nodes_get_first (labels))
                                         : "";
            lilv_nodes_free (labels);
            result.emplace_back (name, lilv_state_new_from_world (world.get(), world.mapFeature(), preset));
        }
        lilv_nodes_free (related);
        lilv_node_free (label);
        lilv_node_free (presetClass);
        return result;
    }
};

// Reported values against expected ones; the gains are snapped to their steps of 0.001 in float.
void expectValues (const std::map<std::string, float>& reported, const std::map<std::string, float>& expected, const char* when)
{
    ASSERT_EQ (reported.size(), expected.size()) << when;
    for (const auto& [uri, value] : expected)
    {
        const auto it = reported.find (uri);
        ASSERT_NE (it, reported.end()) << when << ": " << uri << " was not reported";
        EXPECT_NEAR (it->second, value, 1.0e-6) << when << ": " << uri;
    }
}

// The first preset of presets/factory.txt that sets parameter values, and those values.
std::pair<std::string, std::map<std::string, float>> firstPresetWithValues()
{
    std::ifstream list (environment ("VORLIX_PRESET_LIST"));
    std::string line;
    while (std::getline (list, line))
    {
        const auto trim = [] (std::string s)
        {
            s.erase (0, s.find_first_not_of (" \t"));
            s.erase (s.find_last_not_of (" \t\r") + 1);
            return s;
        };
        const auto first = line.find ('|'), second = line.rfind ('|');
        if (line.empty() || line[0] == '#' || first == std::string::npos || first == second)
            continue;

        std::map<std::string, float> values;
        std::stringstream items (line.substr (second + 1));
        std::string item;
        while (std::getline (items, item, ','))
            if (const auto equals = item.find ('='); equals != std::string::npos)
                values[trim (item.substr (0, equals))] = std::stof (item.substr (equals + 1));
        if (! values.empty())
            return { trim (line.substr (0, first)), values };
    }
    throw std::runtime_error ("the preset list sets no parameter value");
}

std::map<std::string, float> defaults()
{
    std::map<std::string, float> values;
    for (const auto& id : parameterIds())
        values[parameterUri (id)] = 1.0f;
    return values;
}

TEST_F (Lv2Bundle, ReportsEveryValueAfterInstantiationRestoreAndGet)
{
    Lv2Instance instance (world, plugin, sampleRate, blockSize);
    ASSERT_NE (instance.instance(), nullptr);

    // After instantiation: all eleven at their defaults, once.
    expectValues (reportedValues (instance), defaults(), "after instantiation");
    EXPECT_TRUE (reportedValues (instance).empty());

    // A host's patch:Get is answered with all of them.
    instance.get();
    expectValues (reportedValues (instance), defaults(), "after patch:Get");

    // After a restore: all eleven, with the restored values, unchanged ones included.
    const auto [presetName, settings] = firstPresetWithValues();
    auto expected = defaults();
    for (const auto& [id, value] : settings)
        expected[parameterUri (id)] = value;

    for (auto& [name, state] : presets())
    {
        if (name == presetName)
        {
            instance.restore (state);
            expectValues (reportedValues (instance), expected, "after a preset");
        }
        lilv_state_free (state);
    }

    // A state the host saved and hands back.
    instance.set (parameterUri ("PRE GAIN"), 0.25f);
    reportedValues (instance);
    LilvState* saved = instance.save();
    ASSERT_NE (saved, nullptr);
    Lv2Instance other (world, plugin, sampleRate, blockSize);
    reportedValues (other);
    other.restore (saved);
    expected[parameterUri ("PRE GAIN")] = 0.25f;
    expectValues (reportedValues (other), expected, "after a saved state");
    lilv_state_free (saved);
}

TEST_F (Lv2Bundle, BlockLengthOptionWidths)
{
    const struct
    {
        BlockLengthOption option;
        bool accepted;
        const char* what;
    } cases[] {
        { BlockLengthOption::int32, true, "atom:Int, 4 bytes" },
        { BlockLengthOption::int64, true, "atom:Int, 8 bytes (Audacity 3.2.4)" },
        { BlockLengthOption::long64, true, "atom:Long" },
        { BlockLengthOption::int16, false, "atom:Int, 2 bytes" },
    };

    for (const auto& c : cases)
    {
        Lv2Instance instance (world, plugin, sampleRate, blockSize, c.option);
        EXPECT_EQ (instance.instance() != nullptr, c.accepted) << c.what;
        if (instance.instance() != nullptr)
        {
            // The full block length runs.
            std::vector<float> left (blockSize, 0.25f), right (blockSize, -0.25f);
            instance.run (left.data(), right.data(), blockSize);
            EXPECT_NE (left[blockSize - 1], 0.0f) << c.what;
        }
    }
}

// The scale points a host offers as a menu: the plain values 1, 2, 3 named after the bit modes.
TEST_F (Lv2Bundle, BitScalePointsAreTheModes)
{
    // The parameters are described in dsp.ttl, which lilv reads only when asked to.
    lilv_world_load_resource (world.get(), lilv_plugin_get_uri (plugin));
    LilvNode* scalePoint = lilv_new_uri (world.get(), LV2_CORE__scalePoint);
    LilvNode* value = lilv_new_uri (world.get(), LILV_NS_RDF "value");
    LilvNode* label = lilv_new_uri (world.get(), LILV_NS_RDFS "label");

    for (int bit = 1; bit <= 8; ++bit)
    {
        LilvNode* parameter = lilv_new_uri (world.get(), parameterUri ("BIT " + std::to_string (bit)).c_str());
        std::map<float, std::string> points;
        LilvNodes* nodes = lilv_world_find_nodes (world.get(), parameter, scalePoint, nullptr);
        LILV_FOREACH (nodes, i, nodes)
        {
            const auto* point = lilv_nodes_get (nodes, i);
            LilvNode* v = lilv_world_get (world.get(), point, value, nullptr);
            LilvNode* l = lilv_world_get (world.get(), point, label, nullptr);
            if (v != nullptr && l != nullptr)
                points[lilv_node_as_float (v)] = lilv_node_as_string (l);
            lilv_node_free (v);
            lilv_node_free (l);
        }
        lilv_nodes_free (nodes);
        lilv_node_free (parameter);

        const std::map<float, std::string> expected { { 1.0f, "pass" }, { 2.0f, "flip" }, { 3.0f, "clear" } };
        EXPECT_EQ (points, expected) << "bit " << bit;
    }

    lilv_node_free (label);
    lilv_node_free (value);
    lilv_node_free (scalePoint);
}

// Every factory preset: the bundle lists the same names as the VST3 preset files, and each
// renders as its .vstpreset does through the VST3 bundle.
TEST_F (Lv2Bundle, FactoryPresetsRenderAsTheVst3Presets)
{
    const fs::path folder = environment ("VORLIX_FACTORY_PRESETS");
    std::set<std::string> files, labels;
    for (const auto& entry : fs::directory_iterator (folder))
        if (entry.path().extension() == ".vstpreset")
            files.insert (entry.path().stem().string());

    for (auto& [name, state] : presets())
    {
        labels.insert (name);
        ASSERT_NE (state, nullptr) << name;
        Lv2Instance instance (world, plugin, sampleRate, blockSize);
        instance.restore (state);
        lilv_state_free (state);

        if (files.count (name) != 0)
            expectIdentical (renderLv2 (instance), renderVst3 ({ "--preset", (folder / (name + ".vstpreset")).string() }), name);
    }

    EXPECT_FALSE (files.empty());
    EXPECT_EQ (labels, files);
}
} // namespace

namespace
{
// The value of the scale point with the given label of a bit parameter, as a host offering the
// points as a menu sends it.
float scalePointValue (Lv2World& world, const LilvPlugin* plugin, const std::string& id, const std::string& wanted)
{
    lilv_world_load_resource (world.get(), lilv_plugin_get_uri (plugin));
    LilvNode* parameter = lilv_new_uri (world.get(), parameterUri (id).c_str());
    LilvNode* scalePoint = lilv_new_uri (world.get(), LV2_CORE__scalePoint);
    LilvNode* value = lilv_new_uri (world.get(), LILV_NS_RDF "value");
    LilvNode* label = lilv_new_uri (world.get(), LILV_NS_RDFS "label");
    float result = -1.0f;
    LilvNodes* nodes = lilv_world_find_nodes (world.get(), parameter, scalePoint, nullptr);
    LILV_FOREACH (nodes, i, nodes)
    {
        LilvNode* v = lilv_world_get (world.get(), lilv_nodes_get (nodes, i), value, nullptr);
        LilvNode* l = lilv_world_get (world.get(), lilv_nodes_get (nodes, i), label, nullptr);
        if (v != nullptr && l != nullptr && wanted == lilv_node_as_string (l))
            result = lilv_node_as_float (v);
        lilv_node_free (v);
        lilv_node_free (l);
    }
    lilv_nodes_free (nodes);
    for (auto* node : { parameter, scalePoint, value, label })
        lilv_node_free (node);
    return result;
}

std::string plainText (float value)
{
    std::ostringstream text;
    text << value;
    return text.str();
}

// Settings sent as patch:Set messages with the first block render as the VST3 does with the same
// settings; the bit modes are sent as the values of their scale points.
TEST_F (Lv2Bundle, SettingsSentWithTheFirstBlockRenderAsTheVst3)
{
    const auto flip = scalePointValue (world, plugin, "BIT 3", "flip");
    const auto clear = scalePointValue (world, plugin, "BIT 6", "clear");
    ASSERT_EQ (flip, 2.0f);
    ASSERT_EQ (clear, 3.0f);

    const std::vector<std::vector<std::pair<std::string, float>>> cases {
        {},
        { { "BIT 3", flip } },
        { { "BIT 6", clear }, { "BIT 1", clear } },
        { { "BIT 8", flip }, { "PRE GAIN", 1.7f }, { "BLEND", 0.4f }, { "POST GAIN", 0.6f } },
    };

    for (const auto& settings : cases)
    {
        std::vector<std::string> options;
        std::string what = "defaults";
        Lv2Instance instance (world, plugin, sampleRate, blockSize);
        for (const auto& [id, value] : settings)
        {
            instance.set (parameterUri (id), value);
            options.insert (options.end(), { "--set", id + "=" + plainText (value) });
            what = (what == "defaults" ? "" : what + ", ") + id + "=" + plainText (value);
        }
        expectIdentical (renderLv2 (instance), renderVst3 (options), what);
    }
}

// A message is in force from the first frame of the block it comes with: the frames before are
// the defaults' render, those from it on the render with the new settings.
TEST_F (Lv2Bundle, AMessageTakesEffectFromTheBlockItComesWith)
{
    constexpr size_t changeBlock = 10;
    const auto before = renderVst3 ({});
    const auto after = renderVst3 ({ "--set", "POST GAIN=0.5", "--set", "BIT 7=2" });

    Lv2Instance instance (world, plugin, sampleRate, blockSize);
    auto s = testSignal();
    for (size_t start = 0, block = 0; start < s.left.size(); start += blockSize, ++block)
    {
        if (block == changeBlock)
        {
            instance.set (parameterUri ("POST GAIN"), 0.5f);
            instance.set (parameterUri ("BIT 7"), 2.0f);
        }
        const auto n = std::min ((size_t) blockSize, s.left.size() - start);
        instance.run (s.left.data() + start, s.right.data() + start, (int) n);
    }

    Stereo expected;
    const auto split = changeBlock * blockSize;
    for (size_t i = 0; i < s.left.size(); ++i)
    {
        expected.left.push_back ((i < split ? before : after).left[i]);
        expected.right.push_back ((i < split ? before : after).right[i]);
    }
    expectIdentical (s, expected, "a change with block 10");
}
} // namespace
