# Sourced by the bridge benchmarks: builds bench/<name>/main.cpp against the HTTP library and runs it
# on the built program.   bridge_bench <name> <args>...
bridge_bench() {
  local name=$1
  shift
  local out="$root/build/bench"
  mkdir -p "$out"
  c++ -O2 -std=c++20 -o "$out/$name" "$root/bench/$name/main.cpp" $(pkg-config --cflags --libs cpp-httplib) -pthread
  "$out/$name" "$root/build/tarnikhub" "$@"
}
