/*
 * Tests TqorAppData: the program folder name taken from a path, its defaults outside Windows,
 * ForceFolder, and a per-user temporary folder under TMPDIR with its mode, owner and link checks,
 * the file names TempFileName creates, and their uniqueness across threads. TempFolderTest sets
 * TMPDIR to a scratch folder in SetUp, before its TqorAppData member is first asked for a folder,
 * so each test gets its own base folder "DelvanoRemote-<euid>". The helpers set the umask for a
 * scope, read permission bits without following links, and write files.
 */
#include "qorAppData.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qorScopedEnv.h"

namespace {

class TqorScopedUmask {
 public:
  // umask applies to the whole process, so the changed mask also affects every other thread until
  // this object is destroyed.
  explicit TqorScopedUmask(mode_t plMask) : clOld(::umask(plMask)) {}
  ~TqorScopedUmask() { ::umask(clOld); }
  TqorScopedUmask(const TqorScopedUmask&) = delete;
  // Copying is forbidden so the old mask is restored exactly once.
  TqorScopedUmask& operator=(const TqorScopedUmask&) = delete;

 private:
  mode_t clOld;
};

mode_t ModeOf(const QString& ptPath) {
  struct stat lStat {};
  // lstat reads a link itself, not its target. An unreadable path gives 0.
  if (::lstat(QFile::encodeName(ptPath).constData(), &lStat) != 0) return 0;
  // Keeps the permission bits together with setuid, setgid and sticky, so a folder with mode
  // 040700 gives 0700.
  return lStat.st_mode & 07777;
}

bool WriteFile(const QString& ptPath, const QByteArray& ptBytes = {}) {
  QFile lFile(ptPath);
  // Creates or truncates the file. It returns true only if every byte was written, and the default
  // empty array makes an empty file.
  return lFile.open(QIODevice::WriteOnly) && lFile.write(ptBytes) == ptBytes.size();
}

}  // namespace

TEST(AppData, ProgramFolderNameIsTheLastFolderOfTheProgramPath) {
  struct Case {
    QString program, folder;
  };
  // Paths written in Windows style with '/' work as well. A program directly under the root, or
  // with no folder at all, gives an empty name, and "C:/DelvanoRemote.exe" gives "C:".
  const Case lCases[] = {
      {"/usr/bin/delvano", "bin"},
      {"/opt/Delvano Remote/app/delvano", "app"},
      {"/delvano", ""},
      {"delvano", ""},
      {"C:/Programme/Delvano/DelvanoRemote.exe", "Delvano"},
      {"C:/DelvanoRemote.exe", "C:"},
  };
  for (const Case& c : lCases) {
    EXPECT_EQ(TqorAppData::ProgramFolderNameOf(c.program), c.folder) << c.program.toStdString();
  }
}

TEST(AppData, KnowsTheRunningProgram) {
  const TqorAppData& lData = AppData();
  const QString lProgram = lData.ModuleFileName();
  // Both sides are compared as canonical paths, so symbolic links in either path make no
  // difference.
  EXPECT_EQ(QFileInfo(lProgram).canonicalFilePath(), QFileInfo("/proc/self/exe").canonicalFilePath());
  EXPECT_EQ(lData.ProgramFolderName(), QFileInfo(lProgram).dir().dirName());
}

TEST(AppData, DefaultsAndNoTerminalUserFolderOutsideWindows) {
  TqorAppData lData;
  EXPECT_EQ(lData.TempSubFolder(), "DelvanoRemote");
  EXPECT_FALSE(lData.NoTerminalUserFolder());
  EXPECT_FALSE(lData.UseTerminalUserFolder());
  EXPECT_EQ(lData.TerminalUserName(), "");
  // AppData() returns the same object on each call, as the equal addresses show.
  EXPECT_EQ(&AppData(), &AppData());
  EXPECT_FALSE(lData.DesktopFolder().endsWith('/'));
}

