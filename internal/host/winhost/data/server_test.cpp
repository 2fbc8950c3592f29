/*
 * Checks ValidServer against a table: secure WebSocket URLs pass for any plain host, and plain
 * WebSocket URLs pass only for three loopback spellings. User info, a missing authority or host,
 * other schemes, and any escape or control character in the host all fail.
 */
#include <gtest/gtest.h>

#include "internal/host/winhost/data/config.h"

namespace winhost {
namespace {

// The scheme compares without regard to case, but the loopback names compare exactly, so WSS
// passes while LOCALHOST and the long form of ::1 fail.
TEST(ValidServer, Table) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"wss://server.example/agent", true},
      {"wss://server.example:8443/agent", true},
      {"WSS://SERVER.EXAMPLE/agent", true},
      {"ws://localhost:8080/agent", true},
      {"ws://127.0.0.1/agent", true},
      {"ws://[::1]:8080/agent", true},
      {"ws://LOCALHOST/agent", false},
      {"ws://192.168.1.10/agent", false},
      {"ws://server.example/agent", false},
      {"https://server.example/agent", false},
      {"wss://jan@server.example/agent", false},
      {"wss://@server.example/agent", false},
      {"wss:server.example/agent", false},  // opaque
      {"wss:///agent", false},              // no host
      {"ws://[::2]/agent", false},
      {"ws://[0:0:0:0:0:0:0:1]/", false},
      {"", false},
      {"/agent", false},
      {"wss://server example/", false},
      // Escapes and control characters in the host are refused, never decoded first.
      {"ws://%6cocalhost/agent", false},
      {"ws://%6C%6F%63%61%6C%68%6F%73%74/agent", false},
      {"wss://a%00b/agent", false},
      {"wss://serv%65r.example/agent", false},
      {"wss://server.example%0a/agent", false},
      {"wss://[fe80::1%25eth0]/agent", false},
      {"wss://server.example/a%20b", true},  // the path may hold escapes
  };
  // Each mismatch prints the URL that caused it.
  for (const auto& c : cases) EXPECT_EQ(ValidServer(c.url), c.ok) << c.url;
}

}  // namespace
}  // namespace winhost
