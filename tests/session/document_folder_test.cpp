/*
 * Tests for TqorDocumentFolder, which maps a path the server names to a file in one local folder,
 * and for TqorSpoolDevice, a stream that holds data in memory until a size limit and then moves it
 * to a file. PathFor keeps only the last component of the server's path and refuses names the
 * tests list. Save and Load both go through that same mapping: Save writes bytes or a whole spool
 * and returns the path it used, and Load reads it back within a size limit. AllowChosenPath lets
 * exactly one full path through unchanged. Failures surface as std::runtime_error, and the folder
 * is created on first Save.
 */
#include "qorAppData.h"
#include "qorDocumentFolder.h"
#include "qorSpoolDevice.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

TEST(DocumentFolder, OnlyTheLastComponentOfTheServersPathCounts) {
  QTemporaryDir lDir;
  const TqorDocumentFolder lFolder(lDir.path());
  // Both backslash and slash split the path, and '=' is kept. Names that start with a dot, contain
  // control characters, are empty, end in a separator, are dot-dot or are a bare drive give no
  // path.
  struct {
    const char* server;
    const char* local;  // null: refused
  } const lCases[] = {
      {"Brief.pdf", "Brief.pdf"},
      {"C:\\Users\\anna\\Brief.pdf", "Brief.pdf"},
      {"/etc/passwd", "passwd"},
      {"../../.bashrc", nullptr},
      {"C:\\x\\.hidden.pdf", nullptr},
      {"Zeile\nzwei.pdf", nullptr},
      {"tab\t.pdf", nullptr},
      {"a=b.txt", "a=b.txt"},
      {"", nullptr},
      {"C:\\Temp\\", nullptr},
      {"..", nullptr},
      {"x/..", nullptr},
      {"C:", nullptr},
  };
  for (const auto& c : lCases) {
    SCOPED_TRACE(c.server);
    const std::optional<QString> lPath = lFolder.PathFor(QString::fromUtf8(c.server));
    if (c.local == nullptr) {
      EXPECT_FALSE(lPath);
    } else {
      ASSERT_TRUE(lPath);
      // For example "C:\\Users\\anna\\Brief.pdf" must come out as <dir>/Brief.pdf, joined by QDir
      // so the separator matches what PathFor builds.
      EXPECT_EQ(*lPath, QDir(lDir.path()).filePath(QString::fromUtf8(c.local)));
    }
  }
}

TEST(DocumentFolder, SavesLoadsAndReportsMissingFiles) {
  QTemporaryDir lDir;
  const TqorDocumentFolder lFolder(lDir.path());
  // The explicit size of 16 keeps the embedded NUL and the bytes after it, so the round trip
  // proves Load returns binary data and not a C string.
  const QByteArray lData("%PDF-1.4\n\0binary", 16);
  const QString lPath = lFolder.Save(QStringLiteral("C:\\x\\Brief.pdf"), lData);
  // A different server directory still finds the file, since only "Brief.pdf" is used.
  EXPECT_EQ(lFolder.Load(QStringLiteral("/anywhere/Brief.pdf")), lData);
  // Saving the same last component again returns the same path and overwrites the content.
  EXPECT_EQ(lFolder.Save(QStringLiteral("Brief.pdf"), QByteArray("neu")), lPath) << "replaces the older one";
  EXPECT_EQ(lFolder.Load(QStringLiteral("Brief.pdf")), QByteArray("neu"));
  EXPECT_THROW(lFolder.Load(QStringLiteral("fehlt.pdf")), std::runtime_error);
  // ".." maps to no path, so Save throws instead of writing anywhere.
  EXPECT_THROW(lFolder.Save(QStringLiteral(".."), lData), std::runtime_error);
  // A missing folder is made on first use; one that cannot be (below a
  // file) is an error.
  const TqorDocumentFolder lNew(lDir.path() + QStringLiteral("/neu/Dokumente"));
  lNew.Save(QStringLiteral("a.pdf"), lData);
  EXPECT_EQ(lNew.Load(QStringLiteral("a.pdf")), lData);
  // lPath is a regular file, so a folder beneath it cannot be made and Save must throw.
  const TqorDocumentFolder lImpossible(lPath + QStringLiteral("/darunter"));
  EXPECT_THROW(lImpossible.Save(QStringLiteral("a.pdf"), lData), std::runtime_error);
}

