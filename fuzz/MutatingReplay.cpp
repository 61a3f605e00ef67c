// Replay driver for g++ builds: runs the fuzz entry point on every file named (or found in a
// directory named), then on bounded, deterministic mutations of each: truncations, every
// header word set to edge values, and seeded single-byte changes. Under the sanitizers this
// keeps the fuzz target's ground covered in the ordinary test run.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace
{
constexpr std::size_t HeaderWords = 22;
constexpr int ByteChanges = 300;

std::size_t runOnce(std::vector<std::uint8_t> input)
{
    input.shrink_to_fit(); // exactly the input's size, so that a read past its end shows up
    LLVMFuzzerTestOneInput(input.empty() ? nullptr : input.data(), input.size());
    return 1;
}

std::size_t mutations(const std::vector<std::uint8_t>& seed)
{
    std::size_t runs = 0;
    for (std::size_t cut : {std::size_t(0), std::size_t(87), std::size_t(88), seed.size() / 2, seed.size() - 1})
        if (cut < seed.size())
            runs += runOnce(std::vector<std::uint8_t>(seed.begin(), seed.begin() + std::ptrdiff_t(cut)));
    for (std::size_t word = 2; word < HeaderWords && word * 4 + 4 <= seed.size(); ++word)
        for (std::uint32_t value : {0u, 1u, 0x7FFFFFFFu, 0xFFFFFFFFu, std::uint32_t(seed.size())})
        {
            auto changed = seed;
            for (int k = 0; k < 4; ++k)
                changed[word * 4 + std::size_t(k)] = std::uint8_t(value >> (8 * k));
            runs += runOnce(std::move(changed));
        }
    std::uint32_t state = 0x9E3779B9u;
    auto next = [&state]
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    };
    for (int i = 0; i < ByteChanges && !seed.empty(); ++i)
    {
        auto changed = seed;
        changed[next() % changed.size()] = std::uint8_t(next());
        runs += runOnce(std::move(changed));
    }
    return runs;
}

std::vector<std::filesystem::path> inputs(int argc, char** argv)
{
    std::vector<std::filesystem::path> files;
    for (int i = 1; i < argc; ++i)
    {
        const std::filesystem::path path(argv[i]);
        if (!std::filesystem::is_directory(path))
            files.push_back(path);
        else
            for (const auto& entry : std::filesystem::directory_iterator(path))
                if (entry.is_regular_file())
                    files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}
} // namespace

int main(int argc, char** argv)
{
    std::size_t runs = 0;
    for (const auto& file : inputs(argc, argv))
    {
        std::ifstream stream(file, std::ios::binary);
        const std::vector<std::uint8_t> seed((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
        runs += runOnce(seed) + mutations(seed);
    }
    if (runs == 0)
    {
        std::cerr << "No input replayed\n";
        return 1;
    }
    std::cout << "Replayed " << runs << " inputs\n";
    return 0;
}
