// The service manager on this platform is systemd: the service is a unit file in the unit folder,
// controlled through the manager's D-Bus interface (start, stop, state, enable, reload). A start is a
// job of the manager's, and it succeeded only when the job ended "done".
//
// The unit mirrors the service's settings: the description, the installed program without arguments
// and with the environment that selects the service role, started at boot after the network,
// restarted on failure without end. What the unit cannot say: a separate display name (kept as an
// extension key that systemd ignores), a delayed automatic start, and restart delays that grow from
// one failure to the next (see renderRecovery). The access list becomes the unit file's owner and
// mode (root, 0644): everyone may read the unit and query the service's state, only root may change
// or control it.
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <systemd/sd-bus.h>

#include "internal/base/smallfile.h"
#include "internal/host/winhost/data/atomic.h"
#include "internal/host/winhost/install/svcmgr.h"
#include "internal/host/winhost/install/svcunit.h"

namespace winhost {

namespace {

constexpr char kDest[] = "org.freedesktop.systemd1";
constexpr char kPath[] = "/org/freedesktop/systemd1";
constexpr char kManager[] = "org.freedesktop.systemd1.Manager";
constexpr char kUnitIface[] = "org.freedesktop.systemd1.Unit";
constexpr char kServiceIface[] = "org.freedesktop.systemd1.Service";
// How long a start job may take, as long as the system's service manager waits for a service to
// start.
constexpr std::chrono::milliseconds kStartWait{30000};

base::Error BusError(const sd_bus_error& e, int r) {
  if (e.message != nullptr) return base::Error(e.message);
  return base::Error(std::strerror(-r));
}

class Bus {
 public:
  explicit Bus(sd_bus* b) : b_(b) {}
  ~Bus() { sd_bus_flush_close_unref(b_); }
  sd_bus* get() const { return b_; }

 private:
  sd_bus* b_;
};

// The ends of the manager's jobs as its JobRemoved signals report them, until the one job looked for
// has ended. Signals can come before the call that made the job has its answer, so every end is kept.
struct jobWatch {
  std::string job;
  std::map<std::string, std::string> ended;  // job path -> result

  static int Removed(sd_bus_message* m, void* self, sd_bus_error*) {
    uint32_t id = 0;
    const char *path = nullptr, *unit = nullptr, *result = nullptr;
    if (sd_bus_message_read(m, "uoss", &id, &path, &unit, &result) >= 0) {
      static_cast<jobWatch*>(self)->ended[path] = result;
    }
    return 0;
  }

  // The job's result, once the manager reports it within the time.
  base::Result<std::string> Wait(sd_bus* bus, std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
      if (auto it = ended.find(job); it != ended.end()) return it->second;
      int r = sd_bus_process(bus, nullptr);
      if (r < 0) return base::Fail(std::strerror(-r));
      if (r > 0) continue;
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) {
        return base::Fail(fmt::format("de start is niet binnen {} seconden afgerond",
                                      std::chrono::duration_cast<std::chrono::seconds>(within).count()));
      }
      r = sd_bus_wait(bus, static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(left).count()));
      if (r < 0 && r != -EINTR) return base::Fail(std::strerror(-r));
    }
  }
};

class Unit final : public Service {
 public:
  Unit(std::shared_ptr<Bus> bus, std::string dir) : bus_(std::move(bus)), dir_(std::move(dir)) {}

  base::Result<ServiceState> State() override {
    auto s = Property(kUnitIface, "ActiveState");
    if (!s) return std::unexpected(s.error());
    if (*s == "active" || *s == "reloading") return ServiceState::Running;
    if (*s == "activating") return ServiceState::StartPending;
    if (*s == "deactivating") return ServiceState::StopPending;
    if (*s == "inactive" || *s == "failed") return ServiceState::Stopped;
    return ServiceState::Other;
  }

  base::Status Stop() override { return Call("StopUnit", "ss", kUnitFile, "replace"); }

