#include "qorLibFiles.h"

#include "qorDateTime.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

#include <algorithm>
#include <numeric>
#include <stdexcept>

namespace {

char16_t AsciiUpper(char16_t pcChar) {
  return (pcChar >= u'a' && pcChar <= u'z') ? static_cast<char16_t>(pcChar - (u'a' - u'A')) : pcChar;
}

QString AsciiUpper(QString ptText) {
  for (QChar& lChar : ptText) lChar = QChar(AsciiUpper(lChar.unicode()));
  return ptText;
}

// Plain '?'/'*' matching with one backtracking point: on a mismatch the most
// recent '*' takes one more character.
bool MatchesGlob(QStringView ptMask, QStringView ptName) {
  qsizetype lMask = 0;
  qsizetype lName = 0;
  qsizetype lStar = -1;
  qsizetype lStarName = 0;
  while (lName < ptName.size()) {
    if (lMask < ptMask.size() && ptMask[lMask] == u'*') {
      lStar = lMask++;
      lStarName = lName;
    } else if (lMask < ptMask.size() && (ptMask[lMask] == u'?' || ptMask[lMask] == ptName[lName])) {
      ++lMask;
      ++lName;
    } else if (lStar >= 0) {
      lMask = lStar + 1;
      lName = ++lStarName;
    } else {
      return false;
    }
  }
  while (lMask < ptMask.size() && ptMask[lMask] == u'*') ++lMask;
  return lMask == ptMask.size();
}

// Length of the folder part of a search path, its last separator included.
qsizetype FolderPartLength(const QString& ptSearchPath) {
#if defined(Q_OS_WIN)
  return std::max(ptSearchPath.lastIndexOf(u'/'), ptSearchPath.lastIndexOf(u':')) + 1;
#else
  return ptSearchPath.lastIndexOf(u'/') + 1;
#endif
}

// A mask without an extension means names without one: "report" finds the
// file "report", not "report.pdf".
QString NormalisedMask(const QString& ptMask) {
  return ptMask.contains(u'.') ? ptMask : ptMask + u'.';
}

TQorFileTypes KindsOf(const QFileInfo& pcInfo) {
  TQorFileTypes lTypes{pcInfo.isDir() ? dsFolder : dsFile};
  if (pcInfo.fileName().startsWith(u'.')) lTypes.Include(dsHidden);
  if (!pcInfo.permission(QFileDevice::WriteOwner)) lTypes.Include(dsReadOnly);
  return lTypes;
}

double FileDays(const QDateTime& pdtModified) {
  const qint64 lMSecs = pdtModified.toMSecsSinceEpoch();
  const qint64 lSecs = lMSecs / 1000 - (lMSecs % 1000 < 0 ? 1 : 0);
  return DateTimeToDays(QDateTime::fromSecsSinceEpoch(lSecs));
}

QString SortKey(const TqorDirListEntry& pcEntry, TqorDirListSort peSort) {
  switch (peSort) {
    case dsPath:
      return AsciiUpper(pcEntry.ctPath + u'0' + pcEntry.ctFilename);
    case dsName:
      return AsciiUpper(pcEntry.ctFilename);
    case dsDate:
      return DaysToDateTime(pcEntry.cdtFileDate).toString(QStringLiteral("yyyyMMddhhmmss"));
    case dsSize:
      // 20 digits hold every 64-bit size. Offsetting by 2^63 keeps sizes put
      // in by hand below 0 in numeric order too.
      return QString::number(static_cast<std::uint64_t>(pcEntry.clFileSize) ^ (std::uint64_t{1} << 63))
          .rightJustified(20, u'0');
  }
  return {};
}

}  // namespace

