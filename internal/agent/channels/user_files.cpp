#include "internal/agent/channels/user_files.h"

#include "internal/agent/channels/files_drives.h"
#include "internal/agent/channels/files_local.h"

namespace agent {

namespace {

// Abort runs as the user again: it removes names from the user's folder. Commit does too, since it
// moves the data onto the reported name. Write and Name go straight to the file opened as the user.
class userWriter final : public FileWriter {
 public:
  userWriter(std::unique_ptr<FileWriter> inner, UserFiles fs) : inner_(std::move(inner)), fs_(std::move(fs)) {}
  void Abort() override { (void)fs_.as([&](const userToken&) { inner_->Abort(); }); }
  base::Status Commit() override {
    base::Status r;
    if (auto st = fs_.as([&](const userToken&) { r = inner_->Commit(); }); !st) return st;
    return r;
  }
  std::string Name() const override { return inner_->Name(); }
  base::Result<size_t> Write(std::span<const uint8_t> data) override { return inner_->Write(data); }

 private:
  std::unique_ptr<FileWriter> inner_;
  UserFiles fs_;
};

}  // namespace

base::Status UserFiles::as(const std::function<void(const userToken&)>& op) const {
  if (!Token) return base::Fail(errNoUser());
  auto u = Token();
  if (!u) return base::Fail(errNoUser());
  auto t = tokenFor(*u);
  if (!t) return base::Fail(errNoUser());
  if (!runAs(*t, [&] { op(*t); })) return base::Fail(errNoUser());
  return {};
}

base::Result<FileListing> UserFiles::List(std::string_view path) {
  base::Result<FileListing> r = base::Fail(errNoUser());
  if (auto st = as([&](const userToken&) { r = LocalFiles{}.List(path); }); !st) return base::Fail(st.error());
  return r;
}

base::Result<std::unique_ptr<FileReader>> UserFiles::Open(std::string_view path) {
  base::Result<std::unique_ptr<FileReader>> r = base::Fail(errNoUser());
  if (auto st = as([&](const userToken&) { r = LocalFiles{}.Open(path); }); !st) return base::Fail(st.error());
  return r;
}

base::Result<std::unique_ptr<FileWriter>> UserFiles::Create(std::string_view folder, std::string_view name) {
  base::Result<std::unique_ptr<FileWriter>> r = base::Fail(errNoUser());
  if (auto st = as([&](const userToken&) { r = LocalFiles{}.Create(folder, name); }); !st) {
    return base::Fail(st.error());
  }
  if (!r) return r;
  return std::make_unique<userWriter>(std::move(*r), *this);
}

std::vector<protocol::FileEntry> UserFiles::Roots() {
  std::vector<protocol::FileEntry> roots;
  (void)as([&](const userToken& t) { roots = rootsFor(t); });
  return roots;
}

std::vector<protocol::FileEntry> rootsFor(const userToken& t) {
  std::vector<protocol::FileEntry> out;
  static constexpr struct {
    std::string_view name;
    knownFolder id;
  } kFolders[] = {{"Bureaublad", knownFolder::Desktop},
                  {"Documenten", knownFolder::Documents},
                  {"Downloads", knownFolder::Downloads},
                  {"Gebruikersmap", knownFolder::Profile}};
  for (const auto& f : kFolders) {
    std::string p = knownFolderPath(t, f.id);
    if (!p.empty()) out.push_back({.N = std::string(f.name), .P = std::move(p), .D = true});
  }
  for (const Drive& d : presentDrives()) {
    switch (d.type) {
      case DriveType::Removable:
      case DriveType::Fixed:
      case DriveType::Remote:
      case DriveType::CDROM:
        out.push_back({.N = std::string("Station ") + d.letter + ":", .P = std::string{d.letter, ':', '\\'}, .D = true});
        break;
      default:
        break;
    }
  }
  return out;
}

}  // namespace agent
