// SPDX-License-Identifier: GPL-3.0-or-later
#include "StateText.h"

#include <cstdint>

namespace vorlix
{
namespace
{
// The framework's alphabet: '.', 'A'-'Z', 'a'-'z', '0'-'9', '+' stand for 0 to 63.
int digitValue (char c) noexcept
{
    if (c == '.')
        return 0;
    if (c >= 'A' && c <= 'Z')
        return 1 + (c - 'A');
    if (c >= 'a' && c <= 'z')
        return 27 + (c - 'a');
    if (c >= '0' && c <= '9')
        return 53 + (c - '0');
    if (c == '+')
        return 63;
    return -1;
}
} // namespace

bool decodeStateText (const char* text, std::size_t length, juce::MemoryBlock& out, std::size_t maxBytes) noexcept
{
    out.reset();

    if (text == nullptr)
        return false;

    std::size_t end = 0;
    while (end < length && text[end] != 0)
        ++end;

    std::size_t pos = 0, size = 0;
    for (; pos < end && text[pos] >= '0' && text[pos] <= '9'; ++pos)
    {
        size = size * 10 + (std::size_t) (text[pos] - '0');
        if (size > maxBytes)
            return false;
    }

    if (pos == 0 || pos >= end || text[pos] != '.')
        return false;

    const auto* digits = text + pos + 1;
    const auto count = end - pos - 1;

    // The encoder writes ceil (8 size / 6) characters, the low bits of each byte first.
    if (count != (size * 8 + 5) / 6)
        return false;

    try
    {
        out.setSize (size, true);
    }
    catch (...)
    {
        out.reset();
        return false;
    }

    auto* bytes = static_cast<std::uint8_t*> (out.getData());
    std::size_t bit = 0;

    for (std::size_t i = 0; i < count; ++i)
    {
        const int value = digitValue (digits[i]);
        if (value < 0)
        {
            out.reset();
            return false;
        }

        for (int b = 0; b < 6; ++b, ++bit)
            if ((value >> b) & 1)
            {
                // Padding bits past the last byte must be clear, so that one block has one text.
                if (bit / 8 >= size)
                {
                    out.reset();
                    return false;
                }
                bytes[bit / 8] = (std::uint8_t) (bytes[bit / 8] | (1u << (bit % 8)));
            }
    }

    return true;
}
} // namespace vorlix
