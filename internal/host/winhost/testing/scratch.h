// A scratch folder for tests that stands in for the program-data and program folders.
#pragma once

#include <string>

namespace winhost::testing {

// Creates a fresh folder under the system's temporary folder, points the program-data and program
// folders at subfolders of it ("programdata", "programfiles", both created), and removes it all
// again when destroyed.
class ScratchDirs {
 public:
  ScratchDirs();
  ~ScratchDirs();
  ScratchDirs(const ScratchDirs&) = delete;
  ScratchDirs& operator=(const ScratchDirs&) = delete;

  const std::string& root() const { return root_; }
  std::string programData() const { return root_ + "/programdata"; }
  std::string programFiles() const { return root_ + "/programfiles"; }

 private:
  std::string root_;
};

// Reads a whole file ("" when it cannot be read).
std::string ReadFile(const std::string& path);
// Writes a whole file with the given mode.
void WriteFile(const std::string& path, const std::string& data, int mode = 0600);

}  // namespace winhost::testing
