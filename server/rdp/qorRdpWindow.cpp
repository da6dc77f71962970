/*
 * Draws one RAIL window on the client: a fixed 640×480 frame at (120, 90) with a darker 28-row
 * title band over a plain face. Show sends a window-create order through FreeRDP's window update
 * callbacks. It then paints the area in bands of uncompressed surface bits, and marks the window
 * shown only when both steps succeed. Delete sends a delete order for the same id. cbShown makes
 * repeated Show or Delete calls do nothing.
 */
#include "qorRdpWindow.h"

#include <freerdp/update.h>
#include <freerdp/window.h>

#include <QString>

#include <array>
#include <vector>

namespace {

constexpr int clLeft = 120;
constexpr int clTop = 90;
constexpr int clWidth = 640;
constexpr int clHeight = 480;
// The client area begins below this band, at 90 + 28 = 118 on screen, and is 480 − 28 = 452 rows
// high.
constexpr int clTitleHeight = 28;
// Bands of rows keep each surface command far below the client's largest
// reassembled update.
constexpr int clBandRows = 16;
// Stored as 0xAARRGGBB; BandPixels emits the low byte first, giving B, G, R and then 0xFF for each
// pixel.
constexpr std::uint32_t clFaceColour = 0xFF3A7BD5;   // XRGB
constexpr std::uint32_t clTitleColour = 0xFF1E3F73;  // XRGB

std::vector<std::uint8_t> Utf16Of(const std::string& ptText) {
  // Window titles are limited to what one order's length field holds.
  const QString lText = QString::fromStdString(ptText).left(255);
  std::vector<std::uint8_t> lBytes;
  lBytes.reserve(static_cast<std::size_t>(lText.size()) * 2);
  for (const QChar lChar : lText) {
    // Little-endian UTF-16, low byte first: 'A' (0x0041) gives 0x41, 0x00.
    lBytes.push_back(static_cast<std::uint8_t>(lChar.unicode() & 0xFF));
    lBytes.push_back(static_cast<std::uint8_t>(lChar.unicode() >> 8));
  }
  return lBytes;
}

// Rows plTop .. plTop+plRows of the window as 32-bit BGRX, bottom row first
// as the client expects uncompressed surface bits.
std::vector<std::uint8_t> BandPixels(int plTop, int plRows) {
  std::vector<std::uint8_t> lPixels;
  lPixels.reserve(static_cast<std::size_t>(clWidth) * plRows * 4);
  // Rows run from the band's last down to its first; for plTop 16 and plRows 16 that is rows 31
  // down to 16.
  for (int lRow = plTop + plRows - 1; lRow >= plTop; --lRow) {
    // The first band is all title colour; the second has rows 16–27 in title colour and rows 28–31
    // in face colour.
    const std::uint32_t lColour = lRow < clTitleHeight ? clTitleColour : clFaceColour;
    for (int lColumn = 0; lColumn < clWidth; ++lColumn)
      for (int lShift = 0; lShift < 32; lShift += 8) lPixels.push_back(static_cast<std::uint8_t>(lColour >> lShift));
  }
  return lPixels;
}

}  // namespace

bool TqorRdpWindow::Show() {
  if (cbShown) return true;
  if (!SendCreate() || !SendPixels()) return false;
  cbShown = true;
  return true;
}

bool TqorRdpWindow::Delete() {
  if (!cbShown) return true;
  // cbShown drops before sending, so a failed delete is not retried by a second call.
  cbShown = false;
  rdpUpdate* lUpdate = ccContext->update;
  WINDOW_ORDER_INFO lInfo{};
  lInfo.windowId = clWindowId;
  lInfo.fieldFlags = WINDOW_ORDER_TYPE_WINDOW | WINDOW_ORDER_STATE_DELETED;
  // EndPaint runs even when the order failed, and the result is true only if both succeed.
  if (!lUpdate->BeginPaint(ccContext)) return false;
  const bool lSent = lUpdate->window->WindowDelete(ccContext, &lInfo);
  return lUpdate->EndPaint(ccContext) && lSent;
}

