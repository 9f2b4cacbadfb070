#pragma once
// What the layers above may use of the servers subsystem.
#include "servers/session_cache.hpp"
#include "servers/store.hpp"
