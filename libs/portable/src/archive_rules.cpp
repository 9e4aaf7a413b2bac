#include "archive_rules.hpp"

#include <algorithm>

#include "escape.hpp"
#include "letter_case.hpp"
#include "text.hpp"

namespace corvanta {
namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }

std::size_t utf16_units(std::u32string_view text) {
  std::size_t units = 0;
  for (char32_t c : text) units += c >= 0x10000 ? 2 : 1;
  return units;
}

// The faults of the text as a whole: its encoding and its characters.
std::optional<PathProblem> text_problem(std::string_view text, std::u32string& code_points) {
  std::optional<std::u32string> decoded = decode_utf8_strict(text);
  if (!decoded) return PathProblem{PathFault::replacement_character, {}, 0xFFFD};
  for (char32_t c : *decoded) {
    if (c == 0xFFFD) return PathProblem{PathFault::replacement_character, {}, c};
    if (is_control_character(c)) return PathProblem{PathFault::control_character, {}, c};
  }
  code_points = std::move(*decoded);
  return std::nullopt;
}

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view upper) {
  if (a.size() != upper.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_upper(a[i]) != upper[i]) return false;
  return true;
}

// Windows maps these names to devices whatever follows the first dot, and
// ignores spaces before that dot. It also takes the superscript digits ¹ ² ³
// as the digit of a COM or LPT port.
bool is_device_name(std::string_view name) {
  std::string_view base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  for (std::string_view device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
    if (equal_ignoring_ascii_case(base, device)) return true;
  if (base.size() < 4) return false;
  std::string_view port = base.substr(0, 3), number = base.substr(3);
  if (!equal_ignoring_ascii_case(port, "COM") && !equal_ignoring_ascii_case(port, "LPT")) return false;
  return (number.size() == 1 && number[0] >= '1' && number[0] <= '9') || number == "\u00B9" ||
         number == "\u00B2" || number == "\u00B3";
}

// True when `name` folds (letter_case) to `upper`, an upper-case ASCII name:
// the packer holds two names as one by that fold, so "Microſoft" (U+017F)
// and "Mıcrosoft" (U+0131) are "MICROSOFT" too.
bool folds_to(std::string_view name, std::string_view upper) {
  std::u32string folded = fold_upper(decode_utf8_strict(name).value_or(std::u32string{}));
  return std::equal(folded.begin(), folded.end(), upper.begin(), upper.end(),
                    [](char32_t a, char b) { return a == static_cast<unsigned char>(b); });
}

// Folders that Windows and its applications keep under every user's local
// application data folder (C:\Users\<user>\AppData\Local), gathered from
// Windows' own definitions:
// - Temp: every profile's default TEMP and TMP (HKCU\Environment).
// - Microsoft: Windows' own data; every known folder Windows defines below
//   FOLDERID_LocalAppData (History, INetCache, Burn, ...) lies in it, except
// - Programs: FOLDERID_UserProgramFiles, per-user installs of other programs
//   (and FOLDERID_UserProgramFilesCommon below it).
// - Packages: the data of packaged (Store) applications; Publishers: the
//   folders such applications of one publisher share; VirtualStore: where
//   UAC file virtualisation redirects writes; CrashDumps: Windows Error
//   Reporting's default dump folder; D3DSCache: Direct3D's shader cache;
//   ConnectedDevicesPlatform, PlaceholderTileLogoFolder, Comms: data of
//   Windows' own services.
// - Application Data, History, Temporary Internet Files: the junctions
//   every profile keeps there for the paths of Windows XP.
constexpr std::string_view SHARED_LOCAL_FOLDERS[] = {
    "TEMP", "MICROSOFT", "PROGRAMS", "PACKAGES", "PUBLISHERS", "VIRTUALSTORE", "CRASHDUMPS", "D3DSCACHE",
    "CONNECTEDDEVICESPLATFORM", "PLACEHOLDERTILELOGOFOLDER", "COMMS", "APPLICATION DATA", "HISTORY",
    "TEMPORARY INTERNET FILES",
};

std::string_view final_part(std::string_view path) {
  std::size_t cut = path.find_last_of("\\/");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

std::string quoted(std::string_view name) { return escape_quoted(name); }

}  // namespace

bool is_batch_file(std::string_view name) {
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view extension = name.substr(dot + 1);
  return equal_ignoring_ascii_case(extension, "BAT") || equal_ignoring_ascii_case(extension, "CMD");
}

std::optional<PathProblem> name_problem(std::string_view name) {
  if (name.empty()) return PathProblem{PathFault::empty, {}, 0};
  std::u32string code_points;
  if (std::optional<PathProblem> problem = text_problem(name, code_points)) return problem;
  for (char32_t c : code_points) {
    if (c == ':') return PathProblem{PathFault::colon, std::string(name), c};
    if (c < 0x80 && std::string_view("<>\"|?*\\/").find(static_cast<char>(c)) != std::string_view::npos)
      return PathProblem{PathFault::reserved_character, std::string(name), c};
  }
  if (name.find_first_not_of(". ") == std::string_view::npos)
    return PathProblem{PathFault::dots_and_spaces, std::string(name), 0};
  if (name.back() == '.' || name.back() == ' ')
    return PathProblem{PathFault::trailing_dot_or_space, std::string(name), 0};
  if (is_device_name(name)) return PathProblem{PathFault::device_name, std::string(name), 0};
  if (utf16_units(code_points) > MAX_NAME_UNITS)
    return PathProblem{PathFault::name_too_long, std::string(name), 0};
  return std::nullopt;
}

std::optional<PathProblem> archive_path_problem(std::string_view path) {
  if (path.empty()) return PathProblem{PathFault::empty, {}, 0};
  std::u32string code_points;
  if (std::optional<PathProblem> problem = text_problem(path, code_points)) return problem;
  if (utf16_units(code_points) > MAX_ARCHIVE_PATH_UNITS) return PathProblem{PathFault::path_too_long, {}, 0};
  // One leading separator joins inside the folder. Two begin a network
  // (UNC), \\?\ or \\.\ path: refused for that form alone, whatever the join
  // and Windows' folding of repeated separators would make of it.
  if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1]))
    return PathProblem{PathFault::rooted, {}, 0};
  std::string_view rest = path;
  while (true) {
    std::size_t end = rest.find_first_of("\\/");
    std::string_view part = rest.substr(0, end);
    if (part == "..") return PathProblem{PathFault::leaves_folder, std::string(part), 0};
    if (!part.empty() && part != ".")
      if (std::optional<PathProblem> problem = name_problem(part)) return problem;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  std::string_view last = final_part(path);
  if (last.empty() || last == ".") return PathProblem{PathFault::names_folder, {}, 0};
  return std::nullopt;
}

