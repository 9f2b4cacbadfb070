# Compile-time measures: one precompiled header of the heavy libraries shared by every library of
# the program, and unity builds (several sources compiled as one) per library.
# A fresh build on two cores is dominated by parsing the same library headers and instantiating the
# same JSON templates in every source; both measures cut that repeated work.
option(TH_UNITY "Compile each library's sources in batches (unity build)" ON)
set(TH_UNITY_BATCH 6 CACHE STRING "Sources per unity batch of the program's libraries")

set(TH_PCH_HEADERS
  <algorithm> <atomic> <chrono> <filesystem> <functional> <future> <map> <memory> <mutex>
  <optional> <set> <string> <string_view> <thread> <unordered_map> <vector>
  <nlohmann/json.hpp> <fmt/format.h> <SQLiteCpp/SQLiteCpp.h> <asio/post.hpp> <asio/thread_pool.hpp>)

# The first library given a precompiled header builds it; every later one reuses it (their flags
# match: the definitions they share are th_core's public ones).
function(th_speed_up target)
  get_property(owner GLOBAL PROPERTY TH_PCH_OWNER)
  if(NOT owner)
    target_precompile_headers(${target} PRIVATE ${TH_PCH_HEADERS})
    set_property(GLOBAL PROPERTY TH_PCH_OWNER ${target})
  else()
    target_precompile_headers(${target} REUSE_FROM ${owner})
  endif()
  if(TH_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TH_UNITY_BATCH})
    # In a batch every source is an included file, so a type of a source's anonymous namespace used
    # in another type of that source looks to GCC like a header's mistake; it is not one here.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# The tests' own sources are compiled without optimisation: what they test is the optimised libraries,
# and their gtest and JSON heavy bodies compile markedly faster at -O0. A precompiled header of gtest,
# gmock, the HTTP library and the rest (200 MB) made a test source slower to compile, not faster.
function(th_speed_up_tests target)
  target_compile_options(${target} PRIVATE -O0)
endfunction()
