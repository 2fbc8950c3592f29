// The messages of the file channel: one JSON object per text message in both directions, told apart by
// k, and the entries of a folder listing.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "internal/protocol/json.h"

namespace protocol {

// One entry of a listing.
struct FileEntry {
  std::string N{};    // the name shown
  std::string P{};    // the full path to list it; set for roots, whose shown name differs from their path
  bool D = false;     // a folder
  int64_t S = 0;      // a file's size in bytes
  int64_t M = 0;      // last change, seconds since 1970-01-01 UTC; not set for roots

  static constexpr auto members =
      std::tuple{member("n", &FileEntry::N), member("p", &FileEntry::P, omitempty),
                 member("d", &FileEntry::D, omitempty), member("s", &FileEntry::S, omitempty),
                 member("m", &FileEntry::M, omitempty)};
  bool operator==(const FileEntry&) const = default;
};

// Message kinds.
namespace filemsg {
// From the console.
inline constexpr std::string_view kLs = "ls";
inline constexpr std::string_view kGet = "get";
inline constexpr std::string_view kPut = "put";
inline constexpr std::string_view kCancel = "cancel";
// From the host ("end" goes both ways).
inline constexpr std::string_view kEnd = "end";
inline constexpr std::string_view kDir = "dir";
inline constexpr std::string_view kMeta = "meta";
inline constexpr std::string_view kReady = "ready";
inline constexpr std::string_view kOk = "ok";
inline constexpr std::string_view kErr = "err";
}  // namespace filemsg

// Every text message of the file channel. k and id are always written and required when read.
struct FileMsg {
  std::string K{};
  int64_t ID = 0;
  std::string Path{};               // ls: folder (empty: roots); get: file; put: target folder; dir: listed folder
  std::string Parent{};             // dir: the folder above (empty at a root)
  std::string Name{};               // put, meta, ready, ok
  int64_t Size = 0;                 // put: announced; meta: file size; ok: bytes stored
  std::vector<FileEntry> Entries{}; // dir: one page
  bool More = false;                // dir: more pages follow
  bool Cut = false;                 // dir: the listing was cut short
  std::string Code{};               // err: the failure code; dir with cut: the read error that cut it

  static constexpr auto members = std::tuple{
      member("k", &FileMsg::K, required),          member("id", &FileMsg::ID, required),
      member("path", &FileMsg::Path, omitempty),   member("parent", &FileMsg::Parent, omitempty),
      member("name", &FileMsg::Name, omitempty),   member("size", &FileMsg::Size, omitempty),
      member("entries", &FileMsg::Entries, omitempty), member("more", &FileMsg::More, omitempty),
      member("cut", &FileMsg::Cut, omitempty),     member("code", &FileMsg::Code, omitempty)};
  bool operator==(const FileMsg&) const = default;
};

}  // namespace protocol
