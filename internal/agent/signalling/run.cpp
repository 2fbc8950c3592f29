/*
 * Starts one run of the agent. Run uses the default internals. RunWith applies the option
 * defaults, prepares the default sessions when neither a factory nor a prepare step is given, and
 * falls back to a fresh ephemeral signer when no device key is set, returning Permanent if
 * generating that key fails.
 */
#include "internal/agent/signalling/run.h"

#include "internal/agent/signalling/signalling.h"

namespace agent {

RunOutcome Run(std::stop_token st, Options o) { return RunWith(std::move(st), std::move(o), RunInternals{}); }

RunOutcome RunWith(std::stop_token st, Options o, RunInternals in) {
  o = WithDefaults(std::move(o));
  if (!in.sessions && !in.prepare) in.prepare = PrepareDefaultSessions;
  std::shared_ptr<Signer> key = o.DeviceKey;
  if (!key) {
    auto k = NewEphemeralSigner();
    if (!k) return {agent::Result::Permanent, k.error()};
    key = std::move(*k);
  }
  Agent a(std::move(o), std::move(in), std::move(key), std::move(st));
  return a.Execute();
}

}  // namespace agent
