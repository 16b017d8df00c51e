// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <pluginterfaces/base/ibstream.h>

#include <algorithm>
#include <cstddef>
#include <string>

namespace vorlix::host
{
// A host's stream over bytes in memory, as a host hands one to getState and setState. By default
// it moves as much as asked and seeks anywhere from 0 to the end; the switches below make it behave
// as awkward hosts do, so that tests and fuzzers can show that the plug-in loops over short reads
// and writes and refuses what it cannot trust.
class HostStream final : public Steinberg::IBStream
{
public:
    explicit HostStream (std::string initial = {});
    HostStream (const void* data, size_t size);

    size_t piece = 0;              // at most this many bytes a read or a write; 0: as many as asked
    size_t capacity = (size_t) -1; // the stream holds at most this many bytes
    bool seekFails = false;        // every seek is refused
    bool readsTooMuch = false;     // a read says it read one byte more than asked
    bool countUntouched = false;   // a write leaves numBytesWritten as it was
    bool failWhenFull = false;     // a write with no room fails instead of taking nothing

    // The bytes the stream holds: what was given and what was written.
    std::string bytes;

    Steinberg::tresult PLUGIN_API read (void* buffer, Steinberg::int32 numBytes, Steinberg::int32* numBytesRead) override;
    Steinberg::tresult PLUGIN_API write (void* buffer, Steinberg::int32 numBytes, Steinberg::int32* numBytesWritten) override;
    Steinberg::tresult PLUGIN_API seek (Steinberg::int64 pos, Steinberg::int32 mode, Steinberg::int64* result) override;
    Steinberg::tresult PLUGIN_API tell (Steinberg::int64* pos) override;

    Steinberg::tresult PLUGIN_API queryInterface (const Steinberg::TUID queryIid, void** obj) override;
    // Owned by the host's code that made it, never by the plug-in.
    Steinberg::uint32 PLUGIN_API addRef() override { return 1; }
    Steinberg::uint32 PLUGIN_API release() override { return 1; }

private:
    size_t limitedByPiece (size_t count) const noexcept { return piece == 0 ? count : std::min (count, piece); }

    size_t position = 0;
};
} // namespace vorlix::host
