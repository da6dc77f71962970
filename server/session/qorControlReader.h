#pragma once
// Reads control requests from a descriptor, line by line, on a thread of its
// own and runs each through the control interface; every outcome line goes to
// the output function. A request runs to its end before the next line is
// read, so one reader never asks a client two things at once.

#include <atomic>
#include <functional>
#include <string>
#include <thread>

class TqorSessionControl;

class TqorControlReader {
 public:
  // A longer line is answered with an error and skipped up to its end.
  static constexpr std::size_t clMaxLine = 1024 * 1024;

  // plStopFd: a descriptor that becomes readable when the reader should end
  // (it is only watched, never read). pcEnded runs on the reader's thread
  // when input has ended or the reader was stopped.
  TqorControlReader(int plFd, int plStopFd, TqorSessionControl& pcControl,
                    std::function<void(const std::string&)> pcOutput, std::function<void()> pcEnded = {});
  ~TqorControlReader();  // waits for the request in progress
  TqorControlReader(const TqorControlReader&) = delete;
  TqorControlReader& operator=(const TqorControlReader&) = delete;

  bool Ended() const { return cbEnded.load(); }

 private:
  void Run();
  void Line(const std::string& ptLine);

  const int clFd;
  const int clStopFd;
  TqorSessionControl& ccControl;
  const std::function<void(const std::string&)> chOutput;
  const std::function<void()> chEnded;
  std::atomic<bool> cbEnded{false};
  std::thread ccThread;  // last: starts when everything above exists
};
