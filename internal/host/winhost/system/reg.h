// The machine's registry: the few keys and values that the service reads and writes (the safe-mode
// registration and the Ctrl+Alt+Del policy).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace winhost::reg {

// The hive every key path below is taken from.
inline constexpr char kLocalMachine[] = "HKEY_LOCAL_MACHINE";

enum class Type { DWord, QWord, String };

struct Value {
  Type type = Type::DWord;
  uint64_t num = 0;  // DWord and QWord
  std::string str;   // String
};

// A key or value that does not exist (the system's "file not found").
extern const base::Error ErrNotFound;

// Keys are backslash-separated paths under a hive ("SYSTEM\\CurrentControlSet\\Control"). The value
// name "" is the key's default value.
base::Status CreateKey(std::string_view hive, std::string_view key);
bool KeyExists(std::string_view hive, std::string_view key);
// Deletes the key with everything below it; ErrNotFound when it does not exist.
base::Status DeleteKey(std::string_view hive, std::string_view key);
// ErrNotFound when the key or the value does not exist.
base::Result<Value> GetValue(std::string_view hive, std::string_view key, std::string_view name);
// The key must exist (ErrNotFound otherwise). The value is replaced whole.
base::Status SetValue(std::string_view hive, std::string_view key, std::string_view name, const Value& v);
// ErrNotFound when the key or the value does not exist.
base::Status DeleteValue(std::string_view hive, std::string_view key, std::string_view name);

}  // namespace winhost::reg
