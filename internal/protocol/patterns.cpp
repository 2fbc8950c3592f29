#include "internal/protocol/patterns.h"

#include <re2/re2.h>

namespace protocol {
namespace {

bool Full(const RE2& re, std::string_view s) { return RE2::FullMatch(s, re); }

RE2::Options Latin1() {
  // The patterns admit only ASCII, so the input is matched byte by byte.
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

}  // namespace

// Each expression is built on first use (thread-safe) and only read afterwards.

bool MatchIdentifier(std::string_view s) {
  static const RE2 re("^[a-z0-9][a-z0-9_-]{0,31}$", Latin1());
  return Full(re, s);
}

bool MatchHostName(std::string_view s) {
  static const RE2 re("^[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?(\\.[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?)*$", Latin1());
  return Full(re, s);
}

bool MatchPort(std::string_view s) {
  static const RE2 re("^[1-9][0-9]{0,4}$", Latin1());
  return Full(re, s);
}

bool MatchInstallCode(std::string_view s) {
  static const RE2 re("^[a-z2-7]{16}$", Latin1());
  return Full(re, s);
}

}  // namespace protocol