bool MatchesFileMask(const QString& ptMask, const QString& ptName) {
  const QString lMask = AsciiUpper(ptMask);
  const QString lName = AsciiUpper(ptName);
  if (lMask.endsWith(u'.')) {
    return !lName.contains(u'.') && MatchesGlob(QStringView(lMask).chopped(1), lName);
  }
  if (lMask.endsWith(QStringLiteral(".*")) && MatchesGlob(QStringView(lMask).chopped(2), lName)) return true;
  return MatchesGlob(lMask, lName);
}

void TqorDirList::Scan(const QString& ptSearchPath, TQorFileTypes peInclude, TQorFileTypes peExclude,
                       bool pbRecursiv) {
  const qsizetype lFolderLength = FolderPartLength(ptSearchPath);
  ScanFolder(ptSearchPath.left(lFolderLength), ptSearchPath.mid(lFolderLength), peInclude, peExclude, pbRecursiv);
}

void TqorDirList::ScanFolder(const QString& ptFolder, const QString& ptMask, TQorFileTypes peInclude,
                             TQorFileTypes peExclude, bool pbRecursiv) {
  const QString lMask = NormalisedMask(ptMask);
  std::vector<QString> lSubFolders;
  // Without QDir::System, devices, pipes, sockets and links to nothing stay
  // out: none of them can be read like a file, and a pipe would block a reader.
  QDirIterator lEntries(ptFolder.isEmpty() ? QStringLiteral(".") : ptFolder,
                        QDir::Dirs | QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
  while (lEntries.hasNext()) {
    const QFileInfo lInfo = lEntries.nextFileInfo();
    const QString lName = lInfo.fileName();
    if (lName.startsWith(u'.')) continue;
    // Entering a linked folder could lead back to where we came from.
    if (pbRecursiv && lInfo.isDir() && !lInfo.isSymLink()) lSubFolders.push_back(lName);
    if (!MatchesFileMask(lMask, lName)) continue;
    const TQorFileTypes lTypes = KindsOf(lInfo);
    if (!lTypes.Intersects(peInclude) || lTypes.Intersects(peExclude)) continue;
    ccItems.push_back(TqorDirListEntry{ptFolder, lName, lInfo.isDir() ? 0 : lInfo.size(),
                                       FileDays(lInfo.lastModified()), lTypes});
  }
  for (const QString& lSub : lSubFolders) {
    ScanFolder(ptFolder + lSub + u'/', ptMask, peInclude, peExclude, pbRecursiv);
  }
}

void TqorDirList::Sort(TqorDirListSort peSort, TqorSortDirection peDirection) {
  if (ccItems.size() < 2) return;
  std::vector<QString> lKeys;
  lKeys.reserve(ccItems.size());
  for (const TqorDirListEntry& lEntry : ccItems) lKeys.push_back(SortKey(lEntry, peSort));
  std::vector<std::size_t> lOrder(ccItems.size());
  std::iota(lOrder.begin(), lOrder.end(), std::size_t{0});
  // QString's operator< compares UTF-16 code units, independent of any locale.
  std::stable_sort(lOrder.begin(), lOrder.end(), [&](std::size_t plA, std::size_t plB) {
    return peDirection == dsUp ? lKeys[plA] < lKeys[plB] : lKeys[plB] < lKeys[plA];
  });
  std::vector<TqorDirListEntry> lSorted;
  lSorted.reserve(ccItems.size());
  for (std::size_t lIndex : lOrder) lSorted.push_back(std::move(ccItems[lIndex]));
  ccItems = std::move(lSorted);
}

TqorDirListEntry TqorDirList::GetItem(int plIndex) const {
  if (plIndex < 0 || plIndex >= Count()) throw std::out_of_range("TqorDirList::GetItem: index out of range");
  return ccItems[static_cast<std::size_t>(plIndex)];
}

void TqorDirList::SetItem(int plIndex, const TqorDirListEntry& pcValue) {
  if (plIndex < 0 || plIndex >= Count()) throw std::out_of_range("TqorDirList::SetItem: index out of range");
  ccItems[static_cast<std::size_t>(plIndex)] = pcValue;
}
