/*
 * Tests TQorFileTypes as a bit set of file kinds, MatchesFileMask's Windows-style wildcards, and
 * TqorDirList, whose Scan appends one entry per match of a folder-plus-mask path, filtered by
 * include and exclude kinds and optionally recursive, and whose Sort reorders entries by key and
 * direction. The DirListTest fixture builds the same small tree for every scan test, with a
 * read-only file, a dangling link, a link back to the root and a fifo.
 */
#include "qorDateTime.h"
#include "qorLibFiles.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <vector>

namespace {

// True only when the file opened and all plSize bytes were written.
bool WriteFile(const QString& ptPath, int plSize) {
  QFile lFile(ptPath);
  return lFile.open(QIODevice::WriteOnly) && lFile.write(QByteArray(plSize, 'x')) == plSize;
}

QStringList NamesOf(const TqorDirList& pcList) {
  QStringList lNames;
  for (int i = 0; i < pcList.Count(); ++i) lNames << pcList.GetItem(i).ctFilename;
  return lNames;
}

// Sorts a copy case-sensitively, which puts "README" before "a.txt"; used where scan order within
// a folder is not fixed.
QStringList Sorted(QStringList ptNames) {
  ptNames.sort();
  return ptNames;
}

const TQorFileTypes ceFiles{dsFile};
const TQorFileTypes ceFolders{dsFolder};

}  // namespace

TEST(FileTypes, IsABitSetOfTheOrdinals) {
  // Each kind sets one bit chosen by its ordinal, so a set of two kinds has two bits.
  EXPECT_EQ(TQorFileTypes({dsFile}).Bits(), 0x0001);
  EXPECT_EQ(TQorFileTypes({dsFolder, dsReadOnly}).Bits(), 0x0014);
  EXPECT_EQ(TQorFileTypes({dsSocket}).Bits(), 0x1000);
  const TQorFileTypes lTypes = TQorFileTypes({dsFile, dsHidden}) | TQorFileTypes{dsArchive};
  EXPECT_TRUE(lTypes.Contains(dsArchive));
  EXPECT_FALSE(lTypes.Contains(dsFolder));
  EXPECT_TRUE(lTypes.Intersects(TQorFileTypes({dsFolder, dsHidden})));
  EXPECT_FALSE(lTypes.Intersects(TQorFileTypes({dsFolder, dsSystem})));
  // Exclude works on a copy and chains, removing one kind per call.
  EXPECT_EQ(TQorFileTypes(lTypes).Exclude(dsHidden).Exclude(dsArchive), TQorFileTypes{dsFile});
}

TEST(FileMask, MatchesLikeWindows) {
  struct Case {
    QString mask, name;
    bool matches;
  };
  // ASCII case is ignored, '*' matches any run including dots, '?' one character, a trailing '.'
  // means no extension, and a trailing ".*" also matches a name without a dot; "*ab" on "aab"
  // needs the matcher to retry after its first choice for '*'.
  const Case lCases[] = {
      {"*.*", "report.pdf", true},
      {"*.*", "README", true},
      {"*", "README", true},
      {"*", "a.b.c", true},
      {"*.pdf", "report.pdf", true},
      {"*.pdf", "REPORT.PDF", true},
      {"*.PDF", "report.pdf", true},
      {"*.pdf", "report.pdf.bak", false},
      {"*.pdf", "pdf", false},
      {"*.pdf", "report.pdfx", false},
      // A mask ending in '.' means: no extension at all.
      {"report.", "report", true},
      {"report.", "REPORT", true},
      {"report.", "report.pdf", false},
      {"*.", "README", true},
      {"*.", "a.b", false},
      // A trailing ".*" may match nothing, the '.' included.
      {"abc.*", "abc", true},
      {"abc.*", "abc.txt", true},
      {"abc.*", "abcd", false},
      {"abc.*", "abcd.txt", false},
      {"?.txt", "a.txt", true},
      {"?.txt", "ab.txt", false},
      {"?.txt", ".txt", false},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "aXbYcZ", false},
      {"*ab", "aab", true},  // needs backtracking
      {"**.txt", "x.txt", true},
      // No character classes: brackets are plain characters.
      {"[a].txt", "[a].txt", true},
      {"[a].txt", "a.txt", false},
      // Only ASCII letters fold.
      {"\u00e4.txt", "\u00c4.txt", false},
      {"\u00e4.txt", "\u00e4.TXT", true},
  };
  for (const Case& c : lCases) {
    EXPECT_EQ(MatchesFileMask(c.mask, c.name), c.matches) << c.mask.toStdString() << " ~ " << c.name.toStdString();
  }
}

