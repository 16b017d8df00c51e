// SPDX-License-Identifier: GPL-3.0-or-later
// The built bundle, loaded from disk through JUCE's VST3 hosting, neither allocates, nor frees, nor
// locks, nor makes a system call while a host runs its process() on the audio thread. This
// executable's own operator new and delete and malloc family count every call made while the
// module's code is on the stack; they are exported (HostRealtimeTests.dynlist) so that the module
// binds to them. Locks and system calls are counted as in RealtimeTests (RealtimeProbe.h).

#include "TestEnvironment.h"

#include "RealtimeProbe.h"

#include <PluginHost.h>
#include <Vst3Processing.h>

#ifdef VORLIX_TEST_LV2
 #include "Lv2Host.h"
#endif

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <filesystem>
#include <functional>
#include <link.h>
#include <new>
#include <string>
#include <vector>

// glibc's own entry points, which the counting replacements call through.
// NOLINTBEGIN(bugprone-reserved-identifier)
extern "C"
{
    void* __libc_malloc (size_t);
    void* __libc_calloc (size_t, size_t);
    void* __libc_realloc (void*, size_t);
    void* __libc_memalign (size_t, size_t);
    void __libc_free (void*);
}
// NOLINTEND(bugprone-reserved-identifier)

namespace
{
using vorlix_test::realtime::counting;

// The address ranges of the module's executable segments.
struct Range
{
    std::uintptr_t begin = 0, end = 0;
};

constexpr int maxRanges = 8;
Range moduleCode[maxRanges];
int numModuleRanges = 0;

std::atomic<int> moduleAllocations { 0 };
std::atomic<int> moduleFrees { 0 };

// The stack of the first counted call, for the failure message.
constexpr int maxFrames = 64;
void* firstStack[maxFrames];
std::atomic<int> firstStackSize { 0 };

bool isModuleCode (const void* address)
{
    const auto a = reinterpret_cast<std::uintptr_t> (address);
    for (int i = 0; i < numModuleRanges; ++i)
        if (a >= moduleCode[i].begin && a < moduleCode[i].end)
            return true;
    return false;
}

// Whether the module's code is on the calling thread's stack. backtrace does not allocate once
// primed (its first call loads the unwinder).
bool moduleOnStack (bool keepFirstStack)
{
    void* frames[maxFrames];
    const int size = backtrace (frames, maxFrames);

    for (int i = 0; i < size; ++i)
    {
        if (isModuleCode (frames[i]))
        {
            if (keepFirstStack && firstStackSize == 0)
            {
                std::memcpy (firstStack, frames, sizeof (void*) * (size_t) size);
                firstStackSize = size;
            }
            return true;
        }
    }
    return false;
}

// Counts a heap call of a counting thread made with the module's code on its stack; what the
// check does itself is not counted.
void note (std::atomic<int>& counter)
{
    if (! counting)
        return;

    counting = false;
    if (moduleOnStack (true))
        ++counter;
    counting = true;
}

bool isModuleLock()
{
    return moduleOnStack (false);
}

void* allocate (std::size_t size)
{
    note (moduleAllocations);
    return __libc_malloc (size == 0 ? 1 : size);
}

void* allocateAligned (std::size_t size, std::size_t alignment)
{
    note (moduleAllocations);
    return __libc_memalign (alignment < sizeof (void*) ? sizeof (void*) : alignment, size == 0 ? 1 : size);
}

void release (void* p)
{
    if (p != nullptr)
        note (moduleFrees);
    __libc_free (p);
}

void* allocateOrThrow (std::size_t size)
{
    if (void* p = allocate (size))
        return p;
    throw std::bad_alloc();
}

void* allocateAlignedOrThrow (std::size_t size, std::align_val_t alignment)
{
    if (void* p = allocateAligned (size, (std::size_t) alignment))
        return p;
    throw std::bad_alloc();
}
} // namespace

