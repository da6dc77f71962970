#include "qorFileDialogs.h"

#include <gtest/gtest.h>

TEST(FileDialogs, TheServersFilterBecomesQtsFilter) {
  struct {
    const char* windows;
    const char* qt;
  } const lCases[] = {
      {"PDF-Dateien|*.pdf", "PDF-Dateien (*.pdf)"},
      {"Bilder|*.jpg;*.png|Alle Dateien|*.*", "Bilder (*.jpg *.png);;Alle Dateien (*.*)"},
      {"", ""},
      {"ohne Muster", ""},
      {"Klammern (alt)|*.doc", "Klammern alt (*.doc)"},
      {"|*.txt", "*.txt (*.txt)"},
      // Found by fuzz_document_exchange: a ";;" in a name made two filters
      // of one, and a parenthesis in a pattern ended Qt's pattern list.
      {"PDF;;Word|*.pdf|Alle|*.*", "PDF,,Word (*.pdf);;Alle (*.*)"},
      {"Bilder|*.png)|Text|(*.txt", "Bilder (*.png);;Text (*.txt)"},
      {"Leer|()|Alle|*", "Alle (*)"},
  };
  for (const auto& c : lCases) {
    EXPECT_EQ(QtFileFilter(QString::fromUtf8(c.windows)), QString::fromUtf8(c.qt)) << c.windows;
  }
}