// root/ a.txt b.TXT c.pdf README README.md ro.txt .hidden.txt broken.txt(dangling link)
//       pipe.txt(fifo) loop(link to root) .dotdir/f.txt sub/{d.txt README deep/e.txt}
class DirListTest : public ::testing::Test {
 protected:
  // Parent folders come first since QFile cannot create a file in a missing folder; a failed
  // ASSERT here skips the test body.
  void SetUp() override {
    ASSERT_TRUE(ccRoot.isValid());
    ctRoot = ccRoot.path() + '/';
    const std::pair<const char*, int> lFiles[] = {
        {"a.txt", 3},    {"b.TXT", 10},       {"c.pdf", 1},         {"README", 2},
        {"README.md", 2}, {"ro.txt", 4},      {".hidden.txt", 1},   {".dotdir/f.txt", 1},
        {"sub/d.txt", 5}, {"sub/README", 1},  {"sub/deep/e.txt", 6},
    };
    for (const auto& [lName, lSize] : lFiles) {
      ASSERT_TRUE(QDir().mkpath(QFileInfo(ctRoot + lName).path()));
      ASSERT_TRUE(WriteFile(ctRoot + lName, lSize)) << lName;
    }
    // Owner and group may only read ro.txt, so scans report it with dsReadOnly.
    ASSERT_TRUE(QFile::setPermissions(ctRoot + "ro.txt", QFile::ReadOwner | QFile::ReadGroup));
    // broken.txt points at a path that does not exist; loop points at the root, so a scan
    // following linked folders would never end.
    ASSERT_TRUE(QFile::link(ctRoot + "nothing", ctRoot + "broken.txt"));
    ASSERT_TRUE(QFile::link(ccRoot.path(), ctRoot + "loop"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(ctRoot + "pipe.txt").constData(), 0600), 0);
  }

  // Declared before ctRoot, which is built from its path; the folder and its contents go away with
  // the fixture.
  QTemporaryDir ccRoot;
  QString ctRoot;
};

TEST_F(DirListTest, ListsTheFilesOfOneFolder) {
  // The 890 ms part shows that the listed date drops sub-seconds; the inner block closes the file
  // before the scan.
  const QDateTime lStamp(QDate(2021, 3, 4), QTime(5, 6, 7, 890), Qt::LocalTime);
  {
    QFile lFile(ctRoot + "a.txt");
    ASSERT_TRUE(lFile.open(QIODevice::ReadWrite));
    ASSERT_TRUE(lFile.setFileTime(lStamp, QFileDevice::FileModificationTime));
  }
  TqorDirList lList;
  // The expected names leave out the dot file, the dangling link, the fifo and the linked folder.
  lList.Scan(ctRoot + "*.*", ceFiles, ceFolders, false);
  EXPECT_EQ(Sorted(NamesOf(lList)), QStringList({"README", "README.md", "a.txt", "b.TXT", "c.pdf", "ro.txt"}));
  std::map<QString, TqorDirListEntry> lByName;
  for (int i = 0; i < lList.Count(); ++i) lByName[lList.GetItem(i).ctFilename] = lList.GetItem(i);
  for (const auto& [lName, lEntry] : lByName) EXPECT_EQ(lEntry.ctPath, ctRoot) << lName.toStdString();
  EXPECT_EQ(lByName["b.TXT"].clFileSize, 10);
  EXPECT_EQ(lByName["a.txt"].ceFileType, ceFiles);
  EXPECT_EQ(lByName["ro.txt"].ceFileType, TQorFileTypes({dsFile, dsReadOnly}));
  // Whole seconds of the local last-write time.
  EXPECT_DOUBLE_EQ(lByName["a.txt"].cdtFileDate, DateTimeToDays(lStamp.addMSecs(-890)));
}

