// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Everything the hosting library offers, for the host and the tests that load the built bundle.
#include "HostedInstance.h"
#include "ModuleInfo.h"
#include "ParameterSettings.h"
#include "PresetFile.h"
#include "StateBlock.h"
