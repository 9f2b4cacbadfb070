#include "projects/category.hpp"

#include <gtest/gtest.h>

using namespace th;

TEST(CategoryFromPath, NearestContainingKeywordWins) {
    struct Case {
        const char* path;
        const char* category;
    } cases[] = {
        {"D:\\Work\\OSS\\app", "public"},
        {"D:\\Work\\Personal\\app", "private"},
        {"D:\\Work\\Utilities\\app", "tools"},
        {"/home/u/open-source/app", "public"},
        {"D:\\oss\\private\\app", "private"},
        {"D:\\private\\oss\\app", "public"},
        {"D:\\Work\\tools", ""},         // the folder's own name does not count
        {"D:\\Work\\tools\\", "tools"},  // ... unless a trailing separator makes the last piece empty
        {"C:/src/internal/app", "private"},
        {"D:\\public\\my-tools\\app", "public"},
        {"D:\\Tools2\\app", ""},
        {"D:\\PUBLIC\\app", "public"},
        {"D:\\Open-Source\\app", "public"},
        {"\\\\server\\share\\Tool\\app", "tools"},
        {"D:\\tools\\\\app", "tools"},  // empty pieces never match, the walk goes on
        {"D:\\\xC3\x96"
         "ffentlich\\app",
         ""},
        {"D:\\T\xC3\x96OLS\\app", ""},
        {"app", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(category_from_path(c.path), c.category) << c.path;
}
