# The Debian packages, made by CPack from the install rules (scripts/package):
#   delvano-remote   the desktop client, all a user's machine needs
#   delvano-server   the reference server and the protocol inspection tool
# Library dependencies come from dpkg-shlibdeps; what the client starts as a
# process or only reads at run time is named here.
set(DELVANO_PACKAGE_MAINTAINER "Qor Software <packages@qorsoftware.de>" CACHE STRING
  "Maintainer field of the Debian packages")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME delvano-remote)
set(CPACK_PACKAGE_VENDOR "Qor Software")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${DELVANO_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL client server)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${DELVANO_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SOURCE delvano-remote)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME delvano-remote)
# xfreerdp shows the remote desktop; the login window is laid out for the
# metrics of Liberation Sans.
set(CPACK_DEBIAN_CLIENT_PACKAGE_DEPENDS "freerdp2-x11, fonts-liberation2")
set(CPACK_COMPONENT_CLIENT_DESCRIPTION "desktop client for a hosted-desktop service
DelvanoRemote logs its user in to the session server of a hosted-desktop
service with an e-mail address and a password, checks that the server is
genuine and shows the remote desktop, or a single remote program, through
FreeRDP's client over a tunnel in an SSH connection. During the session it
saves, prints, shows and edits the documents the server sends, hands local
files to the server and uploads scanner folders. German user interface.")

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME delvano-server)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION devel)
set(CPACK_COMPONENT_SERVER_DESCRIPTION "reference server and protocol tool for DelvanoRemote
delvano-server runs the dispatcher web service (SOAP over HTTPS) and the SSH
session server that the DelvanoRemote client talks to, with a control
interface that pushes documents to connected users and makes the server
misbehave on purpose, for tests and demonstrations. delvano-wire decodes and
encodes the bytes of the command protocol and uses its text cipher and
password generator from the command line.")

include(CPack)
