/*
 * Builds ssh command lines for the tests and writes the askpass script that ssh runs to obtain the
 * password. The constructor fixes the script's path inside the given folder and writes it with an
 * empty password. SetPassword rewrites the script, and Start points SSH_ASKPASS at it, so every
 * later login uses the latest password.
 */
#include "qorTestOpenSsh.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <stdexcept>

std::string TqorTestOpenSsh::Program() {
  // Empty when no ssh is found on PATH, since findExecutable then returns an empty QString.
  return QStandardPaths::findExecutable(QStringLiteral("ssh")).toStdString();
}

TqorTestOpenSsh::TqorTestOpenSsh(const QString& ptFolder)
    : ctAskPass(QDir(ptFolder).filePath(QStringLiteral("askpass")).toStdString()) {
  SetPassword(std::string());
}

void TqorTestOpenSsh::SetPassword(const std::string& ptPassword) {
  QFile lFile(QString::fromStdString(ctAskPass));
  // In single quotes every character stands for itself; the passwords used
  // here hold no quote.
  const std::string lScript = "#!/bin/sh\nprintf '%s\\n' '" + ptPassword + "'\n";
  // Truncate drops any longer earlier script, and a short write counts as a failure.
  if (!lFile.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
      lFile.write(lScript.c_str()) != static_cast<qint64>(lScript.size())) {
    throw std::runtime_error("cannot write " + ctAskPass);
  }
  lFile.close();
  // Permissions are set after closing; execute for the owner is needed because ssh runs the file
  // as a program.
  lFile.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

std::unique_ptr<TqorTestChild> TqorTestOpenSsh::Start(int plPort, const std::string& ptUser,
                                                      const std::vector<std::string>& ptArguments) const {
  std::vector<std::string> lArguments = {Program(), "-F", "/dev/null"};
  for (const char* lOption :
       {"StrictHostKeyChecking=no", "UserKnownHostsFile=/dev/null", "GlobalKnownHostsFile=/dev/null",
        "PreferredAuthentications=password", "PubkeyAuthentication=no", "NumberOfPasswordPrompts=1",
        "ConnectTimeout=10", "LogLevel=ERROR"}) {
    // Each option goes in as its own "-o" pair; "-F /dev/null" above keeps any user configuration
    // out.
    lArguments.insert(lArguments.end(), {"-o", lOption});
  }
  lArguments.insert(lArguments.end(), {"-p", std::to_string(plPort), "-l", ptUser});
  lArguments.insert(lArguments.end(), ptArguments.begin(), ptArguments.end());
  lArguments.push_back("127.0.0.1");
  // SSH_ASKPASS_REQUIRE=force makes ssh call the askpass program instead of prompting on a
  // terminal.
  return std::make_unique<TqorTestChild>(
      lArguments, std::vector<std::string>{"SSH_ASKPASS=" + ctAskPass, "SSH_ASKPASS_REQUIRE=force", "DISPLAY=:0"});
}
