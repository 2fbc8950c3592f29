// The registry as folders and files: each key is a folder under the registry's root folder (hive
// first), each value a file named "=" and the value's name, holding its type on the first line and
// its data after it. A value is written whole (through a temporary file and a rename).
//
// The root is BRINDLEMARK_REGISTRY, else "BrindlemarkRegistry" in the program-data folder, beside
// the data folder; it is made owner-only on first use.
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>
#include <sys/stat.h>
#include <vector>

#include <fmt/format.h>

#include "internal/base/smallfile.h"
#include "internal/host/winhost/data/atomic.h"
#include "internal/host/winhost/system/folders.h"
#include "internal/host/winhost/system/reg.h"

namespace winhost::reg {

// GetValue, DeleteValue, DeleteKey and every call through valuePath give this sentinel for a key
// or value that is not there, so callers can tell absence from other failures.
const base::Error ErrNotFound = base::Error::Sentinel("het systeem kan het opgegeven bestand niet vinden");

namespace {

namespace fs = std::filesystem;

// BRINDLEMARK_REGISTRY is taken as it stands when it starts with '/', trailing slashes included;
// otherwise the root follows the program-data folder and its variable.
std::string root() {
  const char* v = std::getenv("BRINDLEMARK_REGISTRY");
  if (v != nullptr && v[0] == '/') return v;
  return ProgramDataDir() + "/BrindlemarkRegistry";
}

// One name of a key path or a value name; refuses what could leave the key's folder.
bool saneName(std::string_view n, bool emptyOK) {
  // An empty name is allowed only for value names, where it is the default value and becomes the
  // file "=" alone.
  if (n.empty()) return emptyOK;
  // Refusing ".", "..", '/' and NUL keeps each name a single path component inside its parent
  // folder.
  if (n == "." || n == "..") return false;
  for (char c : n) {
    if (c == '/' || c == '\0') return false;
  }
  return true;
}

// Maps hive and key to a folder without touching the disk: hive "HKEY_LOCAL_MACHINE" with key
// "SYSTEM\\Setup" gives root() + "/HKEY_LOCAL_MACHINE/SYSTEM/Setup".
base::Result<std::string> keyDir(std::string_view hive, std::string_view key) {
  if (!saneName(hive, false)) return base::Fail(fmt::format("ongeldige sleutel {}", hive));
  std::string dir = root() + "/" + std::string(hive);
  size_t start = 0;
  // The <= runs one more round after a trailing backslash, so an empty key or a leading, doubled
  // or trailing backslash yields an empty part and refuses the whole key.
  while (start <= key.size()) {
    size_t end = key.find('\\', start);
    if (end == std::string_view::npos) end = key.size();
    auto part = key.substr(start, end - start);
    if (!saneName(part, false)) return base::Fail(fmt::format("ongeldige sleutel {}", key));
    dir += "/" + std::string(part);
    start = end + 1;
  }
  return dir;
}

base::Result<std::string> valuePath(std::string_view hive, std::string_view key, std::string_view name) {
  if (!saneName(name, true)) return base::Fail(fmt::format("ongeldige waardenaam {}", name));
  auto dir = keyDir(hive, key);
  if (!dir) return std::unexpected(dir.error());
  struct stat st {};
  // lstat does not follow links, so a key whose own folder is a symbolic link counts as missing,
  // like an absent one.
  if (::lstat(dir->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::unexpected(ErrNotFound);
  return *dir + "/=" + std::string(name);
}

const char* typeName(Type t) {
  switch (t) {
    case Type::DWord:
      return "REG_DWORD";
    case Type::QWord:
      return "REG_QWORD";
    case Type::String:
      return "REG_SZ";
  }
  return "";
}

}  // namespace

base::Status CreateKey(std::string_view hive, std::string_view key) {
  auto dir = keyDir(hive, key);
  if (!dir) return std::unexpected(dir.error());
  const std::string top = root();
  // The root is made owner-only (0700) before anything below it; create_directories then adds the
  // hive and key folders with the default mode and counts existing ones as success.
  if (::mkdir(top.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Fail(fmt::format("register {}: {}", top, std::strerror(errno)));
  }
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return base::Fail(fmt::format("sleutel {}: {}", key, ec.message()));
  return {};
}

bool KeyExists(std::string_view hive, std::string_view key) {
  auto dir = keyDir(hive, key);
  struct stat st {};
  // An invalid key path counts as absent rather than as an error.
  return dir && ::lstat(dir->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

base::Status DeleteKey(std::string_view hive, std::string_view key) {
  auto dir = keyDir(hive, key);
  if (!dir) return std::unexpected(dir.error());
  // The path is checked first so that a bad name reports its own error, not ErrNotFound.
  if (!KeyExists(hive, key)) return std::unexpected(ErrNotFound);
  std::error_code ec;
  fs::remove_all(*dir, ec);
  if (ec) return base::Fail(fmt::format("sleutel {}: {}", key, ec.message()));
  return {};
}

base::Result<Value> GetValue(std::string_view hive, std::string_view key, std::string_view name) {
  auto path = valuePath(hive, key, name);
  if (!path) return std::unexpected(path.error());
  auto read = base::ReadSmallFile(*path, 65536);
  if (!read) {
    if (base::Is(read.error(), base::ErrNoFile)) return std::unexpected(ErrNotFound);
    return base::Fail(fmt::format("waarde {} onleesbaar: {}", name, read.error().Text()));
  }
  // Anything longer than 65536 bytes is refused whatever ReadSmallFile returns.
  if (read->size() > 65536) return base::Fail(fmt::format("waarde {} onleesbaar", name));
  const std::string& data = *read;
  // The type is everything before the first newline and the data everything after it, so a string
  // may contain newlines: "REG_DWORD\n42" gives type "REG_DWORD" and body "42".
  const size_t nl = data.find('\n');
  if (nl == std::string::npos) return base::Fail(fmt::format("waarde {} onleesbaar", name));
  const std::string_view type = std::string_view(data).substr(0, nl);
  const std::string_view body = std::string_view(data).substr(nl + 1);
  Value v;
  if (type == "REG_SZ") {
    v.type = Type::String;
    v.str = std::string(body);
    return v;
  }
  if (type == "REG_DWORD" || type == "REG_QWORD") {
    v.type = type == "REG_DWORD" ? Type::DWord : Type::QWord;
    auto r = std::from_chars(body.data(), body.data() + body.size(), v.num);
    const uint64_t max = v.type == Type::DWord ? 0xFFFFFFFFull : ~0ull;
    // The digits must fill the whole body, so "42\n" and "" fail, and a DWord above 4294967295 is
    // refused even though num could hold it.
    if (r.ec != std::errc() || r.ptr != body.data() + body.size() || v.num > max) {
      return base::Fail(fmt::format("waarde {} onleesbaar", name));
    }
    return v;
  }
  return base::Fail(fmt::format("waarde {} onleesbaar", name));
}

base::Status SetValue(std::string_view hive, std::string_view key, std::string_view name, const Value& v) {
  auto path = valuePath(hive, key, name);
  if (!path) return std::unexpected(path.error());
  std::string data = std::string(typeName(v.type)) + "\n";
  // A DWord keeps only its low 32 bits, written in decimal: num 0x100000005 is written as "5".
  data += v.type == Type::String ? v.str : std::to_string(v.type == Type::DWord ? (v.num & 0xFFFFFFFFull) : v.num);
  return writeAtomic(*path, data);
}

base::Status DeleteValue(std::string_view hive, std::string_view key, std::string_view name) {
  auto path = valuePath(hive, key, name);
  if (!path) return std::unexpected(path.error());
  if (::unlink(path->c_str()) != 0) {
    // valuePath has already found the key, so ENOENT here means only the value is missing.
    if (errno == ENOENT) return std::unexpected(ErrNotFound);
    return base::Fail(fmt::format("waarde {}: {}", name, std::strerror(errno)));
  }
  return {};
}

}  // namespace winhost::reg
