// SPDX-License-Identifier: GPL-3.0-or-later
// The module's VST3 entry point. The framework's factory registers the component and the
// controller; this one stands in front of it and adds the plug-in compatibility class, which the
// framework's VST3 SDK does not know yet. The framework's own entry point is compiled under the
// name juceGetPluginFactory (a compile definition of the VST3 target), so this file undoes that
// definition for itself.
#undef GetPluginFactory

#include <juce_core/system/juce_TargetPlatform.h>

#include <pluginterfaces/base/funknown.h>
#include <pluginterfaces/base/ibstream.h>
#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/vst/vsttypes.h>

#include "SampleLoop.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

extern "C" Steinberg::IPluginFactory* PLUGIN_API juceGetPluginFactory();

namespace vorlix
{
using namespace Steinberg;

// The host-side interface through which a module says which older classes its classes replace.
class IPluginCompatibility : public FUnknown
{
public:
    virtual tresult PLUGIN_API getCompatibilityJSON (IBStream* stream) = 0;

    static const FUID iid;
};

DECLARE_CLASS_IID (IPluginCompatibility, 0x4AFD4B6A, 0x35D7C240, 0xA5C31414, 0xFB7D15E6)
DEF_CLASS_IID (IPluginCompatibility)

namespace
{
constexpr const char* compatibilityCategory = "Plugin Compatibility Class";

// 0xABCDEF01, the class's own word, then the manufacturer and plug-in codes.
const TUID compatibilityClassId = INLINE_UID (0xABCDEF01, 0xC0DEF00D, JucePlugin_ManufacturerCode, JucePlugin_PluginCode);

template <typename Object>
class RefCounted : public Object
{
public:
    uint32 PLUGIN_API addRef() override { return ++refCount; }

    uint32 PLUGIN_API release() override
    {
        const auto remaining = --refCount;
        if (remaining == 0)
            delete this;
        return remaining;
    }

protected:
    virtual ~RefCounted() = default;

private:
    std::atomic<uint32> refCount { 1 };
};

// Replaces no older plug-in: the answer is an empty list.
class Compatibility final : public RefCounted<IPluginCompatibility>
{
public:
    tresult PLUGIN_API queryInterface (const TUID queryIid, void** obj) override
    {
        QUERY_INTERFACE (queryIid, obj, FUnknown::iid, IPluginCompatibility)
        QUERY_INTERFACE (queryIid, obj, IPluginCompatibility::iid, IPluginCompatibility)
        *obj = nullptr;
        return kNoInterface;
    }

    tresult PLUGIN_API getCompatibilityJSON (IBStream* stream) override
    {
        if (stream == nullptr)
            return kInvalidArgument;

        static constexpr char json[] = "[]";
        int32 written = 0;
        return stream->write (const_cast<char*> (json), (int32) std::strlen (json), &written);
    }
};

PClassInfo2 makeCompatibilityInfo()
{
    return PClassInfo2 (compatibilityClassId,
                        PClassInfo::kManyInstances,
                        compatibilityCategory,
                        JucePlugin_Name,
                        0,
                        "",
                        JucePlugin_Manufacturer,
                        JucePlugin_VersionString,
                        kVstVersionString);
}

// Runs a call into the framework's factory; no exception leaves the module through it.
template <typename Call>
tresult guarded (Call&& call) noexcept
{
    try
    {
        return call();
    }
    catch (...)
    {
        return kInternalError;
    }
}

class Factory;
std::atomic<Factory*> moduleFactory { nullptr };

class Factory final : public RefCounted<IPluginFactory3>
{
public:
    explicit Factory (IPluginFactory* wrapped)
        : inner (wrapped)
    {
        if (inner != nullptr)
        {
            inner->queryInterface (IPluginFactory2::iid, reinterpret_cast<void**> (&inner2));
            inner->queryInterface (IPluginFactory3::iid, reinterpret_cast<void**> (&inner3));
        }
    }

    ~Factory() override
    {
        auto* self = this;
        moduleFactory.compare_exchange_strong (self, nullptr);

        if (inner3 != nullptr)
            inner3->release();
        if (inner2 != nullptr)
            inner2->release();
        if (inner != nullptr)
            inner->release();
    }

    tresult PLUGIN_API queryInterface (const TUID queryIid, void** obj) override
    {
        QUERY_INTERFACE (queryIid, obj, FUnknown::iid, IPluginFactory)
        QUERY_INTERFACE (queryIid, obj, IPluginFactory::iid, IPluginFactory)
        QUERY_INTERFACE (queryIid, obj, IPluginFactory2::iid, IPluginFactory2)
        QUERY_INTERFACE (queryIid, obj, IPluginFactory3::iid, IPluginFactory3)
        *obj = nullptr;
        return kNoInterface;
    }

