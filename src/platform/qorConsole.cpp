/*
 * Reads a line from a stream, reads a password from the controlling terminal with echo off, and
 * turns SIGINT and SIGTERM into calls on the event loop through a pipe. The signal handler writes
 * the signal number as one byte into the pipe's write end, published in a file-scope variable. A
 * QSocketNotifier on the read end drains the bytes and calls the callback. The constructor
 * publishes the write end before installing the handlers, and the destructor restores the default
 * handlers before clearing it and closing the pipe.
 */
#include "qorConsole.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <stdexcept>

namespace {

// Written by the signal handler, so a plain int.
volatile std::sig_atomic_t glWriteFd = -1;

extern "C" void OnStopSignal(int plSignal) {
  // The interrupted code may be about to read errno, and write can change it.
  const int lSaved = errno;
  const unsigned char lByte = static_cast<unsigned char>(plSignal);
  // The pipe is non-blocking, so a full pipe drops the byte instead of stalling the handler.
  // SIGINT, for example, becomes the byte 2.
  if (glWriteFd >= 0) (void)!::write(glWriteFd, &lByte, 1);
  errno = lSaved;
}

}  // namespace

std::optional<std::string> ReadFirstLine(std::FILE* pcStream) {
  std::string lLine;
  int lChar;
  bool lAny = false;
  while ((lChar = std::fgetc(pcStream)) != EOF) {
    lAny = true;
    if (lChar == '\n') break;
    lLine.push_back(static_cast<char>(lChar));
  }
  // Only end of input gives none; a bare "\n" sets lAny and yields an empty string.
  if (!lAny) return std::nullopt;
  // Turns a CRLF line end into a plain one: "abc\r\n" becomes "abc".
  if (!lLine.empty() && lLine.back() == '\r') lLine.pop_back();
  return lLine;
}

std::optional<std::string> ReadPasswordFromTerminal(const std::string& ptPrompt) {
  const int lFd = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (lFd < 0) return std::nullopt;
  std::FILE* lTty = ::fdopen(lFd, "r+");
  if (lTty == nullptr) {
    ::close(lFd);
    return std::nullopt;
  }
  termios lOld{};
  // Without terminal attributes the prompt is still read, but with echo left as it was.
  const bool lHaveTerm = ::tcgetattr(lFd, &lOld) == 0;
  if (lHaveTerm) {
    termios lQuiet = lOld;
    lQuiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // ECHONL still echoes the Enter, so the output moves to a new line.
    lQuiet.c_lflag |= ECHONL;
    ::tcsetattr(lFd, TCSAFLUSH, &lQuiet);
  }
  std::fputs(ptPrompt.c_str(), lTty);
  std::fflush(lTty);
  std::optional<std::string> lLine = ReadFirstLine(lTty);
  if (lHaveTerm) ::tcsetattr(lFd, TCSAFLUSH, &lOld);
  // Closing the stream also closes lFd.
  std::fclose(lTty);
  return lLine;
}

TqorStopSignalWatch::TqorStopSignalWatch(std::function<void(int)> pcOnStop) : ccOnStop(std::move(pcOnStop)) {
  if (::pipe2(clPipe, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe2 failed");
  glWriteFd = clPipe[1];
  ccNotifier = std::make_unique<QSocketNotifier>(clPipe[0], QSocketNotifier::Read);
  QObject::connect(ccNotifier.get(), &QSocketNotifier::activated, [this] {
    unsigned char lByte = 0;
    // Several signals may arrive before the notifier fires. The non-blocking read returns -1 once
    // the pipe is empty, which ends the loop.
    while (::read(clPipe[0], &lByte, 1) == 1) {
      if (ccOnStop) ccOnStop(lByte);
    }
  });
  struct sigaction lAction{};
  lAction.sa_handler = OnStopSignal;
  sigemptyset(&lAction.sa_mask);
  // Interrupted system calls restart instead of failing with EINTR.
  lAction.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &lAction, nullptr);
  ::sigaction(SIGTERM, &lAction, nullptr);
}

TqorStopSignalWatch::~TqorStopSignalWatch() {
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  // The handlers go back to default first, so no handler writes to the pipe once it is closed.
  glWriteFd = -1;
  ccNotifier.reset();
  ::close(clPipe[0]);
  ::close(clPipe[1]);
}
