// Runs one project search the way fs_search does and prints the number of hits.
//   search_bench <folder> <query> <regex 0|1> <case-sensitive 0|1>
#include <cstdio>
#include <cstring>

#include "core/error.hpp"
#include "projects/search.hpp"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: search_bench <folder> <query> <regex 0|1> <case-sensitive 0|1>\n");
        return 2;
    }
    try {
        auto hits = th::projects::search_project_files(argv[1], argv[2], std::strcmp(argv[3], "1") == 0,
                                                       std::strcmp(argv[4], "1") == 0, th::projects::kMaxSearchHits);
        std::printf("%zu\n", hits.size());
    } catch (const th::AppError& e) {
        std::fprintf(stderr, "%s\n", e.display().c_str());
        return 1;
    }
    return 0;
}
