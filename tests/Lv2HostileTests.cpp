// SPDX-License-Identifier: GPL-3.0-or-later
// The built LV2 bundle handed what a faulty or hostile host may hand it: state texts the
// framework's decoder would take to a huge allocation or a wrong block, and atom events whose
// parts are missing, of the wrong type or size, or run past the object. Each is refused cleanly,
// and afterwards the instance still processes to finite output and its state still round-trips.

#include "Lv2Host.h"

#include <gtest/gtest.h>

#include <lv2/atom/atom.h>
#include <lv2/patch/patch.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{
using namespace vorlix::lv2test;

const std::string pluginUri = "https://quorvel.example/plugins/vorlix";
const std::string stateUri = pluginUri + ":StateString";
const std::string blendUri = pluginUri + ":BLEND";

std::string bundlePath()
{
    const auto* value = std::getenv ("VORLIX_LV2");
    if (value == nullptr || *value == '\0')
        throw std::runtime_error ("VORLIX_LV2 is not set");
    return value;
}

// What the host's retrieve function hands the plug-in for its state property.
struct Property
{
    std::string bytes;
    LV2_URID type;
    bool present = true;
};

class Lv2Hostile : public ::testing::Test
{
protected:
    Lv2World world { bundlePath() };
    const LilvPlugin* plugin = world.plugin (pluginUri);

    void SetUp() override { ASSERT_NE (plugin, nullptr) << "the bundle has no plug-in " << pluginUri; }

    static const LV2_State_Interface& stateInterface (Lv2Instance& instance)
    {
        const auto* iface = static_cast<const LV2_State_Interface*> (lilv_instance_get_extension_data (instance.instance(), LV2_STATE__interface));
        if (iface == nullptr)
            throw std::runtime_error ("the plug-in has no state interface");
        return *iface;
    }

    // The state as the plug-in stores it through its state interface: the text of its one property.
    std::string storedText (Lv2Instance& instance)
    {
        struct Stored
        {
            Lv2World& world;
            std::string text;
            int calls = 0;
        } stored { world, {}, 0 };

        const LV2_State_Store_Function store = [] (LV2_State_Handle handle, std::uint32_t key, const void* value, std::size_t size, std::uint32_t, std::uint32_t) -> LV2_State_Status
        {
            auto& s = *static_cast<Stored*> (handle);
            ++s.calls;
            if (s.world.unmap (key) == pluginUri + ":StateString")
                s.text.assign (static_cast<const char*> (value), size);
            return LV2_STATE_SUCCESS;
        };

        const LV2_Feature mapFeature { LV2_URID__map, world.mapFeature() };
        const LV2_Feature* features[] { &mapFeature, nullptr };
        const auto status = stateInterface (instance).save (lilv_instance_get_handle (instance.instance()), store, &stored, LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, features);
        EXPECT_EQ (status, LV2_STATE_SUCCESS);
        EXPECT_EQ (stored.calls, 1);
        return stored.text;
    }

    // Restores the given property through the state interface, as a host restores a saved state.
    LV2_State_Status restore (Lv2Instance& instance, const Property& property)
    {
        struct Retrieve
        {
            Lv2World& world;
            const Property& property;
        } context { world, property };

        const LV2_State_Retrieve_Function retrieve = [] (LV2_State_Handle handle, std::uint32_t key, std::size_t* size, std::uint32_t* type, std::uint32_t* flags) -> const void*
        {
            auto& c = *static_cast<Retrieve*> (handle);
            if (c.world.unmap (key) != pluginUri + ":StateString" || ! c.property.present)
                return nullptr;
            *size = c.property.bytes.size();
            *type = c.property.type;
            *flags = LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE;
            return c.property.bytes.data();
        };

        const LV2_Feature mapFeature { LV2_URID__map, world.mapFeature() };
        const LV2_Feature* features[] { &mapFeature, nullptr };
        return stateInterface (instance).restore (lilv_instance_get_handle (instance.instance()), retrieve, &context, 0, features);
    }

