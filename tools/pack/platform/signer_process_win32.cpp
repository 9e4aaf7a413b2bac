// The signer on Windows: CreateProcessW with the words quoted for the
// standard splitting, in a job that ends it and all it started at the time
// limit (and when the packer's last handle to the job goes, so a packer
// ended outright takes the signer with it). A packer ended by Ctrl+C leaves
// its private folder in %TEMP%.
#include <random>
#include <thread>

#include "archive_rules.hpp"
#include "command_line.hpp"
#include "input_file.hpp"
#include "pack_error.hpp"
#include "platform.hpp"
#include "signer_process.hpp"
#include "text.hpp"
#include "win32.hpp"

namespace corvanta::pack::platform {

namespace fs = std::filesystem;

namespace {

std::string last_error() { return "Windows error " + std::to_string(GetLastError()); }

// A path that does not exist or cannot be queried counts as no file, and so does a folder.
bool is_file(const fs::path& path) {
  const DWORD attributes = GetFileAttributesW(wide(extended_path(path.u16string())));
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

fs::path make_folder() {
  wchar_t temp[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
  if (length == 0 || length > MAX_PATH) throw PackError("signing: no folder for temporary files (%TEMP%)");
  std::random_device random;
  for (int tries = 0; tries < 100; ++tries) {
    char name[32];
    // Eight hex digits with leading zeros: 0x1a2b gives "corvanta-sign.00001a2b", 22 characters,
    // which fits the buffer.
    std::snprintf(name, sizeof name, "corvanta-sign.%08x", static_cast<unsigned>(random()));
    const fs::path folder = fs::path(std::wstring(temp, length)) / name;
    // CreateDirectoryW() fails on a name that exists, so a folder made by someone else is never
    // taken over. Only that failure leads to another name; others end the search.
    if (CreateDirectoryW(wide(extended_path(folder.u16string())), nullptr)) return folder;
    if (GetLastError() != ERROR_ALREADY_EXISTS)
      throw PackError("signing: cannot make a private folder in " + utf8_of(folder.parent_path()) + ": " +
                      last_error());
  }
  throw PackError("signing: cannot make a private folder in %TEMP%");
}

void write_copy(const fs::path& file, std::span<const std::uint8_t> content) {
  int error = 0;
  Descriptor fd(create_new(file, error));
  if (fd.get() < 0 || !write_all(fd.get(), content.data(), content.size(), error))
    throw PackError("signing: cannot write " + utf8_of(file) + ": " + error_text(error));
}

// What one run holds; the destructor ends the job and removes the folder.
struct Run {
  fs::path folder;
  UniqueHandle job, process, output;
  std::thread reader;
  std::string said;  // the reader's, until it has been joined
  // The order matters. Ending the job closes the signer's ends of the output pipe, which lets the
  // reader finish and be joined; the reader uses this object, so it must be done before the
  // members go. The process must be gone before its folder is removed, because Windows may refuse
  // to delete files still in use.
  ~Run() {
    if (job.valid()) TerminateJobObject(job.get(), 1);
    if (process.valid()) WaitForSingleObject(process.get(), INFINITE);
    if (reader.joinable()) reader.join();
    std::error_code ignored;
    if (!folder.empty()) fs::remove_all(folder, ignored);
  }
};

}  // namespace

// A name without an extension is tried as given and then with ".exe": "sign" also finds
// "sign.exe", while "sign.cmd" is tried only as it stands. Empty entries in PATH are skipped here,
// where the Linux search takes them as the current folder.
std::optional<fs::path> find_program(const std::string& program) {
  if (program.empty()) return std::nullopt;
  const fs::path given = path_of(program);
  const bool has_extension = given.has_extension();
  auto found = [&](const fs::path& path) -> std::optional<fs::path> {
    if (is_file(path)) return path;
    if (!has_extension && is_file(fs::path(path) += ".exe")) return fs::path(path) += ".exe";
    return std::nullopt;
  };
  // The colon counts as a separator so that a name with a drive, such as "C:sign.exe", is not
  // searched for in PATH.
  if (program.find_first_of("\\/:") != std::string::npos) return found(given);
  const std::optional<std::string> path = environment("PATH");
  const std::string dirs = path ? *path : "";
  for (std::size_t start = 0; start < dirs.size();) {
    std::size_t end = dirs.find(';', start);
    if (end == std::string::npos) end = dirs.size();
    if (end > start)
      if (std::optional<fs::path> match = found(path_of(dirs.substr(start, end - start)) / given)) return match;
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> signer_program_problem(const fs::path& program) {
  std::string name = utf8_of(program.filename());
  if (is_batch_file(name))
    return "is a batch file, which Windows starts through cmd.exe, where no quoting of the signer's words "
           "(OUT's file name among them) is safe; give a program (.exe) as the signer";
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();  // as Windows strips them
  if (CompareStringOrdinal(wide(utf8_to_utf16(name)), -1, L"cmd.exe", -1, TRUE) == CSTR_EQUAL)
    return "is cmd.exe, which reads the signer's words (OUT's file name among them) by rules of its own, where "
           "no quoting is safe; give a program (.exe) as the signer";
  return std::nullopt;
}

SignerRun run_signer(std::span<const std::uint8_t> content, const std::string& file_name, const CommandFor& command,
                     const std::string& input, int seconds, const std::string& result_name) {
  Run run;
  run.folder = make_folder();
  const fs::path file = run.folder / path_of(file_name);
  write_copy(file, content);
  const std::vector<std::string> words = command(utf8_of(file));
  const std::optional<fs::path> program = find_program(words.at(0));
  if (!program) throw PackError("signing: cannot start " + words[0] + ": no such program");
  if (std::optional<std::string> problem = signer_program_problem(*program))
    throw PackError("signing: cannot start " + utf8_of(*program) + ": it " + *problem);
  std::vector<std::u16string> arguments;
  for (std::size_t i = 1; i < words.size(); ++i) arguments.push_back(utf8_to_utf16(words[i]));
  std::u16string command_line = build_command_line(program->u16string(), arguments);

  SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
  HANDLE output_read, output_write, input_read, input_write;
  if (!CreatePipe(&output_read, &output_write, &inherited, 0)) throw PackError("signing: cannot make a pipe");
  run.output.reset(output_read);
  UniqueHandle child_output(output_write);
  SetHandleInformation(output_read, HANDLE_FLAG_INHERIT, 0);
  if (!CreatePipe(&input_read, &input_write, &inherited, static_cast<DWORD>(input.size() + 1)))
    throw PackError("signing: cannot make a pipe");
  UniqueHandle child_input(input_read), input_end(input_write);
  SetHandleInformation(input_write, HANDLE_FLAG_INHERIT, 0);

  run.job.reset(CreateJobObjectW(nullptr, nullptr));
  if (!run.job.valid()) throw PackError("signing: cannot make a job object: " + last_error());
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(run.job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = child_input.get();
  startup.hStdOutput = child_output.get();
  startup.hStdError = child_output.get();
  PROCESS_INFORMATION started{};
  std::wstring line(command_line.begin(), command_line.end());
  if (!CreateProcessW(program->c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED | CREATE_NO_WINDOW,
                      nullptr, nullptr, &startup, &started))
    throw PackError("signing: cannot start " + utf8_of(*program) + ": " + last_error());
  run.process.reset(started.hProcess);
  UniqueHandle thread(started.hThread);
  if (!AssignProcessToJobObject(run.job.get(), run.process.get())) {
    TerminateProcess(run.process.get(), 1);
    throw PackError("signing: cannot put " + utf8_of(*program) + " into a job: " + last_error());
  }
  ResumeThread(thread.get());
  child_input.reset();
  child_output.reset();
  // The input fits the pipe's buffer: the write never waits for the reader.
  DWORD written = 0;
  if (!input.empty()) WriteFile(input_end.get(), input.data(), static_cast<DWORD>(input.size()), &written, nullptr);
  input_end.reset();

  run.reader = std::thread([&run] {
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(run.output.get(), buffer, sizeof buffer, &got, nullptr) && got > 0)
      keep_output(run.said, std::string_view(buffer, got));
  });
  SignerRun result;
  if (WaitForSingleObject(run.process.get(), static_cast<DWORD>(seconds) * 1000) == WAIT_TIMEOUT)
    result.end = SignerRun::End::timed_out;
  // The job ends with the time, or takes what the signer started and left
  // running: either way the output then ends.
  TerminateJobObject(run.job.get(), 1);
  WaitForSingleObject(run.process.get(), INFINITE);
  run.reader.join();
  result.output = std::move(run.said);
  DWORD code = 1;
  GetExitCodeProcess(run.process.get(), &code);
  result.code = static_cast<int>(code);
  const fs::path result_file = result_name.empty() ? file : run.folder / path_of(result_name);
  if (result.end != SignerRun::End::timed_out && is_file(result_file))
    result.file = read_file_up_to(result_file, content.size() + MAX_SIGNATURE_BYTES, result.file_size);
  return result;
}

}  // namespace corvanta::pack::platform
