// Kernel driver service management.
#pragma once
#include "config/profile.h"

LRESULT VC_ConfigAccess(PROFILE_INFO* pProfile);
LRESULT VC_RemoveDriver(PROFILE_INFO* pProfile);