    Property text (const std::string& value) { return { value, world.map (LV2_ATOM__String) }; }

    // A block of a loud sine, which every setting turns into finite samples within full scale.
    static void expectFiniteBlock (Lv2Instance& instance, const std::string& when)
    {
        std::vector<float> left (256), right (256);
        for (size_t i = 0; i < left.size(); ++i)
            left[i] = right[i] = (float) (0.9 * std::sin ((double) i * 0.05));
        instance.run (left.data(), right.data(), (int) left.size());
        for (size_t i = 0; i < left.size(); ++i)
        {
            ASSERT_TRUE (std::isfinite (left[i]) && std::isfinite (right[i])) << when << ": frame " << i;
            ASSERT_LE (std::fabs (left[i]), 1.0f) << when << ": frame " << i;
        }
    }

    // After a hostile call: the state is the one before it, processing is finite, and a restore of
    // the saved state saves the same text again.
    void expectUnharmed (Lv2Instance& instance, const std::string& before, const std::string& when)
    {
        EXPECT_EQ (storedText (instance), before) << when << ": the state changed";
        expectFiniteBlock (instance, when);
        const auto saved = storedText (instance);
        EXPECT_EQ (restore (instance, text (saved)), LV2_STATE_SUCCESS) << when;
        EXPECT_EQ (storedText (instance), saved) << when << ": the saved state does not round-trip";
    }
};

// The framework's text form of a block: the size, a dot, then six bits a character, low bits first.
std::string encode (const std::string& bytes)
{
    static const char alphabet[] = ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+";
    std::string out = std::to_string (bytes.size()) + ".";
    const auto bits = bytes.size() * 8;
    for (size_t at = 0; at < bits; at += 6)
    {
        int value = 0;
        for (int b = 0; b < 6 && at + (size_t) b < bits; ++b)
            value |= (((unsigned char) bytes[(at + (size_t) b) / 8] >> ((at + (size_t) b) % 8)) & 1) << b;
        out += alphabet[value];
    }
    return out;
}

// The framework's binary envelope of a state's XML text: a magic word, the text's length, the
// text and a zero byte.
std::string envelope (const std::string& xml)
{
    std::string block = "\x56\x43\x32\x21";
    const auto length = (std::uint32_t) xml.size();
    for (int shift = 0; shift < 32; shift += 8)
        block += (char) ((length >> shift) & 0xff);
    return block + xml + '\0';
}

