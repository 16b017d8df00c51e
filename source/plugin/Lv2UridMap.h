// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <lv2/urid/urid.h>

// The LV2 instance's URIDs when the host maps none (lv2apply and ecasound give no features at
// all): a map of the plug-in's own, shared by every instance of the module. Its URIDs mean
// nothing to the host, which then exchanges no atoms and no state with the instance anyway.
namespace vorlix::lv2
{
const LV2_URID_Map* ownUridMap() noexcept;
}
