// SPDX-License-Identifier: GPL-3.0-or-later
// The built LV2 bundle loaded from disk by a small lilv host, as an LV2 host loads it: its control
// ports, the block length and features it needs, its presets and the states of the 1.0.0 bundle,
// and renders compared bit for bit with the VST3 bundle's through vorlix-host.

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

// The port symbol of a parameter: the same escaped ID.
std::string portSymbol (const std::string& id) { return parameterUri (id).substr (pluginUri.size() + 1); }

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
        // Bit for bit, the sign of a zero included (and a NaN's payload).
        // NOLINTBEGIN(bugprone-suspicious-memory-comparison)
        ASSERT_EQ (std::memcmp (&actual.left[i], &expected.left[i], sizeof (float)), 0)
            << what << ": left frame " << i << " is " << actual.left[i] << ", the VST3 gives " << expected.left[i];
        ASSERT_EQ (std::memcmp (&actual.right[i], &expected.right[i], sizeof (float)), 0)
            << what << ": right frame " << i << " is " << actual.right[i] << ", the VST3 gives " << expected.right[i];
        // NOLINTEND(bugprone-suspicious-memory-comparison)
    }
}

class Lv2Bundle : public ::testing::Test
{
protected:
    Lv2World world { environment ("VORLIX_LV2") };
    const LilvPlugin* plugin = world.plugin (pluginUri);

    void SetUp() override { ASSERT_NE (plugin, nullptr) << "the bundle has no plug-in " << pluginUri; }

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

// The presets of presets/factory.txt and the parameter values each sets, by parameter ID.
std::map<std::string, std::map<std::string, float>> presetList()
{
    std::map<std::string, std::map<std::string, float>> result;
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
        result[trim (line.substr (0, first))] = values;
    }
    if (result.empty())
        throw std::runtime_error ("the preset list is empty");
    return result;
}

