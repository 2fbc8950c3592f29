// Careful file operations of the installation: the running program held and copied into the install
// folder with a checked digest, the install folder refused when it is a link, and the data folder
// rebuilt from scratch with only a few known files carried over.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/agent/writer.h"
#include "internal/base/error.h"

namespace winhost {

// The files a data-folder rebuild carries over, with the largest size taken of each.
struct carryOver {
  const char* name;
  int64_t cap;
};
inline constexpr std::array<carryOver, 5> kCarryOver{{
    {"host.json", 65536},
    {"bundle-serial", 64},
    {"sessies.log", 67108864},
    {"sas-beleid.json", 65536},
    {"host.log", 8388608},
}};

// The data folder's protection: owned by the administrators, full control for them and for the
// system only, inherited by what is created in it.
inline constexpr char kDataDirSDDL[] = "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// The running program's own path.
base::Result<std::string> ownPath();

// Holds the running program for the rest of the process's life, so that a copy reads exactly the
// file that runs. Does nothing when it is held already. On this platform the file is opened for
// reading; the system refuses to open a running program for writing, but unlike a held file on the
// target system it can still be renamed or deleted, which leaves the held (running) file itself
// unchanged. Failure: "eigen bestand niet op slot te zetten: %w".
base::Status LockSelf();

// Copies the held program over target through a new file of its own beside it (target + ".nieuw-"
// and six characters, mode 0755), computing its SHA-256 while copying. The temporary file is read back and compared before it is
// renamed over the target, so a copy that differs never replaces the target: "de gekopieerde exe
// wijkt af van het origineel". The temporary file is removed on every failure; the rename is made
// durable by flushing the folder. Without LockSelf: "de eigen exe staat niet op slot (LockSelf)".
base::Status copySelf(const std::string& target);

// Removes the temporary files that copies to target killed part way left beside it (target + ".nieuw-"
// and six letters or digits; nothing else): a link among them is removed, never followed. Only for
// a caller that holds the installation lock, under which no other copy is under way. Best effort: what
// cannot be removed stays.
void removeKilledCopies(const std::string& target);

// The same from an open file; afterWrite (tests) runs on the temporary file before it is checked.
base::Status copyChecked(int source, const std::string& target, const std::function<void(int fd)>& afterWrite = {});

// The SHA-256 of a file's contents.
base::Result<std::array<uint8_t, 32>> fileSHA256(const std::string& path);

// Whether the path is a link (examined without following it). A path holding a NUL counts as one; a
// path that cannot be examined counts as none.
bool isReparse(std::string_view path);

// Refuses an install folder that is a link: "%s is een koppeling naar een andere map; installatie
// afgebroken". A path that does not exist passes.
base::Status checkInstallDir(const std::string& path);

// Creates one folder (not its parents) with the owner and rights that the SDDL text stands for;
// fails when it exists. Only the protections this system uses are understood.
base::Status createSecureDir(const std::string& path, std::string_view sddl);

// Rebuilds the data folder: whatever is at path is moved aside to path + ".oud-<ns since 1970>", a
// new folder is created with the SDDL, the files of kCarryOver are copied from the old folder (not
// when it was a link) and the old folder is deleted. Carry-over and clean-up problems are written to
// out as "Let op: ..." lines.
base::Status recreateDataDir(const std::string& path, std::string_view sddl, agent::Writer& out);

// Copies one regular file of at most cap bytes to target (created or truncated, mode 0600). The
// source is opened without following a link and without blocking, and judged on what was opened:
// "geen gewoon bestand", "te groot (%d bytes)", or "te groot" when it grew while read. A missing
// source gives the system's error with ENOENT (isMissing).
base::Status copyRegular(const std::string& source, const std::string& target, int64_t cap);
bool isMissing(const base::Error& err);

// Whether two paths name the same file: compared after removing redundant separators and dot
// elements, without regard to letter case.
bool sameFile(std::string_view a, std::string_view b);

}  // namespace winhost
