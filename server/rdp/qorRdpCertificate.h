#pragma once
// The server's TLS identity: a certificate and key given in a directory, or
// a throw-away pair made at start (RSA 2048, self-signed, valid for a day),
// since the client is told to accept any certificate.
//
// Threads: called once at start.

#include <string>

struct TqorRdpCertificate {
  std::string ctCertFile;
  std::string ctKeyFile;
};

// Uses ptDir/server.crt and ptDir/server.key when both exist, else makes
// them there. Throws std::runtime_error when neither works.
TqorRdpCertificate CertificateIn(const std::string& ptDir);
