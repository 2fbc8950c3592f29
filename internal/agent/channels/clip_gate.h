// The gate of a clipboard: whether items may cross it now.
#pragma once

namespace agent {

// A clipboard that may also be closed for a while (a secure desktop is showing, for example). The
// clipboard channel asks for it beside agent::Clipboard: while it answers false, nothing is read from
// the clipboard and nothing is written to it.
class ClipGate {
 public:
  virtual ~ClipGate() = default;
  virtual bool ClipAllowed() = 0;
};

}  // namespace agent
