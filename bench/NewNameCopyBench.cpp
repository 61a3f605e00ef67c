// Cost of copying a file under a new name beside it, for each way the copy gets its name (link,
// renameat2 without replacing, a file created with O_EXCL), against a plain read and write copy that is
// flushed too. Counters: "ratio" to that copy, and the subject's own CPU time ("cpu_s", kernel time
// included). The size is the argument in MiB; the folder is TARNWICK_BENCH_DIR, else the temporary
// folder (whose file system decides whether extents are shared).

#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include "bench/RatioCompare.hpp"
#include "common/NewNameCopy.hpp"

namespace
{
namespace fs = std::filesystem;

double threadCpuSeconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

/// A fresh folder for the files, removed with them when the helper goes.
class BenchFolder
{
public:
    BenchFolder()
    {
        const char* root = std::getenv("TARNWICK_BENCH_DIR");
        std::string pattern = (fs::path(root ? root : fs::temp_directory_path().string()) / "copybench-XXXXXX");
        if (::mkdtemp(pattern.data()))
            _path = pattern;
    }
    ~BenchFolder()
    {
        std::error_code ec;
        fs::remove_all(_path, ec);
    }
    const std::string& path() const { return _path; }

private:
    std::string _path;
};

/// Writes size bytes of varied content to path, flushed.
void writeSource(const std::string& path, std::size_t size)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::vector<char> chunk(1 << 20);
    for (std::size_t i = 0; i < chunk.size(); ++i)
        chunk[i] = static_cast<char>(i * 7 + i / 251);
    for (std::size_t written = 0; written < size; written += chunk.size())
        if (::write(fd, chunk.data(), chunk.size()) < 0)
            break;
    ::fsync(fd);
    ::close(fd);
}

/// The reference: read and write through a buffer into a new file, flushed.
void plainCopy(const std::string& from, const std::string& to)
{
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    std::vector<char> buffer(65536);
    ssize_t n;
    while ((n = ::read(in, buffer.data(), buffer.size())) > 0)
        if (::write(out, buffer.data(), static_cast<std::size_t>(n)) != n)
            break;
    ::fsync(out);
    ::close(out);
    ::close(in);
}

void copyToNewName(benchmark::State& state, int linkFailure, int renameFailure)
{
    BenchFolder folder;
    const std::string source = folder.path() + "/doc.odt";
    writeSource(source, static_cast<std::size_t>(state.range(0)) << 20);
    FileUtil::Testing::setLinkFailure(linkFailure);
    FileUtil::Testing::setRenameNoReplaceFailure(renameFailure);
    double cpu = 0;
    bool failed = false;
    Bench::compare(
        state,
        [&]
        {
            fs::remove(folder.path() + "/copy1");
            fs::remove(folder.path() + "/plain");
        },
        [&]
        {
            const double before = threadCpuSeconds();
            const FileUtil::NewNameCopy made =
                FileUtil::copyToNewName(source, [](int n) { return "copy" + std::to_string(n); }, 1);
            cpu += threadCpuSeconds() - before;
            failed = failed || made.path.empty();
        },
        [&] { plainCopy(source, folder.path() + "/plain"); });
    FileUtil::Testing::setLinkFailure(0);
    FileUtil::Testing::setRenameNoReplaceFailure(0);
    state.counters["cpu_s"] = cpu / static_cast<double>(state.iterations());
    if (failed)
        state.SkipWithError("the copy failed");
}

void NewNameCopyByLink(benchmark::State& state) { copyToNewName(state, 0, 0); }
void NewNameCopyByRename(benchmark::State& state) { copyToNewName(state, EPERM, 0); }
void NewNameCopyByExclusiveCreate(benchmark::State& state) { copyToNewName(state, EPERM, EINVAL); }
} // namespace

BENCHMARK(NewNameCopyByLink)->Arg(64)->Arg(1024)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(NewNameCopyByRename)->Arg(64)->Arg(1024)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(NewNameCopyByExclusiveCreate)
    ->Arg(64)
    ->Arg(1024)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

BENCHMARK_MAIN();
