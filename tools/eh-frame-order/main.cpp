// tessarin-eh-frame-order BINARY: rewrites a linked program's .eh_frame in
// place with its frame descriptions (FDEs) in the order of the functions they
// describe, its common entries (CIEs) first, and fixes .eh_frame_hdr to match.
//
// The linker lays out .eh_frame by object file, so the few dozen FDEs an
// exception reads at run time lay spread over the whole section, and the
// kernel maps 64 KB around each. In function order, the FDEs of the functions
// linked first (those a node runs from launch to idle) lie together.
//
// Handles what clang and GNU ld produce for x86-64 PIE: 32-bit entries,
// pc-relative signed 4-byte pointers, a sorted .eh_frame_hdr table relative
// to the header. Anything else is refused and the file left unchanged. The
// result is checked against the header table before it is written.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <elf.h>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kPcrelSdata4 = 0x1b;    // DW_EH_PE_pcrel | DW_EH_PE_sdata4
constexpr uint8_t kIndirect = 0x80;       // DW_EH_PE_indirect
constexpr uint8_t kOmit = 0xff;           // DW_EH_PE_omit
constexpr uint8_t kDatarelSdata4 = 0x3b;  // DW_EH_PE_datarel | DW_EH_PE_sdata4
constexpr uint8_t kUdata4 = 0x03;

[[noreturn]] void fail(const std::string& why) { throw std::runtime_error(why); }

uint32_t get32(const Bytes& b, size_t at) {
  if (at + 4 > b.size()) fail("read past the end");
  uint32_t v;
  std::memcpy(&v, &b[at], 4);
  return v;
}

void put32(Bytes& b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }

uint64_t uleb(const Bytes& b, size_t& at) {
  uint64_t v = 0;
  for (int shift = 0;; shift += 7) {
    if (at >= b.size() || shift > 63) fail("bad LEB128");
    const uint8_t byte = b[at++];
    v |= uint64_t(byte & 0x7f) << shift;
    if (!(byte & 0x80)) return v;
  }
}

struct Section {
  uint64_t addr = 0, offset = 0, size = 0;
};

Section find_section(const Bytes& file, const char* wanted) {
  if (file.size() < sizeof(Elf64_Ehdr) || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0 ||
      file[EI_CLASS] != ELFCLASS64 || file[EI_DATA] != ELFDATA2LSB)
    fail("not a little-endian 64-bit ELF file");
  Elf64_Ehdr eh;
  std::memcpy(&eh, file.data(), sizeof eh);
  auto header = [&](size_t i) {
    Elf64_Shdr sh;
    const size_t at = eh.e_shoff + i * sizeof sh;
    if (at + sizeof sh > file.size()) fail("section headers past the end");
    std::memcpy(&sh, &file[at], sizeof sh);
    return sh;
  };
  const Elf64_Shdr names = header(eh.e_shstrndx);
  for (size_t i = 0; i < eh.e_shnum; ++i) {
    const Elf64_Shdr sh = header(i);
    const size_t name_at = names.sh_offset + sh.sh_name;
    if (name_at < file.size() && std::strcmp(reinterpret_cast<const char*>(&file[name_at]), wanted) == 0) {
      if (sh.sh_offset + sh.sh_size > file.size()) fail(std::string(wanted) + " past the end");
      return {sh.sh_addr, sh.sh_offset, sh.sh_size};
    }
  }
  fail(std::string("no ") + wanted + " section");
}

// One entry of .eh_frame, at `off` from the section start, `size` bytes with
// its length field.
struct Entry {
  size_t off = 0, size = 0;
  bool cie = false;
  // CIE: where its personality pointer sits (pc-relative), if it has one;
  // whether its FDEs carry an LSDA pointer.
  std::optional<size_t> personality_at;
  bool lsda = false;
  // FDE: its CIE's offset, the function's address, where the LSDA pointer sits.
  size_t cie_off = 0;
  uint64_t pc = 0;
  std::optional<size_t> lsda_at;
};

// Reads a CIE's augmentation ("zR", "zPLR", ...) and checks its encodings.
void parse_cie(const Bytes& s, Entry& e) {
  size_t at = e.off + 8;
  if (s[at] != 1 && s[at] != 3) fail("CIE version " + std::to_string(s[at]));
  const uint8_t version = s[at++];
  std::string aug;
  while (at < e.off + e.size && s[at] != 0) aug += char(s[at++]);
  ++at;
  uleb(s, at);  // code alignment
  uleb(s, at);  // data alignment (the sign does not matter here)
  if (version == 1) ++at; else uleb(s, at);  // return address register
  if (aug.empty() || aug[0] != 'z') fail("CIE augmentation \"" + aug + "\" without 'z'");
  uleb(s, at);
  for (char c : aug.substr(1)) {
    if (c == 'S') continue;  // a signal frame: no data
    const uint8_t enc = s[at++];
    if (c == 'P') {
      if ((enc & ~kIndirect) != kPcrelSdata4) fail("personality encoding " + std::to_string(enc));
      e.personality_at = at;
      at += 4;
    } else if (c == 'L') {
      if (enc != kPcrelSdata4 && enc != kOmit) fail("LSDA encoding " + std::to_string(enc));
      e.lsda = enc != kOmit;
    } else if (c == 'R') {
      if (enc != kPcrelSdata4) fail("FDE pointer encoding " + std::to_string(enc));
    } else {
      fail(std::string("CIE augmentation letter ") + c);
    }
  }
}

