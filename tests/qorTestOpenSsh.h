#pragma once
// OpenSSH's client as a peer of the session server, the way the tests and
// the tunnel benchmark run it: no configuration, no known hosts, a password
// login only. ssh reads no password from a pipe; it runs the askpass program
// written here instead.

#include "qorTestChild.h"

#include <QString>

#include <memory>
#include <string>
#include <vector>

class TqorTestOpenSsh {
 public:
  // The ssh program; empty when none is installed.
  static std::string Program();

  // Writes the askpass program into ptFolder; throws std::runtime_error.
  explicit TqorTestOpenSsh(const QString& ptFolder);
  void SetPassword(const std::string& ptPassword);

  // ssh logging in to 127.0.0.1:plPort as ptUser, with ptArguments ("-W",
  // "host:port" or "-N", "-L", ...) before the host.
  std::unique_ptr<TqorTestChild> Start(int plPort, const std::string& ptUser,
                                       const std::vector<std::string>& ptArguments) const;

 private:
  std::string ctAskPass;
};