bool TqorRdpWindow::SendCreate() {
  rdpUpdate* lUpdate = ccContext->update;
  // Without a window-create callback the window cannot be made, so Show fails before painting.
  if (!lUpdate->window || !lUpdate->window->WindowCreate) return false;
  std::vector<std::uint8_t> lTitle = Utf16Of(ctTitle);
  // One rectangle, relative to the window, covering all of it, serves as both its shape and its
  // visible region.
  std::array<RECTANGLE_16, 1> lWindowRects{{{0, 0, clWidth, clHeight}}};
  std::array<RECTANGLE_16, 1> lVisibleRects{{{0, 0, clWidth, clHeight}}};

  WINDOW_ORDER_INFO lInfo{};
  lInfo.windowId = clWindowId;
  // These flags name which state fields the order carries; each field filled in below has its flag
  // here.
  lInfo.fieldFlags = WINDOW_ORDER_TYPE_WINDOW | WINDOW_ORDER_STATE_NEW | WINDOW_ORDER_FIELD_OWNER |
                     WINDOW_ORDER_FIELD_STYLE | WINDOW_ORDER_FIELD_SHOW | WINDOW_ORDER_FIELD_TITLE |
                     WINDOW_ORDER_FIELD_CLIENT_AREA_OFFSET | WINDOW_ORDER_FIELD_CLIENT_AREA_SIZE |
                     WINDOW_ORDER_FIELD_WND_OFFSET | WINDOW_ORDER_FIELD_WND_SIZE | WINDOW_ORDER_FIELD_WND_RECTS |
                     WINDOW_ORDER_FIELD_VIS_OFFSET | WINDOW_ORDER_FIELD_VISIBILITY;
  WINDOW_STATE_ORDER lState{};
  lState.ownerWindowId = 0;
  lState.style = WS_VISIBLE | WS_CAPTION | WS_SYSMENU;
  lState.extendedStyle = 0;
  lState.showState = WINDOW_SHOW;
  // A byte count, not a character count: a 10-character title gives 20.
  lState.titleInfo.length = static_cast<UINT16>(lTitle.size());
  lState.titleInfo.string = lTitle.data();
  lState.clientOffsetX = clLeft;
  lState.clientOffsetY = clTop + clTitleHeight;
  lState.clientAreaWidth = clWidth;
  lState.clientAreaHeight = clHeight - clTitleHeight;
  lState.windowOffsetX = clLeft;
  lState.windowOffsetY = clTop;
  lState.windowWidth = clWidth;
  lState.windowHeight = clHeight;
  lState.numWindowRects = static_cast<UINT32>(lWindowRects.size());
  lState.windowRects = lWindowRects.data();
  lState.visibleOffsetX = clLeft;
  lState.visibleOffsetY = clTop;
  lState.numVisibilityRects = static_cast<UINT32>(lVisibleRects.size());
  lState.visibilityRects = lVisibleRects.data();

  if (!lUpdate->BeginPaint(ccContext)) return false;
  const bool lSent = lUpdate->window->WindowCreate(ccContext, &lInfo, &lState);
  return lUpdate->EndPaint(ccContext) && lSent;
}

bool TqorRdpWindow::SendPixels() {
  rdpUpdate* lUpdate = ccContext->update;
  // 480 / 16 gives 30 full bands; std::min trims a last partial band if the sizes stop dividing
  // evenly.
  for (int lTop = 0; lTop < clHeight; lTop += clBandRows) {
    const int lRows = std::min(clBandRows, clHeight - lTop);
    std::vector<std::uint8_t> lPixels = BandPixels(lTop, lRows);
    SURFACE_BITS_COMMAND lCommand{};
    lCommand.cmdType = CMDTYPE_SET_SURFACE_BITS;
    lCommand.destLeft = clLeft;
    // destRight and destBottom lie one past the band: the band at lTop 16 covers screen rows 106
    // to 121, with destBottom 122.
    lCommand.destTop = static_cast<UINT32>(clTop + lTop);
    lCommand.destRight = clLeft + clWidth;
    lCommand.destBottom = static_cast<UINT32>(clTop + lTop + lRows);
    lCommand.bmp.bpp = 32;
    lCommand.bmp.codecID = RDP_CODEC_ID_NONE;
    lCommand.bmp.width = clWidth;
    lCommand.bmp.height = static_cast<UINT16>(lRows);
    // Each band holds 16 rows × 640 pixels × 4 bytes = 40960 bytes.
    lCommand.bmp.bitmapDataLength = static_cast<UINT32>(lPixels.size());
    lCommand.bmp.bitmapData = lPixels.data();
    lCommand.skipCompression = TRUE;
    // A failed band stops painting; Show then leaves the window unmarked even though its create
    // order was already sent.
    if (!lUpdate->SurfaceBits(ccContext, &lCommand)) return false;
  }
  return true;
}
