/*
 * Vets an output path before anything is written to it; each check returns silently or throws
 * PackError, and none changes the file system. One judges the path and its folder, one compares
 * file identities with the inputs, and one compares resolved paths with the packed folder. They
 * share no state, and each looks at the file system afresh.
 */
#include "output_path.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>

#include "pack_error.hpp"
#include "platform.hpp"

namespace corvanta::pack {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail_with(const std::string& shown, const char* what, int error) {
  throw PackError(shown + ": " + what + ": " + platform::error_text(error));
}

[[noreturn]] void fail_with(const fs::path& path, const char* what, int error) {
  fail_with(platform::utf8_of(path), what, error);
}

}  // namespace

void check_output_path(const fs::path& output) {
  const std::string shown = platform::utf8_of(output);
  // A path ending in a slash, such as out/, has an empty filename.
  if (output.filename().empty()) throw PackError(shown + ": names a folder; give the path of the file to write");
  // A name of 241 units passes, since 241 + 14 is 255; one of 242 is refused.
  if (const std::size_t length = output.filename().native().size(); length > MAX_OUTPUT_NAME)
    throw PackError(shown + ": the name is " + std::to_string(length) +
                    (sizeof(fs::path::value_type) == 1 ? " bytes" : " UTF-16 units") +
                    "; the tool needs room for .NAME.tmp-XXXXXXXX beside it (at most " +
                    std::to_string(MAX_OUTPUT_NAME) + ")");
  int error = 0;
  // The status is taken without following a link, or a link to a regular file would pass as one.
  // ENOENT is the one failure let through: the output is simply new.
  if (auto status = platform::status_of(output, error)) {
    if (status->kind == platform::Kind::folder)
      throw PackError(shown + ": is a folder; give the path of the file to write");
    if (status->kind == platform::Kind::link)
      throw PackError(shown + ": is a symbolic link, which is neither written through nor replaced; "
                              "give the path of the file itself");
    if (status->kind != platform::Kind::regular)
      throw PackError(shown + ": is a " + platform::kind_noun(status->kind) +
                      ", not a regular file, and is never replaced; give the path of a file");
  } else if (error != ENOENT) {
    fail_with(output, "cannot look at the output", error);
  }
  // A bare name such as app.exe has an empty parent path, which means the current folder.
  fs::path folder = output.parent_path().empty() ? fs::path(".") : output.parent_path();
  // Here a link is followed, so a linked folder is accepted where a linked output is not.
  auto status = platform::followed_status_of(folder, error);
  if (!status) fail_with(folder, "no folder for the output", error);
  if (status->kind != platform::Kind::folder)
    throw PackError(platform::utf8_of(folder) + ": not a folder, so the output cannot go there");
  // Renaming over a file needs write permission on its folder, so the folder is what is asked
  // about.
  if (!platform::may_write_in(folder, error)) fail_with(folder, "cannot write the output here", error);
}

void check_not_an_input(const fs::path& output, const std::vector<NamedInput>& inputs) {
  int error = 0;
  const std::optional<platform::Status> written = platform::followed_status_of(output, error);
  if (!written) return;
  auto same_file = [&](const fs::path& input) {
    const std::optional<platform::Status> read = platform::followed_status_of(input, error);
    // Inode numbers repeat across devices, so both must agree. Size and time are left out:
    // different files can share them.
    return read && read->identity.device == written->identity.device &&
           read->identity.inode == written->identity.inode;
  };
  std::vector<NamedInput> all = inputs;
  // If the running program's path cannot be had, only the given inputs are compared.
  if (std::optional<fs::path> self = platform::own_executable()) all.push_back({"the running corvanta-pack", *self});
  for (const NamedInput& input : all)
    if (same_file(input.path))
      throw PackError(platform::utf8_of(output) + ": is the same file as " + input.what + " " +
                      platform::utf8_of(input.path) + ", which writing it would destroy; give another output");
}

void check_outside_folder(const fs::path& output, const fs::path& folder, const char* what) {
  std::error_code folder_error, output_error;
  // The output may not exist yet, which canonical would report as an error; weakly_canonical
  // resolves the part that exists and keeps the rest.
  const fs::path inner = fs::canonical(folder, folder_error), outer = fs::weakly_canonical(output, output_error);
  // The paths are compared by component, not by character: for the folder /a/app, /a/app/out.exe
  // matches to the folder's end and is refused, while /a/app2/out.exe differs at app2 and passes.
  // A path that cannot be resolved passes too.
  if (!folder_error && !output_error &&
      std::mismatch(inner.begin(), inner.end(), outer.begin(), outer.end()).first == inner.end())
    throw PackError(platform::utf8_of(output) + ": lies inside APP_DIR " + platform::utf8_of(folder) +
                    ", the folder being packed, so each build would pack the last " + what + "; put it outside");
}

}  // namespace corvanta::pack
