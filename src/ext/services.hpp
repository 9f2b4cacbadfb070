#pragma once
// What the layers above may use of the extensions subsystem.
#include "ext/root.hpp"
