#pragma once
// What the layers above may use of the deploy subsystem.
#include "deploy/hints.hpp"
#include "deploy/store.hpp"
