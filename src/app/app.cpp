#include "app/app.hpp"

#include <cstdio>

namespace th::app {
int run(int, char**) {
    std::puts("TarnikHub: start-up is not wired yet");
    return 0;
}
}  // namespace th::app
