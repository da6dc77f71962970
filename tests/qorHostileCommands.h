#pragma once
// What a hostile peer fills a command with to make a client take memory or
// decode kinds it must not: a zlib bomb, too many parameters, and the two
// kinds a client never receives. Each case names the refusal the client logs.

#include "qorProtocolBufferedStreamParam.h"
#include "qorProtocolCommand.h"
#include "qorProtocolParams.h"

#include <QImage>

#include <functional>
#include <string>
#include <vector>

struct TqorHostileCase {
  const char* name;
  std::function<void(TqorBaseProtocolCommand&)> fill;
  std::string refusal;
};

// plBombBytes: what the bomb inflates to (its zeros travel as about a
// thousandth of that); plMaxParams: the parameter count the budget allows.
inline std::vector<TqorHostileCase> HostileCommandCases(int plBombBytes, int plMaxParams) {
  return {
      {"zlib bomb",
       [plBombBytes](TqorBaseProtocolCommand& c) {
         c.Add<TqorProtocolCompressedStreamParam>(QByteArray(plBombBytes, 0));
       },
       "inflates beyond"},
      {"too many parameters",
       [plMaxParams](TqorBaseProtocolCommand& c) {
         for (int i = 0; i <= plMaxParams; ++i) c.Add<TqorProtocolBooleanParam>(true);
       },
       "more than " + std::to_string(plMaxParams) + " parameters"},
      {"bitmap",
       [](TqorBaseProtocolCommand& c) {
         QImage lImage(2, 2, QImage::Format_RGB32);
         lImage.fill(Qt::black);
         c.Add<TqorProtocolBitmapParam>(lImage);
       },
       "Bitmap parameter"},
      {"buffered stream", [](TqorBaseProtocolCommand& c) { c.Add<TqorProtocolBufferedStreamParam>(QByteArray("x")); },
       "BufferedStream parameter"},
  };
}
