/*
 * Follows one process's top-level windows over a private xcb connection. The constructor connects
 * to the display's screen, interns three atoms and selects structure changes on the root; the
 * socket notifier then calls Drain, which throws the queued events away and, if any came while a
 * pid is set, has Rescan compare a fresh Scan with ccWindows and emit OnChanged on a difference.
 * Scan finds windows through Belongs, matching _NET_WM_PID and reading WM_CLASS. CloseAll scans
 * again and sends WM_DELETE_WINDOW messages. Every request is a blocking round trip on the owning
 * thread.
 */
#include "qorX11Windows.h"

#include <QSocketNotifier>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

namespace {

// A reply of xcb, freed with free() as the library hands it out.
template <class T>
using TqorXcbReply = std::unique_ptr<T, decltype(&std::free)>;

// Frees the reply on every return path; a failed request yields a null pointer, which the callers
// test.
template <class T>
TqorXcbReply<T> Reply(T* pcReply) {
  return TqorXcbReply<T>(pcReply, &std::free);
}

std::uint32_t Atom(xcb_connection_t* pcConnection, const char* ptName) {
  auto lReply = Reply(xcb_intern_atom_reply(
      pcConnection, xcb_intern_atom(pcConnection, 0, static_cast<std::uint16_t>(std::strlen(ptName)), ptName),
      nullptr));
  // With only_if_exists 0 the atom is created when the server lacks it; XCB_ATOM_NONE only when no
  // reply came.
  return lReply ? lReply->atom : static_cast<std::uint32_t>(XCB_ATOM_NONE);
}

}  // namespace

void TqorX11WindowWatch::TqorXcbClose::operator()(xcb_connection_t* pcConnection) const {
  xcb_disconnect(pcConnection);
}

TqorX11WindowWatch::TqorX11WindowWatch(QObject* pcParent) : QObject(pcParent) {
  const char* lDisplay = std::getenv("DISPLAY");
  // Each early return leaves ccConnection null, so Valid() is false and Watch and CloseAll do
  // nothing.
  if (lDisplay == nullptr || *lDisplay == '\0') return;
  int lScreenNumber = 0;
  ccOwned.reset(xcb_connect(nullptr, &lScreenNumber));
  if (xcb_connection_has_error(ccOwned.get()) != 0) return;
  xcb_screen_iterator_t lScreens = xcb_setup_roots_iterator(xcb_get_setup(ccOwned.get()));
  // Moves to the screen chosen by the display name, e.g. screen number 1 picks the second root.
  for (int i = 0; i < lScreenNumber && lScreens.rem > 0; ++i) xcb_screen_next(&lScreens);
  if (lScreens.rem == 0) return;
  clRoot = lScreens.data->root;
  ccConnection = ccOwned.get();
  clPidAtom = Atom(ccConnection, "_NET_WM_PID");
  clProtocolsAtom = Atom(ccConnection, "WM_PROTOCOLS");
  clDeleteAtom = Atom(ccConnection, "WM_DELETE_WINDOW");
  // Our own connection: this mask is ours alone and changes nothing for
  // other clients of the display.
  const std::uint32_t lMask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  // Structure-notify on the root reports mapping, unmapping, creation, destruction and reparenting
  // of its direct children, which covers top-level windows and window-manager frames.
  xcb_change_window_attributes(ccConnection, clRoot, XCB_CW_EVENT_MASK, &lMask);
  xcb_flush(ccConnection);
  ccNotifier = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(ccConnection), QSocketNotifier::Read);
  connect(ccNotifier.get(), &QSocketNotifier::activated, this, &TqorX11WindowWatch::Drain);
}

TqorX11WindowWatch::~TqorX11WindowWatch() = default;

void TqorX11WindowWatch::Watch(qint64 plPid) {
  clPid = plPid;
  // Clearing emits nothing; Rescan emits only when the new pid already has windows.
  ccWindows.clear();
  if (Valid() && clPid > 0) Rescan();
}

int TqorX11WindowWatch::CountOfClass(const QByteArray& ptClass) const {
  int lCount = 0;
  for (const TqorX11Window& w : ccWindows) {
    // For ptClass "RAIL": instance "RAIL", class "RAIL" or class "RAIL:12" count; class "RAILS"
    // does not.
    const bool lNamed = w.ctInstance == ptClass || w.ctClass == ptClass || w.ctClass.startsWith(ptClass + ':');
    lCount += lNamed ? 1 : 0;
  }
  return lCount;
}

void TqorX11WindowWatch::Drain() {
  bool lAny = false;
  // Event contents are not needed, since Scan reads the whole tree again; each one is freed as it
  // is taken.
  while (xcb_generic_event_t* lEvent = xcb_poll_for_event(ccConnection)) {
    std::free(lEvent);
    lAny = true;
  }
  if (xcb_connection_has_error(ccConnection) != 0) {
    // The display went away: nothing more to watch.
    ccNotifier->setEnabled(false);
    ccWindows.clear();
    emit OnChanged();
    return;
  }
  if (lAny && clPid > 0) Rescan();
}

