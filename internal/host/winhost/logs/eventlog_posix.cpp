// The event log on this platform: syslog, or a file of JSON lines when one is named; the source's
// registration is a small record file under the program-data folder.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <fmt/format.h>

#include "internal/host/winhost/logs/eventlog.h"
#include "internal/host/winhost/system/folders.h"
#include "internal/protocol/json.h"

namespace winhost {

namespace {

// One line of the event file; members names each field for protocol::ToJSON, giving lines such as
// {"id":102,"type":"warning","text":"..."}.
struct EventLine {
  uint32_t id = 0;
  std::string type;
  std::string text;
  static constexpr auto members = std::tuple{protocol::member("id", &EventLine::id),
                                             protocol::member("type", &EventLine::type),
                                             protocol::member("text", &EventLine::text)};
};

// Appends events to a file whose descriptor it owns; the descriptor is closed with the object.
class FileSource final : public EventSource {
 public:
  explicit FileSource(int fd) : fd_(fd) {}
  ~FileSource() override { ::close(fd_); }
  base::Status Report(EventType type, uint32_t id, std::string_view text) override {
    std::string line = protocol::ToJSON(EventLine{id, std::string(EventTypeName(type)), std::string(text)});
    line += '\n';
    // Each line is one write on a descriptor opened for appending; a short write counts as a
    // failure and is not retried, so that line may be left incomplete.
    ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0) return base::Fail(fmt::format("write: {}", std::strerror(errno)));
    if (size_t(n) != line.size()) return base::Fail("write: short write");
    return {};
  }

 private:
  int fd_;
};

class SyslogSource final : public EventSource {
 public:
  // Opens syslog with the source's name as its tag, each message carrying the process id, under
  // the daemon facility; the destructor closes it again.
  SyslogSource() { ::openlog(kEventSourceName, LOG_PID, LOG_DAEMON); }
  ~SyslogSource() override { ::closelog(); }
  base::Status Report(EventType type, uint32_t id, std::string_view text) override {
    // Error maps to LOG_ERR, Warning to LOG_WARNING and anything else to LOG_INFO; the text is
    // passed with an explicit length because a string_view need not end in a null.
    int prio = type == EventType::Error ? LOG_ERR : type == EventType::Warning ? LOG_WARNING : LOG_INFO;
    ::syslog(prio, "gebeurtenis %u (%s): %.*s", id, std::string(EventTypeName(type)).c_str(),
             static_cast<int>(text.size()), text.data());
    return {};
  }
};

// The registration record: where the event viewer finds the message texts, and the event types.
std::string RegistrationPath() {
  return ProgramDataDir() + "/brindlemark-registry/EventLog/Application/" + kEventSourceName;
}
constexpr std::string_view kRegistration =
    "EventMessageFile=%SystemRoot%\\System32\\EventCreate.exe\nTypesSupported=7\n";

// Creates the registration; fails with "... already exists" when it is there.
base::Status CreateRegistration() {
  const std::string path = RegistrationPath();
  std::error_code ec;
  // Missing parent folders are created; folders that already exist are not an error.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  if (ec) return base::Fail(fmt::format("registratie {}: {}", path, ec.message()));
  // O_EXCL makes an existing record fail with EEXIST, which becomes the "already exists" text that
  // registerEventSource looks for.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return base::Fail(fmt::format("registratie {}: already exists", path));
    return base::Fail(fmt::format("registratie {}: {}", path, std::strerror(errno)));
  }
  ssize_t n = ::write(fd, kRegistration.data(), kRegistration.size());
  ::close(fd);
  // A failed write returns -1, which also differs from the size, so both a failed write and a
  // short write fail here.
  if (n != ssize_t(kRegistration.size())) return base::Fail(fmt::format("registratie {}: schrijven mislukt", path));
  return {};
}

}  // namespace

base::Result<std::unique_ptr<EventSource>> openEventSource() {
  const char* file = std::getenv(kEventLogFileEnv);
  if (file != nullptr && *file != '\0') {
    // A new event file is created readable and writable by its owner only.
    int fd = ::open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return base::Fail(fmt::format("open {}: {}", file, std::strerror(errno)));
    return std::unique_ptr<EventSource>(new FileSource(fd));
  }
  return std::unique_ptr<EventSource>(new SyslogSource());
}

base::Status registerEventSource() {
  auto st = CreateRegistration();
  // Treating an existing record as success depends on the wording of CreateRegistration's error:
  // changing that text makes a second registration fail.
  if (!st && st.error().Text().find("already exists") != std::string::npos) return {};
  return st;
}

base::Status removeEventSource() {
  const std::string path = RegistrationPath();
  // errno is read only when unlink failed, because the || short-circuits.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};  // not registered: nothing to remove
  return base::Fail(fmt::format("registratie {}: {}", path, std::strerror(errno)));
}

}  // namespace winhost
