#include "qorProtocolCommand.h"
#include "qorProtocolErrors.h"
#include "qorZlib.h"
#include "wire_helpers.h"

#include <QImage>

#include <gtest/gtest.h>

namespace {

// Writes the parameters of pcCommand and parses them back in a fresh command.
std::unique_ptr<TqorBaseProtocolCommand> RoundTrip(TqorBaseProtocolCommand& pcCommand) {
  auto lReceived = Received(ParamsOf(pcCommand));
  lReceived->ReadParams();
  EXPECT_EQ(lReceived->Size(), 0);
  return lReceived;
}

}  // namespace

TEST(ParamsRead, EveryKindComesBackWithItsValue) {
  QImage lImage(3, 2, QImage::Format_RGB32);
  lImage.fill(qRgb(10, 20, 30));
  lImage.setPixel(2, 1, qRgb(200, 100, 0));
  const QByteArray lContent("\x00\x01 content \xFF", 13);

  TqorProtocolCommand lCommand(1);
  lCommand.Add<TqorProtocolByteParam>(200);
  lCommand.Add<TqorProtocolIntegerParam>(-123456);
  lCommand.Add<TqorProtocolStringParam>("Gr\xFC\xDF" "e");
  lCommand.Add<TqorProtocolStreamParam>(lContent);
  lCommand.Add<TqorProtocolBitmapParam>(lImage);
  lCommand.Add<TqorProtocolCompressedStreamParam>(lContent.repeated(100));
  lCommand.Add<TqorProtocolBooleanParam>(true);
  lCommand.Add<TqorProtocolDateTimeParam>(45000.25);

  auto lRead = RoundTrip(lCommand);
  ASSERT_EQ(lRead->ParamCount(), 8);
  EXPECT_EQ(lRead->ParamAs<TqorProtocolByteParam>(0)->Value(), 200);
  EXPECT_EQ(lRead->ParamAs<TqorProtocolIntegerParam>(1)->Value(), -123456);
  EXPECT_EQ(lRead->ParamAs<TqorProtocolStringParam>(2)->Value(), "Gr\xFC\xDF" "e");
  EXPECT_EQ(lRead->ParamAs<TqorProtocolStreamParam>(3)->Value(), lContent);
  const QImage& lBack = lRead->ParamAs<TqorProtocolBitmapParam>(4)->Value();
  ASSERT_EQ(lBack.size(), lImage.size());
  EXPECT_EQ(lBack.pixel(2, 1), lImage.pixel(2, 1));
  EXPECT_EQ(lBack.pixel(0, 0), lImage.pixel(0, 0));
  EXPECT_EQ(lRead->ParamAs<TqorProtocolCompressedStreamParam>(5)->Value(), lContent.repeated(100));
  EXPECT_TRUE(lRead->ParamAs<TqorProtocolBooleanParam>(6)->Value());
  EXPECT_EQ(lRead->ParamAs<TqorProtocolDateTimeParam>(7)->Value(), 45000.25);
}

TEST(ParamsRead, CompressedStreamTravelsDeflatedAndSizedByItsCompressedLength) {
  const QByteArray lContent(100000, 'x');
  TqorProtocolCommand lCommand(1);
  lCommand.Add<TqorProtocolCompressedStreamParam>(lContent);
  const std::string lParams = ParamsOf(lCommand);
  const QByteArray lDeflated = ZlibCompress(lContent);
  EXPECT_EQ(lParams.size(), static_cast<std::size_t>(5 + lDeflated.size()));
  EXPECT_LT(lParams.size(), 1000u);
  EXPECT_EQ(lParams.substr(5), lDeflated.toStdString());
}

TEST(ParamsRead, StringStopsAtZeroByteButConsumesItsLength) {
  auto lRead = Received(Bytes("03 05 00 00 00 61 62 00 63 64  02 07 00 00 00"));
  lRead->ReadParams();
  ASSERT_EQ(lRead->ParamCount(), 2);
  EXPECT_EQ(lRead->ParamAs<TqorProtocolStringParam>(0)->Value(), "ab");
  EXPECT_EQ(lRead->ParamAs<TqorProtocolIntegerParam>(1)->Value(), 7);
}

