// The carried libraries: written once, rewritten when the copy differs (even
// at the same size), refused in a folder that is not ours alone, and loaded.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/core/stored_libraries.h"

namespace tessarin::app {
namespace {

namespace fs = std::filesystem;

struct Libs : ::testing::Test {
  fs::path root = fs::temp_directory_path() / ("tessarin-app-libs-" + std::to_string(::getpid()));
  fs::path dir = root / "quorvane-b-dlls";
  void SetUp() override {
    fs::remove_all(root);
    fs::create_directories(root);
  }
  void TearDown() override { fs::remove_all(root); }
};

TEST_F(Libs, RewrittenOnlyWhenTheContentDiffers) {
  const uint8_t bytes[] = {1, 2, 3, 4};
  const StoredLibrary lib{"x.so", bytes};
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  EXPECT_EQ(store_library(dir, lib), true);
  EXPECT_EQ(store_library(dir, lib), false);
  // Same size, other content: replaced.
  std::ofstream(dir / "x.so", std::ios::binary) << "abcd";
  EXPECT_EQ(store_library(dir, lib), true);
  std::ifstream in(dir / "x.so", std::ios::binary);
  std::string back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(back, std::string("\x01\x02\x03\x04", 4));
  struct stat st{};
  ASSERT_EQ(::stat((dir / "x.so").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Libs, EmbeddedLibrariesStoredAndLoaded) {
  const auto libs = embedded_libraries();
  ASSERT_EQ(libs.size(), 2u);
  ASSERT_TRUE(store_and_load(dir, libs));
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const auto& lib : libs) {
    void* h = ::dlopen((dir / lib.file_name).c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(h, nullptr) << lib.file_name;
    auto name = reinterpret_cast<const char* (*)()>(::dlsym(h, "quorvane_stored_library"));
    ASSERT_NE(name, nullptr);
    EXPECT_NE(std::string(lib.file_name).find(name()), std::string::npos);
    ::dlclose(h);
  }
}

TEST_F(Libs, FolderOpenToOthersOrLinkedIsNarrowedOrRefused) {
  ASSERT_EQ(::mkdir(dir.c_str(), 0777), 0);
  ::chmod(dir.c_str(), 0777);
  const uint8_t bytes[] = {9};
  const StoredLibrary lib{"y.so", bytes};
  // Ours but open: narrowed to 0700 before anything is written (loading the
  // one-byte file then fails, which is reported, not fatal).
  EXPECT_FALSE(store_and_load(dir, std::span(&lib, 1)));
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A link planted where the folder should be is never followed.
  const fs::path other = root / "elsewhere";
  fs::create_directories(other);
  fs::remove_all(dir);
  fs::create_directory_symlink(other, dir);
  EXPECT_FALSE(store_and_load(dir, std::span(&lib, 1)));
  EXPECT_FALSE(fs::exists(other / "y.so"));
}

}  // namespace
}  // namespace tessarin::app
