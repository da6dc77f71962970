/*
 * Ties a descriptor or a session to an ssh_event for the lifetime of a link object, and supplies
 * an eventfd that wakes a polling thread. Reset removes the registration once and leaves the link
 * empty, so a later Reset or the destructor does nothing. Signal adds to the eventfd counter;
 * Drain empties it after a poll reports it readable.
 */
#include "qorSshServerHandles.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>


TqorEventFdLink::TqorEventFdLink(ssh_event pcEvent, int plFd, short plEvents, ssh_event_callback pcCallback,
                                 void* pcUserData)
    : clFd(plFd), clEvents(plEvents) {
  if (ssh_event_add_fd(pcEvent, plFd, plEvents, pcCallback, pcUserData) != SSH_OK) {
    throw std::runtime_error("cannot watch descriptor " + std::to_string(plFd));
  }
  ccEvent = pcEvent;
}

void TqorEventFdLink::Reset() {
  if (ccEvent != nullptr) ssh_event_remove_fd(ccEvent, clFd);
  ccEvent = nullptr;
  clEvents = 0;
}

TqorEventSessionLink::TqorEventSessionLink(ssh_event pcEvent, ssh_session pcSession) {
  if (ssh_event_add_session(pcEvent, pcSession) != SSH_OK) {
    throw std::runtime_error("cannot drive the SSH session from its event loop");
  }
  ccEvent = pcEvent;
  ccSession = pcSession;
}

void TqorEventSessionLink::Reset() {
  if (ccEvent != nullptr) ssh_event_remove_session(ccEvent, ccSession);
  ccEvent = nullptr;
  ccSession = nullptr;
}

TqorWakeSignal::TqorWakeSignal() : ccFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (!ccFd) throw std::runtime_error(std::string("cannot create an eventfd: ") + std::strerror(errno));
}

void TqorWakeSignal::Signal() {
  const std::uint64_t lOne = 1;
  // A full counter (EAGAIN) already means "wake up"; nothing else can fail.
  [[maybe_unused]] const ssize_t lWritten = ::write(ccFd.Get(), &lOne, sizeof lOne);
}

void TqorWakeSignal::Drain() {
  std::uint64_t lCount = 0;
  // One read returns the whole counter and sets it to zero, so several Signal calls before a poll
  // need one Drain; with nothing pending the non-blocking read fails with EAGAIN and changes
  // nothing.
  [[maybe_unused]] const ssize_t lRead = ::read(ccFd.Get(), &lCount, sizeof lCount);
}
