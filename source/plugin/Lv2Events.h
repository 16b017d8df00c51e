// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>

// The check of a host's atom event before the framework's LV2 client parses it: the framework's
// parsers trust the sizes inside an object and read a patch:Set's parts without checking that
// they are there.
namespace vorlix::lv2
{
// The URIDs the check needs, as the host's map gave them to the client.
struct EventTypes
{
    std::uint32_t object, urid, boolean, int32, int64, float32, float64;
    std::uint32_t patchSet, patchSubject, patchProperty, patchValue;
};

// True when the event's body (an atom: its size, its type, then SIZE bytes, which the host's
// sequence holds) may be handed to the framework: any atom that is no object; an object whose
// properties all lie inside it; and, when it is a patch:Set, one with exactly one property of
// atom:URID, exactly one value that is a number of its type's size, and no subject or one of
// atom:URID. Reads nothing outside the atom, allocates nothing, and runs on the audio thread.
bool isReadableEvent (const void* atom, const EventTypes& types) noexcept;
} // namespace vorlix::lv2
