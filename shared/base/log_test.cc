#include "shared/base/log.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Standard error replaced by a pipe for the scope; restored afterwards.
class StderrPipe {
 public:
  StderrPipe() {
    saved_ = ::dup(STDERR_FILENO);
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    readEnd_ = p[0];
    ::dup2(p[1], STDERR_FILENO);
    ::close(p[1]);
  }
  ~StderrPipe() {
    Restore();
    ::close(readEnd_);
  }
  // Puts the old standard error back, which closes the pipe's writing end.
  void Restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  int ReadEnd() const { return readEnd_; }

 private:
  int saved_ = -1;
  int readEnd_ = -1;
};

TEST(Log, NoLineIsDroppedWhenStderrIsNonBlockingAndItsReaderSlow) {
  constexpr int kLines = 120;
  const std::string filler(1000, 'x');  // 120 lines of ~1 KB: twice a pipe's 64 KiB
  std::string got;
  {
    StderrPipe pipe;
    ::fcntl(STDERR_FILENO, F_SETFL, ::fcntl(STDERR_FILENO, F_GETFL) | O_NONBLOCK);
    // The reader only starts once the writer has had time to fill the pipe, then reads in
    // small pieces until the end.
    std::thread reader([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      char buf[512];
      for (ssize_t n; (n = ::read(pipe.ReadEnd(), buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    });
    for (int i = 0; i < kLines; i++) base::Logf("line %d %s", i, filler);
    pipe.Restore();
    reader.join();
  }
  std::istringstream in(got);
  std::string line;
  int next = 0;
  while (std::getline(in, line)) {
    // "YYYY/MM/DD HH:MM:SS.uuuuuu line N xxx...": whole and in order.
    EXPECT_THAT(line, testing::MatchesRegex("[0-9/]{10} [0-9:.]{15} line [0-9]+ x{1000}")) << line.substr(0, 60);
    EXPECT_NE(line.find(" line " + std::to_string(next) + " "), std::string::npos) << line.substr(0, 60);
    next++;
  }
  EXPECT_EQ(next, kLines);
}

}  // namespace
