#pragma once
// Where the dispatcher web service is and how the client signs in there.
//
// The address is a deployment setting: a default is compiled in (CMake cache
// variable DELVANO_SERVICE_URL_DEFAULT) and the environment variable
// DELVANO_SERVICE_URL overrides it at run time. DELVANO_CA_FILE names a PEM
// file of certificate authorities trusted in addition to the system's.

#include <QString>

// The client's fixed account at the service (HTTP basic authentication).
QString ServiceUserName();
QString ServicePassword();

// The service address every call is posted to: DELVANO_SERVICE_URL when set
// and not empty, else the compiled-in default (an address with the query
// "wsdl", which the service also accepts as its endpoint).
QString ServiceAddress();

// The address used when a caller passes none: with pbUseWSDL the service
// address as it is; without, the same address as a plain endpoint (no query,
// port 443 unless the address names another one).
QString DefaultServiceEndpoint(bool pbUseWSDL);

// The extra trusted CA file from DELVANO_CA_FILE, or empty.
QString ServiceCaFile();

// The SOAPAction of an operation: "https://<host of ptAddress>/delvanoremote/
// wsdl.php/<operation>". Only the host follows the address; the action names
// the operation, it is not where the request goes.
QString SoapActionFor(const QString& ptAddress, const QString& ptOperation);