void TqorX11WindowWatch::Rescan() {
  QList<TqorX11Window> lNow = Scan();
  // Compares ids and WM_CLASS in order, so a mere reordering also counts as a change.
  if (lNow == ccWindows) return;
  ccWindows = std::move(lNow);
  emit OnChanged();
}

// Top-level windows are the root's children, or with a reparenting window
// manager the children of its frames.
QList<TqorX11Window> TqorX11WindowWatch::Scan() const {
  QList<TqorX11Window> lFound;
  auto lTree = Reply(xcb_query_tree_reply(ccConnection, xcb_query_tree(ccConnection, clRoot), nullptr));
  // A failed query yields an empty list, which Rescan treats as every window gone.
  if (!lTree) return lFound;
  const xcb_window_t* lChildren = xcb_query_tree_children(lTree.get());
  const int lCount = xcb_query_tree_children_length(lTree.get());
  for (int i = 0; i < lCount; ++i) {
    auto lAttributes = Reply(xcb_get_window_attributes_reply(
        ccConnection, xcb_get_window_attributes(ccConnection, lChildren[i]), nullptr));
    // Unmapped windows and those with an unmapped ancestor are skipped, so hidden windows are not
    // counted.
    if (!lAttributes || lAttributes->map_state != XCB_MAP_STATE_VIEWABLE) continue;
    TqorX11Window lWindow;
    if (Belongs(lChildren[i], lWindow)) {
      lFound.append(lWindow);
      continue;
    }
    // Not the process's own window: looked at as a frame, one level of children deep.
    auto lFrame = Reply(xcb_query_tree_reply(ccConnection, xcb_query_tree(ccConnection, lChildren[i]), nullptr));
    if (!lFrame) continue;
    const xcb_window_t* lInner = xcb_query_tree_children(lFrame.get());
    for (int j = 0; j < xcb_query_tree_children_length(lFrame.get()); ++j) {
      if (Belongs(lInner[j], lWindow)) lFound.append(lWindow);
    }
  }
  return lFound;
}

bool TqorX11WindowWatch::Belongs(std::uint32_t plWindow, TqorX11Window& pcWindow) const {
  auto lPid = Reply(xcb_get_property_reply(
      ccConnection, xcb_get_property(ccConnection, 0, plWindow, clPidAtom, XCB_ATOM_CARDINAL, 0, 1), nullptr));
  // The property must be one 32-bit CARDINAL; a window without it has length 0 and does not
  // belong.
  if (!lPid || lPid->format != 32 || xcb_get_property_value_length(lPid.get()) != 4) return false;
  if (*static_cast<const std::uint32_t*>(xcb_get_property_value(lPid.get())) != clPid) return false;
  // WM_CLASS: instance and class, each ending in a zero byte.
  auto lClass = Reply(xcb_get_property_reply(
      ccConnection, xcb_get_property(ccConnection, 0, plWindow, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 64), nullptr));
  pcWindow = TqorX11Window{plWindow, {}, {}};
  if (lClass) {
    const QByteArray lBoth(static_cast<const char*>(xcb_get_property_value(lClass.get())),
                           xcb_get_property_value_length(lClass.get()));
    // "inst\0cls\0" splits into "inst", "cls" and ""; value() gives empty parts for a shorter
    // property.
    const QList<QByteArray> lParts = lBoth.split('\0');
    pcWindow.ctInstance = lParts.value(0);
    pcWindow.ctClass = lParts.value(1);
  }
  return true;
}

bool TqorX11WindowWatch::CloseAll() {
  if (!Valid() || clPid <= 0) return false;
  ccWindows = Scan();
  bool lSent = false;
  for (const TqorX11Window& w : ccWindows) {
    // The ICCCM form: type WM_PROTOCOLS, first word WM_DELETE_WINDOW, second the timestamp.
    xcb_client_message_event_t lMessage{};
    lMessage.response_type = XCB_CLIENT_MESSAGE;
    lMessage.format = 32;
    lMessage.window = w.clId;
    lMessage.type = clProtocolsAtom;
    lMessage.data.data32[0] = clDeleteAtom;
    lMessage.data.data32[1] = XCB_CURRENT_TIME;
    // An empty event mask delivers the message to the client that created the window.
    xcb_send_event(ccConnection, 0, w.clId, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&lMessage));
    lSent = true;
  }
  // Nothing else flushes this connection, so the messages would otherwise wait in xcb's buffer.
  xcb_flush(ccConnection);
  return lSent;
}
