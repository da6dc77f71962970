#pragma once
// A list of the files and folders that match a Windows-style file mask,
// filtered by file kind, optionally through all sub-folders, and sortable.
// The scanner upload lists its folders with it.

#include <QString>

#include <cstdint>
#include <initializer_list>
#include <vector>

enum TQorFileType : std::uint8_t {
  dsFile,
  dsHidden,
  dsReadOnly,
  dsSystem,
  dsFolder,
  dsArchive,
  dsUnknown,
  dsSymLink,
  dsLink,
  dsBlock,
  dsChar,
  dsFifo,
  dsSocket
};

// A set of TQorFileType in 16 bits: bit n stands for the kind with ordinal n.
class TQorFileTypes {
 public:
  constexpr TQorFileTypes() = default;
  constexpr TQorFileTypes(std::initializer_list<TQorFileType> pcTypes) {
    for (TQorFileType lType : pcTypes) clBits = static_cast<std::uint16_t>(clBits | BitOf(lType));
  }
  static constexpr TQorFileTypes FromBits(std::uint16_t plBits) {
    TQorFileTypes lTypes;
    lTypes.clBits = plBits;
    return lTypes;
  }

  constexpr std::uint16_t Bits() const { return clBits; }
  constexpr bool IsEmpty() const { return clBits == 0; }
  constexpr bool Contains(TQorFileType peType) const { return (clBits & BitOf(peType)) != 0; }
  constexpr bool Intersects(TQorFileTypes peOther) const { return (clBits & peOther.clBits) != 0; }
  constexpr TQorFileTypes& Include(TQorFileType peType) {
    clBits = static_cast<std::uint16_t>(clBits | BitOf(peType));
    return *this;
  }
  constexpr TQorFileTypes& Exclude(TQorFileType peType) {
    clBits = static_cast<std::uint16_t>(clBits & ~BitOf(peType));
    return *this;
  }

  friend constexpr TQorFileTypes operator|(TQorFileTypes peA, TQorFileTypes peB) {
    return FromBits(static_cast<std::uint16_t>(peA.clBits | peB.clBits));
  }
  friend constexpr TQorFileTypes operator&(TQorFileTypes peA, TQorFileTypes peB) {
    return FromBits(static_cast<std::uint16_t>(peA.clBits & peB.clBits));
  }
  friend constexpr bool operator==(TQorFileTypes peA, TQorFileTypes peB) = default;

 private:
  static constexpr std::uint16_t BitOf(TQorFileType peType) {
    return static_cast<std::uint16_t>(1u << static_cast<unsigned>(peType));
  }
  std::uint16_t clBits = 0;
};

enum TqorDirListSort : std::uint8_t { dsPath, dsName, dsDate, dsSize };
enum TqorSortDirection : std::uint8_t { dsUp, dsDown };

struct TqorDirListEntry {
  QString ctPath;              // folder of the entry, ending with '/' (the mask's folder part)
  QString ctFilename;          // name without folder
  std::int64_t clFileSize = 0; // bytes; 0 for folders
  double cdtFileDate = 0.0;    // last write, days since 1899-12-30 local time, whole seconds
  TQorFileTypes ceFileType;

  friend bool operator==(const TqorDirListEntry&, const TqorDirListEntry&) = default;
};

class TqorDirList {
 public:
  // Appends the entries that match ptSearchPath (folder part + Windows file
  // mask) whose kinds share one with peInclude and none with peExclude. Names
  // beginning with '.' are never listed. pbRecursiv also scans every
  // sub-folder with the same mask, except folders whose names begin with '.'
  // and symbolic links to folders (which could lead in circles). A missing
  // folder or a mask that matches nothing adds nothing.
  void Scan(const QString& ptSearchPath, TQorFileTypes peInclude, TQorFileTypes peExclude, bool pbRecursiv);
  // Entries with equal keys keep their order.
  void Sort(TqorDirListSort peSort, TqorSortDirection peDirection);

  int Count() const { return static_cast<int>(ccItems.size()); }
  // Both throw std::out_of_range for an index outside 0..Count()-1.
  TqorDirListEntry GetItem(int plIndex) const;
  void SetItem(int plIndex, const TqorDirListEntry& pcValue);
  void Add(const TqorDirListEntry& pcValue) { ccItems.push_back(pcValue); }
  void Clear() { ccItems.clear(); }

 private:
  void ScanFolder(const QString& ptFolder, const QString& ptMask, TQorFileTypes peInclude, TQorFileTypes peExclude,
                  bool pbRecursiv);

  std::vector<TqorDirListEntry> ccItems;
};

// Windows file-mask matching of a file name (no folder): '?' is one
// character, '*' any run of them, ASCII letters match either case. "*" and
// "*.*" match every name; a mask ending in ".*" also matches the name without
// that extension ("abc.*" matches "abc"); a mask ending in "." matches only
// names without a '.'.
bool MatchesFileMask(const QString& ptMask, const QString& ptName);
