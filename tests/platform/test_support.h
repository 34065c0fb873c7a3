// Helpers shared by the stand-in's tests.
#ifndef TEST_PLATFORM_SUPPORT_H
#define TEST_PLATFORM_SUPPORT_H

#include <cstdlib>
#include <string>

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

// A fresh directory removed with its contents when the test ends.
class TempDir
{
public:
    // The root comes from ZEL_TEST_TMP, or /tmp when that is unset. The mkdir result is ignored,
    // so a root that already exists is fine. If mkdtemp fails, path_ stays empty and the
    // destructor removes nothing.
    TempDir()
    {
        const char *base = std::getenv("ZEL_TEST_TMP");
        std::string root = base != nullptr ? base : "/tmp";
        mkdir(root.c_str(), 0700);
        std::string tmpl = root + "/platform-XXXXXX";
        char *made = mkdtemp(&tmpl[0]);
        path_ = made != nullptr ? made : "";
    }
    ~TempDir()
    {
        if (!path_.empty()) {
            // FTW_DEPTH visits a directory's entries before the directory itself, so each
            // directory is already empty when remove reaches it. FTW_PHYS removes symbolic links
            // rather than following them. 16 is the most directories nftw keeps open at once.
            nftw(path_.c_str(), remove, 16, FTW_DEPTH | FTW_PHYS);
        }
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    static int remove(const char *p, const struct stat *, int, struct FTW *) { return ::remove(p); }
    std::string path_;
};

#endif
