// Runs a signing program of the user's choice on a copy of a file, with no
// shell: the copy lies in a private folder of its own, the program runs in a
// process group (on Windows a job) of its own under a time limit, and
// whatever it leaves in the folder is removed afterwards.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta::pack::platform {

// The most a signer may add to the file it signs: the certificate table and
// the padding before it. A real signature is a few KiB (the signer's
// certificate chain, one RSA or ECDSA value, a time stamp with the
// authority's chain); 1 MiB leaves room for long chains and several nested
// signatures and time stamps, and bounds what the packer holds to the
// launcher and that. A result larger by more is not read.
inline constexpr std::uint64_t MAX_SIGNATURE_BYTES = std::uint64_t{1} << 20;

struct SignerRun {
  enum class End { exited, signalled, timed_out };
  End end = End::exited;
  int code = 0;        // the exit status, or the signal that ended it
  std::string output;  // its standard output and error as they came (keep_output)
  // The file after the run; none when it was removed or grew by more than
  // MAX_SIGNATURE_BYTES (then `file_size` says how large it is).
  std::optional<std::vector<std::uint8_t>> file;
  std::uint64_t file_size = 0;
};

// How much of a signer's output is kept: the last 64 KiB of it, enough for
// any message, whatever a signer run amok writes.
inline constexpr std::size_t MAX_KEPT_OUTPUT = 64 * 1024;

// Appends `more` to `kept`, dropping the oldest output (from the start of a
// line where there is one) once it holds twice MAX_KEPT_OUTPUT.
inline void keep_output(std::string& kept, std::string_view more) {
  kept.append(more);
  if (kept.size() <= 2 * MAX_KEPT_OUTPUT) return;
  const std::size_t cut = kept.size() - MAX_KEPT_OUTPUT, line = kept.find('\n', cut);
  kept.erase(0, line == std::string::npos ? cut : line + 1);
}

// The program a command's first word names: the word itself when it holds
// a folder separator, else the first match in the folders of PATH (on
// Windows also with ".exe" added). nullopt when there is none.
std::optional<std::filesystem::path> find_program(const std::string& program);

// Why `program` cannot be started as a signer, or nothing. On Windows: a
// batch file, or cmd.exe itself, which would read the signer's words (OUT's
// file name among them) by cmd.exe's rules, where & | %VAR% run commands or
// are replaced, quoted or not. The Linux build starts every program as it is.
std::optional<std::string> signer_program_problem(const std::filesystem::path& program);

// The words of the command for the copy's full path, as UTF-8.
using CommandFor = std::function<std::vector<std::string>(const std::string& file)>;

// Writes `content` as `file_name` into a new private folder (in TMPDIR, on
// Windows in %TEMP%), runs `command(path of the copy)` with `input` on its
// standard input, then closed, and reads back the copy, or the file
// `result_name` beside it when one is named (for a program that writes its
// result as a new file). The wait ends when the program itself ends:
// what it left running (an agent holding its output) is not waited for,
// but given a moment to finish the output, then ended with its process
// group (on Windows its job) before the file is read. The program and all
// it started are ended when `seconds` have passed; on Linux also on
// SIGINT, SIGTERM or SIGHUP, after which the folder is removed and the
// packer ends as the signal would have ended it. Throws PackError when the
// folder cannot be made or the program cannot start.
SignerRun run_signer(std::span<const std::uint8_t> content, const std::string& file_name, const CommandFor& command,
                     const std::string& input, int seconds, const std::string& result_name = "");

}  // namespace corvanta::pack::platform
