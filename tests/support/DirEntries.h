// The names in a folder, "." and ".." left out: what a rewrite left behind.
#pragma once

#include <string>
#include <vector>

#include <dirent.h>

namespace test_support
{

inline std::vector<std::string> entries(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (const dirent *e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

} // namespace test_support
