#pragma once
// What the layers above may use of the tools subsystem.
#include "tools/jobs.hpp"
