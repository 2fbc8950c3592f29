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

// The service of one session's "file" channel.
class fileSession {
 public:
  using Note = std::function<void(std::string_view)>;
  // done is the session's end: the worker stops, queued work is dropped and an unfinished upload is
  // removed.
  fileSession(std::shared_ptr<FileSystem> fs, std::shared_ptr<DataChannel> tx, std::shared_ptr<Writer> out, Note note,
              std::stop_token done, const base::Clock& clock = base::SystemClock());
  // Stops the worker and removes an unfinished upload.
  ~fileSession();
  fileSession(const fileSession&) = delete;
  fileSession& operator=(const fileSession&) = delete;

  // Starts the worker; later calls do nothing. When no thread can be had, listings and downloads are
  // answered "io" and the worker is tried again at the next one.
  void start();
  // The session's end: an unfinished upload is removed before this returns, and no new one starts.
  void end();
  void handleText(std::string_view msg);
  void handleBinary(std::span<const uint8_t> data);

 private:
  using Job = std::function<void(std::stop_token)>;

  base::Status send(const protocol::FileMsg& m);
  void sendErr(int64_t id, std::string_view code);
  void note(std::string_view prefix, std::string_view name, int64_t size);
  bool drain(std::stop_token st);
  void list(int64_t id, const std::string& path, std::stop_token st);
  void download(int64_t id, const std::string& path, std::stop_token st);
  void put(const protocol::FileMsg& m);
  void putEnd(int64_t id);
  void cancel(int64_t id);
  // Takes the upload (only the one with id, when given) and aborts it; false when there was none.
  bool abortUpload(std::optional<int64_t> id);
  void work(std::stop_token st);
  // Whether queued work will run: true before start, and once the worker runs.
  bool workerReady();
  bool startWorker();  // under workerMu_

  const std::shared_ptr<FileSystem> fs_;
  const std::shared_ptr<DataChannel> tx_;
  const std::shared_ptr<Writer> out_;
  const Note note_;
  const std::stop_token done_;
  const base::Clock& clock_;

  std::mutex mu_;
  bucketLimiter lsRate_;
  int64_t getID_ = 0;
  bool getCan_ = false;
  std::shared_ptr<FileWriter> put_;
  int64_t putID_ = 0, putLen_ = 0, putGot_ = 0;
  bool ended_ = false;  // the worker has ended: no upload may begin

  Chan<Job> jobs_{kFileJobs};
  std::stop_source stop_;  // the session's end, or the service's destruction
  std::mutex workerMu_;
  bool started_ = false;
  std::thread worker_;
  // Last: unregistered first, before the rest goes.
  std::optional<std::stop_callback<std::function<void()>>> onDone_;
};

}  // namespace agent