  // The manager answers a start with a job and reports the job's end with the signal JobRemoved; the
  // service started only when the job ends "done" (a start the start limit refuses ends "failed").
  base::Status Start() override {
    jobWatch watch;
    sd_bus_slot* slot = nullptr;
    int r = sd_bus_match_signal(bus_->get(), &slot, kDest, kPath, kManager, "JobRemoved", jobWatch::Removed, &watch);
    if (r < 0) return base::Fail(std::strerror(-r));
    struct SlotCloser {
      sd_bus_slot* s;
      ~SlotCloser() { sd_bus_slot_unref(s); }
    } closer{slot};
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    r = sd_bus_call_method(bus_->get(), kDest, kPath, kManager, "StartUnit", &err, &reply, "ss", kUnitFile, "replace");
    const char* job = nullptr;
    if (r >= 0) r = sd_bus_message_read(reply, "o", &job);
    if (r < 0) {
      auto e = BusError(err, r);
      sd_bus_error_free(&err);
      sd_bus_message_unref(reply);
      return std::unexpected(e);
    }
    watch.job = job;
    sd_bus_message_unref(reply);
    auto result = watch.Wait(bus_->get(), kStartWait);
    if (!result) return std::unexpected(result.error());
    if (*result == "done") return {};
    std::string why = *result;
    if (auto unit = Property(kServiceIface, "Result"); unit && !unit->empty() && *unit != "success") why += ", " + *unit;
    return base::Fail(fmt::format("de start is mislukt ({})", why));
  }

  base::Result<ServiceConfig> Config() override {
    auto text = base::ReadSmallFile(unitPath(), kMaxUnitSize);
    if (!text) return std::unexpected(text.error());
    return parseUnit(*text);
  }

  base::Status SetConfig(const ServiceConfig& cfg) override {
    auto text = renderUnit(cfg);
    if (!text) return std::unexpected(text.error());
    if (auto st = writeAtomic(unitPath(), *text); !st) return st;
    if (auto st = Call("Reload", ""); !st) return st;
    return cfg.autoStart ? Enable() : Disable();
  }

  base::Status Delete() override {
    if (auto st = Disable(); !st) return st;
    if (::unlink(unitPath().c_str()) != 0 && errno != ENOENT) return base::Fail(std::strerror(errno));
    std::error_code ec;
    std::filesystem::remove_all(dir_ + "/" + kUnitFile + ".d", ec);
    return Call("Reload", "");
  }

  base::Status RestrictControl() override {
    const std::string p = unitPath();
    int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return base::Fail(fmt::format("{}: {}", p, std::strerror(errno)));
    struct stat st {};
    int r = ::fchown(fd, 0, 0);
    if (r == 0) r = ::fchmod(fd, 0644);
    if (r == 0) r = ::fstat(fd, &st);
    const int err = errno;
    ::close(fd);
    if (r != 0) return base::Fail(fmt::format("{}: {}", p, std::strerror(err)));
    if (st.st_uid != 0 || (st.st_mode & 07777) != 0644) {
      return base::Fail(fmt::format("{}: eigenaar {}, rechten {:o}", p, st.st_uid, st.st_mode & 07777));
    }
    return {};
  }

  base::Status SetRecovery(const Recovery& rec) override {
    const std::string d = dir_ + "/" + kUnitFile + ".d";
    if (::mkdir(d.c_str(), 0755) != 0 && errno != EEXIST) return base::Fail(fmt::format("{}: {}", d, std::strerror(errno)));
    if (auto st = writeAtomic(d + "/" + kRecoveryDropIn, renderRecovery(rec)); !st) return st;
    ::chmod((d + "/" + kRecoveryDropIn).c_str(), 0644);
    return Call("Reload", "");
  }

  base::Status Enable() {
    // EnableUnitFiles(files, runtime, force) -> (carries_install_info, changes)
    return Call("EnableUnitFiles", "asbb", 1, kUnitFile, 0, 1);
  }
  base::Status Disable() { return Call("DisableUnitFiles", "asb", 1, kUnitFile, 0); }

