#pragma once
// A program the tests start as a real child process and talk to through
// its standard streams.

#include "qorSocket.h"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

// A child process with pipes on stdin, stdout and stderr, started with
// posix_spawn (a fork of this many-threaded process is not what the thread
// sanitizer accepts). Killed and reaped by the destructor.
class TqorTestChild {
 public:
  // ptEnvironment: "NAME=value" entries added to this process's environment
  // (replacing its value of NAME).
  TqorTestChild(const std::vector<std::string>& ptArguments, const std::vector<std::string>& ptEnvironment);
  ~TqorTestChild();
  TqorTestChild(const TqorTestChild&) = delete;
  TqorTestChild& operator=(const TqorTestChild&) = delete;

  // Queues bytes for stdin; they go out while Read* and Wait* run.
  void Write(std::string_view ptBytes);
  void CloseStdin();
  void Signal(int plSignal);
  // Stdout until plCount bytes came, stdout ended or plWait passed.
  std::string ReadAtLeast(std::size_t plCount, std::chrono::milliseconds plWait);
  // Stdout up to and including the first line containing ptText (all of
  // stdout so far when the text did not come within plWait).
  std::string ReadUntil(std::string_view ptText, std::chrono::milliseconds plWait);
  // The exit status, or -1 when the child still runs after plWait.
  int WaitExit(std::chrono::milliseconds plWait);
  const std::string& Errors() const { return ctErrors; }
  int Pid() const { return clPid; }

 private:
  // One round of moving bytes: stdin out, stdout and stderr in.
  void Pump(int plTimeoutMs);

  int clPid = -1;
  TqorFd ccStdin;
  TqorFd ccStdout;
  TqorFd ccStderr;
  std::string ctToChild;
  bool cbCloseStdin = false;
  std::string ctOutput;
  std::string ctErrors;
  int clExit = -1;
};

