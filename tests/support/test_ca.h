#pragma once

#include <string>
#include <vector>

#include "process.h"

namespace oxel::testing {

// PEM files of a certificate authority made for one test and of a server
// certificate and key it signed.
struct TestCertificate {
  std::string caFile;
  std::string certFile;
  std::string keyFile;
};

// Makes a fresh authority and a server certificate for 127.0.0.1, ::1,
// localhost and `extraNames` (IP addresses or host names), written below
// `dir`. A client trusts the server only when told to trust caFile.
// Throws std::runtime_error when OpenSSL fails.
TestCertificate makeTestCertificate(const TempDir& dir, const std::vector<std::string>& extraNames = {});

}  // namespace oxel::testing
