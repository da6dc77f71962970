/*
 * Finds the server's certificate and key in a directory or, when both are absent, makes a fresh
 * pair there. CertificateIn builds the two paths and returns them when both files exist. It throws
 * when only one file exists. Otherwise it calls MakePair, which generates an RSA key and
 * self-signs a certificate for CN localhost, valid from a minute ago for one day. MakePair writes
 * the key first and then the certificate, each through OpenPrivate, which never replaces an
 * existing file.
 */
#include "qorRdpCertificate.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>

namespace {

// Deleters let unique_ptr free the OpenSSL objects and close files on every way out of MakePair,
// including its throws.
struct TqorKeyFree {
  void operator()(EVP_PKEY* pcKey) const { EVP_PKEY_free(pcKey); }
};
struct TqorX509Free {
  void operator()(X509* pcCert) const { X509_free(pcCert); }
};
struct TqorFileClose {
  void operator()(std::FILE* pcFile) const { std::fclose(pcFile); }
};

using TqorKey = std::unique_ptr<EVP_PKEY, TqorKeyFree>;
using TqorX509 = std::unique_ptr<X509, TqorX509Free>;
using TqorFile = std::unique_ptr<std::FILE, TqorFileClose>;

// 24 × 60 × 60 = 86400 seconds from now, used as notAfter.
constexpr long clValidSeconds = 24L * 60 * 60;

TqorFile OpenPrivate(const std::string& ptPath) {
  // The key is readable by the owner only, from its first byte on.
  std::FILE* lFile = std::fopen(ptPath.c_str(), "wx");
  // The "x" in the mode makes fopen fail when the file already exists, so an existing key or
  // certificate is never truncated; that failure surfaces here.
  if (!lFile) throw std::runtime_error("cannot create " + ptPath);
  std::filesystem::permissions(ptPath, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // Ownership moves to TqorFile, whose close at the end of the caller's scope flushes whatever the
  // PEM writer buffered.
  return TqorFile(lFile);
}

void MakePair(const TqorRdpCertificate& pcFiles) {
  // EVP_RSA_gen returns null on failure; that and a failed X509_new are caught together below.
  TqorKey lKey(EVP_RSA_gen(2048));
  TqorX509 lCert(X509_new());
  if (!lKey || !lCert) throw std::runtime_error("cannot make a key");
  // The version field counts from zero, so 2 means X.509 v3.
  X509_set_version(lCert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(lCert.get()), 1);
  // notBefore sits 60 seconds in the past, so a client clock slightly behind this one still
  // accepts the certificate.
  X509_gmtime_adj(X509_getm_notBefore(lCert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(lCert.get()), clValidSeconds);
  X509_NAME* lName = X509_get_subject_name(lCert.get());
  X509_NAME_add_entry_by_txt(lName, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                             0);
  // Issuer equals subject, and the same key signs it below, which makes the certificate
  // self-signed.
  X509_set_issuer_name(lCert.get(), lName);
  if (X509_set_pubkey(lCert.get(), lKey.get()) != 1 || X509_sign(lCert.get(), lKey.get(), EVP_sha256()) == 0)
    throw std::runtime_error("cannot sign the certificate");
  // FreeRDP 2 reads the key as a traditional RSA key.
  const TqorFile lKeyFile = OpenPrivate(pcFiles.ctKeyFile);
  // BIO_NOCLOSE leaves closing to lKeyFile; the BIO is declared after the file, so it is freed
  // first.
  const std::unique_ptr<BIO, decltype(&BIO_free)> lKeyBio(BIO_new_fp(lKeyFile.get(), BIO_NOCLOSE), &BIO_free);
  if (!lKeyBio ||
      PEM_write_bio_PrivateKey_traditional(lKeyBio.get(), lKey.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    throw std::runtime_error("cannot write " + pcFiles.ctKeyFile);
  const TqorFile lCertFile = OpenPrivate(pcFiles.ctCertFile);
  if (PEM_write_X509(lCertFile.get(), lCert.get()) != 1) throw std::runtime_error("cannot write " + pcFiles.ctCertFile);
}

}  // namespace

TqorRdpCertificate CertificateIn(const std::string& ptDir) {
  const std::filesystem::path lDir(ptDir);
  TqorRdpCertificate lFiles{(lDir / "server.crt").string(), (lDir / "server.key").string()};
  const bool lCert = std::filesystem::exists(lFiles.ctCertFile);
  const bool lKey = std::filesystem::exists(lFiles.ctKeyFile);
  // A pair found on disk is reused as is, with no check that key and certificate match.
  if (lCert && lKey) return lFiles;
  // Half a pair is someone's mistake, not ours to overwrite.
  if (lCert || lKey) throw std::runtime_error("only one of server.crt and server.key in " + ptDir);
  // MakePair throws on any failure, so reaching the return means both files were written.
  MakePair(lFiles);
  return lFiles;
}
