#include "signing.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "input_file.hpp"
#include "pack_error.hpp"

extern char** environ;

namespace corvanta::pack {

namespace fs = std::filesystem;

namespace {

constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

void check_readable(const fs::path& path, const std::string& option) {
  struct stat st;
  const std::string shown = option + " " + path.string();
  if (::stat(path.c_str(), &st) != 0) throw PackError(shown + ": no such file");
  check_regular_input(path, option);  // osslsigncode would wait on a pipe for ever
  if (::access(path.c_str(), R_OK) != 0) throw PackError(shown + ": cannot be read: " + std::strerror(errno));
}

// How long osslsigncode may take: a time-stamp server may be slow, but one
// that never answers must not hold a release build for ever.
constexpr int DEFAULT_TIMEOUT_SECONDS = 600;

int timeout_seconds() {
  // A test hook, not a setting for users: tests end a stand-in tool in a
  // moment rather than after ten minutes.
  if (const char* hook = std::getenv("CORVANTA_SIGN_TIMEOUT_SECONDS")) {
    int seconds = std::atoi(hook);
    if (seconds > 0) return seconds;
  }
  return DEFAULT_TIMEOUT_SECONDS;
}

bool executable_in_path(const std::string& tool) {
  if (tool.find('/') != std::string::npos) return ::access(tool.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (std::size_t start = 0; start <= dirs.size();) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const fs::path dir = end > start ? fs::path(dirs.substr(start, end - start)) : fs::path(".");
    if (::access((dir / tool).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

bool is_pkcs11_uri(const std::string& text) { return text.starts_with("pkcs11:"); }

// OpenSSL's PKCS#11 engine, which osslsigncode loads for a token: in
// OPENSSL_ENGINES when that is set, as OpenSSL itself looks, otherwise in
// the engines folder libcrypto was built with.
fs::path pkcs11_engine() {
  if (const char* folder = std::getenv("OPENSSL_ENGINES"); folder && *folder) return fs::path(folder) / "pkcs11.so";
  std::string_view built = OpenSSL_version(OPENSSL_ENGINES_DIR);  // ENGINESDIR: "/usr/lib/..."
  const std::size_t open = built.find('"'), close = built.rfind('"');
  if (open == std::string_view::npos || close <= open) return "pkcs11.so";
  return fs::path(built.substr(open + 1, close - open - 1)) / "pkcs11.so";
}

// The key (or certificate) as osslsigncode takes it; a PIN inside the URI
// would be on its command line, where any user can read it.
void check_pkcs11_uri(const std::string& uri, const std::string& option) {
  if (!is_pkcs11_uri(uri))
    throw PackError(option + " " + uri + ": give the pkcs11: URI of the object on the token "
                    "(such as pkcs11:token=NAME;object=LABEL;type=private)");
  if (uri.find("pin-value=") != std::string::npos)
    throw PackError(option + ": the URI holds the PIN (pin-value), which would reach a command line where any "
                    "user can read it; leave it out and give the PIN with --password-file FILE or --password-env NAME");
}

void write_all(int fd, const std::uint8_t* data, std::size_t size, const char* what) {
  while (size > 0) {
    ssize_t done = ::write(fd, data, size);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) throw PackError(std::string("signing: cannot write ") + what + ": " + std::strerror(errno));
    data += done;
    size -= static_cast<std::size_t>(done);
  }
}

// What one signing holds: the memory file, the private folder, the pipes,
// the child and the signals held off. The destructor stops the child and
// removes the folder before it lets a signal through.
class Signing {
 public:
  Signing() {
    sigset_t stop;
    sigemptyset(&stop);
    for (int signal : STOP_SIGNALS) sigaddset(&stop, signal);
    pthread_sigmask(SIG_BLOCK, &stop, &old_mask_);
  }
  Signing(const Signing&) = delete;
  Signing& operator=(const Signing&) = delete;

  ~Signing() {
    stop_child();
    for (int* fd : {&image_fd_, &input_write_, &output_read_})
      if (*fd >= 0) ::close(*fd);
    if (!folder_.empty()) {
      ::unlink(signed_path().c_str());
      ::rmdir(folder_.c_str());
    }
    // A stop signal that came meanwhile takes effect now, nothing being left.
    if (caught_) ::raise(caught_);
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }

  void make_folder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/corvanta-sign.XXXXXX";
    if (!::mkdtemp(pattern.data()))
      throw PackError("signing: cannot make a private folder in " + fs::path(pattern).parent_path().string() +
                      ": " + std::strerror(errno));
    folder_ = pattern;
  }
  fs::path signed_path() const { return folder_ / "signed.exe"; }

  void hold_image(ByteView image) {
    image_fd_ = ::memfd_create("corvanta-unsigned", MFD_CLOEXEC);
    if (image_fd_ < 0) throw PackError(std::string("signing: cannot make a memory file: ") + std::strerror(errno));
    write_all(image_fd_, image.data(), image.size(), "the unsigned launcher");
  }
  // osslsigncode opens it by name; the name reaches this process's descriptor.
  std::string image_path() const {
    return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(image_fd_);
  }

  void start(const std::vector<std::string>& args) {
    int input[2], output[2];
    if (::pipe2(input, O_CLOEXEC) != 0) throw PackError("signing: cannot make a pipe");
    input_write_ = input[1];
    if (::pipe2(output, O_CLOEXEC) != 0) {
      ::close(input[0]);
      throw PackError("signing: cannot make a pipe");
    }
    output_read_ = output[0];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    posix_spawn_file_actions_adddup2(&actions, output[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setsigmask(&attr, &old_mask_);
    // A group of its own, so that ending it ends whatever it started too.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    int error = posix_spawnp(&child_, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(input[0]);
    ::close(output[1]);
    if (error != 0) {
      child_ = -1;
      throw PackError("signing: cannot start " + args[0] + ": " + std::strerror(error));
    }
  }

  void send_input(const std::string& text) {
    // One line: osslsigncode reads the password up to the end of its line.
    std::string line = text + "\n";
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old);  // a tool that ends early is reported by its status
    try {
      write_all(input_write_, reinterpret_cast<const std::uint8_t*>(line.data()), line.size(), "the password");
    } catch (const PackError&) {
    }
    ::sigaction(SIGPIPE, &old, nullptr);
    ::close(input_write_);
    input_write_ = -1;
  }

  // Collects what the tool says until it ends; a stop signal stops it, and
  // so does the end of its time. Returns its wait status.
  int wait(std::string& said, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    sigset_t stop;
    sigemptyset(&stop);
    for (int signal : STOP_SIGNALS) sigaddset(&stop, signal);
    const timespec now{0, 0};
    char buffer[4096];
    while (true) {
      if (int signal = sigtimedwait(&stop, nullptr, &now); signal > 0) {
        caught_ = signal;
        throw PackError(std::string("signing stopped by ") + strsignal(signal));
      }
      if (std::chrono::steady_clock::now() >= deadline)
        throw TimedOut{};
      pollfd watch{output_read_, POLLIN, 0};
      int ready = ::poll(&watch, 1, 50);
      if (ready < 0 && errno != EINTR) break;
      if (ready <= 0) continue;
      ssize_t got = ::read(output_read_, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      said.append(buffer, static_cast<std::size_t>(got));
    }
    // A tool that closed its output may still run: the limit holds here too.
    int status = 0;
    while (true) {
      pid_t ended = ::waitpid(child_, &status, WNOHANG);
      if (ended == child_ || (ended < 0 && errno != EINTR)) break;
      if (std::chrono::steady_clock::now() >= deadline) throw TimedOut{};
      ::usleep(20 * 1000);
    }
    child_ = -1;
    return status;
  }

  struct TimedOut {};

 private:
  // SIGTERM to the tool's group, SIGKILL if it is still there a few seconds on.
  void stop_child() {
    if (child_ <= 0) return;
    ::kill(-child_, SIGTERM);
    int status;
    for (int tries = 0; tries < 50; ++tries) {
      if (::waitpid(child_, &status, WNOHANG) == child_) {
        child_ = -1;
        return;
      }
      ::usleep(100 * 1000);
    }
    ::kill(-child_, SIGKILL);
    while (::waitpid(child_, &status, 0) < 0 && errno == EINTR) {
    }
    child_ = -1;
  }

  sigset_t old_mask_;
  int caught_ = 0;
  fs::path folder_;
  int image_fd_ = -1, input_write_ = -1, output_read_ = -1;
  pid_t child_ = -1;
};

// What a signing key is called in messages: the PKCS#12 file or the key URI.
std::string signer_of(const SigningOptions& options) {
  return options.pkcs11_module ? options.key : options.pkcs12.string();
}

std::string password_source(const SigningOptions& options) {
  return options.password_env ? "--password-env " + *options.password_env
                              : "--password-file " + (options.password_file ? options.password_file->string() : "");
}

// OpenSSL's error lines, "HEX:error:CODE:LIBRARY:FUNCTION:REASON:FILE:LINE:DATA",
// give the first one's reason, and its data when there is some.
std::string first_openssl_reason(const std::string& text) {
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::vector<std::string> fields;
    for (std::size_t from = start; from <= end;) {
      std::size_t colon = std::min(text.find(':', from), end);
      fields.push_back(text.substr(from, colon - from));
      from = colon + 1;
    }
    start = end + 1;
    if (fields.size() < 9 || fields[1] != "error") continue;
    std::string data = fields[8];
    for (std::size_t i = 9; i < fields.size(); ++i) data += ":" + fields[i];
    return fields[5] + (data.empty() ? "" : ": " + data);
  }
  return "";
}

// What osslsigncode (and the engine) say of the faults a user can mend,
// turned into the option at fault and what to do; nothing for the others.
std::optional<std::string> known_fault(const std::string& said, const SigningOptions& options) {
  const std::string detail = first_openssl_reason(said), password = signing_password(options);
  const bool telling = !detail.empty() && (password.empty() || detail.find(password) == std::string::npos);
  const std::string because = telling ? " (" + detail + ")" : "";
  auto saw = [&](const char* words) { return said.find(words) != std::string::npos; };
  if (options.timestamp_url && saw("RFC 3161 timestamping failed")) {
    // An answer the ASN.1 decoder cannot read at all is no reply, whatever
    // its first complaint ("not enough data", "wrong tag", ...).
    const bool unreadable = saw("asn1") || saw("ASN1") || detail.find("not enough data") != std::string::npos ||
                            detail.find("wrong tag") != std::string::npos;
    return "--timestamp-url " + *options.timestamp_url + ": the time-stamp server gave no time stamp" +
           (unreadable ? std::string(" (its answer is no RFC 3161 reply)") : because) +
           "; try again later, or give another server";
  }
  if (!options.pkcs11_module) return std::nullopt;
  const std::string module = "--sign-pkcs11-module " + options.pkcs11_module->string();
  if (saw("Unable to load module"))
    return module + ": is no PKCS#11 module the engine can load; give the token's PKCS#11 library";
  if (saw("PIN incorrect"))
    return password_source(options) + ": the token refused the PIN (PIN incorrect)";
  if (saw("PIN locked"))
    return password_source(options) + ": the token's PIN is locked; unlock it with the token's own tool";
  if (saw("No matching initialized token"))
    return "--sign-key " + options.key + ": no token of " + module + " matches it; check its token= attribute";
  if (saw("The private key was not found"))
    return "--sign-key " + options.key + ": the token holds no such private key";
  if (saw("The certificate was not found"))
    return "--sign-cert " + options.certificate + ": the token holds no such certificate";
  if (saw("Failed to read certificate file") || saw("No certificate found"))
    return "--sign-cert " + options.certificate + ": is no certificate file osslsigncode can read (PEM or DER)";
  return std::nullopt;
}

// The tool's own words, on one line, less any line holding the password
// (a tool may echo what it was given).
std::string one_line(const std::string& text, const std::string& password) {
  std::string out;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const bool secret = !password.empty() && line.find(password) != std::string::npos;
    if (!line.empty() && line != "Failed" && !secret) out += (out.empty() ? "" : "; ") + line;
    start = end + 1;
  }
  return out.empty() ? "no reason given" : out;
}

}  // namespace

std::string signing_password(const SigningOptions& options) {
  std::string password;
  if (options.password_env) {
    const char* value = std::getenv(options.password_env->c_str());
    password = value ? value : "";
  } else if (options.password_file) {
    const std::vector<std::uint8_t> bytes = read_file(*options.password_file, "--password-file");
    password.assign(bytes.begin(), bytes.end());
  }
  while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
  return password;
}

void check_signing(const SigningOptions& options) {
  if (options.pkcs11_module) {
    check_readable(*options.pkcs11_module, "--sign-pkcs11-module");
    check_pkcs11_uri(options.key, "--sign-key");
    if (is_pkcs11_uri(options.certificate))
      check_pkcs11_uri(options.certificate, "--sign-cert");
    else
      check_readable(options.certificate, "--sign-cert");
  } else {
    check_readable(options.pkcs12, "--sign-pkcs12");
  }
  if (options.password_file && options.password_env)
    throw PackError("--password-file and --password-env: give the password one way only");
  if (!options.password_file && !options.password_env)
    throw PackError(options.pkcs11_module
                        ? "--sign-pkcs11-module " + options.pkcs11_module->string() +
                              ": give the token's PIN with --password-file FILE or --password-env NAME "
                              "(never on the command line, where any user could read it)"
                        : "--sign-pkcs12 " + options.pkcs12.string() +
                              ": give its password with --password-file FILE or --password-env NAME "
                              "(never on the command line, where any user could read it)");
  if (options.password_file) {
    check_readable(*options.password_file, "--password-file");
    // osslsigncode finds no line in an empty file and says only that it
    // failed; a first line that is empty is an empty password.
    struct stat st;
    if (::stat(options.password_file->c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0)
      throw PackError("--password-file " + options.password_file->string() +
                      ": is empty; put the password on its first line (an empty line for an empty password)");
  }
  if (options.password_env && !std::getenv(options.password_env->c_str()))
    throw PackError("--password-env " + *options.password_env + ": no such variable in the environment");
  if (options.timestamp_url && !options.timestamp_url->starts_with("http://") &&
      !options.timestamp_url->starts_with("https://"))
    throw PackError("--timestamp-url " + *options.timestamp_url +
                    ": give the http:// or https:// address of an RFC 3161 time-stamp server");
  if (!executable_in_path(options.tool))
    throw PackError("signing needs " + options.tool +
                    ", which is not installed (on Debian: apt-get install osslsigncode)");
  if (options.pkcs11_module && ::access(pkcs11_engine().c_str(), R_OK) != 0)
    throw PackError("signing with a token needs OpenSSL's PKCS#11 engine " + pkcs11_engine().string() +
                    ", which is not installed (on Debian: apt-get install libengine-pkcs11-openssl)");
}

std::vector<std::uint8_t> sign_image(ByteView image, const SigningOptions& options) {
  Signing signing;
  signing.hold_image(image);
  signing.make_folder();
  std::vector<std::string> args = {options.tool, "sign"};
  if (options.pkcs11_module) {
    args.insert(args.end(), {"-pkcs11engine", pkcs11_engine().string(), "-pkcs11module",
                             options.pkcs11_module->string(), "-key", options.key,
                             is_pkcs11_uri(options.certificate) ? "-pkcs11cert" : "-certs", options.certificate});
  } else {
    args.insert(args.end(), {"-pkcs12", options.pkcs12.string()});
  }
  args.insert(args.end(), {"-readpass", options.password_file ? options.password_file->string() : "-",
                           "-h", "sha256"});
  if (!options.description.empty()) args.insert(args.end(), {"-n", options.description});
  if (options.signing_time) args.insert(args.end(), {"-time", *options.signing_time});
  if (options.timestamp_url) args.insert(args.end(), {"-ts", *options.timestamp_url});
  args.insert(args.end(), {"-in", signing.image_path(), "-out", signing.signed_path().string()});
  signing.start(args);
  signing.send_input(options.password_env ? std::getenv(options.password_env->c_str()) : "");
  std::string said;
  const int seconds = timeout_seconds();
  int status = 0;
  try {
    status = signing.wait(said, seconds);
  } catch (const Signing::TimedOut&) {
    throw PackError("signing with " + signer_of(options) + " failed: " + options.tool +
                    " had not finished after " + std::to_string(seconds) + " seconds and was ended" +
                    (options.timestamp_url ? " (is the time-stamp server " + *options.timestamp_url + " answering?)"
                                           : ""));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    if (std::optional<std::string> fault = known_fault(said, options)) throw PackError(*fault);
    throw PackError("signing with " + signer_of(options) + " failed: " + options.tool + ": " +
                    one_line(said, signing_password(options)));
  }
  return read_file(signing.signed_path());
}

}  // namespace corvanta::pack
