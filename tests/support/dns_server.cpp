/*
 * Answers DNS queries over UDP and TCP on one port from records and behaviours that a test sets by
 * name. A single thread polls both sockets, the open TCP connections and an eventfd that tells it
 * to stop; every message, whichever way it came, goes through respond(), which logs it and builds
 * the reply. The test's thread and the serving thread share the zones and the query log under one
 * mutex, so a test may add records or read queries while the server runs. Replies echo the
 * question section as received, and answer records point back into it for their name.
 */
#include "dns_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

namespace oxel::testing {
namespace {

constexpr std::size_t kUdpLimit = 512;  // what a client without EDNS accepts over UDP
// Seconds for which a resolver may cache an answer.
constexpr std::uint32_t kTtl = 60;

enum Rcode : std::uint16_t { kNoError = 0, kServFail = 2, kNxDomain = 3, kRefused = 5 };

// Writes the high byte first, as DNS wants: 0x1234 becomes 0x12, 0x34.
void putU16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value & 0xff));
}

void putU32(std::string& out, std::uint32_t value) {
  putU16(out, static_cast<std::uint16_t>(value >> 16));
  putU16(out, static_cast<std::uint16_t>(value & 0xffff));
}

// The caller must make sure that at + 1 is inside the data. The casts keep bytes of 0x80 and above
// from turning negative where char is signed.
std::uint16_t getU16(std::string_view data, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(data[at]) << 8) |
                                    static_cast<unsigned char>(data[at + 1]));
}

// A record the test asked for that no zone could hold: the test is wrong.
[[noreturn]] void refuse(const std::string& what) {
  throw std::invalid_argument("DnsServer: " + what);
}

// Makes the key used for zones_, both when storing and when looking up: "Example.COM." becomes
// "example.com". Only ASCII letters are folded, and only one final dot goes.
std::string normalName(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  std::string out(name);
  std::ranges::transform(out, out.begin(),
                         [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; });
  return out;
}

// Writes each label behind its length and ends with a zero byte: "ns.test" becomes 2 "ns" 4 "test"
// 0, nine bytes. An empty name or "." gives the zero byte alone, which is the root. An empty label
// inside the name, as in "a..b", is refused, because its zero length would end the name early.
std::string encodeName(std::string_view name) {
  std::string out;
  if (name.ends_with('.')) name.remove_suffix(1);
  while (!name.empty()) {
    std::size_t dot = std::min(name.find('.'), name.size());
    std::string_view label = name.substr(0, dot);
    if (label.empty() || label.size() > 63) refuse("bad label in " + std::string(name));
    out.push_back(static_cast<char>(label.size()));
    out.append(label);
    // The last label has no dot after it, so the step is capped at what remains.
    name.remove_prefix(std::min(dot + 1, name.size()));
  }
  out.push_back('\0');
  return out;
}

struct Question {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::string name;
  std::uint16_t type = 0;
  // Points into the message given to parseQuestion(), so it must not outlive that buffer.
  std::string_view wire;  // the question section as received
};

// The first question of a query message; nullopt for anything malformed.
std::optional<Question> parseQuestion(std::string_view message) {
  constexpr std::size_t kHeader = 12;
  // Bytes 4 and 5 hold the number of questions, and the top bit of byte 2 marks a response.
  // Ignoring responses keeps the server from answering an answer.
  if (message.size() < kHeader || getU16(message, 4) == 0 || (message[2] & 0x80) != 0) return std::nullopt;
  Question q;
  q.id = getU16(message, 0);
  q.flags = getU16(message, 2);
  std::size_t at = kHeader;
  for (;;) {
    if (at >= message.size()) return std::nullopt;
    auto length = static_cast<unsigned char>(message[at++]);
    if (length == 0) break;
    // A length over 63 is not a plain label; this also turns away compression pointers, whose top
    // two bits are set.
    if (length > 63 || at + length > message.size()) return std::nullopt;
    if (!q.name.empty()) q.name += '.';
    q.name.append(message.substr(at, length));
    at += length;
  }
  // Two bytes of type and two of class must follow the name.
  if (at + 4 > message.size()) return std::nullopt;
  q.type = getU16(message, at);
  q.wire = message.substr(kHeader, at + 4 - kHeader);
  return q;
}

