// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <juce_core/juce_core.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace Steinberg
{
class IPluginFactory;
}

namespace vorlix::host
{
//==================================================================================================
// The module's factory as a host reads it straight from the shared object, without JUCE.

struct ClassInfo
{
    int index = 0;
    juce::String category;
    std::array<std::uint8_t, 16> classId {};
    juce::String name;
    juce::String subCategories;
    std::uint32_t flags = 0;
    std::int32_t cardinality = 0;
    juce::String vendor;
    juce::String version;
    juce::String sdkVersion;
};

struct FactoryInfo
{
    juce::String vendor;
    juce::String url;
    juce::String email;
    std::int32_t flags = 0;
    std::vector<ClassInfo> classes;
};

// An opened VST3 module: dlopen of the bundle's shared object, ModuleEntry and GetPluginFactory.
// The destructor releases the factory, calls ModuleExit and closes the library.
class Vst3Module
{
public:
    static std::unique_ptr<Vst3Module> open (const juce::File& bundle, juce::String& error);
    ~Vst3Module();

    Steinberg::IPluginFactory& getFactory() const noexcept { return *factory; }

    // Reads the factory information and every class, through IPluginFactory2/3 where offered.
    FactoryInfo readInfo() const;

private:
    Vst3Module() = default;

    void* handle = nullptr;
    Steinberg::IPluginFactory* factory = nullptr;
    bool entered = false;

    JUCE_DECLARE_NON_COPYABLE (Vst3Module)
};

// Opens the module, reads its factory and closes it again.
std::optional<FactoryInfo> readFactoryInfo (const juce::File& bundle, juce::String& error);

// The bundle's shared object for this platform (Contents/x86_64-linux/<name>.so).
juce::File getModuleBinary (const juce::File& bundle);

// The class ID as space-separated upper-case hex bytes ("AB CD EF 01 ...").
juce::String classIdToHex (const std::array<std::uint8_t, 16>& classId);
} // namespace vorlix::host
