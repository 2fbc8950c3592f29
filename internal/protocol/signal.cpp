/*
 * Maps each refusal reason code to the check ids that may produce it, in one constant table, and
 * answers questions against that table. ReasonCodes hands out the whole table as a span, and
 * ReasonFitsCheck finds a code's row and then searches that row's check list. The per-row arrays
 * and the table have static storage, so the spans inside each ReasonCode stay valid for the life
 * of the program.
 */
#include "internal/protocol/signal.h"

#include <algorithm>
#include <array>

namespace protocol {
namespace {

using namespace std::string_view_literals;

// Rows point at these arrays, and one array may back several rows; for example, bundle_rollback
// and bundle_expired both use kChecksC2.
constexpr std::array kChecksC1{check::kC1};
constexpr std::array kChecksC2{check::kC2};
// proof_type may come from C3 or C8, so ReasonFitsCheck(kProofType, kC8) holds even though kC8
// also has its own array for wrong_mode.
constexpr std::array kChecksC3C8{check::kC3, check::kC8};
constexpr std::array kChecksC4ab{check::kC4a, check::kC4b};
constexpr std::array kChecksC4c{check::kC4c};
constexpr std::array kChecksC5C5e{check::kC5, check::kC5e};
constexpr std::array kChecksC5a{check::kC5a};
constexpr std::array kChecksC5b{check::kC5b};
constexpr std::array kChecksC5c{check::kC5c};
constexpr std::array kChecksC5d{check::kC5d};
constexpr std::array kChecksC6{check::kC6};
constexpr std::array kChecksC7{check::kC7};
constexpr std::array kChecksC8{check::kC8};
constexpr std::array kChecksC9{check::kC9};
constexpr std::array kChecksC10C13{check::kC10, check::kC13};
constexpr std::array kChecksC11{check::kC11};
constexpr std::array kChecksC12{check::kC12};

// The row order here is the order ReasonCodes() reports.
constexpr std::array<ReasonCode, 23> kReasonCodes{{
    {reason::kBundleInvalid, kChecksC1},
    {reason::kBundleRollback, kChecksC2},
    {reason::kBundleExpired, kChecksC2},
    {reason::kProofType, kChecksC3C8},
    {reason::kUnknownCredential, kChecksC4ab},
    {reason::kApprovalInvalid, kChecksC4c},
    {reason::kApprovalExpired, kChecksC4c},
    {reason::kBadSignature, kChecksC5C5e},
    {reason::kBadOrigin, kChecksC5a},
    {reason::kBadChallenge, kChecksC5b},
    {reason::kBadRP, kChecksC5c},
    {reason::kNoUserVerification, kChecksC5d},
    {reason::kBadDescriptor, kChecksC6},
    {reason::kWrongTarget, kChecksC7},
    {reason::kWrongMode, kChecksC8},
    {reason::kNonceInvalid, kChecksC9},
    {reason::kFingerprintMismatch, kChecksC10C13},
    {reason::kBusy, kChecksC11},
    {reason::kNoUser, kChecksC12},
    {reason::kScreenLocked, kChecksC12},
    {reason::kNoConsent, kChecksC12},
    {reason::kConsentTimeout, kChecksC12},
    {reason::kConsentDenied, kChecksC12},
}};

}  // namespace

std::span<const ReasonCode> ReasonCodes() { return kReasonCodes; }

bool ReasonFitsCheck(std::string_view code, std::string_view check_id) {
  // This is a linear search on the code's text, and the first match wins, so a duplicated code
  // would hide its later rows.
  auto it = std::ranges::find(kReasonCodes, code, &ReasonCode::code);
  // An unknown code gives false before any check is looked at. For busy with C12, the busy row
  // holds only C11, so the result is false.
  return it != kReasonCodes.end() && std::ranges::find(it->checks, check_id) != it->checks.end();
}

}  // namespace protocol
