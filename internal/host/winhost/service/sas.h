// Ctrl+Alt+Del from the console: the machine policy that lets a service send it, switched on by the
// installer and put back on removal, and the call itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/protocol/json.h"

namespace winhost {

inline constexpr char kSASPolicyKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";
inline constexpr char kSASPolicyValue[] = "SoftwareSASGeneration";
inline constexpr char kSASRecordFile[] = "sas-beleid.json";

// The policy as read: whether the value exists, and its value (all bits set for a value of a type
// that is not a 32-bit number).
struct sasPolicy {
  bool present = false;
  uint32_t value = 0;
};
base::Result<sasPolicy> readSASPolicy(std::string_view hive, std::string_view key);

// sas-beleid.json: the state before the installer changed the policy.
struct sasRecord {
  bool had = false;
  uint32_t was = 0;
  uint32_t set = 0;
  static constexpr auto members = std::tuple{protocol::member("had", &sasRecord::had),
                                             protocol::member("was", &sasRecord::was),
                                             protocol::member("set", &sasRecord::set)};
};

std::string sasRecordPath();
// No file: nullopt and no error.
base::Result<std::optional<sasRecord>> loadSASRecord(const std::string& path);

// The installer's step: allows a service to send Ctrl+Alt+Del and records what was there before.
// Gives the message to print.
base::Result<std::string> allowSAS(std::string_view hive, std::string_view key, const std::string& recordPath);
// The removal's step: puts the policy back when nobody changed it since. "" when there was nothing to do.
base::Result<std::string> restoreSAS(std::string_view hive, std::string_view key, const std::string& recordPath);
// Sends Ctrl+Alt+Del (the helper's input task).
base::Status sendSAS();

}  // namespace winhost
