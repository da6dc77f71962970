/*
 * Checks how received bytes become parameters: ReadParams parses the data buffer of a command
 * built by Received into typed parameters, throwing EqorProtocolError on unknown kinds, lengths
 * past the end, bad zlib or BMP data and anything over the command's read budget. Parameters
 * parsed before a failure stay in the command, which the tables check through readBefore. Other
 * tests cover the zlib inflation limit, PushParams and PopParams, the register that maps kind IDs
 * to classes, and the default budgets of client and server endpoints.
 */
#include "qorAppData.h"
#include "qorProtocolBufferedStreamParam.h"
#include "qorProtocolCommand.h"
#include "qorProtocolEndpoint.h"
#include "qorProtocolErrors.h"
#include "qorZlib.h"
#include "wire_helpers.h"

#include <QDir>
#include <QImage>

#include <functional>

#include <gtest/gtest.h>

namespace {

// Writes the parameters of pcCommand and parses them back in a fresh command.
std::unique_ptr<TqorBaseProtocolCommand> RoundTrip(TqorBaseProtocolCommand& pcCommand) {
  auto lReceived = Received(ParamsOf(pcCommand));
  lReceived->ReadParams();
  // A Size of 0 after reading shows every byte was consumed; a written length that disagreed with
  // the bytes read would leave some behind.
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
  // Comparing the changed corner and an untouched one would catch rows stored in reverse order.
  EXPECT_EQ(lBack.pixel(2, 1), lImage.pixel(2, 1));
  EXPECT_EQ(lBack.pixel(0, 0), lImage.pixel(0, 0));
  EXPECT_EQ(lRead->ParamAs<TqorProtocolCompressedStreamParam>(5)->Value(), lContent.repeated(100));
  EXPECT_TRUE(lRead->ParamAs<TqorProtocolBooleanParam>(6)->Value());
  // 45000.25 is exactly representable as a double, so the exact comparison holds.
  EXPECT_EQ(lRead->ParamAs<TqorProtocolDateTimeParam>(7)->Value(), 45000.25);
}

TEST(ParamsRead, CompressedStreamTravelsDeflatedAndSizedByItsCompressedLength) {
  const QByteArray lContent(100000, 'x');
  TqorProtocolCommand lCommand(1);
  lCommand.Add<TqorProtocolCompressedStreamParam>(lContent);
  const std::string lParams = ParamsOf(lCommand);
  const QByteArray lDeflated = ZlibCompress(lContent);
  // 5 is one kind byte plus a four-byte length that holds the deflated size rather than the 100000
  // content bytes; the value bytes equal ZlibCompress output exactly.
  EXPECT_EQ(lParams.size(), static_cast<std::size_t>(5 + lDeflated.size()));
  EXPECT_LT(lParams.size(), 1000u);
  EXPECT_EQ(lParams.substr(5), lDeflated.toStdString());
}

TEST(ParamsRead, StringStopsAtZeroByteButConsumesItsLength) {
  // Trace: kind 03, length 5, bytes 61 62 00 63 64; the value ends at the 00 as ab, yet the reader
  // moves past all five bytes, so 02 07 00 00 00 reads as Integer 7.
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
  // ReadParams appends to parameters already present: one added by hand plus one read gives 2.
  EXPECT_EQ(lRead->ParamCount(), 2);
}

TEST(ParamsRead, BadBytesRaiseAProtocolErrorAndKeepWhatWasRead) {
  struct Case {
    const char* name;
    const char* hex;
    int readBefore;
  };
  // readBefore counts the parameters complete before the bad one: the Integer in unknown kind 0
  // and the Boolean in the buffered stream row are kept. Kinds 0 and 11 lie outside the register's
  // IDs 1 to 10.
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
  // The limit is inclusive: exactly 1 MiB of output passes, and one byte less throws instead of
  // returning a cut result.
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
  // Pop builds new parameter objects; lOld is only compared, never dereferenced.
  EXPECT_NE(&lCommand.GetParam(0), lOld);
  EXPECT_EQ(lCommand.ParamAs<TqorProtocolIntegerParam>(0)->Value(), 42);
  EXPECT_EQ(lCommand.ParamAs<TqorProtocolStringParam>(1)->Value(), "text");
  EXPECT_EQ(lCommand.ParamAs<TqorProtocolStreamParam>(2)->Value(), QByteArray("xyz"));
  EXPECT_EQ(lCommand.Size(), 0);
  // The save buffer is empty again: a second pop has nothing to rebuild.
  lCommand.PopParams();
  // Unlike ReadParams, PopParams replaces the list: the three parameters are gone after this empty
  // pop.
  EXPECT_EQ(lCommand.ParamCount(), 0);
}

TEST(ParamsRead, RegistryLookups) {
  const auto& lRegister = ParamsRegister();
  // Ten kinds with IDs 1 to 10 in Items order; 0 and 11 have no entry, and looking up a class by
  // its type gives the same ID back.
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

namespace {

// Returns the parameter bytes of a command filled by pcFill, ready to hand to Received.
std::string ParamsFilledBy(const std::function<void(TqorProtocolCommand&)>& pcFill) {
  TqorProtocolCommand lCommand(1);
  pcFill(lCommand);
  return ParamsOf(lCommand);
}

// Sets only the value-byte and parameter-count limits; the other budget fields keep their
// defaults.
TqorReadBudget BudgetOf(std::int64_t plValueBytes, int plParams) {
  TqorReadBudget lBudget;
  lBudget.clMaxValueBytes = plValueBytes;
  lBudget.clMaxParams = plParams;
  return lBudget;
}

}  // namespace

TEST(ParamsRead, ACommandOverItsReadBudgetIsRefused) {
  // A megabyte of zeros deflates to about a kilobyte: what a hostile peer
  // sends to make a small command cost much memory.
  const QByteArray lZeros(1 << 20, '\0');
  QImage lImage(64, 64, QImage::Format_RGB32);  // about 16 KiB as BMP, a few hundred bytes deflated
  lImage.fill(Qt::white);
  const auto lBooleans = [](int plCount) {
    return ParamsFilledBy([plCount](TqorProtocolCommand& c) {
      for (int i = 0; i < plCount; ++i) c.Add<TqorProtocolBooleanParam>(true);
    });
  };
  struct Case {
    const char* name;
    std::string params;
    TqorReadBudget budget;
    bool accepted;
    int readBefore;
  };
  // The byte budget is inclusive and summed over parameters of any kind: two compressed 40000-byte
  // streams make 80000 > 79999, a 100-byte stream and a 100-byte compressed one 200 > 199, two
  // 60-character strings 120 > 100, and in each the first parameter fits and stays read.
  // Compressed streams and bitmaps count at their inflated size.
  const Case lCases[] = {
      {"zlib bomb over the budget",
       ParamsFilledBy([&](TqorProtocolCommand& c) { c.Add<TqorProtocolCompressedStreamParam>(lZeros); }),
       BudgetOf(lZeros.size() - 1, 16), false, 0},
      {"zlib bomb of exactly the budget",
       ParamsFilledBy([&](TqorProtocolCommand& c) { c.Add<TqorProtocolCompressedStreamParam>(lZeros); }),
       BudgetOf(lZeros.size(), 16), true, 1},
      {"compressed streams each within the budget, together over it", ParamsFilledBy([&](TqorProtocolCommand& c) {
         c.Add<TqorProtocolCompressedStreamParam>(lZeros.left(40000));
         c.Add<TqorProtocolCompressedStreamParam>(lZeros.left(40000));
       }),
       BudgetOf(79999, 16), false, 1},
      {"a stream and a compressed stream add up", ParamsFilledBy([&](TqorProtocolCommand& c) {
         c.Add<TqorProtocolStreamParam>(lZeros.left(100));
         c.Add<TqorProtocolCompressedStreamParam>(lZeros.left(100));
       }),
       BudgetOf(199, 16), false, 1},
      {"strings add up", ParamsFilledBy([](TqorProtocolCommand& c) {
         c.Add<TqorProtocolStringParam>(std::string(60, 's'));
         c.Add<TqorProtocolStringParam>(std::string(60, 's'));
       }),
       BudgetOf(100, 16), false, 1},
      {"a bitmap counts inflated",
       ParamsFilledBy([&](TqorProtocolCommand& c) { c.Add<TqorProtocolBitmapParam>(lImage); }),
       BudgetOf(1000, 16), false, 0},
      {"a buffered stream over the budget",
       ParamsFilledBy([&](TqorProtocolCommand& c) { c.Add<TqorProtocolBufferedStreamParam>(lZeros.left(100)); }),
       BudgetOf(99, 16), false, 0},
      {"one parameter more than allowed", lBooleans(5), BudgetOf(1000, 4), false, 4},
      {"as many parameters as allowed", lBooleans(4), BudgetOf(1000, 4), true, 4},
  };
  for (const Case& c : lCases) {
    SCOPED_TRACE(c.name);
    auto lRead = Received(c.params);
    lRead->SetReadBudget(c.budget);
    if (c.accepted) {
      EXPECT_NO_THROW(lRead->ReadParams());
      // An accepted read must also consume the whole buffer.
      EXPECT_EQ(lRead->Size(), 0);
    } else {
      EXPECT_THROW(lRead->ReadParams(), EqorProtocolError);
    }
    // On refusal the parameters read before the limit stay: four of the five Booleans, for
    // example.
    EXPECT_EQ(lRead->ParamCount(), c.readBefore);
  }
}

TEST(ParamsRead, AClientRefusesKindsItNeverReceivesBeforeReadingTheirValue) {
  QImage lImage(2, 2, QImage::Format_RGB32);
  lImage.fill(Qt::black);
  // Each sample comes from the real writer, so the valid rows hold well-formed bytes of their
  // kind.
  const std::string lBitmap =
      ParamsFilledBy([&](TqorProtocolCommand& c) { c.Add<TqorProtocolBitmapParam>(lImage); });
  const std::string lBuffered =
      ParamsFilledBy([](TqorProtocolCommand& c) { c.Add<TqorProtocolBufferedStreamParam>(QByteArray("abc")); });
  const std::string lCompressed =
      ParamsFilledBy([](TqorProtocolCommand& c) { c.Add<TqorProtocolCompressedStreamParam>(QByteArray("abc")); });
  const std::string lStream =
      ParamsFilledBy([](TqorProtocolCommand& c) { c.Add<TqorProtocolStreamParam>(QByteArray("abc")); });
  struct Case {
    const char* name;
    std::string params;
    const char* clientRefusal;  // null: the client reads it as the server does
    bool valid;
  };
  // The rows with a length past the command show that the client refuses by kind first: its error
  // names the kind, not the length, while the server, which accepts these kinds, throws only when
  // it reaches the bad length.
  const Case lCases[] = {
      {"bitmap", lBitmap, "Bitmap parameter", true},
      {"bitmap whose length points past the command", Bytes("05 FF FF FF 7F 00"), "Bitmap parameter", false},
      {"buffered stream", lBuffered, "BufferedStream parameter", true},
      {"buffered stream whose length points past the command", Bytes("07 FF FF FF 7F 00"), "BufferedStream parameter",
       false},
      {"compressed stream", lCompressed, nullptr, true},
      {"stream", lStream, nullptr, true},
  };
  const QString lFolder = AppData().TempFolder(QStringLiteral("Client"));
  const QStringList lBefore = QDir(lFolder).entryList(QDir::Files);
  for (const Case& c : lCases) {
    SCOPED_TRACE(c.name);
    auto lClient = Received(c.params);
    // The client reads with the endpoint default for the Client range; the server below reads the
    // same bytes with the Server default.
    lClient->SetReadBudget(TqorProtocolEndpoint::DefaultReadBudget(TqorIdRange::Client));
    if (c.clientRefusal != nullptr) {
      try {
        lClient->ReadParams();
        // Reaching here means the client read a kind it must refuse.
        ADD_FAILURE() << "read";
      } catch (const EqorProtocolError& e) {
        EXPECT_NE(std::string(e.what()).find(c.clientRefusal), std::string::npos) << e.what();
      }
      // The refusal leaves no parameter behind.
      EXPECT_EQ(lClient->ParamCount(), 0);
    } else {
      EXPECT_NO_THROW(lClient->ReadParams());
    }

    auto lServer = Received(c.params);
    lServer->SetReadBudget(TqorProtocolEndpoint::DefaultReadBudget(TqorIdRange::Server));
    if (c.valid) {
      EXPECT_NO_THROW(lServer->ReadParams());
      EXPECT_EQ(lServer->ParamCount(), 1);
    } else {
      EXPECT_THROW(lServer->ReadParams(), EqorProtocolError);
    }
  }
  // A refused buffered stream never made its temporary file. Other tests
  // running in parallel share the folder: only a new file counts.
  for (const QString& lName : QDir(lFolder).entryList(QDir::Files))
    EXPECT_TRUE(lBefore.contains(lName)) << lName.toStdString();
}
