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

# GNU ld spends seconds on every link of the program and the tests, a rebuild after a one-file change
# included; lld, where it is installed, links the same in a fraction of that.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld TH_HAVE_LLD)
if(TH_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()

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
# and their gtest and JSON heavy bodies compile markedly faster at -O0. Most of a test source's time
# goes to parsing gtest, JSON, the HTTP library and the program's headers, so they are compiled in
# batches too: the files of one folder of tests/unit (a subsystem) together, several at a time. A
# folder's files never share a batch with another folder's, so helpers of the same name in two
# subsystems' tests do not meet; within a folder, file-local names must differ.
set(TH_TEST_UNITY_BATCH 8 CACHE STRING "Test sources per unity batch (within one folder)")
function(th_speed_up_tests target)
  target_compile_options(${target} PRIVATE -O0)
  # Built at -O0, the tests cannot reuse the program's precompiled header: they have their own, with
  # gtest and gmock besides the same library headers, which every batch of tests parsed again.
  target_precompile_headers(${target} PRIVATE <gtest/gtest.h> <gmock/gmock.h> ${TH_PCH_HEADERS})
  if(NOT TH_UNITY)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  list(SORT sources)
  set(per_folder "")
  foreach(src IN LISTS sources)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/tests/unit ${src})
    get_filename_component(folder ${rel} DIRECTORY)
    string(MAKE_C_IDENTIFIER "${folder}" folder)
    list(APPEND per_folder ${folder})
  endforeach()
  # Each folder's files go in equal batches of at most TH_TEST_UNITY_BATCH.
  foreach(src IN LISTS sources)
    list(FIND sources ${src} i)
    list(GET per_folder ${i} folder)
    if(NOT DEFINED n_${folder})
      set(n_${folder} 0)
      foreach(f IN LISTS per_folder)
        if(f STREQUAL folder)
          math(EXPR n_${folder} "${n_${folder}} + 1")
        endif()
      endforeach()
      math(EXPR batches_${folder} "(${n_${folder}} + ${TH_TEST_UNITY_BATCH} - 1) / ${TH_TEST_UNITY_BATCH}")
      set(seen_${folder} 0)
    endif()
    math(EXPR b "${seen_${folder}} * ${batches_${folder}} / ${n_${folder}}")
    math(EXPR seen_${folder} "${seen_${folder}} + 1")
    set_source_files_properties(${src} TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP tests_${folder}_${b})
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
endfunction()