// A link planted where the document goes is replaced, not written through.
TEST(DocumentFolder, SavingReplacesAPlantedLinkInsteadOfWritingThroughIt) {
  QTemporaryDir lDir;
  QTemporaryDir lElsewhere;
  const QString lVictim = lElsewhere.filePath(QStringLiteral("victim"));
  QFile lFile(lVictim);
  ASSERT_TRUE(lFile.open(QIODevice::WriteOnly));
  lFile.write("unberührt");
  lFile.close();
  // Brief.pdf starts as a symbolic link to a file outside the folder.
  ASSERT_TRUE(QFile::link(lVictim, QDir(lDir.path()).filePath(QStringLiteral("Brief.pdf"))));
  const TqorDocumentFolder lFolder(lDir.path());
  const QString lPath = lFolder.Save(QStringLiteral("Brief.pdf"), QByteArray("vom Server"));
  EXPECT_FALSE(QFileInfo(lPath).isSymLink());
  EXPECT_EQ(lFolder.Load(QStringLiteral("Brief.pdf")), QByteArray("vom Server"));
  ASSERT_TRUE(lFile.open(QIODevice::ReadOnly));
  EXPECT_EQ(lFile.readAll(), QByteArray("unberührt"));
  // Only the saved document may remain, so any intermediate file the save used must be gone
  // afterwards.
  EXPECT_EQ(QDir(lDir.path()).entryList(QDir::Files | QDir::Hidden | QDir::System).size(), 1) << "no part file left";
}

TEST(DocumentFolder, OnlyRegularFilesWithinTheLimitAreServed) {
  QTemporaryDir lDir;
  TqorDocumentFolder lFolder(lDir.path());
  const QDir lHere(lDir.path());
  ASSERT_EQ(::mkfifo(QFile::encodeName(lHere.filePath(QStringLiteral("fifo"))).constData(), 0600), 0);
  ASSERT_TRUE(lHere.mkdir(QStringLiteral("ordner")));
  lFolder.Save(QStringLiteral("klein.txt"), QByteArray(10, 'x'));
  lFolder.Save(QStringLiteral("gross.txt"), QByteArray(11, 'x'));
  ASSERT_TRUE(QFile::link(lHere.filePath(QStringLiteral("klein.txt")), lHere.filePath(QStringLiteral("link.txt"))));
  // A limit of 10 is inclusive: klein.txt has exactly 10 bytes and is served, while gross.txt has
  // 11 and is refused. The link to klein.txt is refused even though its target fits.
  lFolder.SetLoadLimit(10);
  struct {
    const char* name;
    bool served;
  } const lCases[] = {
      {"klein.txt", true}, {"gross.txt", false}, {"fifo", false}, {"ordner", false}, {"link.txt", false},
  };
  for (const auto& c : lCases) {
    SCOPED_TRACE(c.name);
    if (c.served) {
      EXPECT_EQ(lFolder.Load(QString::fromLatin1(c.name)).size(), 10);
    } else {
      EXPECT_THROW(lFolder.Load(QString::fromLatin1(c.name)), std::runtime_error);  // and a FIFO does not block
    }
  }
}

TEST(DocumentFolder, APathTheUserChoseIsTakenAsItStands) {
  QTemporaryDir lDir;
  QTemporaryDir lChosenDir;
  TqorDocumentFolder lFolder(lDir.path());
  const QString lChosen = lChosenDir.filePath(QStringLiteral("Rechnung.pdf"));
  // Before it is allowed, a full local path is treated like any server path and reduced to its
  // last component.
  EXPECT_EQ(*lFolder.PathFor(lChosen), QDir(lDir.path()).filePath(QStringLiteral("Rechnung.pdf")));
  // The allowance holds for this exact string only, as the Andere.pdf check in the same folder
  // shows.
  lFolder.AllowChosenPath(lChosen);
  EXPECT_EQ(*lFolder.PathFor(lChosen), lChosen);
  EXPECT_EQ(lFolder.Save(lChosen, QByteArray("pdf")), lChosen);
  EXPECT_EQ(*lFolder.PathFor(lChosenDir.filePath(QStringLiteral("Andere.pdf"))),
            QDir(lDir.path()).filePath(QStringLiteral("Andere.pdf")))
      << "only the exact path chosen";
}

