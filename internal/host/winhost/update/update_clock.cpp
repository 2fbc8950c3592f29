// The update task's clock, alone in its file: a test build of the program links its own
// definition in place of this one (see test/CMakeLists.txt).
#include "internal/host/winhost/update/selfupdate.h"

namespace winhost {

const base::Clock& updateClock() { return base::SystemClock(); }

}  // namespace winhost