    tresult PLUGIN_API getFactoryInfo (PFactoryInfo* info) override
    {
        return inner != nullptr ? guarded ([&]
                                           {
                                               return inner->getFactoryInfo (info);
                                           })
                                : kInternalError;
    }

    int32 PLUGIN_API countClasses() override { return innerCount() + 1; }

    tresult PLUGIN_API getClassInfo (int32 index, PClassInfo* info) override
    {
        if (info == nullptr || index < 0 || index > innerCount())
            return kInvalidArgument;
        if (index < innerCount())
            return guarded ([&]
                            {
                                return inner->getClassInfo (index, info);
                            });

        *info = PClassInfo (compatibilityClassId, PClassInfo::kManyInstances, compatibilityCategory, JucePlugin_Name);
        return kResultOk;
    }

    tresult PLUGIN_API getClassInfo2 (int32 index, PClassInfo2* info) override
    {
        if (info == nullptr || index < 0 || index > innerCount())
            return kInvalidArgument;
        if (index < innerCount())
            return inner2 != nullptr ? guarded ([&]
                                                {
                                                    return inner2->getClassInfo2 (index, info);
                                                })
                                     : kNotImplemented;

        *info = makeCompatibilityInfo();
        return kResultOk;
    }

    tresult PLUGIN_API getClassInfoUnicode (int32 index, PClassInfoW* info) override
    {
        if (info == nullptr || index < 0 || index > innerCount())
            return kInvalidArgument;
        if (index < innerCount())
            return inner3 != nullptr ? guarded ([&]
                                                {
                                                    return inner3->getClassInfoUnicode (index, info);
                                                })
                                     : kNotImplemented;

        info->fromAscii (makeCompatibilityInfo());
        return kResultOk;
    }

    tresult PLUGIN_API createInstance (FIDString cid, FIDString queryIid, void** obj) override
    {
        if (obj == nullptr)
            return kInvalidArgument;

        *obj = nullptr;

        if (cid == nullptr || queryIid == nullptr)
            return kInvalidArgument;

        if (FUnknownPrivate::iidEqual (cid, compatibilityClassId))
            return guarded ([&]
                            {
                                auto* compatibility = new Compatibility();
                                const auto result = compatibility->queryInterface (queryIid, obj);
                                compatibility->release();
                                return result;
                            });

        // An instance that throws while it is made is no instance; the host gets the error.
        const auto result = inner != nullptr ? guarded ([&]
                                                        {
                                                            return inner->createInstance (cid, queryIid, obj);
                                                        })
                                             : kNoInterface;
        if (result != kResultOk)
            *obj = nullptr;
        return result;
    }

    tresult PLUGIN_API setHostContext (FUnknown* context) override
    {
        return inner3 != nullptr ? guarded ([&]
                                            {
                                                return inner3->setHostContext (context);
                                            })
                                 : kNotImplemented;
    }

private:
    int32 innerCount() noexcept
    {
        try
        {
            return inner != nullptr ? inner->countClasses() : 0;
        }
        catch (...)
        {
            return 0;
        }
    }

    IPluginFactory* inner = nullptr;
    IPluginFactory2* inner2 = nullptr;
    IPluginFactory3* inner3 = nullptr;
};

} // namespace
} // namespace vorlix

// Hosts take one reference per call, as with the framework's factory; the last release destroys
// the object, and the next call makes a new one.
extern "C" __attribute__ ((visibility ("default"))) Steinberg::IPluginFactory* PLUGIN_API GetPluginFactory()
{
    using namespace vorlix;

    static std::mutex creation;
    const std::lock_guard<std::mutex> lock (creation);

    if (auto* factory = moduleFactory.load())
    {
        factory->addRef();
        return factory;
    }

    // For measurements: VORLIX_SAMPLE_PATH=sse2 or avx2 makes the module take that path, as it
    // would on a CPU without the later instruction sets (avx512 asks for the default on a CPU that
    // has it). A path the CPU cannot run, or anything else, keeps the CPU's own choice.
    if (const auto* path = std::getenv ("VORLIX_SAMPLE_PATH"); path != nullptr)
    {
        if (std::strcmp (path, "sse2") == 0)
            vorlix::dsp::setSamplePath (vorlix::dsp::SamplePath::sse2);
        else if (std::strcmp (path, "avx2") == 0)
            vorlix::dsp::setSamplePath (vorlix::dsp::SamplePath::avx2);
        else if (std::strcmp (path, "avx512") == 0)
            vorlix::dsp::setSamplePath (vorlix::dsp::SamplePath::avx512);
    }

    // A factory that cannot be made is no factory: the host sees none rather than an exception.
    try
    {
        auto* factory = new Factory (juceGetPluginFactory());
        moduleFactory = factory;
        return factory;
    }
    catch (...)
    {
        return nullptr;
    }
}
