#pragma once
// The fieldbus servers' threads, handed to the automation thread, which
// starts them once the state machine runs.

#include "automation/AutomationShim.h"

KavenorApi::FieldbusControl FieldbusThreads();
