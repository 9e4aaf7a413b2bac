// Every packer these tests run, in this process or as a child, keeps its
// stream cache in a fresh folder of this test run, never in the user's own:
// no test may depend on what an earlier run, or the user, left there.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace {

class OwnCacheFolder : public testing::Environment {
 public:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvanta_test_cache.XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return;
    folder_ = pattern;
    ::setenv("XDG_CACHE_HOME", folder_.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }

 private:
  std::filesystem::path folder_;
};

testing::Environment* const own_cache_folder = testing::AddGlobalTestEnvironment(new OwnCacheFolder);

}  // namespace