TEST_F(DirListTest, IncludeAndExcludeFilterByKind) {
  struct Case {
    const char* mask;
    TQorFileTypes include, exclude;
    QStringList names;
  };
  // Exclusion wins over inclusion, ".dotdir" is not listed as a folder, and including only hidden,
  // system and archive lists nothing here.
  const Case lCases[] = {
      // A link to a folder is listed as the folder it points to.
      {"*.*", ceFolders, {}, {"loop", "sub"}},
      {"*.txt", ceFiles, TQorFileTypes{dsReadOnly}, {"a.txt", "b.TXT"}},
      {"*.txt", TQorFileTypes{dsReadOnly}, {}, {"ro.txt"}},
      {"*.txt", ceFiles | ceFolders, ceFiles, {}},
      {"*.*", TQorFileTypes({dsHidden, dsSystem, dsArchive}), {}, {}},
  };
  for (const Case& c : lCases) {
    TqorDirList lList;
    lList.Scan(ctRoot + c.mask, c.include, c.exclude, false);
    EXPECT_EQ(Sorted(NamesOf(lList)), c.names) << c.mask << " include " << c.include.Bits();
  }
}

TEST_F(DirListTest, AMaskWithoutExtensionFindsNamesWithoutOne) {
  struct Case {
    const char* mask;
    bool recursive;
    QStringList names;
  };
  // "README" does not find "README.md", and matching ignores case; recursion adds the copy in
  // sub/.
  const Case lCases[] = {
      {"README", false, {"README"}},
      {"readme", false, {"README"}},
      {"README", true, {"README", "README"}},
      {"*", false, {"README"}},  // "*" becomes "*.": no extension
      {"nothing", false, {}},
  };
  for (const Case& c : lCases) {
    TqorDirList lList;
    lList.Scan(ctRoot + c.mask, ceFiles, {}, c.recursive);
    EXPECT_EQ(NamesOf(lList), c.names) << c.mask;
  }
}

TEST_F(DirListTest, RecursionSkipsDotFoldersAndLinkedFolders) {
  TqorDirList lList;
  // Dot folders and "loop" are not descended, and broken.txt and pipe.txt are not listed.
  lList.Scan(ctRoot + "*.txt", ceFiles, ceFolders, true);
  std::vector<std::pair<QString, QString>> lFound;
  for (int i = 0; i < lList.Count(); ++i) {
    lFound.emplace_back(lList.GetItem(i).ctPath.mid(ctRoot.size()), lList.GetItem(i).ctFilename);
  }
  // Each folder's files come before those of its sub-folders.
  ASSERT_GE(lFound.size(), 3u);
  // Only the root's three files are sorted, as their order is not fixed; the sub-folder entries
  // must already follow in depth order.
  std::sort(lFound.begin(), lFound.begin() + 3);
  const std::vector<std::pair<QString, QString>> lExpected = {
      {"", "a.txt"}, {"", "b.TXT"}, {"", "ro.txt"}, {"sub/", "d.txt"}, {"sub/deep/", "e.txt"}};
  EXPECT_EQ(lFound, lExpected);
}

TEST_F(DirListTest, ScansAppendAndMissingFoldersAddNothing) {
  // Each Scan appends, so c.pdf appears twice; a missing folder and a file used as a folder add
  // nothing.
  TqorDirList lList;
  lList.Scan(ctRoot + "*.pdf", ceFiles, {}, false);
  lList.Scan(ctRoot + "*.pdf", ceFiles, {}, false);
  lList.Scan(ctRoot + "missing/*.*", ceFiles | ceFolders, {}, true);
  lList.Scan(ctRoot + "a.txt/*.*", ceFiles | ceFolders, {}, true);
  ASSERT_EQ(lList.Count(), 2);
  EXPECT_EQ(lList.GetItem(0), lList.GetItem(1));
  lList.Clear();
  EXPECT_EQ(lList.Count(), 0);
}

TEST_F(DirListTest, AMaskWithoutFolderScansTheCurrentFolder) {
  const QString lOld = QDir::currentPath();
  // With no folder in the mask, paths are relative: "" for sub/ itself, "deep/" below it.
  ASSERT_TRUE(QDir::setCurrent(ctRoot + "sub"));
  TqorDirList lList;
  lList.Scan("*.txt", ceFiles, {}, true);
  // Restored before the ASSERTs, since a failing ASSERT returns at once and would leave the
  // process in the temporary folder.
  QDir::setCurrent(lOld);
  ASSERT_EQ(lList.Count(), 2);
  EXPECT_EQ(lList.GetItem(0).ctPath, "");
  EXPECT_EQ(lList.GetItem(1).ctPath, "deep/");
}

