/*
 * Judges from the ELF header alone whether a file is a 64-bit program for the architecture this
 * was built for, and separately runs a program to collect its output. A failed check gives false
 * and a run that throws gives nullopt, so callers learn no reason.
 */
#include "platform/executable_file.hpp"

#include <elf.h>

#include <cstdint>
#include <cstring>
#include <fstream>

#include "platform/program_output.hpp"

namespace velk::platform {

namespace {

#if defined(__x86_64__)
constexpr std::uint16_t kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr std::uint16_t kMachine = EM_AARCH64;
#else
constexpr std::uint16_t kMachine = EM_NONE;
#endif

}  // namespace

bool is_native_executable(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    Elf64_Ehdr h{};
    // A file shorter than the header, or one that cannot be opened, fails here, so the fields
    // below are read only when complete.
    if (!in.read(reinterpret_cast<char*>(&h), sizeof h)) return false;
    if (std::memcmp(h.e_ident, ELFMAG, SELFMAG) != 0) return false;
    if (h.e_ident[EI_CLASS] != ELFCLASS64) return false;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    if (h.e_ident[EI_DATA] != ELFDATA2LSB) return false;
#else
    if (h.e_ident[EI_DATA] != ELFDATA2MSB) return false;
#endif
    // Position-independent executables carry ET_DYN, as shared libraries do; the entry point test
    // below turns away those without one.
    if (h.e_type != ET_EXEC && h.e_type != ET_DYN) return false;
    return kMachine != EM_NONE && h.e_machine == kMachine && h.e_entry != 0;
}

std::optional<std::string> program_output(const std::filesystem::path& exe, const std::vector<std::string>& args,
                                          std::chrono::milliseconds limit) {
    // A bare name would be looked up on PATH.
    const std::string program = exe.has_parent_path() ? exe.string() : "./" + exe.string();
    try {
        return run_program(program, args, limit, 64 * 1024).out;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace velk::platform
