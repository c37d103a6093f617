#include "port443_server.h"

#include <utility>

namespace oxel::testing {

Port443Server::Port443Server(const TestCertificate& certificate)
    : server_(certificate.certFile.c_str(), certificate.keyFile.c_str()) {}

Port443Server::~Port443Server() {
  // Stopping makes the listening call return, so the join can finish. The thread is not joinable
  // when start was not called or could not bind.
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

void Port443Server::serve(const std::string& path, std::string body, std::string contentType) {
  server_.Get(path, [body = std::move(body), contentType = std::move(contentType)](const httplib::Request&,
                                                                                   httplib::Response& response) {
    response.set_content(body, contentType);
  });
}

bool Port443Server::start() {
  if (!server_.bind_to_port("127.0.0.1", 443)) return false;
  // Bound means listening: connections wait in the backlog until accepted.
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  return true;
}

}  // namespace oxel::testing
