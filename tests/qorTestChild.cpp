/*
 * Runs a program as a child process whose stdin, stdout and stderr are non-blocking pipes held by
 * this object. Write and CloseStdin only queue work. Pump is called in loops by ReadAtLeast,
 * ReadUntil and WaitExit; it moves queued bytes to stdin and collects stdout and stderr into
 * buffers, so the child never stalls on a full pipe while a test waits. WaitExit reaps the child
 * and keeps its status. The destructor kills and reaps a child that was not reaped.
 */
#include "qorTestChild.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace {

std::pair<TqorFd, TqorFd> Pipe() {
  int laFds[2] = {-1, -1};
  // O_CLOEXEC keeps these pipe ends out of the child. The dup2 actions give the child its own
  // copies on 0, 1 and 2, which stay open across exec.
  if (::pipe2(laFds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  return {TqorFd(laFds[0]), TqorFd(laFds[1])};
}

}  // namespace

TqorTestChild::TqorTestChild(const std::vector<std::string>& ptArguments,
                             const std::vector<std::string>& ptEnvironment) {
  // A child that exits early must not take the test process with it when
  // its stdin is written to.
  std::signal(SIGPIPE, SIG_IGN);
  auto [lInRead, lInWrite] = Pipe();
  auto [lOutRead, lOutWrite] = Pipe();
  auto [lErrRead, lErrWrite] = Pipe();
  posix_spawn_file_actions_t lActions;
  posix_spawn_file_actions_init(&lActions);
  posix_spawn_file_actions_adddup2(&lActions, lInRead.Get(), 0);
  posix_spawn_file_actions_adddup2(&lActions, lOutWrite.Get(), 1);
  posix_spawn_file_actions_adddup2(&lActions, lErrWrite.Get(), 2);

  std::vector<char*> lArgv;
  for (const std::string& lArgument : ptArguments) lArgv.push_back(const_cast<char*>(lArgument.c_str()));
  lArgv.push_back(nullptr);
  std::vector<char*> lEnvp;
  // A name given here replaces this process's value of it.
  auto lOverridden = [&](const char* ptEntry) {
    for (const std::string& lEntry : ptEnvironment) {
      const std::size_t lEq = lEntry.find('=');
      // The match includes the '=', so an entry "A=1" replaces an inherited A but not an inherited
      // AB.
      if (lEq != std::string::npos && std::strncmp(ptEntry, lEntry.c_str(), lEq + 1) == 0) return true;
    }
    return false;
  };
  for (char** lEntry = environ; *lEntry != nullptr; ++lEntry) {
    if (!lOverridden(*lEntry)) lEnvp.push_back(*lEntry);
  }
  // The given entries are added after the inherited ones they replace. Their pointers into
  // ptEnvironment stay valid through the spawn.
  for (const std::string& lEntry : ptEnvironment) lEnvp.push_back(const_cast<char*>(lEntry.c_str()));
  lEnvp.push_back(nullptr);

  // lArgv[0] is used as the path, because posix_spawn does not search PATH. On failure it returns
  // the error number instead of setting errno.
  const int lResult = ::posix_spawn(&clPid, lArgv[0], &lActions, nullptr, lArgv.data(), lEnvp.data());
  posix_spawn_file_actions_destroy(&lActions);
  if (lResult != 0) throw std::runtime_error("posix_spawn " + ptArguments.front() + ": " + std::strerror(lResult));
  ccStdin = std::move(lInWrite);
  ccStdout = std::move(lOutRead);
  ccStderr = std::move(lErrRead);
  // With non-blocking ends, Pump can write and read only what is ready, without hanging on a full
  // or empty pipe.
  for (const int lFd : {ccStdin.Get(), ccStdout.Get(), ccStderr.Get()})
    ::fcntl(lFd, F_SETFL, ::fcntl(lFd, F_GETFL) | O_NONBLOCK);
}

TqorTestChild::~TqorTestChild() {
  // A child already reaped by WaitExit is not signalled again.
  if (clPid > 0 && clExit < 0) {
    ::kill(clPid, SIGKILL);
    int lStatus = 0;
    ::waitpid(clPid, &lStatus, 0);
  }
}

void TqorTestChild::Write(std::string_view ptBytes) { ctToChild.append(ptBytes); }

void TqorTestChild::CloseStdin() { cbCloseStdin = true; }

void TqorTestChild::Signal(int plSignal) {
  if (clPid > 0 && clExit < 0) ::kill(clPid, plSignal);
}

void TqorTestChild::Pump(int plTimeoutMs) {
  // Stdin closes only after every queued byte has gone out, so the child sees end of input after
  // the whole message.
  if (ccStdin && ctToChild.empty() && cbCloseStdin) ccStdin.Reset();
  std::vector<pollfd> lWatch;
  if (ccStdin && !ctToChild.empty()) lWatch.push_back({ccStdin.Get(), POLLOUT, 0});
  if (ccStdout) lWatch.push_back({ccStdout.Get(), POLLIN, 0});
  if (ccStderr) lWatch.push_back({ccStderr.Get(), POLLIN, 0});
  // When every pipe is closed, this still waits the full timeout so that callers' loops do not
  // spin.
  if (lWatch.empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(plTimeoutMs));
    return;
  }
  // A timeout or a poll error means nothing moves this round.
  if (::poll(lWatch.data(), lWatch.size(), plTimeoutMs) <= 0) return;
  std::array<char, 64 * 1024> laBuffer;
  for (const pollfd& lEntry : lWatch) {
    if (lEntry.revents == 0) continue;
    if (lEntry.fd == ccStdin.Get()) {
      const ssize_t lWritten = ::write(lEntry.fd, ctToChild.data(), ctToChild.size());
      if (lWritten > 0) ctToChild.erase(0, static_cast<std::size_t>(lWritten));
      // EAGAIN means the pipe filled after poll. Any other error, such as the child having closed
      // its end, drops the queue and the pipe.
      if (lWritten < 0 && errno != EAGAIN) {
        ctToChild.clear();
        ccStdin.Reset();
      }
      continue;
    }
    const bool lIsOut = lEntry.fd == ccStdout.Get();
    const ssize_t lRead = ::read(lEntry.fd, laBuffer.data(), laBuffer.size());
    if (lRead > 0) {
      (lIsOut ? ctOutput : ctErrors).append(laBuffer.data(), static_cast<std::size_t>(lRead));
    } else if (lRead == 0 || errno != EAGAIN) {
      (lIsOut ? ccStdout : ccStderr).Reset();
    }
  }
}

