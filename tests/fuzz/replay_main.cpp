// Runs a fuzz target once over every input of its corpus (the folder VARNEL_FUZZ_CORPUS names)
// or over the files given as arguments, as an ordinary test program. A failed check or a
// sanitizer report ends the program before it writes its test report, which is how the test run
// counts it as a failure; the last "replaying" line names the input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

std::vector<fs::path>& inputs() {
  static std::vector<fs::path> paths;
  return paths;
}

TEST(Corpus, EveryInputRunsCleanly) {
  ASSERT_FALSE(inputs().empty()) << "no inputs in " << VARNEL_FUZZ_CORPUS;
  for (const auto& path : inputs()) {
    std::ifstream file(path, std::ios::binary);
    ASSERT_TRUE(file) << "cannot read " << path;
    const std::string bytes{std::istreambuf_iterator<char>(file), {}};
    std::fprintf(stderr, "replaying %s\n", path.string().c_str());
    // A copy of exactly the input's size, so that AddressSanitizer sees a read past its end.
    const std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
    LLVMFuzzerTestOneInput(data.data(), data.size());
  }
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i)
    inputs().emplace_back(argv[i]);
  if (inputs().empty()) {
    for (const auto& entry : fs::directory_iterator(VARNEL_FUZZ_CORPUS)) {
      if (entry.is_regular_file())
        inputs().push_back(entry.path());
    }
    std::sort(inputs().begin(), inputs().end());
  }
  return RUN_ALL_TESTS();
}
