#pragma once
// Opening, editing and printing a local file the way the Linux desktop does:
// the desktop's default application for the file's MIME type (GIO, the same
// database the file manager uses) and the user's default printer (libcups).
//
// Threads: ExecuteFile and PrintFile may be called from any thread; they
// block for at most the printer's connect and transfer timeouts.
// ExecuteFileAndWait belongs to a thread that runs a Qt event loop (usually
// the GUI thread): it serves that thread's events while the application
// runs, so slots can re-enter meanwhile.

#include <QString>

#include <cstdint>
#include <functional>

enum TqorShellVerb : std::uint8_t { svOpen, svEdit, svPrint };

// Receives one German line for every refusal, so the caller can log it where
// its other logs go. Without one the line goes to qWarning.
using TqorShellLog = std::function<void(const QString&)>;

// Starts the handler for ptFile and returns at once; false when the file is
// missing, no application is registered for its type, or it cannot start.
bool ExecuteFile(const QString& ptFile, TqorShellVerb peVerb, const TqorShellLog& pcLog = {});

// As ExecuteFile, but returns only when the started application has ended.
// An application that hands the file to an instance already running (a
// D-Bus activated one) reports no process; then this returns after the hand-over.
bool ExecuteFileAndWait(const QString& ptFile, TqorShellVerb peVerb, const TqorShellLog& pcLog = {});

// Prints ptFile to ptDestinationUri (e.g. "ipp://host:631/ipp/print"), or to
// the user's default destination (lpoptions, LPDEST/PRINTER, the CUPS
// server's default) when the URI is empty. True once the printer accepted
// the whole document.
bool PrintFile(const QString& ptFile, const QString& ptDestinationUri = {}, const TqorShellLog& pcLog = {});
