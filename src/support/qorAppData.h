#pragma once
// Where the program lives and where it may put its files: the program file,
// the user's desktop, folder creation and the program's private temporary
// folder with its uniquely named files.
//
// One instance serves the whole program (AppData()). TempFolder and
// TempFileName are called from the protocol's threads while the GUI thread
// may use the rest, so the settings are guarded and everything else works on
// local state and the file system only.

#include <QString>

#include <mutex>
#include <stdexcept>

class EqorAppDataError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TqorAppData {
 public:
  TqorAppData() = default;
  TqorAppData(const TqorAppData&) = delete;
  TqorAppData& operator=(const TqorAppData&) = delete;

  // Full path of the running program file.
  QString ModuleFileName() const;
  // The current user's desktop folder, without a trailing '/'.
  QString DesktopFolder() const;
  // Creates ptPath with all missing parents; true when the folder exists
  // afterwards. A trailing '/' is ignored. Throws for an empty path.
  bool ForceFolder(const QString& ptPath) const;
  // Name of the folder that holds the program file ("bin" for /usr/bin/x).
  QString ProgramFolderName() const;
  // The same for any program path: the last folder name, "C:" for a program
  // in a drive root, empty for one in the root of a POSIX file system.
  static QString ProgramFolderNameOf(const QString& ptModuleFileName);

  // The program's temporary folder (created), ending with '/':
  // <private base>/<ProgramFolderName>/[<terminal user>/][<ptSub>/].
  // On POSIX the private base is <system temp>/<TempSubFolder>-<uid>, mode
  // 0700; a base that is a symbolic link, no folder or someone else's is
  // refused with EqorAppDataError, as is a ptSub that climbs out with "..".
  QString TempFolder(const QString& ptSub) const;
  // Creates a new empty file (exclusively, owner read/write only) in
  // TempFolder(ptSub) and returns its path. The name is the first three
  // characters of ptExt, a random hexadecimal number, "." and ptExt. The file
  // exists on return so that no other process can take the name in between;
  // callers open it with truncation and delete it when done.
  QString TempFileName(const QString& ptExt, const QString& ptSub) const;

  // Whether TempFolder adds a folder per remote-desktop user.
  bool UseTerminalUserFolder() const;
  // That user's name, or empty when UseTerminalUserFolder is false.
  QString TerminalUserName() const;

  QString TempSubFolder() const;
  void SetTempSubFolder(const QString& ptValue);
  bool NoTerminalUserFolder() const;
  void SetNoTerminalUserFolder(bool pbValue);

 private:
  QString PrivateTempBase() const;

  mutable std::mutex ccLock;
  mutable QString ctModuleFileName;  // asked once: it cannot change while we run
  QString ctTempSubFolder = QStringLiteral("DelvanoRemote");
  // Several users of one terminal server may share the system temporary
  // folder, so by default each gets a folder of its own there; only the
  // Windows build can detect such a session, elsewhere the flag has no effect.
  bool cbNoTerminalUserFolder = false;
};

// The program's instance; created on first use, safe to call from any thread.
TqorAppData& AppData();
