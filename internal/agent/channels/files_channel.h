// The file channel: the operator's console browses folders, downloads files from the PC and uploads
// files to it. Requests and answers are JSON text messages keyed by k; contents travel as binary
// messages of at most 16384 bytes. Every failure reaches the console as one short code.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "internal/agent/chan.h"
#include "internal/agent/channels/files.h"
#include "internal/agent/channels/limiter.h"
#include "internal/agent/channels/work_bound.h"
#include "internal/agent/webrtc/webrtc.h"
#include "internal/agent/writer.h"
#include "internal/base/clock.h"
#include "internal/protocol/file.h"

namespace agent {

inline constexpr size_t kMaxFileText = 8192;        // an incoming text message
inline constexpr size_t kMaxFileOut = 65536;        // an outgoing text message
inline constexpr size_t kFileChunk = 16384;         // a binary message, both ways
inline constexpr size_t kFilePage = 100;            // entries per dir message
inline constexpr int64_t kFileListsPerSecond = 10;
inline constexpr size_t kFileJobs = 4;              // listings and downloads waiting for the worker
inline constexpr uint64_t kFileDrainLevel = 1048576;
inline constexpr base::Duration kFileDrainEvery = std::chrono::milliseconds(20);
inline constexpr base::Duration kFileDrainMax = std::chrono::seconds(30);

inline constexpr std::string_view kFileFetchedNote = "Bestand opgehaald";
inline constexpr std::string_view kFileReceivedNote = "Bestand ontvangen";

// A byte count as Dutch text: "999 bytes", "1,5 kB", "1,0 MB", up to TB.
std::string FormatBytes(int64_t n);

// An upload's chunks wait in memory for its thread. Past kFileUploadHold waiting for the folders of the
// service's uploads in all, the service holds back what the session's connection takes from the console
// (DataChannel::HoldIntake), so that a console that sends faster than the folder writes is slowed down to
// the folder's pace; it lets go as soon as two chunks fewer wait (kFileUploadLetGo). Every channel of the
// session waits while the intake is held: the association has one receive window for all its channels, so
// a message of another channel (a control request, input) comes only after everything the console had sent
// ahead of it, at the folder's pace. Measured end to end, a control request during an upload waited
// 38.6-38.9 s into a folder of 25 kB/s, 9.6 s at 100 kB/s and under a second at 2 MB/s. Each chunk is
// written from its handler, so nothing here can let a later message of another channel pass. A folder that takes nothing for the stall limit (kFileUploadStall unless the service
// is given another) while data waits for it ends its upload with "io", and only that upload.
// kFileUploadWindow is the last resort: an upload with more than that waiting ends with "io" (a connection
// that cannot hold back, or an upload whose stall watch could not start, gets that far).
inline constexpr size_t kFileUploadHold = 2 << 20;
inline constexpr size_t kFileUploadLetGo = kFileUploadHold - 2 * kFileChunk;
inline constexpr size_t kFileUploadWindow = 16 << 20;
inline constexpr base::Duration kFileUploadStall = std::chrono::seconds(10);
// A refusal at the bound of waiting work is a line of the log each time, but a repeat within this long
// after the last line is counted and named in the next one, or, when none comes, in a line of its own at
// the channel's next request after that time or at the session's end.
inline constexpr base::Duration kFileRefusalRepeat = std::chrono::seconds(1);

// The service of one session's "file" channel. Its handlers run on the session's event thread and never
// wait on the file system: listings and downloads run on the service's worker, and each upload on a thread
// of its own that takes its chunks from a queue. A watch thread of the service's own (it never touches the
// file system) ends the uploads whose folder has stalled. When the service goes, threads still busy (a
// mount that does not answer) are left to end on their own; what they do then reaches nobody.
class fileSession {
 public:
  using Note = std::function<void(std::string_view)>;
  // done is the session's end: the worker stops, queued work is dropped and an unfinished upload is
  // removed. Every thread the service makes takes a place under bound while it runs.
  fileSession(std::shared_ptr<FileSystem> fs, std::shared_ptr<DataChannel> tx, std::shared_ptr<Writer> out, Note note,
              std::stop_token done, const base::Clock& clock = base::SystemClock(), workBound& bound = channelWork(),
              base::Duration stall = kFileUploadStall);
  // Ends the service without waiting for its threads.
  ~fileSession();
  fileSession(const fileSession&) = delete;
  fileSession& operator=(const fileSession&) = delete;

  // Starts the worker; later calls do nothing. When no thread can be had, listings and downloads are
  // answered "io" (and "busy" at the bound), and the worker is tried again at the next one.
  void start();
  // The session's end: no upload begins any more, and those unfinished are removed by their threads.
  // Never waits.
  void end();
  // Waits at most d for the uploads' threads to finish (after end: to have removed what they wrote);
  // whether they did.
  bool settle(base::Duration d);
  void handleText(std::string_view msg);
  void handleBinary(std::span<const uint8_t> data);

 private:
  void handleRequest(std::string_view msg);

  struct core;
  const std::shared_ptr<core> c_;
  // Last: unregistered first, before the rest goes.
  std::optional<std::stop_callback<std::function<void()>>> onDone_;
};

}  // namespace agent