TEST(AppData, ForceFolderCreatesMissingParents) {
  QTemporaryDir lRoot;
  ASSERT_TRUE(lRoot.isValid());
  ASSERT_TRUE(WriteFile(lRoot.filePath("file")));
  const TqorAppData lData;
  struct Case {
    QString path;
    bool exists;
  };
  // The cases run in order on one root, so the second "a/b/c" finds the folder the first one
  // created.
  const Case lCases[] = {
      {"a/b/c", true},
      {"a/b/c", true},     // already there
      {"d/e/", true},      // trailing '/' ignored
      {"f//", true},
      {"file", false},     // a file is no folder
      {"file/sub", false}, // and cannot hold one
  };
  for (const Case& c : lCases) {
    const QString lPath = lRoot.path() + '/' + c.path;
    EXPECT_EQ(lData.ForceFolder(lPath), c.exists) << c.path.toStdString();
    EXPECT_EQ(QFileInfo(lPath).isDir(), c.exists) << c.path.toStdString();
  }
  // The root counts as an existing folder, while an empty path throws EqorAppDataError instead of
  // returning false.
  EXPECT_TRUE(lData.ForceFolder("/"));
  EXPECT_THROW(lData.ForceFolder(""), EqorAppDataError);
}

// Points the system temporary folder at a scratch folder for each test.
class TempFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ccScratch.isValid());
    ccTmpDir = std::make_unique<TqorScopedEnv>("TMPDIR", ccScratch.path());
    // The base name includes the effective user id, so each user gets a separate base folder under
    // the temporary folder.
    ctBase = QDir::tempPath() + "/DelvanoRemote-" + QString::number(::geteuid());
    ctProgramFolder = ctBase + '/' + ccData.ProgramFolderName() + '/';
  }

  QTemporaryDir ccScratch;
  std::unique_ptr<TqorScopedEnv> ccTmpDir;
  TqorAppData ccData;
  QString ctBase;
  QString ctProgramFolder;
};

TEST_F(TempFolderTest, LiesInAPrivateFolderOfTheUser) {
  // The base must lie inside the scratch folder's canonical path, which shows that QDir::tempPath
  // followed TMPDIR.
  ASSERT_TRUE(ctBase.startsWith(QFileInfo(ccScratch.path()).canonicalFilePath()));
  EXPECT_EQ(ccData.TempFolder(""), ctProgramFolder);
  // Returned paths end in '/', and a subfolder given with a trailing '/' does not produce a
  // doubled one.
  EXPECT_EQ(ccData.TempFolder("Server"), ctProgramFolder + "Server/");
  EXPECT_EQ(ccData.TempFolder("Server/"), ctProgramFolder + "Server/");
  EXPECT_TRUE(QFileInfo(ctProgramFolder + "Server").isDir());
  EXPECT_EQ(ModeOf(ctBase), 0700u);
}

TEST_F(TempFolderTest, TightensTheModeOfItsOwnFolder) {
  ASSERT_TRUE(QDir().mkpath(ctBase));
  // The base exists with mode 0777 before TempFolder is called. The call must tighten it to 0700
  // rather than refuse it or leave it as it was.
  ASSERT_EQ(::chmod(QFile::encodeName(ctBase).constData(), 0777), 0);
  ccData.TempFolder("Client");
  EXPECT_EQ(ModeOf(ctBase), 0700u);
}

TEST_F(TempFolderTest, RefusesABaseItDoesNotOwnOrThatIsNoFolder) {
  const QString lElsewhere = ccScratch.filePath("elsewhere");
  ASSERT_TRUE(QDir().mkpath(lElsewhere));
  struct Case {
    const char* name;
    std::function<bool()> plant;
  };
  // Each plant puts at ctBase something that is not a folder owned by the user: a link to a
  // folder, a dangling link, a plain file, or, as root only, a folder handed to uid 65534.
  const std::vector<Case> lCases = {
      {"link to a folder", [&] { return QFile::link(lElsewhere, ctBase); }},
      {"dangling link", [&] { return QFile::link(ccScratch.filePath("nothing"), ctBase); }},
      {"file", [&] { return WriteFile(ctBase); }},
      {"someone else's folder",
       [&] {
         return ::geteuid() == 0 && QDir().mkpath(ctBase) &&
                ::chown(QFile::encodeName(ctBase).constData(), 65534, 65534) == 0;
       }},
  };
  for (const Case& c : lCases) {
    if (!c.plant()) {
      // Handing a folder to another user needs root.
      EXPECT_EQ(std::string(c.name), "someone else's folder");
      continue;
    }
    EXPECT_THROW(ccData.TempFolder("Server"), EqorAppDataError) << c.name;
    EXPECT_THROW(ccData.TempFileName("dat", "Server"), EqorAppDataError) << c.name;
    // Nothing may be created through the planted links: lElsewhere stays empty and the target of
    // the dangling link still does not exist.
    EXPECT_TRUE(QDir(lElsewhere).isEmpty()) << c.name;
    EXPECT_FALSE(QFileInfo::exists(ccScratch.filePath("nothing"))) << c.name;
    const QFileInfo lPlanted(ctBase);
    // A real folder is removed recursively, while links and files are removed as single entries so
    // no link target is followed.
    EXPECT_TRUE(lPlanted.isDir() && !lPlanted.isSymLink() ? QDir(ctBase).removeRecursively() : QFile::remove(ctBase))
        << c.name;
  }
}

