#pragma once
// The objective record belongs to the settings, where the console's pages reach it too.
#include "settings/ObjectiveRecord.h"
