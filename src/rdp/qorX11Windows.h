#pragma once
// The top-level windows of one process on the X display: which there are
// (and of which class), and asking them to close as a window manager would.
//
// Watched without polling: a display connection of our own selects the
// root window's structure changes, and its socket wakes the owner's thread,
// which then looks again. Without an X display (DISPLAY unset, Wayland only)
// Valid() is false and the watch sees no windows.
//
// Threads: a GUI-thread object; everything runs on the thread that made it.

#include <QByteArray>
#include <QList>
#include <QObject>

#include <cstdint>
#include <memory>

class QSocketNotifier;
struct xcb_connection_t;

struct TqorX11Window {
  std::uint32_t clId = 0;
  QByteArray ctInstance;  // WM_CLASS: the instance name
  QByteArray ctClass;     // WM_CLASS: the class name

  bool operator==(const TqorX11Window&) const = default;
};

class TqorX11WindowWatch : public QObject {
  Q_OBJECT

 public:
  explicit TqorX11WindowWatch(QObject* pcParent = nullptr);
  ~TqorX11WindowWatch() override;

  bool Valid() const { return ccConnection != nullptr; }
  // Watches the windows of process plPid (0: none).
  void Watch(qint64 plPid);
  const QList<TqorX11Window>& Windows() const { return ccWindows; }
  // Windows whose WM_CLASS names ptClass: as instance or class, or as a class
  // "ptClass:..." (FreeRDP's remote program windows are "RAIL",
  // "RAIL:<window id>").
  int CountOfClass(const QByteArray& ptClass) const;
  // Sends WM_DELETE_WINDOW to every window of the process that takes it;
  // false when there was none.
  bool CloseAll();

 signals:
  // The process's list of mapped top-level windows changed.
  void OnChanged();

 private:
  void Drain();
  void Rescan();
  QList<TqorX11Window> Scan() const;
  bool Belongs(std::uint32_t plWindow, TqorX11Window& pcWindow) const;

  struct TqorXcbClose {
    void operator()(xcb_connection_t* pcConnection) const;
  };
  std::unique_ptr<xcb_connection_t, TqorXcbClose> ccOwned;
  xcb_connection_t* ccConnection = nullptr;  // ccOwned, when it could connect
  std::unique_ptr<QSocketNotifier> ccNotifier;
  std::uint32_t clRoot = 0;
  std::uint32_t clPidAtom = 0;
  std::uint32_t clProtocolsAtom = 0;
  std::uint32_t clDeleteAtom = 0;
  qint64 clPid = 0;
  QList<TqorX11Window> ccWindows;
};
