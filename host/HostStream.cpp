// SPDX-License-Identifier: GPL-3.0-or-later
#include "HostStream.h"

#include <algorithm>
#include <cstring>

namespace vorlix::host
{
using namespace Steinberg;

HostStream::HostStream (std::string initial)
    : bytes (std::move (initial))
{
}

HostStream::HostStream (const void* data, size_t size)
    : bytes (static_cast<const char*> (data), size)
{
}

tresult PLUGIN_API HostStream::read (void* buffer, int32 numBytes, int32* numBytesRead)
{
    // A negative request counts as 0. The subtraction needs position to stay within bytes, which
    // seek and write keep to: with 10 bytes held, position 8 and 5 asked for, 2 are copied. At the
    // end the call still returns kResultOk with a count of 0, so the caller must look at the
    // count.
    const auto count = limitedByPiece (std::min ((size_t) std::max (0, numBytes), bytes.size() - position));
    if (count > 0)
        std::memcpy (buffer, bytes.data() + position, count);
    position += count;
    if (numBytesRead != nullptr)
        *numBytesRead = readsTooMuch ? numBytes + 1 : (int32) count;
    return kResultOk;
}

tresult PLUGIN_API HostStream::write (void* buffer, int32 numBytes, int32* numBytesWritten)
{
    if (numBytes < 0)
        return kInvalidArgument;
    // The initial bytes may already exceed capacity, so position can too; the inner min then gives
    // a room of 0 instead of wrapping round.
    const auto room = capacity - std::min (capacity, position);
    const auto count = limitedByPiece (std::min ((size_t) numBytes, room));
    if (count == 0 && numBytes > 0 && failWhenFull)
        return kResultFalse;

    // Overwrites what lies under position and appends the rest: with 10 bytes held, position 8 and
    // a count of 5, 2 bytes are replaced by 5 and the stream grows to 13.
    bytes.replace (position, std::min (count, bytes.size() - position), static_cast<const char*> (buffer), count);
    position += count;
    if (numBytesWritten != nullptr && ! countUntouched)
        *numBytesWritten = (int32) count;
    return kResultOk;
}

tresult PLUGIN_API HostStream::seek (int64 pos, int32 mode, int64* result)
{
    // An unknown mode takes the end as its base here, but the test below refuses it before
    // position changes.
    const auto base = mode == kIBSeekSet ? 0 : mode == kIBSeekCur ? (int64) position
                                                                  : (int64) bytes.size();
    if (seekFails || (mode != kIBSeekSet && mode != kIBSeekCur && mode != kIBSeekEnd) || base + pos < 0 || base + pos > (int64) bytes.size())
        return kResultFalse;
    position = (size_t) (base + pos);
    if (result != nullptr)
        *result = (int64) position;
    return kResultOk;
}

tresult PLUGIN_API HostStream::tell (int64* pos)
{
    if (pos == nullptr)
        return kInvalidArgument;
    *pos = (int64) position;
    return kResultOk;
}

tresult PLUGIN_API HostStream::queryInterface (const TUID queryIid, void** obj)
{
    if (FUnknownPrivate::iidEqual (queryIid, FUnknown::iid) || FUnknownPrivate::iidEqual (queryIid, IBStream::iid))
    {
        *obj = this;
        return kResultOk;
    }
    *obj = nullptr;
    return kNoInterface;
}
} // namespace vorlix::host
