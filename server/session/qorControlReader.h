#pragma once
// Reads control requests from a descriptor, line by line, on a thread of its
// own and runs each through the control interface; every outcome line goes to
// the output function. A request runs to its end before the next line is
// read, so one reader never asks a client two things at once.

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

class TqorSessionControl;

// The reader's work on the bytes, without a descriptor: cuts them, in pieces
// of any size, into request lines at '\n' and runs each line that is not
// blank (a '\r' before its end dropped) through the control, handing every
// outcome line to the output function. A line longer than plMaxLine is
// answered with an error and skipped up to its end.
class TqorControlLines {
 public:
  TqorControlLines(TqorSessionControl& pcControl, std::function<void(const std::string&)> pcOutput,
                   std::size_t plMaxLine);
  // Runs the requests these bytes complete, in order.
  void Add(std::string_view ptBytes);
  // The input ended: a last request without its line break still counts.
  void Finish();

 private:
  void Line(std::string_view ptLine);

  TqorSessionControl& ccControl;
  const std::function<void(const std::string&)> chOutput;
  const std::size_t clMaxLine;
  std::string ctPending;
  bool cbSkipping = false;  // inside a line that was too long
};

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

  const int clFd;
  const int clStopFd;
  TqorSessionControl& ccControl;
  const std::function<void(const std::string&)> chOutput;
  const std::function<void()> chEnded;
  std::atomic<bool> cbEnded{false};
  std::thread ccThread;  // last: starts when everything above exists
};