std::vector<Entry> parse(const Bytes& s, uint64_t addr, size_t& used) {
  std::vector<Entry> entries;
  std::map<size_t, size_t> cie_index;
  size_t off = 0;
  while (off + 4 <= s.size()) {
    const uint32_t len = get32(s, off);
    if (len == 0) break;  // the terminator
    if (len == 0xffffffff) fail("64-bit .eh_frame entry");
    Entry e;
    e.off = off;
    e.size = size_t(len) + 4;
    if (off + e.size > s.size() || len < 8) fail("entry past the end");
    const uint32_t id = get32(s, off + 4);
    e.cie = id == 0;
    if (e.cie) {
      parse_cie(s, e);
      cie_index[off] = entries.size();
    } else {
      e.cie_off = off + 4 - id;
      auto c = cie_index.find(e.cie_off);
      if (c == cie_index.end()) fail("FDE before its CIE");
      e.pc = addr + off + 8 + int64_t(int32_t(get32(s, off + 8)));
      size_t at = off + 16;
      const uint64_t aug_len = uleb(s, at);
      if (entries[c->second].lsda && aug_len >= 4) e.lsda_at = at;
    }
    entries.push_back(e);
    off += e.size;
  }
  used = off;
  return entries;
}

// Moves a pc-relative 4-byte pointer that sat at `from` to `to`. A zero LSDA
// or personality pointer means none, whatever the encoding, and stays zero.
void move_pcrel(const Bytes& old_s, Bytes& new_s, size_t from, size_t to, bool zero_is_none = false) {
  if (zero_is_none && get32(old_s, from) == 0) return put32(new_s, to, 0);
  const int64_t v = int32_t(get32(old_s, from)) + int64_t(from) - int64_t(to);
  if (v != int32_t(v)) fail("pointer out of range");
  put32(new_s, to, uint32_t(int32_t(v)));
}

// The new section and, for each old entry offset, its new offset.
Bytes reorder(const Bytes& s, std::vector<Entry> entries, size_t used, std::map<size_t, size_t>& moved) {
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.cie != b.cie) return a.cie;
    return a.cie || a.pc == b.pc ? a.off < b.off : a.pc < b.pc;
  });
  Bytes out(s);
  size_t at = 0;
  for (const Entry& e : entries) {
    moved[e.off] = at;
    at += e.size;
  }
  if (at != used) fail("entries do not add up");
  for (const Entry& e : entries) {
    const size_t to = moved[e.off];
    std::copy_n(s.begin() + e.off, e.size, out.begin() + to);
    if (e.cie) {
      if (e.personality_at) move_pcrel(s, out, *e.personality_at, *e.personality_at - e.off + to, true);
      continue;
    }
    put32(out, to + 4, uint32_t(to + 4 - moved.at(e.cie_off)));
    move_pcrel(s, out, e.off + 8, to + 8);
    if (e.lsda_at) move_pcrel(s, out, *e.lsda_at, *e.lsda_at - e.off + to, true);
  }
  return out;
}

// Points the header's table at the moved FDEs and checks that each one still
// describes the function the table says.
void fix_header(Bytes& hdr, const Section& h, const Section& f, const Bytes& frames,
                const std::map<size_t, size_t>& moved, size_t fdes) {
  if (hdr.size() < 12 || hdr[0] != 1 || hdr[2] != kUdata4 || hdr[3] != kDatarelSdata4)
    fail(".eh_frame_hdr of an unknown form");
  const uint32_t count = get32(hdr, 8);
  if (count != fdes || 12 + size_t(count) * 8 > hdr.size()) fail(".eh_frame_hdr table does not list every FDE");
  for (uint32_t i = 0; i < count; ++i) {
    const size_t at = 12 + size_t(i) * 8;
    const int64_t pc = int64_t(h.addr) + int32_t(get32(hdr, at));
    const int64_t fde = int64_t(h.addr) + int32_t(get32(hdr, at + 4)) - int64_t(f.addr);
    auto m = moved.find(size_t(fde));
    if (fde < 0 || m == moved.end()) fail(".eh_frame_hdr names no FDE");
    const size_t to = m->second;
    const int64_t new_pc = int64_t(f.addr + to + 8) + int32_t(get32(frames, to + 8));
    if (new_pc != pc) fail("moved FDE describes another function");
    put32(hdr, at + 4, uint32_t(int32_t(int64_t(f.addr + to) - int64_t(h.addr))));
  }
}

void run(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  Bytes file((std::istreambuf_iterator<char>(in)), {});
  if (!in.good() && !in.eof()) fail("cannot read");
  const Section f = find_section(file, ".eh_frame");
  const Section h = find_section(file, ".eh_frame_hdr");
  Bytes frames(file.begin() + f.offset, file.begin() + f.offset + f.size);
  Bytes hdr(file.begin() + h.offset, file.begin() + h.offset + h.size);
  size_t used = 0;
  const auto entries = parse(frames, f.addr, used);
  std::map<size_t, size_t> moved;
  Bytes out = reorder(frames, entries, used, moved);
  const auto fdes = size_t(std::count_if(entries.begin(), entries.end(), [](const Entry& e) { return !e.cie; }));
  fix_header(hdr, h, f, out, moved, fdes);
  std::copy(out.begin(), out.end(), file.begin() + f.offset);
  std::copy(hdr.begin(), hdr.end(), file.begin() + h.offset);
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) fail("cannot stat");
  const std::string tmp = path + ".eh-order";
  {
    std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
    o.write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    if (!o) fail("cannot write " + tmp);
  }
  if (::chmod(tmp.c_str(), st.st_mode & 07777) != 0 || std::rename(tmp.c_str(), path.c_str()) != 0)
    fail("cannot replace the file");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: tessarin-eh-frame-order BINARY\n";
    return 2;
  }
  try {
    run(argv[1]);
  } catch (const std::exception& e) {
    std::cerr << argv[1] << ": " << e.what() << "\n";
    return 1;
  }
  return 0;
}
