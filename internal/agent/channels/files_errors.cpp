/*
 * Turns the file channel's failures into the short codes returned to the console. System failures
 * carry their errno in a private sysErrno payload, FileError carries a ready-made code, and the
 * fixed failures are sentinels matched by identity. fileErrCode tries these in that order and
 * falls back to the io code.
 */
#include <cerrno>
#include <cstring>

#include "internal/agent/channels/files.h"

namespace agent {

namespace {
// Private to this file, so only fileSysError and errNoUser attach the errno that fileErrno reads
// back.
struct sysErrno {
  int value = 0;
};
}  // namespace

// Attaches itself as payload, so fileErrCode can still read Code after the error is wrapped.
base::Error FileError::Err() const { return base::Error("bestand: " + Code).WithPayload(*this); }

const base::Error& errBadPath() {
  static const base::Error e = base::Error::Sentinel("ongeldig pad of ongeldige naam");
  return e;
}
const base::Error& errNotRegular() {
  static const base::Error e = base::Error::Sentinel("geen gewoon bestand");
  return e;
}
const base::Error& errNoFreeName() {
  static const base::Error e = base::Error::Sentinel("geen vrije naam");
  return e;
}
const base::Error& errTooBig() {
  static const base::Error e = base::Error::Sentinel("bestand te groot");
  return e;
}
// Wraps an EACCES error, so fileErrno reads EACCES through the wrap and fileErrCode gives denied.
const base::Error& errNoUser() {
  static const base::Error e = base::Wrap(base::Error(std::strerror(EACCES)).WithPayload(sysErrno{EACCES}),
                                          "geen aangemelde gebruiker");
  return e;
}

base::Error fileSysError(int errnum, std::string_view op) {
  std::string text(op);
  text += ": ";
  text += std::strerror(errnum);
  return base::Error(std::move(text)).WithPayload(sysErrno{errnum});
}

int fileErrno(const base::Error& err) {
  const sysErrno* e = base::As<sysErrno>(err);
  return e ? e->value : 0;
}

std::string fileErrCode(const base::Error& err) {
  // An empty Code falls through to the later checks, which for a bare FileError end at io.
  if (const FileError* fe = base::As<FileError>(err); fe && !fe->Code.empty()) return fe->Code;
  if (base::Is(err, errBadPath()) || base::Is(err, errNotRegular())) return std::string(filecode::kInvalid);
  if (base::Is(err, errNoFreeName())) return std::string(filecode::kExists);
  if (base::Is(err, errTooBig())) return std::string(filecode::kTooBig);
  // An error with no errno payload reads 0 here and lands on io.
  switch (fileErrno(err)) {
    case ENOENT:
    case ENOTDIR:
      return std::string(filecode::kNotFound);
    case EACCES:
    case EPERM:
      return std::string(filecode::kDenied);
    default:
      return std::string(filecode::kIO);
  }
}

}  // namespace agent
