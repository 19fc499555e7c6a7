// SPDX-License-Identifier: ISC
// An object a loaded library keeps to itself (not exported), found by its
// name in the symbol table of the library's file, which an unstripped build
// keeps, and where the library was loaded.
#pragma once

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

// The address of the object named symbol (as the linker names it) in the
// library loaded from path as handle, or nullptr where the file's symbol
// table has no such object.
inline const void* librarySymbol(void* handle, const std::string& path, const char* symbol)
{
    link_map* map = nullptr;
    if (handle == nullptr || dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr)
        return nullptr;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat info;
    void* const file = fstat(fd, &info) == 0 ? mmap(nullptr, size_t(info.st_size), PROT_READ, MAP_PRIVATE, fd, 0)
                                             : MAP_FAILED;
    close(fd);
    if (file == MAP_FAILED)
        return nullptr;
    const auto* const bytes = static_cast<const unsigned char*>(file);
    const auto* const header = reinterpret_cast<const Elf64_Ehdr*>(bytes);
    const auto* const sections = reinterpret_cast<const Elf64_Shdr*>(bytes + header->e_shoff);
    const bool elf64 = std::memcmp(header->e_ident, ELFMAG, SELFMAG) == 0 && header->e_ident[EI_CLASS] == ELFCLASS64;
    const void* found = nullptr;
    for (unsigned i = 0; elf64 && i < header->e_shnum && found == nullptr; ++i) {
        if (sections[i].sh_type != SHT_SYMTAB)
            continue;
        const auto* const symbols = reinterpret_cast<const Elf64_Sym*>(bytes + sections[i].sh_offset);
        const char* const names = reinterpret_cast<const char*>(bytes + sections[sections[i].sh_link].sh_offset);
        for (size_t k = 0; k < sections[i].sh_size / sizeof(Elf64_Sym); ++k) {
            if (ELF64_ST_TYPE(symbols[k].st_info) == STT_OBJECT && std::strcmp(names + symbols[k].st_name, symbol) == 0)
                found = reinterpret_cast<const void*>(map->l_addr + symbols[k].st_value);
        }
    }
    munmap(file, size_t(info.st_size));
    return found;
}
