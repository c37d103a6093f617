/*
 * Builds a two-level certificate chain with OpenSSL and writes it as three PEM files.
 * makeTestCertificate first makes a self-signed authority, then a server certificate signed with
 * the authority's key; both start in newCertificate and gain their extensions through addExtension
 * before signing. The smart pointers free keys and certificates even when check throws. The
 * authority's private key is not written out, so nothing more can be signed with it after the
 * call.
 */
#include "test_ca.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace oxel::testing {
namespace {

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertDeleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

Key newKey() {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  check(key != nullptr, "key generation");
  return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Some values are computed from these two certificates: "hash" digests the subject's public key
  // and "keyid" copies the issuer's key identifier, so the authority needs its identifier before
  // the server certificate asks for it.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  // X509_add_ext stores a copy, which leaves ext owned here and freed below.
  check(X509_add_ext(cert, ext, -1) == 1, "adding an extension");
  X509_EXTENSION_free(ext);
}

Cert newCertificate(EVP_PKEY* key, const char* commonName, long serial) {
  Cert cert(X509_new());
  check(cert != nullptr, "certificate");
  // Versions are stored counting from zero, so 2 means X.509 v3, the version that allows
  // extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Validity starts an hour ago, so a clock that runs somewhat behind still accepts the
  // certificate, and ends in seven days.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  return cert;
}

std::string subjectAltNames(const std::vector<std::string>& names) {
  std::string list;
  for (const std::string& name : names) {
    unsigned char address[16];
    // The prefix decides how OpenSSL encodes the name: "::1" and "localhost" become
    // "IP:::1,DNS:localhost".
    bool ip = inet_pton(AF_INET, name.c_str(), address) == 1 || inet_pton(AF_INET6, name.c_str(), address) == 1;
    if (!list.empty()) list += ",";
    list += (ip ? "IP:" : "DNS:") + name;
  }
  return list;
}

void writePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  std::FILE* out = std::fopen(path.c_str(), "w");
  check(out != nullptr, "opening a PEM file");
  bool ok = cert != nullptr ? PEM_write_X509(out, cert) == 1
                            : PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // fclose stands first so that the file is closed even after a failed write; its own result
  // catches data that could not be flushed.
  check(std::fclose(out) == 0 && ok, "writing a PEM file");
}

}  // namespace

TestCertificate makeTestCertificate(const TempDir& dir, const std::vector<std::string>& extraNames) {
  Key caKey = newKey();
  Cert ca = newCertificate(caKey.get(), "oxel test authority", 1);
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  addExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  addExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  check(X509_sign(ca.get(), caKey.get(), EVP_sha256()) > 0, "signing the authority");

  Key serverKey = newKey();
  Cert server = newCertificate(serverKey.get(), "oxel test server", 2);
  X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get()));
  std::vector<std::string> names{"127.0.0.1", "::1", "localhost"};
  names.insert(names.end(), extraNames.begin(), extraNames.end());
  addExtension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExtension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
  addExtension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  addExtension(server.get(), ca.get(), NID_subject_alt_name, subjectAltNames(names));
  addExtension(server.get(), ca.get(), NID_authority_key_identifier, "keyid");
  // The signature covers the extensions, so all of them must be in place by now.
  check(X509_sign(server.get(), caKey.get(), EVP_sha256()) > 0, "signing the server certificate");

  TestCertificate files{dir.file("test-ca.pem"), dir.file("server.pem"), dir.file("server-key.pem")};
  writePem(files.caFile, ca.get(), nullptr);
  writePem(files.certFile, server.get(), nullptr);
  writePem(files.keyFile, nullptr, serverKey.get());
  return files;
}

}  // namespace oxel::testing
