#pragma once
// The server's events as JSON lines on stdout, one per event and flushed at
// once, so that whoever runs the server can wait for each line.
//
// Threads: used by the server's one thread only.

#include <cstdio>
#include <string>

class TqorRdpEventOut {
 public:
  explicit TqorRdpEventOut(std::FILE* pcOut) : ccOut(pcOut) {}

  void Listening(int plPort);
  void Logon(const std::string& ptUser);
  void Exec(const std::string& ptProgram, const std::string& ptArguments, const std::string& ptWorkDir);
  void Window(bool pbShown);
  void Closed();

 private:
  void Put(const std::string& ptLine);

  std::FILE* ccOut;  // not owned
};
