#include "sign_command.hpp"

#include <cstdlib>

#include "input_file.hpp"
#include "pack_error.hpp"
#include "platform.hpp"
#include "signature_check.hpp"
#include "signer_process.hpp"
#include "signing_password.hpp"
#include "timestamp_server.hpp"

namespace corvanta::pack {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view FILE_PLACEHOLDER = "{file}";
constexpr int DEFAULT_TIME_LIMIT_SECONDS = 600;
// What a message keeps of a signer's words.
constexpr std::size_t MAX_SAID = 2000;

// The option that asked for signing, for messages.
std::string asked_by(const SigningOptions& options) {
  return options.command ? "--sign-command" : "--sign-cert-sha1 " + options.cert_sha1.value_or("");
}

// The signer's words on one line: its lines joined by "; ", less any that
// holds the password, control characters shown as '?', at most MAX_SAID
// bytes (the last ones, where a failure is told).
std::string one_line(const std::string& text, const std::string& password) {
  std::string out = joined_lines(lines_without_password(text, password));
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  if (out.size() > MAX_SAID) out = "..." + out.substr(out.size() - MAX_SAID);
  return out.empty() ? "it printed nothing" : "it printed: " + out;
}

std::vector<std::string> with_file(std::vector<std::string> words, const std::string& file) {
  // The search resumes after the inserted path, so a path that itself contains {file} is not
  // expanded again. A word may hold the placeholder more than once or inside other text:
  // "/out:{file}" with "C:\t\a.exe" becomes "/out:C:\t\a.exe".
  for (std::string& word : words)
    for (std::size_t at = 0; (at = word.find(FILE_PLACEHOLDER, at)) != std::string::npos; at += file.size())
      word.replace(at, FILE_PLACEHOLDER.size(), file);
  return words;
}

// What is wrong with the file a signer that exited 0 left, for "... failed:
// PROGRAM" + it: none, one larger than the launcher with a signature, or
// one that is not the launcher with a signature of it appended.
std::optional<std::string> result_problem(const platform::SignerRun& run, ByteView image) {
  if (!run.file && run.file_size == 0) return " removed the launcher it was to sign";
  if (!run.file)
    return " left a file of " + std::to_string(run.file_size) + " bytes, more than the " +
           std::to_string(image.size()) + "-byte launcher with a signature of at most " +
           std::to_string(platform::MAX_SIGNATURE_BYTES) + " bytes; it was not read";
  if (std::optional<std::string> problem = signed_image_problem(*run.file, image))
    return " left a launcher that fails the packer's check: " + *problem;
  return std::nullopt;
}

}  // namespace

// A hook that is zero, negative or not a number is ignored: atoi gives 0 for "abc", which leaves
// the default.
int signer_time_limit() {
  // A test hook, not a setting for users: tests end a stand-in signer in a
  // moment rather than after ten minutes.
  if (std::optional<std::string> hook = platform::environment("CORVANTA_SIGN_TIMEOUT_SECONDS"))
    if (int seconds = std::atoi(hook->c_str()); seconds > 0) return seconds;
  return DEFAULT_TIME_LIMIT_SECONDS;
}

bool signs_by_command(const SigningOptions& options) {
  // signtool alone counts too, so that check_signtool gets to judge it.
  return options.command || options.cert_sha1 || options.signtool;
}

std::vector<std::string> sign_command_words(const std::string& command) {
  const std::string shown = "--sign-command \"" + command + "\"";
  std::vector<std::string> words;
  std::string word;
  // Tells an empty quoted word from no word at all: in `sign "" {file}` the middle word is kept as
  // an empty argument, while a run of blanks adds nothing.
  bool in_word = false;
  for (std::size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (in_word) words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // built.
      word.clear();
      in_word = false;
    } else if (c == '"' || c == '\'') {
      // Quoted text joins the word around it, so `--name="My App"` gives the single word
      // `--name=My App`. Only the same kind of quote closes it, which lets "it's" hold an
      // apostrophe.
      const std::size_t end = command.find(c, i + 1);
      if (end == std::string::npos)
        throw PackError(shown + ": the quote " + std::string(1, c) + " at character " + std::to_string(i + 1) +
                        " is not closed");
      word += command.substr(i + 1, end - i - 1);
      in_word = true;
      // The loop's own increment then steps past the closing quote.
      i = end;
    } else {
      word += c;
      in_word = true;
    }
  }
  // The last word usually has no blank after it to end it.
  if (in_word) words.push_back(std::move(word));
  if (words.empty()) throw PackError("--sign-command: is empty; give the signer's command, with {file} for the launcher");
  bool names_file = false;
  // Starts at 1 because the placeholder must be an argument; one in the program's own name does
  // not count.
  for (std::size_t i = 1; i < words.size(); ++i) names_file |= words[i].find(FILE_PLACEHOLDER) != std::string::npos;
  if (!names_file)
    throw PackError(shown + ": names no {file}; put {file} where the command takes the launcher to sign");
  return words;
}