// Builds the twelve header bytes: ID, flags, then the counts of questions, answers, authority and
// additional records. A query with flags 0x0100 (recursion desired) that ends in NXDOMAIN gets
// 0x8000 + 0x0400 + 0x0100 + 3 = 0x8503.
std::string header(const Question& q, std::uint16_t rcode, std::uint16_t answers, bool truncated) {
  constexpr std::uint16_t kResponse = 0x8000, kAuthoritative = 0x0400, kTruncated = 0x0200;
  constexpr std::uint16_t kCopied = 0x7900;  // opcode and recursion desired
  std::string out;
  putU16(out, q.id);
  putU16(out, static_cast<std::uint16_t>(kResponse | kAuthoritative | (q.flags & kCopied) |
                                         (truncated ? kTruncated : 0) | rcode));
  putU16(out, 1);
  putU16(out, answers);
  putU16(out, 0);
  putU16(out, 0);
  return out;
}

std::string answerRecord(std::uint16_t type, std::string_view data) {
  // The two top bits mark a compression pointer and the rest is the offset, 12: the question's
  // name starts right behind the header. Records built here are therefore valid only in a reply
  // that has the question at that place.
  constexpr std::uint16_t kPointerToQuestionName = 0xC00C, kClassIn = 1;
  std::string out;
  putU16(out, kPointerToQuestionName);
  putU16(out, type);
  putU16(out, kClassIn);
  putU32(out, kTtl);
  putU16(out, static_cast<std::uint16_t>(data.size()));
  out.append(data);
  return out;
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // send() may take just part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed connection into an error instead of a SIGPIPE that would end the test process.
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// 0, or the errno of the failed bind.
int bindTo(int fd, const sockaddr_in& address) {
  return bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
}

}  // namespace

// A TCP client and the bytes received from it that do not yet form a whole message. An invalid fd
// marks the connection for removal by serve().
struct DnsServer::Connection {
  UniqueFd fd;
  std::string buffer;
};

