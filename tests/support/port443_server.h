#pragma once

#include <string>
#include <thread>

#include <httplib.h>

#include "test_ca.h"

namespace oxel::testing {

// An HTTPS server on port 443 of 127.0.0.1, for tests in a private network
// whose /etc/hosts sends their host names there: well-known and did:web
// lookups name no port, so only 443 will do.
class Port443Server {
 public:
  explicit Port443Server(const TestCertificate& certificate);
  ~Port443Server();
  Port443Server(const Port443Server&) = delete;
  Port443Server& operator=(const Port443Server&) = delete;

  void serve(const std::string& path, std::string body, std::string contentType);
  // False when the port cannot be bound (it needs root or the namespace).
  bool start();

 private:
  httplib::SSLServer server_;
  std::thread thread_;
};

}  // namespace oxel::testing
