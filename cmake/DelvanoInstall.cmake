# Names and places that the install rules, the Debian packages and the
# program itself must agree on; set before the program's targets, which
# compile some of them in.
include(GNUInstallDirs)

# The desktop's name for the program: desktop entry, icon, AppStream
# metainfo and the window's application id on Wayland.
set(DELVANO_APP_ID "de.qorsoftware.DelvanoRemote" CACHE STRING
  "Reverse-DNS id of the desktop application (desktop entry, icon, metainfo)")
if(NOT DELVANO_APP_ID MATCHES "^[A-Za-z][A-Za-z0-9_-]*(\\.[A-Za-z][A-Za-z0-9_-]*)+$")
  message(FATAL_ERROR "DELVANO_APP_ID must be a reverse-DNS name such as org.example.Program")
endif()

# A package manager's copy of the program is never replaced by the
# program's own update. The packages, and only they, install this marker
# beside the program's data; the program looks for it relative to its own
# file, so an unpacked or relocated tree is judged like the installed one.
set(DELVANO_PACKAGE_MARKER_DIR "${CMAKE_INSTALL_DATADIR}/delvano-remote")
set(DELVANO_PACKAGE_MARKER_NAME "package-managed")
file(RELATIVE_PATH DELVANO_PACKAGE_MARKER_FROM_BIN "${CMAKE_INSTALL_FULL_BINDIR}"
  "${CMAKE_INSTALL_FULL_DATADIR}/delvano-remote/${DELVANO_PACKAGE_MARKER_NAME}")

# The installed programs find their libraries in the system's folders only:
# no run path into the build tree or anywhere else.
set(CMAKE_SKIP_INSTALL_RPATH ON)
