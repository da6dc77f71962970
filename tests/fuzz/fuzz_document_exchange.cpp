// Feeds arbitrary bytes, as the session server's commands in their wire form,
// to the session starter's document exchange with the program's own document
// handlers behind it: documents pushed in chunks (31) and saved under the
// name the server gives ("SAVE="), printed, shown or edited; files pulled
// (37, "LOAD=") from the documents folder; URLs (34); file-name requests
// (35, 36) answered through the file dialog's filter conversion; and the
// scanner profile names of an answer to 33. The commands are cut by the real
// stream reader and handled as the protocol client's threads would: a first
// call, and a second one when the handler asks for it.
//
// The client's answers go to a transport that takes every byte, and are read
// back as the server would read them. Any crash, leak, hang or exception is a
// fault, and so is an answer that does not read back as one command, a file
// written outside the documents folder, or a dialog filter that does not
// keep the server's filter entries apart.
#include "qorFuzzQt.h"
#include "qorDocumentHandlers.h"
#include "qorFileDialogs.h"
#include "qorProtocolCommandHandler.h"
#include "qorProtocolCommands.h"
#include "qorProtocolErrors.h"
#include "qorRDPTunnelServerClient.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

// The starter as the protocol client sees it: its command handler callable.
class TqorFuzzStarter : public TqorRDPStarterClient {
 public:
  using TqorRDPStarterClient::ProtocolCommand;
};

QTemporaryDir& Root() {
  static QTemporaryDir* lRoot = new QTemporaryDir();
  return *lRoot;
}

// The file dialog of the window: the server's filter as Qt's, each of its
// entries kept apart; the user picks a file in the documents folder or
// cancels.
std::optional<QString> FileDialog(const QString& ptDocuments, const QString& ptFilter, const QString& ptDefault) {
  const QString lQt = QtFileFilter(ptFilter);
  // At most one entry per pair of the server's filter.
  const QStringList lFilters = lQt.isEmpty() ? QStringList() : lQt.split(QStringLiteral(";;"));
  if (lFilters.size() > (ptFilter.count(u'|') + 1) / 2) std::abort();
  for (const QString& lFilter : lFilters) {
    // "Name (patterns)": what Qt's dialog takes apart at the last '('.
    if (!lFilter.endsWith(u')') || lFilter.count(u'(') != 1 || lFilter.count(u')') != 1) std::abort();
  }
  if (ptDefault.size() % 3 == 0) return std::nullopt;
  return QDir(ptDocuments).filePath(QStringLiteral("gewählt.") + ptDefault.left(4));
}

void Handle(TqorFuzzStarter& pcStarter, const TqorCommandPtr& pcCommand) {
  if (pcCommand->IsAnswer()) {
    // The answer to the client's own request for the scanner profiles.
    if (pcCommand->Command() != ciScannerProfiles || !pcStarter.OnScannerProfilesReceived) return;
    if (const auto lNames = ReadScannerProfilesAnswer(*pcCommand)) {
      QStringList lList;
      for (const std::string& lName : *lNames) lList << QString::fromLatin1(lName);
      if (!lList.isEmpty()) pcStarter.OnScannerProfilesReceived(pcStarter, lList);
    }
    return;
  }
  // As the protocol client calls it: first on the receiving thread, then on
  // the GUI thread and on the event worker when the handler asks for it.
  TqorEventState lState = iesThreaded;
  pcStarter.ProtocolCommand(pcStarter.Protocol(), pcCommand, lState);
  const TqorEventState lAsked = lState;
  if (lAsked == iesAquireSync || lAsked == iesAquireAll) {
    lState = iesSynced;
    pcStarter.ProtocolCommand(pcStarter.Protocol(), pcCommand, lState);
  }
  if (lAsked == iesAquireDefer || lAsked == iesAquireAll) {
    lState = iesDefered;
    pcStarter.ProtocolCommand(pcStarter.Protocol(), pcCommand, lState);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  StartQtForFuzzing(argc, argv);
  (void)Root();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* ppData, std::size_t plSize) {
  if (plSize == 0) return 0;
  // The first byte picks the piece size the transport delivers.
  const std::size_t lPiece = ppData[0] % 64 + 1;
  ++ppData;
  --plSize;

  const QString lRoot = Root().path();
  const QString lDocuments = lRoot + QStringLiteral("/Dokumente");
  const QString lDesktop = lRoot + QStringLiteral("/Schreibtisch");
  QDir().mkpath(lDesktop + QStringLiteral("/Rechnungen"));
  {
    TqorFuzzStarter lStarter;
    lStarter.SetTransferLimits(3, 4096);
    TqorBaseProtocolCommandHandler lServerSide;
    lStarter.Protocol().OnExternalWriteData = [&](TqorBaseProtocolClient&, const std::uint8_t* ppBytes, int plCount,
                                                  void*) {
      lServerSide.AddData(ppBytes, plCount);
      return plCount;
    };
    TqorDocumentShell lShell;
    lShell.chExecuteAndWait = [](const QString&, TqorShellVerb peVerb) { return peVerb == svPrint; };
    TqorDocumentHandlers lHandlers(lStarter, lShell, lDocuments, lRoot + QStringLiteral("/Arbeit"), lDesktop);
    lHandlers.SetFileDialog([&](TqorFileRequestType, const QString& ptFilter, const QString& ptDefault) {
      return FileDialog(lDocuments, ptFilter, ptDefault);
    });

    TqorBaseProtocolCommandHandler lReader;
    try {
      for (std::size_t lPos = 0; lPos < plSize; lPos += lPiece) {
        lReader.AddData(ppData + lPos, static_cast<int>(std::min(lPiece, plSize - lPos)));
        while (auto lCommand = lReader.ReadCommand()) {
          try {
            lCommand->ReadParams();
          } catch (const EqorProtocolError&) {
            continue;  // the client drops a command it cannot read
          }
          Handle(lStarter, TqorCommandPtr(std::move(lCommand)));
          // What the client answered reads back whole.
          while (auto lAnswer = lServerSide.ReadCommand()) {
            if (!lAnswer->IsAnswer()) std::abort();
            try {
              lAnswer->ReadParams();
            } catch (const EqorProtocolError&) {
              std::abort();
            }
          }
          if (lServerSide.InSize() != 0) std::abort();
        }
      }
    } catch (const EqorProtocolError&) {
      // an absurd size: the connection would be dropped here
    }
    QCoreApplication::processEvents();  // the handlers' queued log lines
  }

  // Everything written lies in the documents folder or is the work file.
  QDirIterator lFiles(lRoot, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
  while (lFiles.hasNext()) {
    const QString lFile = lFiles.next();
    if (QFileInfo(lFile).absolutePath() != lDocuments && lFile != lRoot + QStringLiteral("/Arbeit/edit.pdf")) {
      std::abort();
    }
  }
  QDir(lDocuments).removeRecursively();
  QDir(lRoot + QStringLiteral("/Arbeit")).removeRecursively();
  return 0;
}
