// SPDX-License-Identifier: GPL-3.0-or-later
#include "Lv2UridMap.h"

#include <mutex>
#include <string>
#include <unordered_map>

namespace vorlix::lv2
{
namespace
{
// Called while an instance is made, never on the audio thread: the client maps its URIs once.
LV2_URID mapUri (LV2_URID_Map_Handle, const char* uri) noexcept
{
    static std::mutex lock;
    static std::unordered_map<std::string, LV2_URID> ids;

    if (uri == nullptr)
        return 0;

    try
    {
        const std::scoped_lock scope (lock);
        return ids.emplace (uri, (LV2_URID) ids.size() + 1).first->second;
    }
    catch (...)
    {
        // 0 is the URID of nothing, which the client's checks refuse.
        return 0;
    }
}
} // namespace

const LV2_URID_Map* ownUridMap() noexcept
{
    static const LV2_URID_Map map { nullptr, mapUri };
    return &map;
}
} // namespace vorlix::lv2