void check_sign_command(const SigningOptions& options) {
  if (!options.pkcs12.empty())
    throw PackError("--sign-pkcs12 and " + asked_by(options) + ": give one way of signing");
  if (options.pkcs11_module)
    throw PackError("--sign-pkcs11-module and " + asked_by(options) + ": give one way of signing");
  if (options.command && (options.cert_sha1 || options.signtool))
    throw PackError("--sign-command and --sign-cert-sha1: give one way of signing");
  if (options.password_file && options.password_env)
    throw PackError("--password-file and --password-env: give the password one way only");
  if (!options.command) {
    check_signtool(options);
    if (options.password_file || options.password_env)
      throw PackError(std::string(options.password_file ? "--password-file" : "--password-env") +
                      ": not for --sign-cert-sha1, whose key the certificate store guards");
    return;
  }
  const std::vector<std::string> words = sign_command_words(*options.command);
  if (!options.timestamp_urls.empty())
    throw PackError("--timestamp-url: not for --sign-command; give the time-stamp server in the command, "
                    "as its signer takes it");
  const std::optional<fs::path> program = platform::find_program(words[0]);
  if (!program)
    throw PackError("--sign-command: " + words[0] + ": no such program" +
                    (words[0].find_first_of("/\\") == std::string::npos ? " in PATH" : ""));
  if (std::optional<std::string> problem = platform::signer_program_problem(*program))
    throw PackError("--sign-command: " + words[0] + ": " + *problem);
  if (options.password_file) check_regular_input(*options.password_file, "--password-file");
  if (options.password_env && !platform::environment(options.password_env->c_str()))
    throw PackError("--password-env " + *options.password_env + ": no such variable in the environment");
  signing_password(options);  // refuses a first line no signer can take
}

namespace {

// What signtool says when it got no time stamp from the server it was given.
bool time_stamp_failed(const std::string& said) {
  return said.find("SignTool Error:") != std::string::npos && said.find("timestamp") != std::string::npos;
}

// The signed image of `image` by one run of the signer; nothing when
// signtool, given a time-stamp server, got no time stamp from it, with why
// in `reason`.
std::optional<std::vector<std::uint8_t>> sign_once(ByteView image, const SigningOptions& options,
                                                   const std::string& file_name, std::string& reason) {
  const std::vector<std::string> words = options.command ? sign_command_words(*options.command) : std::vector<std::string>{};
  const platform::CommandFor command = [&](const std::string& file) {
    return options.command ? with_file(words, file) : signtool_command(options, file);
  };
  const bool has_password = options.password_file || options.password_env;
  const std::string password = signing_password(options);
  const int seconds = signer_time_limit();
  const platform::SignerRun run =
      platform::run_signer(image, file_name, command, has_password ? password + "\n" : "", seconds);
  const std::string program = platform::utf8_of(platform::path_of(command("")[0]).filename());
  const std::string said = one_line(run.output, password);
  const std::string failed = "signing with " + asked_by(options) + " failed: " + program;
  switch (run.end) {
    case platform::SignerRun::End::timed_out:
      throw PackError(failed + " had not finished after " + std::to_string(seconds) +
                      " seconds and was ended, with all it started; " + said);
    case platform::SignerRun::End::signalled:
      throw PackError(failed + " was ended by signal " + std::to_string(run.code) + "; " + said);
    case platform::SignerRun::End::exited:
      if (run.code != 0 && !options.command && !options.timestamp_urls.empty() && time_stamp_failed(run.output)) {
        reason = said;
        return std::nullopt;
      }
      if (run.code != 0) throw PackError(failed + " exited with status " + std::to_string(run.code) + "; " + said);
  }
  if (std::optional<std::string> problem = result_problem(run, image)) throw PackError(failed + *problem + "; " + said);
  return *run.file;
}

}  // namespace

std::vector<std::uint8_t> sign_by_command(ByteView image, const SigningOptions& options, const std::string& file_name) {
  std::string reason;
  if (options.command || options.timestamp_urls.empty()) return *sign_once(image, options, file_name, reason);
  // signtool takes one server: each twice, then the next one, as the
  // Linux build tries them with osslsigncode.
  std::vector<std::string> reasons;
  for (const std::string& server : options.timestamp_urls) {
    SigningOptions one = options;
    one.timestamp_urls = {server};
    for (int attempt = 0; attempt < TIMESTAMP_TRIES; ++attempt)
      if (std::optional<std::vector<std::uint8_t>> signed_image = sign_once(image, one, file_name, reason))
        return *signed_image;
    reasons.push_back(reason);
  }
  throw PackError(no_time_stamp(options.timestamp_urls, reasons));
}

}  // namespace corvanta::pack
