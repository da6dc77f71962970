#pragma once
// The console as a command-line front needs it: a password typed without
// echo, and Ctrl-C / termination turned into a call on the GUI thread.

#include <QObject>
#include <QSocketNotifier>

#include <functional>
#include <memory>
#include <optional>
#include <string>

// Asks on the controlling terminal with echo off and restores the terminal
// afterwards, also when interrupted. None when there is no terminal.
std::optional<std::string> ReadPasswordFromTerminal(const std::string& ptPrompt);

// The first line of the stream (without its line end); none at end of input.
std::optional<std::string> ReadFirstLine(std::FILE* pcStream);

// While it lives, SIGINT and SIGTERM are not fatal: each calls OnStop on the
// thread that made the watch (through its event loop). One watch at a time.
class TqorStopSignalWatch {
 public:
  explicit TqorStopSignalWatch(std::function<void(int plSignal)> pcOnStop);
  ~TqorStopSignalWatch();
  TqorStopSignalWatch(const TqorStopSignalWatch&) = delete;
  TqorStopSignalWatch& operator=(const TqorStopSignalWatch&) = delete;

 private:
  std::function<void(int)> ccOnStop;
  int clPipe[2] = {-1, -1};
  std::unique_ptr<QSocketNotifier> ccNotifier;
};