// A document that grows past the spool's limit moves to an owner-only file
// in the program's temporary folder; the file goes with the stream.
TEST(SpoolDevice, SmallStaysInMemoryLargeGoesToAPrivateFileThatGoesWithIt) {
  QByteArray lData(3000, Qt::Uninitialized);
  // i*7 truncated to char gives a pattern whose bytes differ from their neighbours, so a read from
  // the wrong offset shows up.
  for (qsizetype i = 0; i < lData.size(); ++i) lData[i] = static_cast<char>(i * 7);
  QString lFile;
  {
    // With a limit of 1000, the first 900 bytes stay in memory. The next 2100 bring the total to
    // 3000, past the limit, so the data moves to the file.
    TqorSpoolDevice lSpool(1000);
    ASSERT_EQ(lSpool.write(lData.left(900)), 900);
    EXPECT_FALSE(lSpool.Spooled());
    ASSERT_EQ(lSpool.write(lData.mid(900)), lData.size() - 900);
    ASSERT_TRUE(lSpool.Spooled());
    lFile = lSpool.SpoolFileName();
    EXPECT_TRUE(lFile.startsWith(AppData().TempFolder(QStringLiteral("Documents"))));
    struct stat lStat {};
    ASSERT_EQ(::stat(QFile::encodeName(lFile).constData(), &lStat), 0);
    // Only the owner may read and write the spool file.
    EXPECT_EQ(lStat.st_mode & 0777, 0600u);
    EXPECT_EQ(lSpool.size(), lData.size());
    ASSERT_TRUE(lSpool.seek(0));
    EXPECT_EQ(lSpool.readAll(), lData);
    ASSERT_TRUE(lSpool.seek(10));
    EXPECT_EQ(lSpool.read(5), lData.mid(10, 5));
    ASSERT_TRUE(lSpool.Clear());
    EXPECT_EQ(lSpool.size(), 0);
  }
  // The file name was kept past the scope so its removal by the destructor can be checked.
  EXPECT_FALSE(QFileInfo::exists(lFile)) << "removed with the stream";
}

TEST(DocumentFolder, ASpooledDocumentIsRenamedIntoPlaceAndAnInMemoryOneWritten) {
  QTemporaryDir lDir;
  const TqorDocumentFolder lFolder(lDir.path());
  const QByteArray lData(5000, 'd');
  // 100000 is above the 5000 bytes, so the spool stays in memory and Save writes it. 1000 is
  // below, so the spool goes to a file and Save renames that file into place.
  for (const qint64 lLimit : {qint64{100000}, qint64{1000}}) {
    SCOPED_TRACE(lLimit);
    QString lSpoolFile;
    {
      TqorSpoolDevice lSpool(lLimit);
      ASSERT_EQ(lSpool.write(lData), lData.size());
      // This is empty for the in-memory round, which is why the moved-not-copied check is skipped
      // when it is empty.
      lSpoolFile = lSpool.SpoolFileName();
      const QString lSaved = lFolder.Save(QStringLiteral("C:\\x\\Brief.pdf"), lSpool);
      EXPECT_EQ(lSaved, QDir(lDir.path()).filePath(QStringLiteral("Brief.pdf")));
      ASSERT_TRUE(lSpool.seek(0));
      // After the rename the spool still reads back all 5000 bytes from the start.
      EXPECT_EQ(lSpool.readAll(), lData) << "still readable after the move";
    }
    QFile lSaved(QDir(lDir.path()).filePath(QStringLiteral("Brief.pdf")));
    ASSERT_TRUE(lSaved.open(QIODevice::ReadOnly)) << "stays after the stream went";
    EXPECT_EQ(lSaved.readAll(), lData);
    if (!lSpoolFile.isEmpty()) {
      EXPECT_FALSE(QFileInfo::exists(lSpoolFile)) << "moved, not copied";
    }
    struct stat lStat {};
    ASSERT_EQ(::stat(QFile::encodeName(lSaved.fileName()).constData(), &lStat), 0);
    // 0077 & ~022 & 0066 = 0044, which is group and other read: a 0666 file under umask 022,
    // unlike the spool's 0600.
    EXPECT_EQ(lStat.st_mode & 0077, 0077u & ~022u & 0066u) << "a new file's usual permissions, not 0600";
  }
  // The second round's Save replaced the first round's file, so one file is expected.
  EXPECT_EQ(QDir(lDir.path()).entryList(QDir::Files | QDir::Hidden).size(), 1) << "no part file left";
}
