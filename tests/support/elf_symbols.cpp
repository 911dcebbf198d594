/*
 * Collects the names a 64-bit ELF file defines for dynamic linking. The whole file is loaded, its
 * section headers are searched for dynamic symbol tables, and each table's names come from the
 * string section it links to. A file that cannot be read gives an empty set, and a truncated one
 * may give a partial set.
 */
#include "tests/support/elf_symbols.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace kovra::test {

namespace {

template <typename Record>
bool read_at(const std::vector<char>& file, uint64_t offset, Record& record) {
  // Subtracting after the first test avoids the overflow that offset + size could have.
  if (offset > file.size() || file.size() - offset < sizeof record) return false;
  std::memcpy(&record, file.data() + offset, sizeof record);
  return true;
}

}  // namespace

std::set<std::string> elf_defined_dynamic_symbols(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::set<std::string> names;
  Elf64_Ehdr header{};
  if (!read_at(file, 0, header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS64)
    return names;
  for (unsigned i = 0; i < header.e_shnum; ++i) {
    Elf64_Shdr section{};
    if (!read_at(file, header.e_shoff + uint64_t(i) * header.e_shentsize, section) || section.sh_type != SHT_DYNSYM)
      continue;
    Elf64_Shdr strings{};
    if (!read_at(file, header.e_shoff + uint64_t(section.sh_link) * header.e_shentsize, strings)) return names;
    for (uint64_t at = 0; at + sizeof(Elf64_Sym) <= section.sh_size; at += sizeof(Elf64_Sym)) {
      Elf64_Sym symbol{};
      if (!read_at(file, section.sh_offset + at, symbol)) break;
      // Undefined entries are imports from other objects, and name offset 0 means no name.
      if (symbol.st_shndx == SHN_UNDEF || symbol.st_name == 0 || strings.sh_offset + symbol.st_name >= file.size())
        continue;
      names.insert(std::string(file.data() + strings.sh_offset + symbol.st_name));
    }
  }
  return names;
}

}  // namespace kovra::test
