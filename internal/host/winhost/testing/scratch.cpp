/*
 * Sets up and tears down a per-test scratch folder that the program-data and program folders point
 * at through their environment variables, and reads and writes whole files for tests.
 */
#include "internal/host/winhost/testing/scratch.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>

#include "internal/host/winhost/system/folders.h"

namespace winhost::testing {

ScratchDirs::ScratchDirs() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "bm-winhost-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place, so root_ is taken from tmpl only after it; a failure
  // throws rather than leaving root_ empty.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
  root_ = tmpl;
  ::mkdir(programData().c_str(), 0755);
  ::mkdir(programFiles().c_str(), 0755);
  ::setenv(kProgramDataEnv, programData().c_str(), 1);
  ::setenv(kProgramFilesEnv, programFiles().c_str(), 1);
}

ScratchDirs::~ScratchDirs() {
  ::unsetenv(kProgramDataEnv);
  ::unsetenv(kProgramFilesEnv);
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& data, int mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
  }
  ::chmod(path.c_str(), mode);
}

}  // namespace winhost::testing
