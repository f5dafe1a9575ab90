#pragma once

#include "CheckContext.h"
#include "Guid/BootScript.h"

class CheckGroup;
// Runs the ready-to-lock path on the record the driver published; fills in a table.
VOID CheckBootScriptReadyToLock(const CheckContext &Context, CheckGroup &Group, BOOT_SCRIPT_TABLE_STATE *State);
