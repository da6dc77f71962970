#pragma once
// Real displays and a real RDP server for the tests: Xvfb on a display
// number of its own choosing, and FreeRDP's shadow server sharing such a
// display over RDP with NLA against a SAM file, on loopback.

#include "qorTestChild.h"

#include <QImage>
#include <QString>
#include <QTemporaryDir>

#include <memory>
#include <string>

// An X server in memory; stopped by the destructor.
class TqorTestXvfb {
 public:
  explicit TqorTestXvfb(int plWidth = 1024, int plHeight = 768);
  bool Valid() const { return !ctDisplay.empty(); }
  // ":N"
  const std::string& Display() const { return ctDisplay; }
  // The whole screen as the X server holds it (ImageMagick's import).
  QImage Screenshot() const;
  // Makes the root window show pcImage.
  bool ShowImage(const QImage& pcImage) const;
  std::string Errors() const { return ccServer ? ccServer->Errors() : std::string(); }

 private:
  std::unique_ptr<TqorTestChild> ccServer;
  std::string ctDisplay;
  std::unique_ptr<QTemporaryDir> ccDir;
};

// FreeRDP's shadow server on a display of its own, answering on
// 127.0.0.1:Port() for one user; stopped by the destructor (or Kill()).
class TqorTestRdpServer {
 public:
  TqorTestRdpServer(const std::string& ptUser, const std::string& ptPassword);
  bool Valid() const { return clPort > 0; }
  int Port() const { return clPort; }
  const TqorTestXvfb& Screen() const { return ccScreen; }
  void Kill();
  std::string Errors() const;

 private:
  TqorTestXvfb ccScreen{800, 600};
  QTemporaryDir ccDir;
  std::unique_ptr<TqorTestChild> ccServer;
  int clPort = 0;
  std::string ctWhy;  // why it is not valid
};

// Mean difference of two images per channel (0 to 255) after scaling both to
// a small common size: small for the same picture through a lossy codec.
double ImageDistance(const QImage& pcA, const QImage& pcB);
