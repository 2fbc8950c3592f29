/*
 * Decides, for each status report, whether it earns a log line, remembering the identity and time
 * of the last report that was logged.
 */
#include "internal/host/hostcore/statuslog.h"

namespace hostcore {

bool StatusLog::Want(base::Duration now, const ipc::Status& s) {
  const bool want = !at_ || s.Desktop != desktop_ || s.Method != method_ || s.W != w_ || s.H != h_ ||
                    !s.Note.empty() || s.Errors != 0 || s.Frames != 0 || now - *at_ >= kStatusLogEvery;
  // Notes, errors and frames trigger a line but are never stored, so the next report is compared
  // only on desktop, method and size, and the hour restarts at each logged line.
  if (want) {
    at_ = now;
    desktop_ = s.Desktop;
    method_ = s.Method;
    w_ = s.W;
    h_ = s.H;
  }
  return want;
}

}  // namespace hostcore
