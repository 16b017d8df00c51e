// SPDX-License-Identifier: GPL-3.0-or-later
#include "ModuleInfo.h"

#include <pluginterfaces/base/ipluginbase.h>

#include <cstring>
#include <dlfcn.h>

namespace vorlix::host
{
namespace
{
using namespace Steinberg;

// Loads a VST3 bundle's shared object in-process and copies what its factory reports into plain
// structs. Vst3Module::open goes through dlopen, ModuleEntry and GetPluginFactory in that order,
// and the destructor undoes the stages that were reached, in reverse. readInfo then asks the
// factory about itself and its classes, with the fixed-size character arrays turned into strings
// by the fromChars overloads. readFactoryInfo joins both halves, so its caller holds no module
// afterwards.
template <size_t size>
juce::String fromChars (const char8 (&text)[size])
{
    return juce::String::fromUTF8 (text, (int) strnlen (text, size));
}

template <size_t size>
juce::String fromChars (const char16 (&text)[size])
{
    size_t length = 0;
    // A field that fills its whole array has no terminator, so the bound is tested before the
    // element is read.
    while (length < size && text[length] != 0)
        ++length;

    return juce::String (juce::CharPointer_UTF16 (reinterpret_cast<const juce::CharPointer_UTF16::CharType*> (text)),
                         length);
}

std::array<std::uint8_t, 16> toBytes (const TUID cid)
{
    // As a parameter, cid is only a pointer and its sizeof would be the pointer's, so the length
    // comes from the 16-byte array.
    std::array<std::uint8_t, 16> bytes {};
    std::memcpy (bytes.data(), cid, bytes.size());
    return bytes;
}

// PClassInfo2 and PClassInfoW have the same fields, in 8-bit and 16-bit characters.
template <typename Info>
void copyClassInfo (const Info& from, ClassInfo& entry)
{
    entry.category = fromChars (from.category);
    entry.classId = toBytes (from.cid);
    entry.name = fromChars (from.name);
    entry.subCategories = fromChars (from.subCategories);
    entry.flags = from.classFlags;
    entry.cardinality = from.cardinality;
    entry.vendor = fromChars (from.vendor);
    entry.version = fromChars (from.version);
    entry.sdkVersion = fromChars (from.sdkVersion);
}

// A successful queryInterface adds a reference, so the caller must release what it gets here. Null
// means that the factory does not offer the interface.
template <typename Interface>
Interface* queryFactory (IPluginFactory& factory)
{
    void* object = nullptr;
    if (factory.queryInterface (Interface::iid, &object) == kResultOk && object != nullptr)
        return static_cast<Interface*> (object);
    return nullptr;
}
} // namespace

//==================================================================================================
juce::File getModuleBinary (const juce::File& bundle)
{
    // For example, /x/Foo.vst3 gives /x/Foo.vst3/Contents/x86_64-linux/Foo.so; the path is only
    // built, not checked for existence.
    return bundle.getChildFile ("Contents")
        .getChildFile ("x86_64-linux")
        .getChildFile (bundle.getFileNameWithoutExtension() + ".so");
}

juce::String classIdToHex (const std::array<std::uint8_t, 16>& classId)
{
    juce::StringArray bytes;
    // The padding keeps two digits for each byte: 0x0A becomes "a", then "0a", then "0A".
    for (auto byte : classId)
        bytes.add (juce::String::toHexString ((int) byte).paddedLeft ('0', 2).toUpperCase());
    return bytes.joinIntoString (" ");
}

std::unique_ptr<Vst3Module> Vst3Module::open (const juce::File& bundle, juce::String& error)
{
    const auto binary = getModuleBinary (bundle);
    if (! binary.existsAsFile())
    {
        error = "no VST3 module binary at " + binary.getFullPathName();
        return nullptr;
    }

    // The constructor is private, which rules out std::make_unique. From here on, an early return
    // destroys the module and so closes whatever was opened.
    std::unique_ptr<Vst3Module> module (new Vst3Module());
    // RTLD_NOW makes an unresolved symbol fail here, where it can be reported, and not at some
    // later call into the module.
    module->handle = dlopen (binary.getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_LOCAL);
    if (module->handle == nullptr)
    {
        error = "cannot load " + binary.getFullPathName() + ": " + juce::String (dlerror());
        return nullptr;
    }

    using EntryProc = bool (*) (void*);
    using FactoryProc = IPluginFactory* (*) ();
    auto entry = reinterpret_cast<EntryProc> (dlsym (module->handle, "ModuleEntry"));
    auto getFactory = reinterpret_cast<FactoryProc> (dlsym (module->handle, "GetPluginFactory"));

    if (entry == nullptr || getFactory == nullptr)
    {
        error = binary.getFullPathName() + " does not export ModuleEntry and GetPluginFactory";
        return nullptr;
    }

    if (! entry (module->handle))
    {
        error = "ModuleEntry of " + binary.getFullPathName() + " failed";
        return nullptr;
    }

    // Set only after ModuleEntry has succeeded, because the destructor uses it to decide whether
    // ModuleExit is due.
    module->entered = true;
    module->factory = getFactory();
    if (module->factory == nullptr)
    {
        error = "GetPluginFactory of " + binary.getFullPathName() + " returned no factory";
        return nullptr;
    }

    return module;
}

Vst3Module::~Vst3Module()
{
    // The order matters: the factory's code and ModuleExit both live in the library, so dlclose
    // must come last.
    if (factory != nullptr)
        factory->release();

    if (entered)
        if (auto exitProc = reinterpret_cast<bool (*)()> (dlsym (handle, "ModuleExit")))
            exitProc();

    if (handle != nullptr)
        dlclose (handle);
}

// Uses the factory without a null check, since open hands out a module only once it has one.
FactoryInfo Vst3Module::readInfo() const
{
    FactoryInfo info;

    PFactoryInfo factoryInfo;
    if (factory->getFactoryInfo (&factoryInfo) == kResultOk)
    {
        info.vendor = fromChars (factoryInfo.vendor);
        info.url = fromChars (factoryInfo.url);
        info.email = fromChars (factoryInfo.email);
        info.flags = factoryInfo.flags;
    }

    auto* factory2 = queryFactory<IPluginFactory2> (*factory);
    auto* factory3 = queryFactory<IPluginFactory3> (*factory);

    for (int32 i = 0; i < factory->countClasses(); ++i)
    {
        ClassInfo entry;
        entry.index = (int) i;

        // The Unicode form is the one the factory flags point a host to; the others are fallbacks.
        PClassInfoW infoW;
        PClassInfo2 info2;
        PClassInfo info1;

        // The choice is made anew for each class, so a call that fails for one index falls through
        // to the next older form.
        if (factory3 != nullptr && factory3->getClassInfoUnicode (i, &infoW) == kResultOk)
            copyClassInfo (infoW, entry);
        else if (factory2 != nullptr && factory2->getClassInfo2 (i, &info2) == kResultOk)
            copyClassInfo (info2, entry);
        else if (factory->getClassInfo (i, &info1) == kResultOk)
        {
            // PClassInfo has no flags, subcategories, vendor or versions, so those keep their
            // defaults.
            entry.category = fromChars (info1.category);
            entry.classId = toBytes (info1.cid);
            entry.name = fromChars (info1.name);
            entry.cardinality = info1.cardinality;
        }

        // Added even if all three queries failed, so position i in the list stays class i of the
        // factory.
        info.classes.push_back (entry);
    }

    if (factory3 != nullptr)
        factory3->release();
    if (factory2 != nullptr)
        factory2->release();

    return info;
}

std::optional<FactoryInfo> readFactoryInfo (const juce::File& bundle, juce::String& error)
{
    // The module is closed on return; the result outlives it because it holds copies, not pointers
    // into the library.
    if (auto module = Vst3Module::open (bundle, error))
        return module->readInfo();
    return std::nullopt;
}
} // namespace vorlix::host
