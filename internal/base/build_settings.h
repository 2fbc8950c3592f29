// Values supplied with the build (see the BM_* cache settings of the top-level CMakeLists.txt).
//
// They are defined in one small object of their own (build_settings.cpp.in, configured into the build tree),
// so that a variant program (a demonstration build, a test build of another version) can link its own
// definitions in place of the build's without compiling anything else again: see bm_settings_variant in
// cmake/modules.cmake.
#pragma once

namespace base::build {

// Ed25519 public key of trust root "root-1", 43 characters of unpadded base64url. Empty means the
// build's placeholder key, whose private half nobody holds.
extern const char* const kRootKey;
// The maker's default server: a wss URL whose path is /agent.
extern const char* const kDefaultServer;
// The one TURN relay host name that offers may name.
extern const char* const kTurnHost;
// The program's version.
extern const char* const kVersion;

}  // namespace base::build