std::optional<PathProblem> launch_path_problem(std::string_view path) {
  if (is_batch_file(final_part(path)))
    return PathProblem{PathFault::batch_file, std::string(final_part(path)), 0};
  return archive_path_problem(path);
}

std::optional<PathProblem> install_folder_problem(std::string_view name) {
  if (std::optional<PathProblem> problem = name_problem(name)) return problem;
  for (std::string_view shared : SHARED_LOCAL_FOLDERS)
    if (folds_to(name, shared)) return PathProblem{PathFault::shared_folder, std::string(name), 0};
  return std::nullopt;
}

std::string describe(const PathProblem& problem) {
  switch (problem.fault) {
    case PathFault::empty:
      return "it is empty";
    case PathFault::names_folder:
      return "it names a folder, not a file (it ends in a separator or \".\")";
    case PathFault::replacement_character:
      return "it holds U+FFFD, the character that stands for bytes that are not UTF-8";
    case PathFault::control_character:
      return "it holds the control character " + code_point_name(problem.character);
    case PathFault::reserved_character:
      return "it holds the character '" + std::string(1, static_cast<char>(problem.character)) +
             "', which Windows does not allow in a name";
    case PathFault::colon:
      return "it holds the character ':', which names a drive or a stream";
    case PathFault::leaves_folder:
      return "a \"..\" part leaves the install folder";
    case PathFault::rooted:
      return "it begins with two separators, the start of a network or device path";
    case PathFault::dots_and_spaces:
      return "the name " + quoted(problem.name) +
             " is only dots and spaces, which Windows may trim to \"..\" or to nothing";
    case PathFault::trailing_dot_or_space:
      return "the name " + quoted(problem.name) + " ends in a dot or a space, which Windows drops";
    case PathFault::device_name:
      return "the name " + quoted(problem.name) + " is reserved for a device on Windows";
    case PathFault::name_too_long:
      return "a name is longer than the " + std::to_string(MAX_NAME_UNITS) +
             " UTF-16 code units Windows allows";
    case PathFault::path_too_long:
      return "it is longer than the " + std::to_string(MAX_ARCHIVE_PATH_UNITS) +
             " UTF-16 code units a launcher takes";
    case PathFault::batch_file:
      return "the name " + quoted(problem.name) +
             " is a batch file, which Windows starts through cmd.exe, where no quoting of the "
             "application's arguments is safe";
    case PathFault::shared_folder:
      return "the folder " + quoted(problem.name) +
             " under the local application data folder is shared with Windows or other programs, and a "
             "silent install would remove it with everything in it";
  }
  return {};
}

std::vector<std::string_view> path_names(std::string_view path) {
  std::vector<std::string_view> names;
  while (true) {
    std::size_t end = path.find_first_of("\\/");
    std::string_view part = path.substr(0, end);
    if (!part.empty() && part != ".") names.push_back(part);
    if (end == std::string_view::npos) return names;
    path.remove_prefix(end + 1);
  }
}

}  // namespace corvanta
