#pragma once
// Every message class of the event bus.

#include "platform/eventbus/KavenorDataTypeBase.h"
#include "platform/eventbus/PSCommand.h"
#include "platform/eventbus/PSEnums.h"
#include "platform/eventbus/PSFeedback.h"
#include "platform/eventbus/PSMemorySlot.h"
#include "platform/eventbus/PSWeldCommand.h"
#include "platform/eventbus/StatusMessages.h"
