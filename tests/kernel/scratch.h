// What the tests of the kernel layer's files share: a directory of the test's own, and files
// read and written whole.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

// A directory of the test's own, removed with what it holds.
struct scratch {
    std::string path;
    scratch()
    {
        char name[] = "/tmp/kernel-test-XXXXXX";
        EXPECT_NE(mkdtemp(name), nullptr);
        path = name;
    }
    ~scratch() { EXPECT_EQ(std::system(("rm -rf " + path).c_str()), 0); }
    scratch(const scratch &) = delete;
    scratch &operator=(const scratch &) = delete;
};

inline std::string file_text(const std::string &path)
{
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline bool write_text(const std::string &path, const char *text)
{
    FILE *f = std::fopen(path.c_str(), "w");
    return f != nullptr && std::fputs(text, f) >= 0 && std::fclose(f) == 0;
}