TEST(DirListSort, OrdersByKey) {
  struct Item {
    QString path, name;
    std::int64_t size;
    double days;
  };
  // "Z" is one second (1.0 / 86400 days) after "a", and several sizes exceed 2^31.
  const std::vector<Item> lItems = {
      {"/x/sub/", "a", 10, 45000.25},
      {"/X/", "b", 9, 45000.5},
      {"/x/", "\u00e4", 999'999'999'999, 44999.9},
      {"/x/", "Z", 2'147'483'648, 45000.25 + 1.0 / 86400},
      {"/x/", "\u00c4", 0, 1.5},
      {"/x/", "T", 1'000'000'000'000, 2.5},
  };
  struct Case {
    TqorDirListSort sort;
    TqorSortDirection direction;
    QStringList names;
  };
  // Entries with equal paths are ordered by name, and "/x/sub/" sorts after "/x/".
  const Case lCases[] = {
      // Zero-padded sizes: 9 before 10, and 2 GiB and more, up to 13 digits, stay in order.
      {dsSize, dsUp, {"\u00c4", "b", "a", "Z", "\u00e4", "T"}},
      {dsSize, dsDown, {"T", "\u00e4", "Z", "a", "b", "\u00c4"}},
      // Only ASCII letters are folded; the rest compares by code unit.
      {dsName, dsUp, {"a", "b", "T", "Z", "\u00c4", "\u00e4"}},
      {dsName, dsDown, {"\u00e4", "\u00c4", "Z", "T", "b", "a"}},
      {dsPath, dsUp, {"b", "T", "Z", "\u00c4", "\u00e4", "a"}},
      {dsDate, dsUp, {"\u00c4", "T", "\u00e4", "a", "Z", "b"}},
      {dsDate, dsDown, {"b", "Z", "a", "\u00e4", "T", "\u00c4"}},
  };
  for (const Case& c : lCases) {
    TqorDirList lList;
    for (const Item& lItem : lItems) lList.Add({lItem.path, lItem.name, lItem.size, lItem.days, ceFiles});
    lList.Sort(c.sort, c.direction);
    EXPECT_EQ(NamesOf(lList), c.names) << int(c.sort) << "/" << int(c.direction);
  }
}

TEST(DirListSort, ItemAccessChecksTheIndex) {
  TqorDirList lList;
  lList.Add({"/x/", "a", 1, 0.0, ceFiles});
  lList.SetItem(0, {"/y/", "b", 2, 1.0, ceFolders});
  EXPECT_EQ(lList.GetItem(0).ctFilename, "b");
  // Both -1 and the count, one past the last index, throw for reading and writing.
  for (int lIndex : {-1, 1}) {
    EXPECT_THROW(lList.GetItem(lIndex), std::out_of_range) << lIndex;
    EXPECT_THROW(lList.SetItem(lIndex, {}), std::out_of_range) << lIndex;
  }
}

TEST(DirListSort, LargeFilesKeepExactSizesAndOrder) {
  QTemporaryDir lRoot;
  ASSERT_TRUE(lRoot.isValid());
  // 3 GiB plus one byte and exactly 2 GiB do not fit a signed 32-bit int, so truncation would
  // break size or order.
  const std::pair<const char*, std::int64_t> lFiles[] = {
      {"big.bin", (std::int64_t{3} << 30) + 1}, {"small.bin", 9}, {"twogib.bin", std::int64_t{1} << 31}};
  bool lSparse = true;
  for (const auto& [lName, lSize] : lFiles) {
    QFile lFile(lRoot.filePath(lName));
    ASSERT_TRUE(lFile.open(QIODevice::WriteOnly));
    // resize extends the file without writing data; any failure switches to sizes set by hand.
    lSparse = lSparse && lFile.resize(lSize);
  }
  TqorDirList lList;
  lList.Scan(lRoot.path() + "/*.bin", ceFiles, {}, false);
  ASSERT_EQ(lList.Count(), 3);
  for (int i = 0; i < lList.Count(); ++i) {
    TqorDirListEntry lEntry = lList.GetItem(i);
    const auto lFile = std::find_if(std::begin(lFiles), std::end(lFiles),
                                    [&](const auto& f) { return lEntry.ctFilename == f.first; });
    if (lSparse) {
      EXPECT_EQ(lEntry.clFileSize, lFile->second) << lFile->first;
    } else {
      // No sparse files on this file system: give the entries the sizes by hand.
      lEntry.clFileSize = lFile->second;
      lList.SetItem(i, lEntry);
    }
  }
  lList.Sort(dsSize, dsUp);
  EXPECT_EQ(NamesOf(lList), QStringList({"small.bin", "twogib.bin", "big.bin"}));
  lList.Sort(dsSize, dsDown);
  EXPECT_EQ(NamesOf(lList), QStringList({"big.bin", "twogib.bin", "small.bin"}));
}
