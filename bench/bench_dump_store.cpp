// Cost of one image dump of a 57 x 46 capture, as the match-on-host families
// write one per capture: into an empty dump directory (the baseline) and into
// one that already holds 1000 dumps, where every write also lists, orders and
// prunes the directory. Both run in the same program, clear and encrypted;
// the full directory should stay within 3 times the empty one.
//
// The directory is put back between iterations (outside the timing): the new
// dump is removed and the pruned oldest one made again. The directory lies
// under $TMPDIR (default /tmp). On a disk, as in production, each dump's sync
// dominates; on tmpfs (TMPDIR=/dev/shm) a dump costs little and the kernel's
// listing of 1000 entries, measured alone by BM_PruneScan, dominates.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <dirent.h>
#include <ftw.h>
#include <unistd.h>

#include "LocalStorage_BMP.h"

namespace
{

constexpr uint64_t kW = 57;
constexpr uint64_t kH = 46;

class DumpDir
{
public:
    explicit DumpDir(int prefilled)
    {
        const char *tmp = std::getenv("TMPDIR");
        root_ = std::string(tmp != nullptr ? tmp : "/tmp") + "/zel-bench-dumps-XXXXXX";
        if (mkdtemp(&root_[0]) == nullptr)
            std::abort();
        setenv("ZEL_T7410_STORAGE_DIR", (root_ + "/keys").c_str(), 1);
        dir_ = root_ + "/dumps/";
        LocalStorage::mkdirs(dir_.c_str());
        char name[64];
        for (int i = 0; i < prefilled; ++i) {
            std::snprintf(name, sizeof name, "1600000000_%05d_OK.log", i);
            prefilled_.insert(name);
            make(name);
        }
    }
    ~DumpDir()
    {
        nftw(
            root_.c_str(), [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); },
            16, FTW_DEPTH | FTW_PHYS);
        unsetenv("ZEL_T7410_STORAGE_DIR");
    }
    const std::string &dir() const { return dir_; }

    // Back to the prefilled dumps only.
    void restore()
    {
        std::set<std::string> present;
        if (DIR *d = opendir(dir_.c_str())) {
            while (const dirent *e = readdir(d)) {
                const std::string n = e->d_name;
                if (n != "." && n != "..")
                    present.insert(n);
            }
            closedir(d);
        }
        for (const std::string &n : present)
            if (prefilled_.count(n) == 0)
                unlink((dir_ + n).c_str());
        for (const std::string &n : prefilled_)
            if (present.count(n) == 0)
                make(n);
    }

private:
    void make(const std::string &name) const
    {
        // Plainly written, without a sync, so the setup does not load the
        // journal that the timed writes sync.
        static const std::vector<unsigned char> bytes(1094, 0x42);
        if (FILE *f = std::fopen((dir_ + name).c_str(), "wb")) {
            std::fwrite(bytes.data(), 1, bytes.size(), f);
            std::fclose(f);
        }
    }

    std::string root_;
    std::string dir_;
    std::set<std::string> prefilled_;
};

void BM_WriteDump(benchmark::State &state)
{
    const int prefilled = static_cast<int>(state.range(0));
    const unsigned char encrypt = static_cast<unsigned char>(state.range(1));
    DumpDir dumps(prefilled);
    LocalStorage_BMP store(dumps.dir().c_str());
    std::vector<unsigned char> image(kW * kH);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<unsigned char>(i * 7);
    // The key file is made before the timing starts.
    if (store.writeBmpWithRetString(0, kW, kH, image.data(), 1) != 0)
        state.SkipWithError("dump failed");
    dumps.restore();
    for (auto _ : state) {
        if (store.writeBmpWithRetString(0, kW, kH, image.data(), encrypt) != 0) {
            state.SkipWithError("dump failed");
            break;
        }
        state.PauseTiming();
        dumps.restore();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_WriteDump)
    ->ArgNames({"dumps", "encrypt"})
    ->Args({0, 0})
    ->Args({1000, 0})
    ->Args({0, 1})
    ->Args({1000, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

} // namespace

namespace
{

// The pruning pass alone over a directory of exactly 1000 dumps (nothing to
// remove): the listing and ordering part of the full-directory cost above.
void BM_PruneScan(benchmark::State &state)
{
    DumpDir dumps(1000);
    LocalStorage_BMP store(dumps.dir().c_str());
    for (auto _ : state)
        benchmark::DoNotOptimize(store.removeOldFiles());
}
BENCHMARK(BM_PruneScan)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace
