// delvano-wire: inspect and produce the bytes of the command protocol, and use
// the text cipher and the password generator from the command line.
#include "qorWireCommands.h"

#include <QCoreApplication>

#include <iostream>

namespace {

// The usage text goes to stderr with exit code 2 when no command or an unknown one is given, and
// to stdout with exit code 0 for help.
constexpr const char* ctUsage =
    "usage: delvano-wire decode [--hex]          wire bytes on stdin -> one JSON line per command\n"
    "       delvano-wire encode [--binary]       JSON lines on stdin -> wire bytes (hex by default)\n"
    "       delvano-wire rcx encode|check|decode (--pair protocol|credential|challenge |\n"
    "                        --key-a TEXT --key-b TEXT) [--field-len N] TEXT|CODE\n"
    "       delvano-wire pwgen [--length N] [--no-digits] [--special] [--upper]\n";

}  // namespace

int main(int argc, char** argv) {
  // The Qt application object is created before any subcommand runs, so it exists for the whole
  // run of each handler.
  QCoreApplication lApp(argc, argv);
  // Unsyncing from C stdio lets the iostreams buffer on their own; output written through printf
  // would no longer keep its order relative to std::cout.
  std::ios::sync_with_stdio(false);
  if (argc < 2) {
    std::cerr << ctUsage;
    return 2;
  }
  const std::string lCommand = argv[1];
  // Only the arguments after the subcommand name reach a handler; for example, "delvano-wire rcx
  // check X" passes {"check","X"}.
  const TqorArgs lArgs(argv + 2, argv + argc);
  // Any std::exception that escapes a handler becomes exit code 2. The help words are tested only
  // after the four subcommand names.
  try {
    if (lCommand == "decode") return WireDecode(lArgs, std::cin, std::cout, std::cerr);
    if (lCommand == "encode") return WireEncode(lArgs, std::cin, std::cout, std::cerr);
    if (lCommand == "rcx") return WireRcx(lArgs, std::cout, std::cerr);
    if (lCommand == "pwgen") return WirePwgen(lArgs, std::cout, std::cerr);
    if (lCommand == "--help" || lCommand == "-h" || lCommand == "help") {
      std::cout << ctUsage;
      return 0;
    }
  } catch (const std::exception& e) {
    std::cerr << "delvano-wire: " << e.what() << "\n";
    return 2;
  }
  std::cerr << "delvano-wire: unknown command " << lCommand << "\n" << ctUsage;
  return 2;
}
