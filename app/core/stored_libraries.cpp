#include "app/core/stored_libraries.h"

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "crypto/primitives.h"
#include "platform/private_files.h"

namespace tessarin::app {

Result<bool> store_library(const std::filesystem::path& dir, const StoredLibrary& lib) {
  const auto path = dir / lib.file_name;
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::vector<uint8_t> disk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (crypto::sha256(disk) == crypto::sha256(lib.bytes)) return false;
    }
  }
  auto r = platform::write_private_file(
      path, std::string_view(reinterpret_cast<const char*>(lib.bytes.data()), lib.bytes.size()));
  if (!r) return std::unexpected(r.error());
  return true;
}

Result<void> store_and_load(const std::filesystem::path& dir, std::span<const StoredLibrary> libs) {
  // A folder someone else made or can write to could hold their library.
  if (auto r = platform::ensure_private_dir(dir); !r) return r;
  Result<void> first;
  for (const auto& lib : libs) {
    auto stored = store_library(dir, lib);
    Result<void> r;
    if (stored) {
      r = platform::load_library(dir / lib.file_name);
    } else {
      r = std::unexpected(stored.error());
    }
    if (!r && first) first = std::move(r);
  }
  return first;
}

}  // namespace tessarin::app