  // A text property of the unit's object.
  base::Result<std::string> Property(const char* iface, const char* name) {
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus_->get(), kDest, kPath, kManager, "LoadUnit", &err, &reply, "s", kUnitFile);
    const char* path = nullptr;
    if (r >= 0) r = sd_bus_message_read(reply, "o", &path);
    char* value = nullptr;
    if (r >= 0) r = sd_bus_get_property_string(bus_->get(), kDest, path, iface, name, &err, &value);
    sd_bus_message_unref(reply);
    if (r < 0) {
      auto e = BusError(err, r);
      sd_bus_error_free(&err);
      return std::unexpected(e);
    }
    std::string out(value);
    std::free(value);
    return out;
  }

  template <class... A>
  base::Status Call(const char* method, const char* sig, A... args) {
    sd_bus_error err = SD_BUS_ERROR_NULL;
    int r = sd_bus_call_method(bus_->get(), kDest, kPath, kManager, method, &err, nullptr, sig, args...);
    if (r < 0) {
      auto e = BusError(err, r);
      sd_bus_error_free(&err);
      return std::unexpected(e);
    }
    return {};
  }

  std::string unitPath() const { return dir_ + "/" + kUnitFile; }

 private:
  std::shared_ptr<Bus> bus_;
  std::string dir_;
};

class Systemd final : public ServiceManager {
 public:
  Systemd(std::shared_ptr<Bus> bus, std::string dir) : bus_(std::move(bus)), dir_(std::move(dir)) {}

  base::Result<std::unique_ptr<Service>> Open(std::string_view name) override {
    if (name != kServiceName) return base::Fail(fmt::format("onbekende service {}", name));
    const std::string p = dir_ + "/" + kUnitFile;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return base::Fail(fmt::format("{}: {}", p, std::strerror(errno)));
    if (!S_ISREG(st.st_mode)) return base::Fail(fmt::format("{}: geen gewoon bestand", p));
    return std::unique_ptr<Service>(new Unit(bus_, dir_));
  }

  base::Result<std::unique_ptr<Service>> Create(std::string_view name, const ServiceConfig& cfg) override {
    if (name != kServiceName) return base::Fail(fmt::format("onbekende service {}", name));
    const std::string p = dir_ + "/" + kUnitFile;
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) return base::Fail(fmt::format("{}: de service bestaat al", p));
    auto u = std::make_unique<Unit>(bus_, dir_);
    if (auto s = u->SetConfig(cfg); !s) {
      ::unlink(p.c_str());
      return std::unexpected(s.error());
    }
    return std::unique_ptr<Service>(std::move(u));
  }

 private:
  std::shared_ptr<Bus> bus_;
  std::string dir_;
};

}  // namespace

std::string unitDir() {
  const char* v = std::getenv(kUnitDirEnv);
  if (v == nullptr || *v != '/') return "/etc/systemd/system";
  std::string s(v);
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

base::Result<std::unique_ptr<ServiceManager>> connectServiceManager() {
  // Installing a service takes the administrator's rights, as on the target system.
  if (::geteuid() != 0) return base::Fail(std::strerror(EPERM));
  sd_bus* b = nullptr;
  int r;
  const char* addr = std::getenv(kServiceBusEnv);
  if (addr != nullptr && *addr != '\0') {
    r = sd_bus_new(&b);
    if (r >= 0) r = sd_bus_set_address(b, addr);
    if (r >= 0) r = sd_bus_set_bus_client(b, 1);
    if (r >= 0) r = sd_bus_start(b);
    if (r < 0) sd_bus_unref(b);
  } else {
    r = sd_bus_open_system(&b);
  }
  if (r < 0) return base::Fail(std::strerror(-r));
  return std::unique_ptr<ServiceManager>(new Systemd(std::make_shared<Bus>(b), unitDir()));
}

}  // namespace winhost
