/*
 * Tests for two special parameter kinds. The encrypted string parameter sends its value as a code
 * of hex digits behind a five-byte prefix, with two digits per byte of the value plus four. The
 * code is the same on every write, does not show values longer than three bytes as plain text, and
 * decodes back to the value; a code it cannot decode reads as empty. The buffered stream parameter
 * keeps its content in a file of its own, in a "Server" folder on the sending side and a "Client"
 * folder after reading. That file goes away together with the parameter.
 */
#include "qorAppData.h"
#include "qorCodePage.h"
#include "qorProtocolBufferedStreamParam.h"
#include "qorProtocolEncryptedStringParam.h"
#include "qorProtocolErrors.h"
#include "qorRCXClass.h"
#include "qorRCXKeys.h"
#include "wire_helpers.h"

#include <QBuffer>
#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

// ---- encrypted string ----------------------------------------------------------

TEST(EncryptedString, EmptyValueIsAnEightDigitCodeThatReadsBackEmpty) {
  TqorProtocolCommand lCommand(1);
  lCommand.Add<TqorProtocolEncryptedStringParam>("");
  const std::string lParams = ParamsOf(lCommand);
  // An empty value gives the five prefix bytes and an eight-digit code, since 2 * (0 + 4) = 8.
  ASSERT_EQ(lParams.size(), 13u);
  EXPECT_EQ(Hex(lParams.substr(0, 5)), "09 08 00 00 00");
  // The code is made only of upper-case hex digits.
  EXPECT_EQ(lParams.find_first_not_of("0123456789ABCDEF", 5), std::string::npos);
  auto lRead = Received(lParams);
  lRead->ReadParams();
  EXPECT_EQ(lRead->ParamAs<TqorProtocolEncryptedStringParam>(0)->Value(), "");
}

TEST(EncryptedString, ValuesTravelAsDeterministicCodes) {
  for (const std::string& lValue : {std::string("0123456789"), std::string("x"),
                                   std::string("\x80 Stra\xDF" "e \x01\xFF", 11), std::string(100, 'q')}) {
    TqorProtocolCommand lCommand(1);
    auto& lParam = lCommand.Add<TqorProtocolEncryptedStringParam>(lValue);
    // Two hex digits per byte of the value plus four; for example, the 100-byte value has a
    // 208-digit code.
    const int lCodeLength = 2 * (static_cast<int>(lValue.size()) + 4);
    EXPECT_EQ(lParam.Size(), 5 + lCodeLength);
    const std::string lFirst = ParamsOf(lCommand);
    const std::string lSecond = ParamsOf(lCommand);
    EXPECT_EQ(lFirst, lSecond) << "no random byte may enter the code";
    EXPECT_EQ(lFirst.size(), static_cast<std::size_t>(lParam.Size()));
    if (lValue.size() > 3) {
      EXPECT_EQ(lFirst.find(lValue), std::string::npos) << "plain text on the wire";
    }
    auto lRead = Received(lFirst);
    lRead->ReadParams();
    EXPECT_EQ(lRead->ParamAs<TqorProtocolEncryptedStringParam>(0)->Value(), lValue);
  }
}

TEST(EncryptedString, TenByteValueHasCodeLength28) {
  TqorProtocolCommand lCommand(1);
  lCommand.Add<TqorProtocolEncryptedStringParam>("abcdefghij");
  // Ten bytes give 2 * (10 + 4) = 28 digits, shown as 0x1C in the length field, and 5 + 28 = 33
  // parameter bytes.
  EXPECT_EQ(lCommand.ParamSize(), 33);
  EXPECT_EQ(Hex(ParamsOf(lCommand).substr(0, 5)), "09 1C 00 00 00");
}

TEST(EncryptedString, ForeignCodeReadsEmptyAndLaterParametersSurvive) {
  TRCXEncoderDecoder lEncoder;
  lEncoder.SetKeyA(CredentialKeyPair().KeyA);
  lEncoder.SetKeyB(CredentialKeyPair().KeyB);
  lEncoder.SetData(QStringLiteral("secret"));
  lEncoder.SetFieldLen(6);
  // A code made outside the parameter, by the encoder with its own keys and a field length of 6.
  lEncoder.Encode();
  std::string lBytes = "\x09";
  const std::int32_t lLength = static_cast<std::int32_t>(lEncoder.Encoded().size());
  lBytes.append(reinterpret_cast<const char*>(&lLength), 4);
  lBytes += lEncoder.Encoded();
  // The string parameter after the code checks that the reader moves past the code's full length,
  // even though the code reads as empty.
  lBytes += Bytes("03 02 00 00 00 6F 6B");
  auto lRead = Received(lBytes);
  lRead->ReadParams();
  ASSERT_EQ(lRead->ParamCount(), 2);
  EXPECT_EQ(lRead->ParamAs<TqorProtocolEncryptedStringParam>(0)->Value(), "");
  EXPECT_EQ(lRead->ParamAs<TqorProtocolStringParam>(1)->Value(), "ok");
}

