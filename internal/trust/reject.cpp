/*
 * Packs a refusal into an error. The detail is copied into the Reject before it is moved into the
 * error text.
 */
#include "internal/trust/reject.h"

namespace trust {

base::Error Refusal(std::string_view check, std::string_view reason, std::string detail) {
  Reject r{std::string(check), protocol::Reason(reason), detail};
  return base::Error(std::move(detail)).WithPayload(std::move(r));
}

}  // namespace trust
