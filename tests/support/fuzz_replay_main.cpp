// Replays a fuzz target's committed corpus without libFuzzer, so every build
// (g++ included) runs each target over its seeds as a CTest test.
//
//   replay <file-or-folder>...
//
// Every regular file (folders: their files, sorted) goes once through
// LLVMFuzzerTestOneInput. A target reports a fault by aborting or trapping, as
// under libFuzzer; the sanitizers and _GLIBCXX_ASSERTIONS catch the rest.
// An argument that names nothing, or no input at all, fails the run: a replay
// that checked nothing must not pass.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

std::vector<std::uint8_t> readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::filesystem::path> inputs;
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path arg(argv[i]);
        std::error_code error;
        if (std::filesystem::is_directory(arg, error)) {
            for (const auto& entry : std::filesystem::directory_iterator(arg)) {
                if (entry.is_regular_file()) inputs.push_back(entry.path());
            }
        } else if (std::filesystem::is_regular_file(arg, error)) {
            inputs.push_back(arg);
        } else {
            std::fprintf(stderr, "replay: %s is neither a file nor a folder\n", argv[i]);
            return 1;
        }
    }
    if (inputs.empty()) {
        std::fprintf(stderr, "replay: no inputs\n");
        return 1;
    }
    std::sort(inputs.begin(), inputs.end());
    for (const auto& path : inputs) {
        std::printf("replay: %s\n", path.c_str());
        std::fflush(stdout);  // the last name printed is the input that crashed
        // A heap copy of exactly the input's size, so reads past the end are caught.
        const std::vector<std::uint8_t> bytes = readFile(path);
        auto* data = new std::uint8_t[std::max<std::size_t>(bytes.size(), 1)];
        std::copy(bytes.begin(), bytes.end(), data);
        LLVMFuzzerTestOneInput(data, bytes.size());
        delete[] data;
    }
    std::printf("replay: %zu inputs passed\n", inputs.size());
    return 0;
}