Result<std::unique_ptr<DnsServer>> DnsServer::start(const Options& options) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  if (inet_pton(AF_INET, options.address.c_str(), &address.sin_addr) != 1) {
    return fail(fmt::format("DnsServer: not an IPv4 address: {}", options.address));
  }
  // With port 0 the UDP socket picks the port, and TCP may find it taken.
  constexpr int kTries = 20;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    // Set anew on each attempt, because getsockname() below overwrites it with the port the last
    // attempt got.
    address.sin_port = htons(options.port);
    UniqueFd udp(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    int error = udp.valid() ? bindTo(udp.get(), address) : errno;
    if (error != 0) return fail(fmt::format("DnsServer: UDP {}: {}", options.address, errnoText(error)));
    socklen_t length = sizeof address;
    getsockname(udp.get(), reinterpret_cast<sockaddr*>(&address), &length);
    UniqueFd tcp(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    setsockopt(tcp.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    error = bindTo(tcp.get(), address);
    // Another attempt makes sense only when the system chose the port; a port the caller asked for
    // would be just as taken the next time.
    if (error == EADDRINUSE && options.port == 0) continue;
    if (error != 0) return fail(fmt::format("DnsServer: TCP {}: {}", options.address, errnoText(error)));
    if (listen(tcp.get(), 16) != 0) return fail(fmt::format("DnsServer: listen: {}", errnoText(errno)));
    UniqueFd stop(eventfd(0, EFD_CLOEXEC));
    if (!stop.valid()) return fail(fmt::format("DnsServer: eventfd: {}", errnoText(errno)));
    return std::unique_ptr<DnsServer>(
        new DnsServer(std::move(udp), std::move(tcp), std::move(stop), ntohs(address.sin_port), options.address));
  }
  return fail("DnsServer: found no port free for both UDP and TCP");
}

// Starting the thread in the initialiser list works because thread_ is declared last, so
// everything serve() uses is already constructed. Keep it last.
DnsServer::DnsServer(UniqueFd udp, UniqueFd tcp, UniqueFd stop, std::uint16_t port, std::string address)
    : udp_(std::move(udp)),
      tcp_(std::move(tcp)),
      stop_(std::move(stop)),
      port_(port),
      address_(std::move(address)),
      thread_([this] { serve(); }) {}

DnsServer::~DnsServer() {
  std::uint64_t one = 1;
  // Makes the eventfd readable, which wakes poll() in serve() even when no client sends anything.
  [[maybe_unused]] ssize_t n = write(stop_.get(), &one, sizeof one);
  thread_.join();
}

std::string DnsServer::endpoint() const {
  return fmt::format("{}:{}", address_, port_);
}

void DnsServer::add(std::string_view name, DnsType type, std::string data) {
  std::lock_guard lock(mutex_);
  zones_[normalName(name)].records.push_back({static_cast<std::uint16_t>(type), std::move(data)});
}

void DnsServer::addTxt(std::string_view name, std::string_view text) {
  std::vector<std::string> strings;
  // The body runs once even for empty text, giving a record with one empty string. A text of 600
  // bytes is cut into 255, 255 and 90.
  do {
    strings.emplace_back(text.substr(0, 255));
    text.remove_prefix(std::min<std::size_t>(255, text.size()));
  } while (!text.empty());
  addTxtStrings(name, strings);
}

void DnsServer::addTxtStrings(std::string_view name, const std::vector<std::string>& strings) {
  std::string data;
  for (const std::string& s : strings) {
    if (s.size() > 255) refuse("TXT string over 255 bytes");
    // Each string goes behind a one-byte length, which is why 255 is the limit: "ab" and "c"
    // become 2 "ab" 1 "c".
    data.push_back(static_cast<char>(s.size()));
    data.append(s);
  }
  add(name, DnsType::Txt, std::move(data));
}

void DnsServer::addNs(std::string_view name, std::string_view host) {
  add(name, DnsType::Ns, encodeName(host));
}

void DnsServer::addA(std::string_view name, std::string_view ipv4) {
  std::array<char, 4> bytes{};
  if (inet_pton(AF_INET, std::string(ipv4).c_str(), bytes.data()) != 1) {
    refuse("bad IPv4 " + std::string(ipv4));
  }
  add(name, DnsType::A, std::string(bytes.data(), bytes.size()));
}

void DnsServer::addAaaa(std::string_view name, std::string_view ipv6) {
  std::array<char, 16> bytes{};
  if (inet_pton(AF_INET6, std::string(ipv6).c_str(), bytes.data()) != 1) {
    refuse("bad IPv6 " + std::string(ipv6));
  }
  add(name, DnsType::Aaaa, std::string(bytes.data(), bytes.size()));
}

void DnsServer::setBehaviour(std::string_view name, DnsBehaviour behaviour) {
  std::lock_guard lock(mutex_);
  // Creates the name if it has no records yet. With Answer it then gets an empty answer in place
  // of NXDOMAIN; the other behaviours hide any records held.
  zones_[normalName(name)].behaviour = behaviour;
}

std::vector<DnsQuery> DnsServer::queries() const {
  std::lock_guard lock(mutex_);
  return queries_;
}

void DnsServer::clearQueries() {
  std::lock_guard lock(mutex_);
  queries_.clear();
}

std::string DnsServer::respond(std::string_view message, bool overTcp) {
  std::optional<Question> q = parseQuestion(message);
  if (!q) return "";
  std::lock_guard lock(mutex_);
  // Logged before the behaviour is looked at, so a test also sees queries that get no answer.
  // Malformed messages are not logged.
  queries_.push_back({q->name, q->type, overTcp});
  auto zone = zones_.find(normalName(q->name));
  DnsBehaviour behaviour = zone == zones_.end() ? DnsBehaviour::NxDomain : zone->second.behaviour;
  std::uint16_t rcode = kNoError;
  switch (behaviour) {
    case DnsBehaviour::Silent:
      return "";
    case DnsBehaviour::NxDomain:
      rcode = kNxDomain;
      break;
    case DnsBehaviour::ServFail:
      rcode = kServFail;
      break;
    case DnsBehaviour::Refused:
      rcode = kRefused;
      break;
    case DnsBehaviour::Answer:
      break;
  }
  std::string answers;
  std::uint16_t count = 0;
  // Still kNoError means the name was found, so zone may be dereferenced here.
  if (rcode == kNoError) {
    for (const Record& record : zone->second.records) {
      if (record.type != q->type) continue;
      answers += answerRecord(record.type, record.data);
      ++count;
    }
  }
  std::string full = header(*q, rcode, count, false).append(q->wire).append(answers);
  // An A record takes 16 bytes, 12 fixed and 4 of address. For "a.test", header and question take
  // 24, so 30 such records make 504 bytes and fit, while 31 make 520 and over UDP are replaced by
  // a truncated reply without records.
  if (overTcp || full.size() <= kUdpLimit) return full;
  return header(*q, rcode, 0, true).append(q->wire);
}

void DnsServer::answerUdp() {
  std::array<char, 65536> buffer{};
  sockaddr_storage peer{};
  socklen_t peerLength = sizeof peer;
  ssize_t n = recvfrom(udp_.get(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&peer), &peerLength);
  if (n <= 0) return;
  std::string answer = respond(std::string_view(buffer.data(), static_cast<std::size_t>(n)), false);
  if (answer.empty()) return;
  sendto(udp_.get(), answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&peer), peerLength);
}

