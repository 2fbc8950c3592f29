// A small HTTP/1.1 client for the host's requests to its server (plain or TLS): one request per
// connection, a deadline for the whole request, a stop token, redirects handed back as they are
// (never followed), and a body that is never read past its limit.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/httpc/lookup.h"

namespace httpc {

struct Header {
  std::string name;
  std::string value;
};

// How requests are made; a plain value, copied freely.
struct Client {
  // The whole request: name lookup, connection, TLS, sending and reading the body, and a stop ends it
  // in any of them. Zero: no limit.
  base::Duration timeout{0};
  // Tests only: trust this CA file instead of the system's store.
  std::string caFile;
  // The deadline is measured on this clock.
  const base::Clock* clock = &base::SystemClock();
  // Tests only: the name lookup; empty: the system's resolver.
  Lookup lookup = {};
};

struct Request {
  std::string method = "GET";
  std::string url;  // http or https
  std::vector<Header> headers = {};
  std::string body = {};
  // Cuts the request short at any step.
  std::stop_token stop = {};
  // At most limit + 1 bytes of the body are read, so that the caller can tell a larger one; the rest
  // is never received.
  uint64_t limit = 65536;
  // When set and the status is 200, the body goes into this file (created or truncated, mode 0600)
  // instead of into memory.
  std::string file = {};
};

struct Response {
  int status = 0;
  std::vector<Header> headers;
  std::string body;    // empty when the body went into the file
  uint64_t bytes = 0;  // body bytes read: at most limit + 1
  bool toFile = false;  // the body went into the request's file

  // The first header of that name (letter case ignored); empty when there is none.
  std::string Get(std::string_view name) const;
  // More than limit bytes came.
  bool OverLimit(uint64_t limit) const { return bytes > limit; }
};

// Error texts of a request that did not finish in time or was stopped.
extern const base::Error ErrTimeout;  // "time-out"
extern const base::Error ErrStopped;  // "verzoek afgebroken"

// Makes the request. Any answer with a status is a success, a redirect included; a failure to reach
// the server, to send or to read, or to write the file, is an error.
base::Result<Response> Do(const Client& client, const Request& req);

}  // namespace httpc
