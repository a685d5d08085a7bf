#include "app/core/frame_names.h"

#include <cxxabi.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace tessarin::app {
namespace {

struct Table {
  const Elf64_Sym* syms = nullptr;
  size_t count = 0;
  const char* names = nullptr;
  size_t names_size = 0;
  uintptr_t bias = 0;  // where the program is loaded
};
Table g_table;

int main_program_bias(dl_phdr_info* info, size_t, void* out) {
  *static_cast<uintptr_t*>(out) = info->dlpi_addr;
  return 1;  // the first entry is the program itself
}

bool inside(size_t size, uint64_t offset, uint64_t length) { return offset <= size && length <= size - offset; }

}  // namespace

bool FrameNames::load() {
  if (g_table.syms) return true;
  const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st{};
  void* map = MAP_FAILED;
  if (::fstat(fd, &st) == 0 && st.st_size > static_cast<off_t>(sizeof(Elf64_Ehdr))) {
    map = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  }
  ::close(fd);
  if (map == MAP_FAILED) return false;
  const auto size = static_cast<size_t>(st.st_size);
  const auto* base = static_cast<const char*>(map);
  const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(base);
  const bool elf64 = std::memcmp(eh->e_ident, ELFMAG, SELFMAG) == 0 && eh->e_ident[EI_CLASS] == ELFCLASS64 &&
                     eh->e_shentsize == sizeof(Elf64_Shdr) &&
                     inside(size, eh->e_shoff, uint64_t(eh->e_shnum) * sizeof(Elf64_Shdr));
  if (elf64) {
    const auto* sh = reinterpret_cast<const Elf64_Shdr*>(base + eh->e_shoff);
    for (size_t i = 0; i < eh->e_shnum; ++i) {
      if (sh[i].sh_type != SHT_SYMTAB || sh[i].sh_link >= eh->e_shnum) continue;
      const Elf64_Shdr& strs = sh[sh[i].sh_link];
      if (!inside(size, sh[i].sh_offset, sh[i].sh_size) || !inside(size, strs.sh_offset, strs.sh_size)) break;
      g_table.count = sh[i].sh_size / sizeof(Elf64_Sym);
      g_table.names = base + strs.sh_offset;
      g_table.names_size = strs.sh_size;
      ::dl_iterate_phdr(main_program_bias, &g_table.bias);
      g_table.syms = reinterpret_cast<const Elf64_Sym*>(base + sh[i].sh_offset);
      return true;
    }
  }
  ::munmap(map, size);
  return false;
}

std::string_view FrameNames::name_of(const void* pc, uintptr_t* offset) {
  if (!g_table.syms) return {};
  const auto at = reinterpret_cast<uintptr_t>(pc) - g_table.bias;
  for (size_t i = 0; i < g_table.count; ++i) {
    const Elf64_Sym& s = g_table.syms[i];
    if (ELF64_ST_TYPE(s.st_info) != STT_FUNC || s.st_value == 0 || at < s.st_value || at - s.st_value >= s.st_size) {
      continue;
    }
    if (s.st_name >= g_table.names_size) return {};
    if (offset) *offset = at - s.st_value;
    return {g_table.names + s.st_name, ::strnlen(g_table.names + s.st_name, g_table.names_size - s.st_name)};
  }
  return {};
}

std::string frame_text(const void* pc, std::string_view fallback) {
  // A return address: the call before it is what the frame is in.
  uintptr_t offset = 0;
  const std::string_view mangled = FrameNames::name_of(static_cast<const char*>(pc) - 1, &offset);
  if (mangled.empty()) return std::string(fallback);
  ++offset;
  const std::string name(mangled);
  int status = -1;
  char* readable = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  std::string out = fmt::format("{} +{:#x} [{}]", status == 0 && readable ? readable : name.c_str(), offset, pc);
  std::free(readable);
  return out;
}

}  // namespace tessarin::app