//==================================================================================================
extern "C"
{
    void* malloc (size_t size)
    {
        note (moduleAllocations);
        return __libc_malloc (size);
    }

    void* calloc (size_t count, size_t size)
    {
        note (moduleAllocations);
        return __libc_calloc (count, size);
    }

    void* realloc (void* p, size_t size)
    {
        note (moduleAllocations);
        return __libc_realloc (p, size);
    }

    void free (void* p) { release (p); }

    void* memalign (size_t alignment, size_t size)
    {
        note (moduleAllocations);
        return __libc_memalign (alignment, size);
    }

    void* aligned_alloc (size_t alignment, size_t size)
    {
        note (moduleAllocations);
        return __libc_memalign (alignment, size);
    }

    int posix_memalign (void** result, size_t alignment, size_t size)
    {
        if (alignment < sizeof (void*) || (alignment & (alignment - 1)) != 0)
            return EINVAL;
        note (moduleAllocations);
        void* p = __libc_memalign (alignment, size);
        if (p == nullptr)
            return ENOMEM;
        *result = p;
        return 0;
    }
}

void* operator new (std::size_t size) { return allocateOrThrow (size); }
void* operator new[] (std::size_t size) { return allocateOrThrow (size); }
void* operator new (std::size_t size, const std::nothrow_t&) noexcept { return allocate (size); }
void* operator new[] (std::size_t size, const std::nothrow_t&) noexcept { return allocate (size); }
void* operator new (std::size_t size, std::align_val_t alignment) { return allocateAlignedOrThrow (size, alignment); }
void* operator new[] (std::size_t size, std::align_val_t alignment) { return allocateAlignedOrThrow (size, alignment); }
void* operator new (std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept
{
    return allocateAligned (size, (std::size_t) alignment);
}
void* operator new[] (std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept
{
    return allocateAligned (size, (std::size_t) alignment);
}

void operator delete (void* p) noexcept { release (p); }
void operator delete[] (void* p) noexcept { release (p); }
void operator delete (void* p, std::size_t) noexcept { release (p); }
void operator delete[] (void* p, std::size_t) noexcept { release (p); }
void operator delete (void* p, const std::nothrow_t&) noexcept { release (p); }
void operator delete[] (void* p, const std::nothrow_t&) noexcept { release (p); }
void operator delete (void* p, std::align_val_t) noexcept { release (p); }
void operator delete[] (void* p, std::align_val_t) noexcept { release (p); }
void operator delete (void* p, std::size_t, std::align_val_t) noexcept { release (p); }
void operator delete[] (void* p, std::size_t, std::align_val_t) noexcept { release (p); }
void operator delete (void* p, std::align_val_t, const std::nothrow_t&) noexcept { release (p); }
void operator delete[] (void* p, std::align_val_t, const std::nothrow_t&) noexcept { release (p); }

//==================================================================================================
namespace vorlix_test
{
namespace
{
constexpr double sampleRate = 48000.0;

using vorlix::test::bundlePath;

// Finds the executable segments of the loaded module at PATH (the VST3 bundle's binary when none
// is given); false if the module is not loaded.
bool findModuleCode (std::string path = {})
{
    if (path.empty())
        path = vorlix::host::getModuleBinary (bundlePath()).getFullPathName().toStdString();

    std::error_code error;
    struct Search
    {
        std::string path;
        int found = 0;
    } search { std::filesystem::weakly_canonical (path, error).string() };

    numModuleRanges = 0;
    dl_iterate_phdr ([] (dl_phdr_info* info, size_t, void* data)
                     {
                         auto& s = *static_cast<Search*> (data);
                         std::error_code ignored;
                         if (info->dlpi_name == nullptr || info->dlpi_name[0] == 0 || s.path != std::filesystem::weakly_canonical (info->dlpi_name, ignored).string())
                             return 0;

                         for (int i = 0; i < info->dlpi_phnum && numModuleRanges < maxRanges; ++i)
                         {
                             const auto& segment = info->dlpi_phdr[i];
                             if (segment.p_type == PT_LOAD && (segment.p_flags & PF_X) != 0)
                             {
                                 const auto begin = (std::uintptr_t) (info->dlpi_addr + segment.p_vaddr);
                                 moduleCode[numModuleRanges++] = { begin, begin + segment.p_memsz };
                             }
                         }
                         s.found = 1;
                         return 1;
                     },
                     &search);
    return search.found != 0 && numModuleRanges > 0;
}

// The first counted call's stack from the heap function to the module's caller, one frame a
// line: module frames as offsets into the module (its own symbols are hidden; addr2line -f -C -e
// VorLIX.so names them), others by their exported symbol.
std::string describeFirstStack()
{
    int first = -1, last = -1;
    for (int i = 0; i < firstStackSize; ++i)
    {
        if (isModuleCode (firstStack[i]))
        {
            first = first < 0 ? i : first;
            last = i;
        }
    }
    if (first < 0)
        return {};

    std::string text;
    for (int i = juce::jmax (0, first - 1); i < juce::jmin ((int) firstStackSize, last + 2); ++i)
    {
        Dl_info info {};
        char line[512];
        if (dladdr (firstStack[i], &info) == 0)
            std::snprintf (line, sizeof (line), "  %p\n", firstStack[i]);
        else if (isModuleCode (firstStack[i]) || info.dli_sname == nullptr)
            std::snprintf (line, sizeof (line), "  %s+0x%lx\n", juce::File (info.dli_fname).getFileName().toRawUTF8(), (unsigned long) ((std::uintptr_t) firstStack[i] - (std::uintptr_t) info.dli_fbase));
        else
        {
            int status = 0;
            char* name = abi::__cxa_demangle (info.dli_sname, nullptr, nullptr, &status);
            std::snprintf (line, sizeof (line), "  %s (%s)\n", name != nullptr ? name : info.dli_sname, juce::File (info.dli_fname).getFileName().toRawUTF8());
            std::free (name);
        }
        text += line;
    }
    return text;
}

struct Counts
{
    int blocks = 0, allocations = 0, frees = 0, locks = 0, systemCalls = 0;
    std::string firstStack;
};

void resetCounts()
{
    moduleAllocations = 0;
    moduleFrees = 0;
    firstStackSize = 0;
}

// No heap call and no lock of the plug-in's (its wrapper included), and no system call at all.
// Locks the host takes in its own code do not count against the plug-in.
void expectRealtime (const Counts& counts, const std::string& what)
{
    EXPECT_EQ (counts.allocations, 0) << what << ": allocations";
    EXPECT_EQ (counts.frees, 0) << what << ": frees";
    if (! counts.firstStack.empty())
        ADD_FAILURE() << what << ": the first heap call came from\n"
                      << counts.firstStack;
    EXPECT_EQ (counts.locks, 0) << what << ": locks, in " << counts.blocks << " blocks";
    EXPECT_EQ (counts.systemCalls, 0) << what << ": system calls";
}

void fill (juce::AudioBuffer<float>& buffer, float value)
{
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        juce::FloatVectorOperations::fill (buffer.getWritePointer (ch), value, buffer.getNumSamples());
}

class HostRealtime : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (vorlix_test::realtime::countTrappedSystemCalls());
        vorlix_test::realtime::lockFilter = isModuleLock;

        // Loads the unwinder that backtrace uses, which allocates on its first call.
        void* frames[4];
        backtrace (frames, 4);

        juce::String error;
        instance = vorlix::host::loadPlugin (bundlePath(), sampleRate, 512, vorlix::host::Layout::stereo, error);
        ASSERT_NE (instance, nullptr) << error;

        // The way a DAW plays: in real time.
        instance->releaseResources();
        instance->setNonRealtime (false);
        instance->prepareToPlay (sampleRate, 512);

        ASSERT_TRUE (findModuleCode()) << "module not found among the loaded objects";
        buffer.setSize (2, 4096);
        fill (buffer, 0.75f);
    }

    // Processes blocks of the given lengths, one after another, on a fresh audio thread with
    // everything counted; the audio is a constant 0.75 on both channels.
    Counts processCounted (const std::vector<int>& lengths)
    {
        std::vector<juce::AudioBuffer<float>> blocks;
        for (const auto length : lengths)
            blocks.emplace_back (buffer.getArrayOfWritePointers(), 2, 0, length);

        juce::MidiBuffer midi;
        midi.ensureSize (256);
        resetCounts();

        EXPECT_TRUE (vorlix_test::realtime::runOnTrappedThread ([&]
                                                                {
                                                                    for (auto& block : blocks)
                                                                        instance->processBlock (block, midi);
                                                                }));
        return { (int) lengths.size(), moduleAllocations.load(), moduleFrees.load(), vorlix_test::realtime::locks.load(), vorlix_test::realtime::systemCalls.load(), describeFirstStack() };
    }

    // The right output of one counted block of four frames of 0.75.
    float processedValue (Counts& total)
    {
        fill (buffer, 0.75f);
        const auto counts = processCounted ({ 4 });
        total.blocks += counts.blocks;
        total.allocations += counts.allocations;
        total.frees += counts.frees;
        total.locks += counts.locks;
        total.systemCalls += counts.systemCalls;
        if (total.firstStack.empty())
            total.firstStack = counts.firstStack;
        return buffer.getSample (1, 3);
    }

    std::unique_ptr<juce::AudioPluginInstance> instance;
    juce::AudioBuffer<float> buffer;
};

// Zero would prove nothing if the module did not bind to the counting functions, or if calls from
// outside the module were counted.
TEST_F (HostRealtime, CountersSeeTheModuleAndOnlyTheModule)
{
    resetCounts();
    counting = true;
    delete new int (1);
    std::free (std::malloc (16));
    counting = false;
    EXPECT_EQ (moduleAllocations.load(), 0);
    EXPECT_EQ (moduleFrees.load(), 0);

    // The plug-in's state is XML built on the heap under its state lock.
    vorlix_test::realtime::locks = 0;
    juce::MemoryBlock state;
    counting = true;
    instance->getStateInformation (state);
    counting = false;
    EXPECT_GT (state.getSize(), 0u);
    EXPECT_GT (moduleAllocations.load(), 0);
    EXPECT_GT (moduleFrees.load(), 0);
    EXPECT_GT (vorlix_test::realtime::locks.load(), 0);
}

TEST_F (HostRealtime, SteadyBlocksOf512Frames)
{
    processCounted ({ 512, 512, 512, 512 });
    expectRealtime (processCounted (std::vector<int> (100, 512)), "100 blocks of 512 frames");
}

// The block that carries a parameter change to the plug-in, which shows the change from its first
// frame, with no message loop run, and the blocks after a state restore.
TEST_F (HostRealtime, BlocksAfterAParameterChangeAndAfterAStateRestore)
{
    Counts ignored;
    const auto before = processedValue (ignored);

    juce::MemoryBlock savedState;
    instance->getStateInformation (savedState);

    // Normalised 1.0 is a pre gain of 2.0: unsigned 0.75 then folds from 318 to 0xEC.
    auto* preGain = vorlix::host::findParameter (*instance, "PRE GAIN");
    ASSERT_NE (preGain, nullptr);
    preGain->setValueNotifyingHost (1.0f);

    Counts afterChange;
    ASSERT_NE (before, 0.84375f);
    EXPECT_EQ (processedValue (afterChange), 0.84375f);
    EXPECT_EQ (processedValue (afterChange), 0.84375f);
    expectRealtime (afterChange, "blocks after a parameter change");

    instance->setStateInformation (savedState.getData(), (int) savedState.getSize());
    Counts afterRestore;
    EXPECT_EQ (processedValue (afterRestore), before);
    for (int i = 0; i < 5; ++i)
    {
        vorlix::host::pumpMessageLoop (10);
        EXPECT_EQ (processedValue (afterRestore), before);
    }
    expectRealtime (afterRestore, "blocks after a state restore");
}

TEST_F (HostRealtime, BlocksOfEveryLengthAfterPreparingFor4096)
{
    instance->releaseResources();
    instance->prepareToPlay (sampleRate, 4096);

    for (const auto length : { 1, 7, 4096 })
        expectRealtime (processCounted ({ length }), "a block of " + std::to_string (length) + " frames");
}

// The plug-in's own process(), called through the raw interfaces as a DAW calls it, with
// automation in every block: queues of 1, 8 and 64 points of a gain, Blend, a bit and the host's
// Bypass, out of place and in place, in real time and offline.
TEST (HostRealtimeRaw, AutomationInEveryBlock)
{
    using namespace Steinberg;
    ASSERT_TRUE (vorlix_test::realtime::countTrappedSystemCalls());
    vorlix_test::realtime::lockFilter = isModuleLock;
    void* frames[4];
    backtrace (frames, 4);

    juce::String error;
    auto module = vorlix::host::Vst3Module::open (bundlePath(), error);
    ASSERT_NE (module, nullptr) << error;
    ASSERT_TRUE (findModuleCode()) << "module not found among the loaded objects";

    for (const auto mode : { Vst::kRealtime, Vst::kOffline })
    {
        for (const bool inPlace : { false, true })
        {
            auto plugin = vorlix::host::Vst3Processor::create (*module, 2, sampleRate, 512, mode, error);
            ASSERT_NE (plugin, nullptr) << error;
            const Vst::ParamID ids[] { plugin->findParameter ("Pre Gain"), plugin->findParameter ("Blend"), plugin->findParameter ("Bit 3"), plugin->findParameter ("Bypass") };
            vorlix::host::AudioBlock audio (2, 512, inPlace);
            vorlix::host::ParameterChanges changes (4, 64);
            Vst::ProcessContext context {};
            context.sampleRate = sampleRate;
            context.state = Vst::ProcessContext::kPlaying;

            for (const int points : { 1, 8, 64 })
            {
                // Every point moves its parameter; Bypass is on for a point of each four in the
                // larger queues.
                // A point the queue refuses or a process() that gives up early would leave the
                // counts trivially clean, so both are counted and must not happen.
                int failures = 0;
                const auto blocks = [&] (int count)
                {
                    for (int b = 0; b < count; ++b)
                    {
                        changes.clear();
                        for (int i = 0; i < points; ++i)
                        {
                            const auto which = points == 1 ? b % 3 : i % 4;
                            const double value = which == 3 ? (i % 16 == 3 ? 1.0 : 0.0) : ((b * 7 + i * 3) % 11) / 10.0;
                            if (! changes.add (ids[which], i * (512 / points), value))
                                ++failures;
                        }
                        for (int ch = 0; ch < 2; ++ch)
                            for (int k = 0; k < 512; ++k)
                                audio.input (ch)[k] = 0.9f * std::sin (0.01f * (float) (k + 512 * b + ch));
                        context.continousTimeSamples += 512;
                        if (plugin->process (audio.prepare (512, &changes, &context, mode)) != kResultTrue)
                            ++failures;
                    }
                };

                blocks (4);
                resetCounts();
                EXPECT_TRUE (vorlix_test::realtime::runOnTrappedThread ([&]
                                                                        {
                                                                            blocks (100);
                                                                        }));
                EXPECT_EQ (failures, 0);
                expectRealtime ({ 100, moduleAllocations.load(), moduleFrees.load(), vorlix_test::realtime::locks.load(), vorlix_test::realtime::systemCalls.load(), describeFirstStack() },
                                std::to_string (points) + " points per block, " + (inPlace ? "in place, " : "out of place, ") + (mode == Vst::kOffline ? "offline" : "real time"));
            }
        }
    }
}

#ifdef VORLIX_TEST_LV2
// The LV2 bundle's run(), called through lilv as a host calls it, with control ports of gains,
// Blend and bits moving in every block, patch:Set messages beside them, and blocks longer than
// the instance prepared for (processed in pieces) or of no frames at all.
TEST (HostRealtimeLv2, PortsAndMessagesInEveryBlock)
{
    ASSERT_TRUE (vorlix_test::realtime::countTrappedSystemCalls());
    vorlix_test::realtime::lockFilter = isModuleLock;
    void* frames[4];
    backtrace (frames, 4);

    const auto* bundlePath = std::getenv ("VORLIX_LV2");
    ASSERT_NE (bundlePath, nullptr) << "VORLIX_LV2 names no bundle";
    const std::string pluginUri = "https://quorvel.example/plugins/vorlix";
    vorlix::lv2test::Lv2World world (bundlePath);
    const auto* plugin = world.plugin (pluginUri);
    ASSERT_NE (plugin, nullptr);

    using vorlix::lv2test::BlockLengthOption;
    using vorlix::lv2test::HostFeatures;
    const struct
    {
        const char* what;
        HostFeatures features;
        BlockLengthOption option;
        int blockFrames; // what each run() passes
        bool messages;
    } cases[] {
        { "ports and patch:Set, 512 of 512 frames", HostFeatures::all, BlockLengthOption::int32, 512, true },
        { "ports, 1500 frames with 512 prepared", HostFeatures::all, BlockLengthOption::int32, 1500, false },
        { "ports, no features, 5000 frames", HostFeatures::none, BlockLengthOption::none, 5000, false },
        { "ports, no features, 0 frames", HostFeatures::none, BlockLengthOption::none, 0, false },
    };

    const std::string parameters[] { "PRE_20GAIN", "BLEND", "BIT_203", "BIT_207", "POST_20GAIN" };
    for (const auto& c : cases)
    {
        vorlix::lv2test::Lv2Instance instance (world, plugin, sampleRate, 512, c.option, c.features);
        ASSERT_NE (instance.instance(), nullptr) << c.what;
        ASSERT_TRUE (findModuleCode (std::string (bundlePath) + "/libVorLIX.so")) << "module not found among the loaded objects";

        std::vector<float> left ((size_t) c.blockFrames + 1), right ((size_t) c.blockFrames + 1);
        const auto blocks = [&] (int from, int count)
        {
            for (int b = from; b < from + count; ++b)
            {
                for (int i = 0; i < 5; ++i)
                {
                    const auto step = (b * 7 + i * 3) % 11;
                    const auto value = i == 2 || i == 3 ? (float) (1 + step % 3) : (float) step / 10.0f;
                    instance.setPort (parameters[i], value);
                    if (c.messages)
                        instance.set (pluginUri + ":" + parameters[(i + 1) % 5], value);
                }
                for (int k = 0; k < c.blockFrames; ++k)
                    left[(size_t) k] = right[(size_t) k] = 0.9f * std::sin (0.01f * (float) (k + 512 * b));
                instance.run (left.data(), right.data(), c.blockFrames);
            }
        };

        blocks (0, 4);
        resetCounts();
        EXPECT_TRUE (vorlix_test::realtime::runOnTrappedThread ([&]
                                                                {
                                                                    blocks (4, 100);
                                                                }));
        expectRealtime ({ 100, moduleAllocations.load(), moduleFrees.load(), vorlix_test::realtime::locks.load(), vorlix_test::realtime::systemCalls.load(), describeFirstStack() },
                        std::string ("LV2 run(), ") + c.what);
    }
}
#endif
} // namespace
} // namespace vorlix_test