void DnsServer::acceptConnection(std::vector<Connection>& connections) {
  UniqueFd fd(accept4(tcp_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (fd.valid()) connections.push_back({std::move(fd), {}});
}

// TCP carries each message behind a two-byte length.
void DnsServer::readConnection(Connection& connection) {
  std::array<char, 4096> buffer{};
  ssize_t n = recv(connection.fd.get(), buffer.data(), buffer.size(), 0);
  if (n <= 0) {
    connection.fd = UniqueFd();
    return;
  }
  connection.buffer.append(buffer.data(), static_cast<std::size_t>(n));
  // A read may end inside a message or bring several, so whole ones are taken off the front until
  // too little is left. A message of length 30 needs 32 bytes in the buffer.
  while (connection.buffer.size() >= 2) {
    std::size_t length = getU16(connection.buffer, 0);
    if (connection.buffer.size() < 2 + length) return;
    std::string answer = respond(std::string_view(connection.buffer).substr(2, length), true);
    // Done after respond() has returned, since the message it reads is a view into this buffer.
    connection.buffer.erase(0, 2 + length);
    if (answer.empty()) continue;
    std::string framed;
    putU16(framed, static_cast<std::uint16_t>(answer.size()));
    if (!sendAll(connection.fd.get(), framed + answer)) {
      connection.fd = UniqueFd();
      return;
    }
  }
}

void DnsServer::serve() {
  std::vector<Connection> connections;
  for (;;) {
    // The three fixed descriptors come first, so connection k sits at index k + 3. The connections
    // must not change until the loop below has used those indexes, which is why removing and
    // accepting come after it.
    std::vector<pollfd> fds{{stop_.get(), POLLIN, 0}, {udp_.get(), POLLIN, 0}, {tcp_.get(), POLLIN, 0}};
    for (const Connection& c : connections) fds.push_back({c.fd.get(), POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) return;
    if (fds[1].revents != 0) answerUdp();
    for (std::size_t i = 3; i < fds.size(); ++i) {
      if (fds[i].revents != 0) readConnection(connections[i - 3]);
    }
    std::erase_if(connections, [](const Connection& c) { return !c.fd.valid(); });
    if (fds[2].revents != 0) acceptConnection(connections);
  }
}

}  // namespace oxel::testing
