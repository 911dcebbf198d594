// A private folder for one test's files, removed with everything in it at the end of its
// scope. Named after the test process ("/tmp/kvs-<pid>-…"), so the suite's clear takes the
// folder a crashed test left behind.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace kovra::test {

class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern = "/tmp/kvs-" + std::to_string(getpid()) + "-XXXXXX";
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
    path_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  // The folder, without a trailing slash.
  const std::string& path() const { return path_; }
  // A name inside the folder.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace kovra::test