TEST_F (Lv2Hostile, StateTextsAreDecodedWithTheirSizeChecked)
{
    Lv2Instance instance (world, plugin, 48000.0, 512);
    ASSERT_NE (instance.instance(), nullptr);
    instance.set (blendUri, 0.25f);
    expectFiniteBlock (instance, "a set blend");
    const auto before = storedText (instance);
    ASSERT_FALSE (before.empty());

    // A good state of another blend, to see that the good text after the table still loads.
    Lv2Instance other (world, plugin, 48000.0, 512);
    other.set (blendUri, 0.75f);
    expectFiniteBlock (other, "the other instance");
    const auto otherState = storedText (other);

    const std::string good = before.c_str(); // without the terminating zero the host stores
    const std::string payload = good.substr (good.find ('.') + 1);

    struct Case
    {
        const char* name;
        Property property;
        LV2_State_Status status;
    };
    const Case cases[] = {
        { "negative size", text ("-5.AAAA"), LV2_STATE_ERR_UNKNOWN },
        { "negative size of a real state", text ("-" + good), LV2_STATE_ERR_UNKNOWN },
        { "size beyond the text", text ("10.AAAA"), LV2_STATE_ERR_UNKNOWN },
        { "huge size", text ("2147483647.AAAA"), LV2_STATE_ERR_UNKNOWN },
        { "size past 64 bits", text ("99999999999999999999999." + payload), LV2_STATE_ERR_UNKNOWN },
        { "size one short", text (std::to_string (std::stoul (good) - 1) + "." + payload), LV2_STATE_ERR_UNKNOWN },
        { "size one long", text (std::to_string (std::stoul (good) + 1) + "." + payload), LV2_STATE_ERR_UNKNOWN },
        { "no size", text ("." + payload), LV2_STATE_ERR_UNKNOWN },
        { "no dot", text (payload), LV2_STATE_ERR_UNKNOWN },
        { "empty", text (""), LV2_STATE_ERR_UNKNOWN },
        { "a zero byte only", { std::string (1, '\0'), world.map (LV2_ATOM__String) }, LV2_STATE_ERR_UNKNOWN },
        { "a character outside the encoding", text (good.substr (0, good.size() - 2) + "!" + good.substr (good.size() - 1)), LV2_STATE_ERR_UNKNOWN },
        { "cut in the middle by a zero byte", { good.substr (0, good.size() / 2) + std::string (1, '\0') + good.substr (good.size() / 2 + 1), world.map (LV2_ATOM__String) }, LV2_STATE_ERR_UNKNOWN },
        { "an empty block", text ("0."), LV2_STATE_ERR_UNKNOWN },
        { "well encoded, no state", text (encode ("not the plug-in's state at all")), LV2_STATE_ERR_UNKNOWN },
        { "a state whose tree has a binary attribute of a negative size", text (encode (envelope ("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Parameters base64:mode=\"-5.AAAA\"/>"))), LV2_STATE_ERR_UNKNOWN },
        { "well encoded, 1 MB", text (encode (std::string (1 << 20, 'x'))), LV2_STATE_ERR_UNKNOWN },
        { "an integer, not a text", { std::string (4, '\1'), world.map (LV2_ATOM__Int) }, LV2_STATE_ERR_BAD_TYPE },
        { "no property", { "", world.map (LV2_ATOM__String), false }, LV2_STATE_ERR_NO_PROPERTY },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (restore (instance, c.property), c.status);
        expectUnharmed (instance, before, c.name);
    }

    // A good state still loads afterwards, with its terminating zero as hosts store it or without.
    EXPECT_EQ (restore (instance, text (otherState)), LV2_STATE_SUCCESS);
    EXPECT_EQ (storedText (instance), otherState);
    EXPECT_EQ (restore (instance, text (good)), LV2_STATE_SUCCESS);
    EXPECT_EQ (storedText (instance), before);
}

// The body of an object atom: its ID and type, then each property's key, context and value atom,
// each padded to 8 bytes. A value's declared size may differ from the bytes that follow.
struct ObjectBuilder
{
    std::vector<std::uint8_t> bytes;

    explicit ObjectBuilder (std::uint32_t otype) { words ({ 0, otype }); }

    void words (std::initializer_list<std::uint32_t> values)
    {
        // Little-endian, as the atoms of this machine are.
        for (auto w : values)
            for (int shift = 0; shift < 32; shift += 8)
                bytes.push_back ((std::uint8_t) (w >> shift));
    }

    ObjectBuilder& property (std::uint32_t key, std::uint32_t type, std::uint32_t declaredSize, const std::vector<std::uint8_t>& body)
    {
        words ({ key, 0, declaredSize, type });
        for (auto b : body)
            bytes.push_back (b);
        while (bytes.size() % 8 != 0)
            bytes.push_back (0);
        return *this;
    }
};

std::vector<std::uint8_t> wordBytes (std::uint32_t w)
{
    return { (std::uint8_t) w, (std::uint8_t) (w >> 8), (std::uint8_t) (w >> 16), (std::uint8_t) (w >> 24) };
}

std::vector<std::uint8_t> floatBytes (float f)
{
    std::uint32_t w;
    std::memcpy (&w, &f, 4);
    return wordBytes (w);
}