// Every parameter is an input control port with its symbol, name and range; the bits are integer
// menus of their three modes. Nothing the host may lack is required.
TEST_F (Lv2Bundle, ParametersAreControlPorts)
{
    const struct
    {
        const char* id;
        const char* name;
        float minimum, maximum;
    } expected[] {
        { "BIT 8", "Bit 8", 1, 3 },
        { "BIT 7", "Bit 7", 1, 3 },
        { "BIT 6", "Bit 6", 1, 3 },
        { "BIT 5", "Bit 5", 1, 3 },
        { "BIT 4", "Bit 4", 1, 3 },
        { "BIT 3", "Bit 3", 1, 3 },
        { "BIT 2", "Bit 2", 1, 3 },
        { "BIT 1", "Bit 1", 1, 3 },
        { "PRE GAIN", "Pre Gain", 0, 2 },
        { "POST GAIN", "Post Gain", 0, 2 },
        { "BLEND", "Blend", 0, 1 },
    };

    LilvNode* input = lilv_new_uri (world.get(), LV2_CORE__InputPort);
    LilvNode* control = lilv_new_uri (world.get(), LV2_CORE__ControlPort);
    LilvNode* integer = lilv_new_uri (world.get(), LV2_CORE__integer);
    LilvNode* enumeration = lilv_new_uri (world.get(), LV2_CORE__enumeration);
    LilvNode* optional = lilv_new_uri (world.get(), LV2_CORE__connectionOptional);

    uint32_t previousIndex = 0;
    for (const auto& e : expected)
    {
        LilvNode* symbol = lilv_new_string (world.get(), portSymbol (e.id).c_str());
        const auto* port = lilv_plugin_get_port_by_symbol (plugin, symbol);
        lilv_node_free (symbol);
        ASSERT_NE (port, nullptr) << e.id << ": no port " << portSymbol (e.id);

        EXPECT_TRUE (lilv_port_is_a (plugin, port, input) && lilv_port_is_a (plugin, port, control)) << e.id;
        EXPECT_GT (lilv_port_get_index (plugin, port), previousIndex) << e.id << ": the ports follow the layout";
        previousIndex = lilv_port_get_index (plugin, port);
        LilvNode* name = lilv_port_get_name (plugin, port);
        EXPECT_STREQ (lilv_node_as_string (name), e.name);
        lilv_node_free (name);

        LilvNode *def = nullptr, *min = nullptr, *max = nullptr;
        lilv_port_get_range (plugin, port, &def, &min, &max);
        ASSERT_TRUE (def != nullptr && min != nullptr && max != nullptr) << e.id;
        EXPECT_EQ (lilv_node_as_float (def), 1.0f) << e.id;
        EXPECT_EQ (lilv_node_as_float (min), e.minimum) << e.id;
        EXPECT_EQ (lilv_node_as_float (max), e.maximum) << e.id;
        for (auto* node : { def, min, max })
            lilv_node_free (node);

        const auto isBit = e.maximum == 3.0f;
        EXPECT_EQ (lilv_port_has_property (plugin, port, integer), isBit) << e.id;
        EXPECT_EQ (lilv_port_has_property (plugin, port, enumeration), isBit) << e.id;

        std::map<float, std::string> points;
        if (LilvScalePoints* scalePoints = lilv_port_get_scale_points (plugin, port))
        {
            LILV_FOREACH (scale_points, i, scalePoints)
            {
                const auto* point = lilv_scale_points_get (scalePoints, i);
                points[lilv_node_as_float (lilv_scale_point_get_value (point))] = lilv_node_as_string (lilv_scale_point_get_label (point));
            }
            lilv_scale_points_free (scalePoints);
        }
        const std::map<float, std::string> modes { { 1.0f, "pass" }, { 2.0f, "flip" }, { 3.0f, "clear" } };
        const auto none = std::map<float, std::string>();
        EXPECT_EQ (points, isBit ? modes : none) << e.id;
    }

    // The atom ports may stay unconnected, and no feature is required.
    for (const auto* symbol : { "in", "out" })
    {
        LilvNode* node = lilv_new_string (world.get(), symbol);
        const auto* port = lilv_plugin_get_port_by_symbol (plugin, node);
        lilv_node_free (node);
        ASSERT_NE (port, nullptr);
        EXPECT_TRUE (lilv_port_has_property (plugin, port, optional)) << symbol;
    }
    LilvNodes* required = lilv_plugin_get_required_features (plugin);
    EXPECT_EQ (lilv_nodes_size (required), 0u);
    lilv_nodes_free (required);

    for (auto* node : { input, control, integer, enumeration, optional })
        lilv_node_free (node);
}