TEST(EncryptedString, LowerCaseCodeDecodes) {
  const std::string lCode = EncodeProtocolString(QStringLiteral("M\u00FCller"), 6);
  // Decoding also accepts lower-case hex digits, not just the upper-case ones the encoder writes.
  EXPECT_EQ(DecodeProtocolString(QString::fromStdString(lCode).toLower().toStdString()), QStringLiteral("M\u00FCller"));
}

// ---- buffered stream ------------------------------------------------------------

TEST(BufferedStream, ContentLivesInAnOwnerOnlyFileThatGoesWithTheParameter) {
  QBuffer lSource;
  lSource.setData(QByteArray("buffered content"));
  lSource.open(QIODevice::ReadOnly);
  QString lServerFile, lClientFile;
  {
    TqorProtocolCommand lCommand(1);
    auto& lParam = lCommand.Add<TqorProtocolBufferedStreamParam>(&lSource);
    lServerFile = lParam.FileName();
    EXPECT_TRUE(QFileInfo::exists(lServerFile));
    EXPECT_EQ(QFileInfo(lServerFile).dir().dirName(), "Server");
    // The server-side file must not be readable or writable by group or others.
    EXPECT_EQ(QFile::permissions(lServerFile) & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup |
                                                 QFile::WriteOther),
              QFile::Permissions());
    // Five prefix bytes plus the 16 content bytes.
    EXPECT_EQ(lParam.Size(), 5 + 16);

    auto lRead = Received(ParamsOf(lCommand));
    lRead->ReadParams();
    auto* lBack = lRead->ParamAs<TqorProtocolBufferedStreamParam>(0);
    ASSERT_NE(lBack, nullptr);
    lClientFile = lBack->FileName();
    // Reading creates a separate file instead of reusing the sender's.
    EXPECT_NE(lClientFile, lServerFile);
    EXPECT_EQ(QFileInfo(lClientFile).dir().dirName(), "Client");
    EXPECT_TRUE(QFileInfo(lClientFile).fileName().startsWith("dat"));
    EXPECT_TRUE(lClientFile.endsWith(".dat"));
    // The read file is rewound, so readAll sees the whole content.
    EXPECT_EQ(lBack->Value()->pos(), 0);
    EXPECT_EQ(lBack->Value()->readAll(), QByteArray("buffered content"));
  }
  // Both commands, and their parameters with them, end with the scope, and that must remove both
  // files.
  EXPECT_FALSE(QFileInfo::exists(lServerFile));
  EXPECT_FALSE(QFileInfo::exists(lClientFile));
}

TEST(BufferedStream, FailedReadLeavesNoFileBehind) {
  const QString lFolder = AppData().TempFolder(QStringLiteral("Client"));
  const QStringList lBefore = QDir(lFolder).entryList(QDir::Files);
  auto lRead = Received(Bytes("07 00 00 00 00  07 09 00 00 00 01 02"));
  EXPECT_THROW(lRead->ReadParams(), EqorProtocolError);
  // One parameter is held when the read fails. Destroying the command with reset lets any file it
  // made be removed before the folder is compared.
  EXPECT_EQ(lRead->ParamCount(), 1);
  lRead.reset();
  // Other tests running in parallel share the folder and may remove their own
  // files meanwhile: only a file that was not there before counts.
  for (const QString& lName : QDir(lFolder).entryList(QDir::Files))
    EXPECT_TRUE(lBefore.contains(lName)) << lName.toStdString();
}

TEST(BufferedStream, TwoParametersHaveTwoFiles) {
  // A null device gives an empty file, and each parameter gets its own file name.
  TqorProtocolBufferedStreamParam lFirst(nullptr);
  TqorProtocolBufferedStreamParam lSecond(QByteArray("x"));
  EXPECT_NE(lFirst.FileName(), lSecond.FileName());
  EXPECT_EQ(lFirst.Value()->size(), 0);
  EXPECT_EQ(lSecond.Value()->size(), 1);
}
