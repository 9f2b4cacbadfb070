// Times the extension install's archive extraction of one archive into a folder, in this process.
//   archive_extract_bench <archive> <target-folder>
#include <chrono>
#include <cstdio>

#include "core/error.hpp"
#include "ext/archive.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: archive_extract_bench <archive> <target-folder>\n");
        return 2;
    }
    auto t0 = std::chrono::steady_clock::now();
    try {
        th::ext::extract_archive(argv[1], argv[2]);
    } catch (const th::AppError& e) {
        std::fprintf(stderr, "%s\n", e.display().c_str());
        return 1;
    }
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%.1f ms\n", ms);
    return 0;
}
