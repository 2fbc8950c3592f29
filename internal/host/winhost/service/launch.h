// Starting the helper: the same program with the argument "helper" in the console session, with
// exactly three inherited pipe ends, in a job that ends it together with the service.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/host/winhost/service/helperproc.h"

namespace winhost {

class Log;
class hostPlatform;

// The names of the service's three pipe ends.
inline constexpr char kCmdPipeName[] = "helper-opdrachten";
inline constexpr char kStatusPipeName[] = "helper-status";
inline constexpr char kLogPipeName[] = "helper-log";

// The environment variable that tells a helper its session.
inline constexpr char kHelperSessionEnv[] = "BRINDLEMARK_SESSION";

// The kill-on-close job of one service run: every helper is put into it, and closing it (the
// service ends; a crashed service's helpers end through their death signal) ends every helper
// still in it.
class killJob {
 public:
  virtual ~killJob() = default;
  // Ends every helper in the job; a helper launched into a closed job is ended at once.
  virtual void close() = 0;
};

base::Result<std::shared_ptr<killJob>> newKillJob();

// The size asked for the status pipe, which carries the helper's encoded pictures: a key frame of a
// few hundred kB then goes through in one write, where the system's default of 64 KiB takes several
// turns of the service's reader (at 250 kB frames about 500 a second instead of several thousand).
inline constexpr int kStatusPipeSize = 1 << 20;

// The size asked for the command pipe. The helper's command reader waits on some of its steps (the
// switch-on of input blocking, at most 10 s); the pipe holds what the input channel may send meanwhile
// (2000 messages a second of about 40 bytes: 800 kB), so that a write that finds no room within its limit
// (kHelperWriteLimit) is one to a helper that has stopped taking commands, not one that is busy.
inline constexpr int kCmdPipeSize = 1 << 20;

// A pipe of the system's default size, or of size bytes when the system allows it (0: the default);
// the child's end is the one it reads (childReads) or writes. Neither end is inherited by anything but
// a helper launch that names it.
struct pipeEnds {
  std::unique_ptr<pipeEnd> child;
  std::unique_ptr<pipeEnd> service;
};
base::Result<pipeEnds> pipePair(bool childReads, const std::string& serviceName, int size = 0);

// Starts exe as "exe helper <cmd> <status>" in session and puts it into job; the helper's standard
// output and error go to the log pipe. On success the helper's readers and exit waiter run.
base::Result<std::shared_ptr<helperProc>> launchHelper(const std::string& exe, uint32_t session, killJob& job,
                                                       std::shared_ptr<Log> log, std::shared_ptr<hostPlatform> plat);

}  // namespace winhost
