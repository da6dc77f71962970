#include "qorDocumentFolder.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

TEST(DocumentFolder, OnlyTheLastComponentOfTheServersPathCounts) {
  QTemporaryDir lDir;
  const TqorDocumentFolder lFolder(lDir.path());
  struct {
    const char* server;
    const char* local;  // null: refused
  } const lCases[] = {
      {"Brief.pdf", "Brief.pdf"},
      {"C:\\Users\\anna\\Brief.pdf", "Brief.pdf"},
      {"/etc/passwd", "passwd"},
      {"../../.bashrc", ".bashrc"},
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
      EXPECT_EQ(*lPath, QDir(lDir.path()).filePath(QString::fromUtf8(c.local)));
    }
  }
}

TEST(DocumentFolder, SavesLoadsAndReportsMissingFiles) {
  QTemporaryDir lDir;
  const TqorDocumentFolder lFolder(lDir.path());
  const QByteArray lData("%PDF-1.4\n\0binary", 16);
  const QString lPath = lFolder.Save(QStringLiteral("C:\\x\\Brief.pdf"), lData);
  EXPECT_EQ(lFolder.Load(QStringLiteral("/anywhere/Brief.pdf")), lData);
  EXPECT_EQ(lFolder.Save(QStringLiteral("Brief.pdf"), QByteArray("neu")), lPath) << "replaces the older one";
  EXPECT_EQ(lFolder.Load(QStringLiteral("Brief.pdf")), QByteArray("neu"));
  EXPECT_THROW(lFolder.Load(QStringLiteral("fehlt.pdf")), std::runtime_error);
  EXPECT_THROW(lFolder.Save(QStringLiteral(".."), lData), std::runtime_error);
  const TqorDocumentFolder lGone(lDir.path() + QStringLiteral("/nicht-da"));
  EXPECT_THROW(lGone.Save(QStringLiteral("a.pdf"), lData), std::runtime_error);
}
