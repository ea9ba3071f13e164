// A named pipe for tests of readers that must refuse pipes at once. If the code under test does block
// in opening it, the guard opens the writing end after a few seconds so that the test ends (and
// fails) instead of hanging.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace zel {

struct FifoGuard {
  std::string path;
  std::atomic<bool> done{false};
  std::atomic<bool> had_to_unblock{false};
  std::thread watcher;

  explicit FifoGuard(std::string fifo_path) : path(std::move(fifo_path)) {
    if (mkfifo(path.c_str(), 0600) != 0) return;
    watcher = std::thread([this] {
      for (int i = 0; i < 500 && !done; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (done) return;
      had_to_unblock = true;
      int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) close(fd);
    });
  }
  bool made() const { return watcher.joinable(); }
  // Call when the reader has returned; true when it returned without the guard's help.
  bool finished_alone() {
    done = true;
    if (watcher.joinable()) watcher.join();
    return !had_to_unblock;
  }
  ~FifoGuard() {
    finished_alone();
    unlink(path.c_str());
  }
  FifoGuard(const FifoGuard&) = delete;
  FifoGuard& operator=(const FifoGuard&) = delete;
};

}  // namespace zel