// The host's block lengths: the option in each width a host sends (a malformed one refused), none
// at all, no features at all (lv2apply), blocks longer than the instance prepared for and blocks
// of 0 frames; each accepted instance renders as the VST3 does.
TEST_F (Lv2Bundle, BlockLengthsAndFeatures)
{
    const struct
    {
        BlockLengthOption option;
        HostFeatures features;
        int prepared;
        std::vector<int> pattern; // the frame counts run() is called with, over and over
        bool accepted;
        const char* what;
    } cases[] {
        { BlockLengthOption::int32, HostFeatures::all, blockSize, { blockSize }, true, "atom:Int, 4 bytes" },
        { BlockLengthOption::int64, HostFeatures::all, blockSize, { blockSize }, true, "atom:Int, 8 bytes (Audacity 3.2.4)" },
        { BlockLengthOption::long64, HostFeatures::all, blockSize, { blockSize }, true, "atom:Long" },
        { BlockLengthOption::int16, HostFeatures::all, blockSize, { blockSize }, false, "atom:Int, 2 bytes" },
        { BlockLengthOption::int32, HostFeatures::all, 64, { 1500, 0, 7 }, true, "1500, 0 and 7 frames with 64 prepared" },
        { BlockLengthOption::none, HostFeatures::all, 0, { 9000, 0 }, true, "no block length, 9000 frames" },
        { BlockLengthOption::none, HostFeatures::none, 0, { 4096, 333 }, true, "no features at all" },
    };

    const auto settings = std::vector<std::string> { "--set", "BIT 3=2", "--set", "PRE GAIN=1.5" };
    const auto expected = renderVst3 (settings);

    for (const auto& c : cases)
    {
        Lv2Instance instance (world, plugin, sampleRate, c.prepared, c.option, c.features);
        EXPECT_EQ (instance.instance() != nullptr, c.accepted) << c.what;
        if (instance.instance() == nullptr)
            continue;

        instance.setPort (portSymbol ("BIT 3"), 2.0f);
        instance.setPort (portSymbol ("PRE GAIN"), 1.5f);
        auto s = testSignal();
        for (size_t start = 0, k = 0; start < s.left.size(); ++k)
        {
            const auto n = std::min ((size_t) c.pattern[k % c.pattern.size()], s.left.size() - start);
            instance.run (s.left.data() + start, s.right.data() + start, (int) n);
            start += n;
        }
        expectIdentical (s, expected, c.what);
    }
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

    const auto list = presetList();
    for (auto& [name, state] : presets())
    {
        labels.insert (name);
        ASSERT_NE (state, nullptr) << name;
        Lv2Instance instance (world, plugin, sampleRate, blockSize);
        instance.restore (state);
        lilv_state_free (state);

        // The preset's port values, for hosts that apply only those: each parameter's setting in
        // presets/factory.txt, or its default.
        ASSERT_EQ (list.count (name), 1u) << name << " is not in the preset list";
        std::map<std::string, float> expectedPorts;
        for (const auto& id : parameterIds())
            expectedPorts[portSymbol (id)] = 1.0f;
        for (const auto& [id, value] : list.at (name))
            expectedPorts[portSymbol (id)] = value;
        ASSERT_EQ (instance.restoredPortValues().size(), expectedPorts.size()) << name;
        for (const auto& [symbol, value] : expectedPorts)
            EXPECT_NEAR (instance.restoredPortValues().at (symbol), value, 1.0e-6) << name << ": " << symbol;

        if (files.count (name) != 0)
            expectIdentical (renderLv2 (instance), renderVst3 ({ "--preset", (folder / (name + ".vstpreset")).string() }), name);
    }

    EXPECT_FALSE (files.empty());
    EXPECT_EQ (labels, files);
}
} // namespace

namespace
{
// The value of the scale point with the given label of a bit port, as a host offering the points
// as a menu sets it.
float scalePointValue (Lv2World& world, const LilvPlugin* plugin, const std::string& id, const std::string& wanted)
{
    LilvNode* symbol = lilv_new_string (world.get(), portSymbol (id).c_str());
    const auto* port = lilv_plugin_get_port_by_symbol (plugin, symbol);
    lilv_node_free (symbol);
    float result = -1.0f;
    if (LilvScalePoints* points = port != nullptr ? lilv_port_get_scale_points (plugin, port) : nullptr)
    {
        LILV_FOREACH (scale_points, i, points)
        {
            const auto* point = lilv_scale_points_get (points, i);
            if (wanted == lilv_node_as_string (lilv_scale_point_get_label (point)))
                result = lilv_node_as_float (lilv_scale_point_get_value (point));
        }
        lilv_scale_points_free (points);
    }
    return result;
}

std::string plainText (float value)
{
    std::ostringstream text;
    text << value;
    return text.str();
}

// How a host hands a setting in: a control port's value, or a patch:Set on the atom port.
enum class Via
{
    port,
    message
};

void apply (Lv2Instance& instance, Via via, const std::string& id, float value)
{
    if (via == Via::port)
        instance.setPort (portSymbol (id), value);
    else
        instance.set (parameterUri (id), value);
}

// Settings a host hands in with the first block render as the VST3 does with the same settings;
// the bit modes are set as the values of their scale points.
TEST_F (Lv2Bundle, SettingsWithTheFirstBlockRenderAsTheVst3)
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

