// The process's bound of channel work, alone in its file: the demonstration program links its own
// definition in place of this one (demo/channel_work.cpp), which the tour can fill.
#include "internal/agent/channels/work_bound.h"

namespace agent {

workBound& channelWork() {
  // Never destroyed: a thread still waiting on a file system at the process's end gives its place back
  // to it.
  static workBound* const b = new workBound(kMaxChannelWork);
  return *b;
}

}  // namespace agent