TEST_F (Lv2Hostile, PatchSetsOfTheWrongShapeAreDropped)
{
    Lv2Instance instance (world, plugin, 48000.0, 512);
    ASSERT_NE (instance.instance(), nullptr);
    expectFiniteBlock (instance, "the first block");
    const auto before = storedText (instance);

    const auto set = world.map (LV2_PATCH__Set), object = world.map (LV2_ATOM__Object);
    const auto property = world.map (LV2_PATCH__property), value = world.map (LV2_PATCH__value);
    const auto subject = world.map (LV2_PATCH__subject);
    const auto uridType = world.map (LV2_ATOM__URID), floatType = world.map (LV2_ATOM__Float);
    const auto doubleType = world.map (LV2_ATOM__Double), intType = world.map (LV2_ATOM__Int);
    const auto stringType = world.map (LV2_ATOM__String);
    const auto blend = world.map (blendUri);

    const auto blendTo = [&] (std::uint32_t type, std::uint32_t size, const std::vector<std::uint8_t>& body)
    {
        return ObjectBuilder (set).property (property, uridType, 4, wordBytes (blend)).property (value, type, size, body).bytes;
    };

    struct Case
    {
        const char* name;
        std::uint32_t type;
        std::vector<std::uint8_t> body;
    };
    const Case cases[] = {
        { "no value", object, ObjectBuilder (set).property (property, uridType, 4, wordBytes (blend)).bytes },
        { "no property", object, ObjectBuilder (set).property (value, floatType, 4, floatBytes (0.5f)).bytes },
        { "no property and no value", object, ObjectBuilder (set).bytes },
        { "a string value", object, blendTo (stringType, 4, { 'a', 'b', 'c', 0 }) },
        { "a float of 2 bytes", object, blendTo (floatType, 2, { 0, 0 }) },
        { "a float of 8 bytes", object, blendTo (floatType, 8, { 0, 0, 0, 0, 0, 0, 0, 0 }) },
        { "a double of 4 bytes", object, blendTo (doubleType, 4, floatBytes (0.5f)) },
        { "an int of 0 bytes", object, blendTo (intType, 0, {}) },
        { "a value running past the object", object, blendTo (floatType, 4000, floatBytes (0.5f)) },
        { "a property of the wrong type", object, ObjectBuilder (set).property (property, intType, 4, wordBytes (blend)).property (value, floatType, 4, floatBytes (0.5f)).bytes },
        { "a property of 2 bytes", object, ObjectBuilder (set).property (property, uridType, 2, { 1, 0 }).property (value, floatType, 4, floatBytes (0.5f)).bytes },
        { "a subject of the wrong type", object, ObjectBuilder (set).property (subject, floatType, 4, floatBytes (1.0f)).property (property, uridType, 4, wordBytes (blend)).property (value, floatType, 4, floatBytes (0.5f)).bytes },
        { "an object of 4 bytes", object, { 0, 0, 0, 0 } },
        { "an object of no bytes", object, {} },
        { "a property header cut short", object, [&]
          {
              ObjectBuilder b (set);
              b.words ({ 1, 2 });
              return b.bytes;
          }() },
        { "an unknown parameter", object, ObjectBuilder (set).property (property, uridType, 4, wordBytes (world.map (pluginUri + ":NOPE"))).property (value, floatType, 4, floatBytes (0.5f)).bytes },
        { "a float NaN", object, blendTo (floatType, 4, floatBytes (std::nanf (""))) },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        instance.send (c.type, c.body);
        expectFiniteBlock (instance, c.name);
        expectUnharmed (instance, before, c.name);
    }

    // A well-formed message of the same kind still sets the parameter.
    instance.send (object, blendTo (floatType, 4, floatBytes (0.5f)));
    expectFiniteBlock (instance, "a good patch:Set");
    EXPECT_NE (storedText (instance), before);
}
} // namespace