    for (const auto via : { Via::port, Via::message })
    {
        for (const auto& settings : cases)
        {
            std::vector<std::string> options;
            std::string what = via == Via::port ? "ports: " : "patch:Set: ";
            Lv2Instance instance (world, plugin, sampleRate, blockSize);
            for (const auto& [id, value] : settings)
            {
                apply (instance, via, id, value);
                options.insert (options.end(), { "--set", id + "=" + plainText (value) });
                what += id + "=" + plainText (value) + " ";
            }
            expectIdentical (renderLv2 (instance), renderVst3 (options), what);
        }
    }
}

// A change is in force from the first frame of the block it comes with: the frames before are the
// first settings' render, those from it on the render with the new settings. A port left alone
// leaves a patch:Set (or a restored state) in force; a port moved in the same block as a patch:Set
// wins over it.
TEST_F (Lv2Bundle, AChangeTakesEffectFromItsBlock)
{
    constexpr size_t changeBlock = 10;
    const auto before = renderVst3 ({});
    const auto after = renderVst3 ({ "--set", "POST GAIN=0.5", "--set", "BIT 7=2" });

    const struct
    {
        const char* what;
        std::vector<std::pair<Via, float>> postGain; // handed in with the change block, in this order
    } cases[] {
        { "a port", { { Via::port, 0.5f } } },
        { "a patch:Set", { { Via::message, 0.5f } } },
        { "a patch:Set and a moved port", { { Via::message, 1.5f }, { Via::port, 0.5f } } },
    };

    for (const auto& c : cases)
    {
        Lv2Instance instance (world, plugin, sampleRate, blockSize);
        auto s = testSignal();
        for (size_t start = 0, block = 0; start < s.left.size(); start += blockSize, ++block)
        {
            if (block == changeBlock)
            {
                for (const auto& [via, value] : c.postGain)
                    apply (instance, via, "POST GAIN", value);
                apply (instance, Via::port, "BIT 7", 2.0f);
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
        expectIdentical (s, expected, c.what);
    }
}

// A session and a user preset that the 1.0.0 bundle saved (before the parameters were ports) load
// with all their settings, the unsigned mode included, while the host's ports stay at their
// defaults.
TEST_F (Lv2Bundle, StatesOfTheOldBundleLoadWithTheirSettings)
{
    const fs::path fixtures = VORLIX_LV2_FIXTURES;
    const struct
    {
        fs::path file;
        const char* subject; // the state's URI in its file, or none for the file itself
        std::vector<std::string> settings;
    } cases[] {
        { fixtures / "session-1.0.0" / "state.ttl",
          nullptr,
          { "--unsigned", "--set", "BIT 1=3", "--set", "BIT 2=3", "--set", "BIT 3=3", "--set", "POST GAIN=0.95", "--set", "PRE GAIN=1.7", "--set", "BIT 8=2", "--set", "BLEND=0.6" } },
        { fixtures / "preset-1.0.0.lv2" / "old-test-preset.ttl",
          "urn:vorlix:test-preset",
          { "--unsigned", "--set", "PRE GAIN=2", "--set", "BIT 6=2", "--set", "BIT 2=2", "--set", "BLEND=0.5", "--set", "POST GAIN=0.3" } },
    };

    for (const auto& c : cases)
    {
        LilvNode* subject = c.subject != nullptr ? lilv_new_uri (world.get(), c.subject) : nullptr;
        LilvState* state = lilv_state_new_from_file (world.get(), world.mapFeature(), subject, c.file.c_str());
        lilv_node_free (subject);
        ASSERT_NE (state, nullptr) << c.file;
        Lv2Instance instance (world, plugin, sampleRate, blockSize);
        instance.restore (state);
        lilv_state_free (state);
        for (const auto& id : parameterIds())
            ASSERT_EQ (instance.port (portSymbol (id)), 1.0f) << c.file << ": the old state set port " << id;
        expectIdentical (renderLv2 (instance), renderVst3 (c.settings), c.file.string());
    }
}
} // namespace