std::string TqorTestChild::ReadAtLeast(std::size_t plCount, std::chrono::milliseconds plWait) {
  const auto lDeadline = std::chrono::steady_clock::now() + plWait;
  while (ctOutput.size() < plCount && ccStdout && std::chrono::steady_clock::now() < lDeadline) Pump(50);
  // Returns all collected output and empties the buffer. This can be more than plCount, or less
  // after the deadline or the end of stdout.
  return std::exchange(ctOutput, std::string());
}

int TqorTestChild::WaitExit(std::chrono::milliseconds plWait) {
  const auto lDeadline = std::chrono::steady_clock::now() + plWait;
  while (clExit < 0) {
    int lStatus = 0;
    if (::waitpid(clPid, &lStatus, WNOHANG) == clPid) {
      // A death by signal is reported as 128 plus the signal number; for example, SIGKILL (9)
      // gives 137.
      clExit = WIFEXITED(lStatus) ? WEXITSTATUS(lStatus) : 128 + WTERMSIG(lStatus);
      break;
    }
    if (std::chrono::steady_clock::now() >= lDeadline) return -1;
    // Pump keeps the pipes moving while waiting, so a child blocked writing to a full stdout can
    // still exit.
    Pump(20);
  }
  return clExit;
}

std::string TqorTestChild::ReadUntil(std::string_view ptText, std::chrono::milliseconds plWait) {
  const auto lDeadline = std::chrono::steady_clock::now() + plWait;
  std::string lSeen;
  for (;;) {
    const std::size_t lAt = lSeen.find(ptText);
    if (lAt != std::string::npos) {
      // The whole line is needed: a match without its newline waits for more output.
      const std::size_t lEnd = lSeen.find('\n', lAt);
      if (lEnd != std::string::npos) {
        // Bytes after the line go back to the front of ctOutput for the next read. For example,
        // with "READY" in "a\nREADY\nxy", the call returns "a\nREADY\n" and keeps "xy".
        ctOutput.insert(0, lSeen.substr(lEnd + 1));
        lSeen.resize(lEnd + 1);
        return lSeen;
      }
    }
    if (!ccStdout || std::chrono::steady_clock::now() >= lDeadline) return lSeen;
    Pump(50);
    // ctOutput may already hold earlier output, including bytes put back by a previous ReadUntil,
    // and those are searched here too.
    lSeen += std::exchange(ctOutput, std::string());
  }
}
