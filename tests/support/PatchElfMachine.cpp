// PatchElfMachine.cpp: copies a shared object and rewrites its ELF machine field to
// another processor's, giving the tests a driver built "for another machine" without
// a cross compiler. Usage: patch_elf_machine IN OUT
#include <elf.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s IN OUT\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < sizeof(Elf64_Ehdr) || bytes[EI_DATA] != ELFDATA2LSB) {
        std::fprintf(stderr, "%s: not a little-endian ELF file\n", argv[1]);
        return 1;
    }
    uint16_t machine = uint16_t(uint8_t(bytes[18]) | uint8_t(bytes[19]) << 8);
    uint16_t foreign = machine == EM_AARCH64 ? EM_X86_64 : EM_AARCH64;
    bytes[18] = char(foreign & 0xff);
    bytes[19] = char(foreign >> 8);
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    return out ? 0 : 1;
}
