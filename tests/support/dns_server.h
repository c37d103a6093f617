#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace oxel::testing {

// Record types the server can hold and answer.
enum class DnsType : std::uint16_t { A = 1, Ns = 2, Txt = 16, Aaaa = 28 };

// One query the server received.
struct DnsQuery {
  std::string name;  // as it came, without the final dot
  std::uint16_t type = 0;
  bool overTcp = false;
};

// How the server treats queries for one name. A name the server holds no
// record for and has no behaviour set for gets NXDOMAIN; a name it holds
// records for, but not of the asked type, gets an empty answer.
enum class DnsBehaviour {
  Answer,    // the records held (possibly none)
  NxDomain,  // the name does not exist
  ServFail,  // the server failed
  Refused,   // the server refuses to answer
  Silent,    // no answer at all
};

// A small authoritative name server on loopback (or another local address),
// answering over UDP and TCP on one port as each test programs it. UDP answers
// longer than 512 bytes are sent truncated, so a client must come back over
// TCP for them. Names compare without case.
class DnsServer {
 public:
  struct Options {
    std::string address = "127.0.0.1";  // IPv4 address to listen on
    std::uint16_t port = 0;             // 0: any free port
  };

  static Result<std::unique_ptr<DnsServer>> start(const Options& options);
  static Result<std::unique_ptr<DnsServer>> start() { return start(Options{}); }
  ~DnsServer();
  DnsServer(const DnsServer&) = delete;
  DnsServer& operator=(const DnsServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "ADDRESS:PORT", the form DnsSettings::servers takes.
  std::string endpoint() const;

  // Records to serve. A record no zone could hold (a bad name or address, an
  // overlong string) throws std::invalid_argument: the test is wrong.
  // One TXT record holding `text`, cut into strings of at most 255 bytes.
  void addTxt(std::string_view name, std::string_view text);
  // One TXT record made of exactly these strings (each at most 255 bytes).
  void addTxtStrings(std::string_view name, const std::vector<std::string>& strings);
  void addNs(std::string_view name, std::string_view host);
  void addA(std::string_view name, std::string_view ipv4);
  void addAaaa(std::string_view name, std::string_view ipv6);
  void setBehaviour(std::string_view name, DnsBehaviour behaviour);

  std::vector<DnsQuery> queries() const;
  void clearQueries();

 private:
  struct Record {
    std::uint16_t type;
    std::string data;  // wire-format record data
  };
  struct Zone {
    DnsBehaviour behaviour = DnsBehaviour::Answer;
    std::vector<Record> records;
  };
  struct Connection;

  DnsServer(UniqueFd udp, UniqueFd tcp, UniqueFd stop, std::uint16_t port, std::string address);
  void add(std::string_view name, DnsType type, std::string data);
  void serve();
  void acceptConnection(std::vector<Connection>& connections);
  void readConnection(Connection& connection);
  void answerUdp();
  // The answer to one query message; empty when none should be sent.
  std::string respond(std::string_view message, bool overTcp);

  UniqueFd udp_;
  UniqueFd tcp_;
  UniqueFd stop_;
  std::uint16_t port_;
  std::string address_;
  mutable std::mutex mutex_;
  std::map<std::string, Zone> zones_;
  std::vector<DnsQuery> queries_;
  std::thread thread_;
};

}  // namespace oxel::testing
