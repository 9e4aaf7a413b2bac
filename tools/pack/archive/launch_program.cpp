#include "launch_program.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "archive_check.hpp"
#include "archive_rules.hpp"
#include "windows_names.hpp"
#include "pack_error.hpp"
#include "pe_image.hpp"
#include "platform.hpp"

namespace corvanta::pack {

namespace {

// Fills `out` from `offset`; false when the file ends first.
bool read_at(int fd, std::uint64_t offset, std::uint8_t* out, std::size_t size,
             const std::filesystem::path& path) {
  // One read may give fewer bytes than asked for, so the position, room and offset move on by what
  // came until `size` reaches 0.
  while (size != 0) {
    int error = 0;
    long long got = platform::read_at(fd, out, size, offset, error);
    if (got < 0) throw PackError(platform::utf8_of(path) + ": cannot read: " + platform::error_text(error));
    if (got == 0) return false;
    out += got;
    size -= static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
  return true;
}

std::string hex4(std::uint32_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04X", value);
  return text;
}

}  // namespace

std::optional<std::string> windows_program_problem(const std::filesystem::path& path) {
  // No link is followed and a pipe swapped in cannot block the open.
  int error = 0;
  int fd = platform::open_for_reading(path, error);
  if (fd < 0) throw PackError(platform::utf8_of(path) + ": cannot open: " + platform::error_text(error));
  platform::Descriptor file(fd);
  // Only the headers are read: a program may be hundreds of megabytes.
  std::uint8_t dos[DOS_HEADER_SIZE];
  std::optional<std::uint32_t> pe_offset;
  if (read_at(fd, 0, dos, sizeof dos, path)) pe_offset = pe_signature_offset(ByteView(dos, sizeof dos));
  if (!pe_offset) return "it does not begin with the \"MZ\" header of a Windows program";
  std::uint8_t pe[SIGNATURE_AND_COFF_SIZE];
  std::optional<CoffFields> coff;
  // The offset comes from the file itself and may point past its end; the read then returns false,
  // `coff` stays empty and the next line reports it.
  if (read_at(fd, *pe_offset, pe, sizeof pe, path)) coff = coff_fields(ByteView(pe, sizeof pe));
  if (!coff) return "it has no \"PE\" header where its \"MZ\" header points";
  if (coff->machine != MACHINE_X86_64)
    return "it is built for machine " + hex4(coff->machine) + ", not for x64 (0x8664)";
  // Tested before the executable flag because DLLs normally carry that flag too, so it cannot tell
  // them apart.
  if (coff->characteristics & COFF_DLL) return "it is a DLL, not a program";
  if (!(coff->characteristics & COFF_EXECUTABLE_IMAGE)) return "it is not marked as an executable image";
  return std::nullopt;
}

std::string launch_path_form(const std::string& given) {
  std::optional<std::string> launch = normalise_archive_path(given);
  if (!launch) throw PackError("--launch " + given + ": not a relative path of the form .\\dir\\name.exe");
  if (std::optional<PathProblem> problem = launch_path_problem(*launch))
    throw PackError("--launch " + given + ": " + describe(*problem));
  if (std::optional<std::string> problem = misleading_name_problem(*launch))
    throw PackError("--launch " + quoted_path(given) + ": " + *problem);
  return *launch;
}

std::string resolve_launch_program(const TreeScan& scan, const std::string& given) {
  const std::string launch = launch_path_form(given);
  const SourceFile* program = nullptr;
  for (const SourceFile& file : scan.files)
    if (file.archive_path == launch) program = &file;
  if (!program) {
    std::string hint;
    // Folding serves the hint alone: a name that matches only once folded is suggested but still
    // refused, since the returned path must equal an archive path exactly.
    std::u32string key = folded_key(launch);
    for (const SourceFile& file : scan.files)
      if (folded_key(file.archive_path) == key) hint = " (did you mean " + file.archive_path + "?)";
    throw PackError("--launch " + given + ": names no file of the folder" + hint);
  }
  if (std::optional<std::string> why = windows_program_problem(program->source))
    throw PackError("--launch " + given + ": " + platform::utf8_of(program->source) +
                    " is not a 64-bit Windows program: " + *why);
  return launch;
}

}  // namespace corvanta::pack
