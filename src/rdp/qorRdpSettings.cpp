#include "qorRdpSettings.h"

TqorRemoteProgram RemoteProgramOf(const QString& ptStartCommand, const QString& ptSessionID) {
  TqorRemoteProgram lProgram;
  const qsizetype lBar = ptStartCommand.indexOf(u'|');
  lProgram.ctProgram = lBar < 0 ? ptStartCommand : ptStartCommand.left(lBar);
  lProgram.ctArguments = lBar < 0 ? QString() : ptStartCommand.mid(lBar + 1);
  const qsizetype lId = lProgram.ctArguments.indexOf(QStringLiteral("%ID%"));
  if (lId >= 0) lProgram.ctArguments.replace(lId, 4, ptSessionID);
  const qsizetype lFolderEnd = std::max(lProgram.ctProgram.lastIndexOf(u'\\'), lProgram.ctProgram.lastIndexOf(u':'));
  if (lFolderEnd >= 0) lProgram.ctWorkingFolder = lProgram.ctProgram.left(lFolderEnd + 1);
  return lProgram;
}

QStringList RdpArguments(const TqorRdpSettings& pcSettings) {
  QStringList l;
  l << QStringLiteral("/v:") + pcSettings.ctServer << QStringLiteral("/port:%1").arg(pcSettings.clRDPPort);
  // An empty user name would make the client ask on the terminal.
  if (!pcSettings.ctUserName.isEmpty()) l << QStringLiteral("/u:") + pcSettings.ctUserName;
  l << QStringLiteral("/from-stdin:force");
  if (pcSettings.cbEnableCredSspSupport) l << QStringLiteral("/sec:nla");
  // The far end of the tunnel is authenticated by the SSH layer; the
  // certificate of the RDP server behind it is not asked about.
  l << QStringLiteral("/cert:ignore");
  if (pcSettings.cbSmartSizing) l << QStringLiteral("/smart-sizing");
  if (pcSettings.cbRemoteProgramMode) {
    const TqorRemoteProgram& p = pcSettings.ccProgram;
    l << QStringLiteral("/app:") + p.ctProgram;
    if (!p.ctArguments.isEmpty()) l << QStringLiteral("/app-cmd:") + p.ctArguments;
    // The client takes the program's working folder under this name.
    if (!p.ctWorkingFolder.isEmpty()) l << QStringLiteral("/shell-dir:") + p.ctWorkingFolder;
  } else if (pcSettings.cbFullScreen && pcSettings.cbDesktopIsVirtualScreen) {
    l << QStringLiteral("/span");
  } else {
    if (pcSettings.clDesktopWidth > 0 && pcSettings.clDesktopHeight > 0) {
      l << QStringLiteral("/size:%1x%2").arg(pcSettings.clDesktopWidth).arg(pcSettings.clDesktopHeight);
    }
    if (pcSettings.cbFullScreen) l << QStringLiteral("/f");
  }
  if (pcSettings.clAutoReconnectRetries > 0) {
    l << QStringLiteral("+auto-reconnect")
      << QStringLiteral("/auto-reconnect-max-retries:%1").arg(pcSettings.clAutoReconnectRetries);
  }
  l << (pcSettings.cbRedirectClipboard ? QStringLiteral("+clipboard") : QStringLiteral("-clipboard"));
  if (pcSettings.cbRedirectPrinters) l << QStringLiteral("/printer");
  if (pcSettings.cbRedirectDrives) l << QStringLiteral("/drives");
  // The connection's state changes and the remote windows are read from the
  // client's log.
  l << QStringLiteral("/log-filters:com.freerdp.core.connection:DEBUG");
  return l;
}