TEST_F(TempFolderTest, RefusesASubFolderThatClimbsOut) {
  // Each path uses ".." to reach above the program folder. For example, "a/../../b" resolves to
  // "../b", one level above it.
  for (const char* lSub : {"..", "../..", "a/../../b", "../"}) {
    EXPECT_THROW(ccData.TempFolder(lSub), EqorAppDataError) << lSub;
  }
}

TEST_F(TempFolderTest, TempFileNameCreatesAnEmptyOwnerOnlyFile) {
  // The mode must come from the file's creation, not from a kind umask.
  const TqorScopedUmask lUmask(0);
  const QString lName = ccData.TempFileName("dat", "Server");
  const QFileInfo lInfo(lName);
  EXPECT_EQ(lInfo.path() + '/', ctProgramFolder + "Server/");
  // The name is the first three characters of the extension, then 16 uppercase hex digits, then
  // the extension.
  EXPECT_TRUE(QRegularExpression("^dat[0-9A-F]{16}\\.dat$").match(lInfo.fileName()).hasMatch())
      << lName.toStdString();
  EXPECT_TRUE(lInfo.isFile());
  EXPECT_EQ(lInfo.size(), 0);
  EXPECT_EQ(ModeOf(lName), 0600u);
  // Nothing else is left behind, no "*.TMP" in particular.
  EXPECT_EQ(QDir(lInfo.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            QStringList{lInfo.fileName()});
}

TEST_F(TempFolderTest, TempFileNameTakesThePrefixFromTheExtension) {
  struct Case {
    QString ext, pattern;
  };
  // "jpeg" gives the prefix "jpe" and "x" gives "x". A leading dot is dropped, and an empty
  // extension gives only the 16 hex digits with no dot.
  const Case lCases[] = {
      {"jpeg", "^jpe[0-9A-F]{16}\\.jpeg$"},
      {"x", "^x[0-9A-F]{16}\\.x$"},
      {".pdf", "^pdf[0-9A-F]{16}\\.pdf$"},
      {"", "^[0-9A-F]{16}$"},
  };
  for (const Case& c : lCases) {
    const QString lName = QFileInfo(ccData.TempFileName(c.ext, "")).fileName();
    EXPECT_TRUE(QRegularExpression(c.pattern).match(lName).hasMatch()) << lName.toStdString();
  }
  // An extension that contains '/' throws rather than being used in the path.
  EXPECT_THROW(ccData.TempFileName("a/b", ""), EqorAppDataError);
}

TEST_F(TempFolderTest, TempFileNamesAreUniqueAcrossThreads) {
  constexpr int clThreads = 8;
  constexpr int clPerThread = 100;
  std::vector<std::vector<QString>> lNames(clThreads);
  std::vector<std::string> lErrors(clThreads);
  {
    // The folders do not exist yet: the threads also race to create them.
    std::vector<std::jthread> lWorkers;
    for (int t = 0; t < clThreads; ++t) {
      // Each thread records its exception text instead of failing there. The texts are checked on
      // the main thread after the jthreads join at the end of the block.
      lWorkers.emplace_back([&, t] {
        try {
          for (int i = 0; i < clPerThread; ++i) lNames[t].push_back(ccData.TempFileName("dat", "Client"));
        } catch (const std::exception& e) {
          lErrors[t] = e.what();
        }
      });
    }
  }
  for (const std::string& lError : lErrors) EXPECT_EQ(lError, "");
  std::set<QString> lUnique;
  for (const auto& lList : lNames) lUnique.insert(lList.begin(), lList.end());
  // 8 threads times 100 names must give 800 distinct names and 800 files in the folder.
  EXPECT_EQ(lUnique.size(), std::size_t{clThreads * clPerThread});
  EXPECT_EQ(QDir(ctProgramFolder + "Client").entryList(QDir::Files).size(), clThreads * clPerThread);
}
