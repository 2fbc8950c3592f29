// The refusal record of every trust check.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/protocol/signal.h"

namespace trust {

// Why an offer or bundle was refused: the check id (C1..C10, some with a letter), the reason code
// that is sent to the server, and a Dutch explanation that stays on this PC.
struct Reject {
  std::string check;
  protocol::Reason reason;
  std::string detail;
  bool operator==(const Reject&) const = default;
};

// A refusal as an error value: its text is the detail, the Reject rides along as the payload.
base::Error Refusal(std::string_view check, std::string_view reason, std::string detail);
inline std::unexpected<base::Error> Refuse(std::string_view check, std::string_view reason, std::string detail) {
  return std::unexpected(Refusal(check, reason, std::move(detail)));
}

// The refusal carried by err, or null when err is not a refusal.
inline const Reject* AsReject(const base::Error& err) { return base::As<Reject>(err); }

}  // namespace trust