TEST(ParamsRead, ExistingParametersStay) {
  auto lRead = Received(Bytes("08 01"));
  lRead->Add<TqorProtocolByteParam>(1);
  lRead->ReadParams();
  EXPECT_EQ(lRead->ParamCount(), 2);
}

TEST(ParamsRead, BadBytesRaiseAProtocolErrorAndKeepWhatWasRead) {
  struct Case {
    const char* name;
    const char* hex;
    int readBefore;
  };
  const Case lCases[] = {
      {"unknown kind 0", "02 01 00 00 00 00", 1},
      {"unknown kind 11", "0B 00", 0},
      {"truncated integer", "02 01 00", 0},
      {"string longer than the command", "03 10 00 00 00 61 62", 0},
      {"negative string length", "03 FF FF FF FF", 0},
      {"negative stream length", "04 FE FF FF FF 00", 0},
      {"stream longer than the command", "04 05 00 00 00 01", 0},
      {"encrypted string longer than the command", "09 40 00 00 00 41", 0},
      {"buffered stream longer than the command", "08 00 07 09 00 00 00 01", 1},
      {"no zlib stream", "06 04 00 00 00 01 02 03 04", 0},
      {"truncated zlib stream", "06 04 00 00 00 78 9C 03 00", 0},
      {"bitmap that is no BMP", "05 0B 00 00 00 78 9C 4B 4C 4A 06 00 02 4D 01 27", 0},
      {"date-time cut short", "0A 00 00 00", 0},
  };
  for (const Case& c : lCases) {
    auto lRead = Received(Bytes(c.hex));
    EXPECT_THROW(lRead->ReadParams(), EqorProtocolError) << c.name;
    EXPECT_EQ(lRead->ParamCount(), c.readBefore) << c.name;
  }
}

TEST(ParamsRead, InflationStopsAtTheLimit) {
  const QByteArray lBomb = ZlibCompress(QByteArray(1 << 20, '\0'));
  EXPECT_EQ(ZlibInflate(lBomb, 1 << 20).size(), 1 << 20);
  EXPECT_THROW(ZlibInflate(lBomb, (1 << 20) - 1), EqorProtocolError);
}

TEST(ParamsRead, PushThenPopRebuildsTheParameters) {
  TqorProtocolCommand lCommand(1);
  lCommand.Add<TqorProtocolIntegerParam>(42);
  lCommand.Add<TqorProtocolStringParam>("text");
  lCommand.Add<TqorProtocolStreamParam>(QByteArray("xyz"));
  TqorBaseProtocolParam* lOld = &lCommand.GetParam(0);
  lCommand.PushParams();
  EXPECT_EQ(lCommand.Size(), 0) << "push writes to the save buffer, not the data buffer";
  lCommand.PopParams();
  ASSERT_EQ(lCommand.ParamCount(), 3);
  EXPECT_NE(&lCommand.GetParam(0), lOld);
  EXPECT_EQ(lCommand.ParamAs<TqorProtocolIntegerParam>(0)->Value(), 42);
  EXPECT_EQ(lCommand.ParamAs<TqorProtocolStringParam>(1)->Value(), "text");
  EXPECT_EQ(lCommand.ParamAs<TqorProtocolStreamParam>(2)->Value(), QByteArray("xyz"));
  EXPECT_EQ(lCommand.Size(), 0);
  // The save buffer is empty again: a second pop has nothing to rebuild.
  lCommand.PopParams();
  EXPECT_EQ(lCommand.ParamCount(), 0);
}

TEST(ParamsRead, RegistryLookups) {
  const auto& lRegister = ParamsRegister();
  EXPECT_EQ(lRegister.Count(), 10);
  EXPECT_EQ(lRegister.ItemByID(0), nullptr);
  EXPECT_EQ(lRegister.ItemByID(11), nullptr);
  ASSERT_NE(lRegister.ItemByID(9), nullptr);
  EXPECT_STREQ(lRegister.ItemByID(9)->ParamClass().ctName, "EncryptedString");
  for (int i = 0; i < lRegister.Count(); ++i) {
    EXPECT_EQ(lRegister.Items(i).ID(), i + 1);
    EXPECT_EQ(lRegister.ItemByClass(lRegister.Items(i).ParamClass().ccType)->ID(), i + 1);
  }
}
