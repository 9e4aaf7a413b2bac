// An application that checks the files beside it against a manifest, for the
// end-to-end tests of starts that overlap. TREE_CHECK_MANIFEST names a file
// of lines "MD5<TAB>relative\path"; each path is taken relative to this
// program's own folder, read whole and hashed. One JSON line per start is
// appended to the file named by TREE_CHECK_OUT: how many files were checked
// and the paths found missing or different. Then prints "tree checked".
#include <windows.h>
#include <wincrypt.h>

#include <string>
#include <vector>

namespace {

std::wstring variable(const wchar_t* name) {
  wchar_t buffer[32768];
  DWORD n = GetEnvironmentVariableW(name, buffer, 32768);
  return n && n < 32768 ? std::wstring(buffer, n) : std::wstring();
}

// The whole file, or false when it cannot be opened or read.
bool read_file(const std::wstring& path, std::string& bytes) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  bytes.clear();
  char buffer[65536];
  DWORD count = 0;
  bool ok = true;
  while ((ok = ReadFile(file, buffer, sizeof buffer, &count, nullptr)) && count) bytes.append(buffer, count);
  CloseHandle(file);
  return ok;
}

std::string md5_hex(HCRYPTPROV provider, const std::string& bytes) {
  HCRYPTHASH hash = 0;
  if (!CryptCreateHash(provider, CALG_MD5, 0, 0, &hash)) return "no hash";
  CryptHashData(hash, reinterpret_cast<const BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()), 0);
  BYTE digest[16];
  DWORD length = sizeof digest;
  CryptGetHashParam(hash, HP_HASHVAL, digest, &length, 0);
  CryptDestroyHash(hash);
  static const char hex[] = "0123456789abcdef";
  std::string text;
  for (BYTE b : digest) {
    text += hex[b >> 4];
    text += hex[b & 15];
  }
  return text;
}

// Manifest paths are ASCII; JSON needs only quotes and backslashes escaped.
void append_json(std::string& out, const std::string& text) {
  out += '"';
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

void append_list(std::string& out, const char* key, const std::vector<std::string>& items) {
  out += ", \"";
  out += key;
  out += "\": [";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    append_json(out, items[i]);
  }
  out += ']';
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  wchar_t module[32768];
  DWORD module_length = GetModuleFileNameW(nullptr, module, 32768);
  std::wstring folder(module, module_length);
  folder.resize(folder.find_last_of(L'\\') + 1);

  std::string manifest;
  if (!read_file(variable(L"TREE_CHECK_MANIFEST"), manifest)) return 2;
  HCRYPTPROV provider = 0;
  if (!CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) return 3;

  std::vector<std::string> missing, different;
  int checked = 0;
  std::string content;
  for (size_t at = 0; at < manifest.size();) {
    size_t end = manifest.find('\n', at);
    if (end == std::string::npos) end = manifest.size();
    std::string line = manifest.substr(at, end - at);
    at = end + 1;
    size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    std::string digest = line.substr(0, tab), rel = line.substr(tab + 1);
    ++checked;
    if (!read_file(folder + std::wstring(rel.begin(), rel.end()), content)) {
      missing.push_back(rel);
    } else if (md5_hex(provider, content) != digest) {
      different.push_back(rel);
    }
  }
  CryptReleaseContext(provider, 0);

  std::string json = "{\"checked\": " + std::to_string(checked);
  append_list(json, "missing", missing);
  append_list(json, "different", different);
  json += "}\n";
  std::wstring out = variable(L"TREE_CHECK_OUT");
  if (!out.empty()) {
    // Applications of two launchers append at once: one record at a time.
    HANDLE file = CreateFileW(out.c_str(), GENERIC_READ | FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_ALWAYS, 0, nullptr);
    OVERLAPPED whole{};
    const bool locked = LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole);
    DWORD written = 0;
    WriteFile(file, json.data(), static_cast<DWORD>(json.size()), &written, nullptr);
    if (locked) UnlockFileEx(file, 0, MAXDWORD, MAXDWORD, &whole);
    CloseHandle(file);
  }
  HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD written = 0;
  if (output && output != INVALID_HANDLE_VALUE) WriteFile(output, "tree checked\n", 13, &written, nullptr);
  return 0;
}
