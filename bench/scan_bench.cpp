// Times the folder analysis (and the bare walk) of each folder given, in this process.
//   scan_bench [--walk] <folder>...
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/walker.hpp"
#include "projects/analysis.hpp"

int main(int argc, char** argv) {
    // The flag holds from its place on, so "a --walk b" analyses a and only walks b.
    bool walk_only = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--walk") == 0) {
            walk_only = true;
            continue;
        }
        // The clock also covers building the summary, but not the printing: ms is taken before
        // printf.
        auto t0 = std::chrono::steady_clock::now();
        std::string summary;
        if (walk_only) {
            th::walk::Options o;
            std::size_t files = 0;
            th::walk::walk(argv[i], o, [&](const th::walk::Entry& e) {
                // is_file adds 1 for a file and 0 for anything else, so folders visited on the way
                // do not count.
                files += e.is_file;
                return true;
            });
            summary = std::to_string(files) + " files";
        } else {
            th::Json r = th::projects::analyze_folder(argv[i]);
            // Only the totals and the number of languages go into the line.
            summary = r["totals"].dump() + " languages " + std::to_string(r["languages"].size());
        }
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        std::printf("%s\t%.1f ms\t%s\n", argv[i], ms, summary.c_str());
    }
    return 0;
}
