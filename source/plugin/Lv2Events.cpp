// SPDX-License-Identifier: GPL-3.0-or-later
#include "Lv2Events.h"

#include <cstddef>
#include <cstring>

namespace vorlix::lv2
{
namespace
{
// Checks an LV2 object atom before anything else parses it, refusing sizes that would lead a
// reader past its end and a patch:Set with parts missing, repeated or mistyped. isReadableEvent
// walks the properties, taking each field through wordAt, and asks isNumber about a patch:Set's
// value. Each size is checked before it moves the walk on.
std::uint32_t wordAt (const unsigned char* bytes, std::size_t offset) noexcept
{
    std::uint32_t word;
    std::memcpy (&word, bytes + offset, sizeof (word));
    return word;
}

bool isNumber (std::uint32_t type, std::uint32_t size, const EventTypes& t) noexcept
{
    if (type == t.boolean || type == t.int32 || type == t.float32)
        return size == 4;
    if (type == t.int64 || type == t.float64)
        return size == 8;
    return false;
}
} // namespace

bool isReadableEvent (const void* atom, const EventTypes& t) noexcept
{
    // An atom header is two words; an object's body two more (its ID and type); a property's
    // header four (key, context and its value's atom header); each property is padded to 8 bytes.
    const auto* bytes = static_cast<const unsigned char*> (atom);
    const std::size_t size = wordAt (bytes, 0);

    if (wordAt (bytes, 4) != t.object)
        return true;

    if (size < 8)
        return false;

    const auto* body = bytes + 8;
    const bool isSet = wordAt (body, 4) == t.patchSet;
    int subjects = 0, properties = 0, values = 0;

    // Offsets count from the body's start, so the first property follows the ID and type at 8.
    for (std::size_t at = 8; at < size;)
    {
        if (size - at < 16)
            return false;

        const auto key = wordAt (body, at);
        const std::size_t valueSize = wordAt (body, at + 8);
        const auto valueType = wordAt (body, at + 12);

        // Subtracting cannot wrap, as at least 16 bytes are left here; adding 16 to a huge
        // valueSize could where size_t has 32 bits.
        if (valueSize > size - at - 16)
            return false;

        if (isSet)
        {
            if (key == t.patchSubject && (++subjects > 1 || valueType != t.urid || valueSize != 4))
                return false;
            if (key == t.patchProperty && (++properties > 1 || valueType != t.urid || valueSize != 4))
                return false;
            if (key == t.patchValue && (++values > 1 || ! isNumber (valueType, (std::uint32_t) valueSize, t)))
                return false;
        }

        // A 4-byte value gives 27, rounded down to 24. The last property's padding may lie outside
        // the size: with a size of 28, the walk goes from 8 to 32 and ends.
        at += (16 + valueSize + 7) & ~std::size_t (7);
    }

    return ! isSet || (properties == 1 && values == 1);
}
} // namespace vorlix::lv2
