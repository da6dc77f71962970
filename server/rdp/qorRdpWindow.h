#pragma once
// The one window of the remote program as the client sees it: a window
// order that makes the client map a top-level window, and the window's
// pixels (a solid face with a darker title band) drawn into the client's
// desktop as uncompressed surface bits.
//
// Threads: the session's thread only.

#include <freerdp/freerdp.h>

#include <cstdint>
#include <string>

class TqorRdpWindow {
 public:
  // The id the client's system commands name the window by.
  static constexpr std::uint32_t clWindowId = 0x00020001;

  // pcContext is not owned and must outlive the window.
  TqorRdpWindow(rdpContext* pcContext, std::string ptTitle)
      : ccContext(pcContext), ctTitle(std::move(ptTitle)) {}

  bool Shown() const { return cbShown; }
  bool Show();
  bool Delete();

 private:
  bool SendCreate();
  bool SendPixels();

  rdpContext* ccContext;  // not owned
  std::string ctTitle;
  bool cbShown = false;
};
