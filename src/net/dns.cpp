/*
 * Looks up TXT records, name servers and addresses through c-ares, blocking the caller until an
 * answer, a cancelled context or the deadline. Each lookup opens a channel of its own, starts a
 * query whose callback fills a local struct, and lets drive() poll the channel's sockets until the
 * callback has set `done`. Raw answers for TXT and NS then pass through a parser that turns them
 * into strings, while addresses come from c-ares as a list. The struct must outlive the query, and
 * the channel must outlive both. One deadline, taken at the start, covers all the steps of a
 * lookup.
 */
#include "net/dns.h"

#include <ares.h>
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/io.h"

namespace oxel {
namespace {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;
using Reply = std::vector<unsigned char>;  // a raw DNS answer; empty when the name has no such records

constexpr int kDefaultPort = 53;

// The static is initialized once even when several threads arrive together, and its status is
// kept: a failed set-up is reported to every later caller rather than tried again.
int initLibrary() {
  static const int kStatus = ares_library_init(ARES_LIB_INIT_ALL);
  return kStatus;
}

// c-ares' own texts for the outcomes a user meets often read poorly after
// "lookup NAME:", so those get texts of their own.
Error statusError(int status) {
  switch (status) {
    case ARES_ENOTFOUND:
      return Error("no such host", kHostNotFound);
    case ARES_ETIMEOUT:
      return Error("timed out", kTimedOut);
    // The statuses c-ares hands to a callback when ares_cancel() or ares_destroy() ends its query,
    // so both read as a cancellation and not as a DNS failure.
    case ARES_ECANCELLED:
    case ARES_EDESTRUCTION:
      return canceledError();
    case ARES_ENODATA:
      return Error("no address found");
    case ARES_ESERVFAIL:
      return Error("name server failure (SERVFAIL)");
    case ARES_EREFUSED:
      return Error("name server refused the query");
    case ARES_ECONNREFUSED:  // also how c-ares ends after every server failed or refused the query
      return Error("no name server answered (connection refused or server failure)");
    case ARES_EBADNAME:
      return Error("invalid name");
    case ARES_EBADRESP:
      return Error("malformed answer");
    default:
      return Error(ares_strerror(status));
  }
}

// Owns one c-ares channel. A moved-from Channel holds null, which the destructor skips, so the
// handle is destroyed once even after openChannel() has passed it out through a Result.
class Channel {
 public:
  explicit Channel(ares_channel channel) : channel_(channel) {}
  Channel(Channel&& other) noexcept : channel_(std::exchange(other.channel_, nullptr)) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  Channel& operator=(Channel&&) = delete;
  ~Channel() {
    if (channel_ != nullptr) ares_destroy(channel_);
  }

  ares_channel get() const { return channel_; }

 private:
  ares_channel channel_;
};

// A query's callback writes into a local of the function that sent it. If
// that function leaves before the answer came, this ends the query first, so
// the callback never writes into a dead frame.
class PendingQueries {
 public:
  explicit PendingQueries(const Channel& channel) : channel_(channel.get()) {}
  PendingQueries(const PendingQueries&) = delete;
  PendingQueries& operator=(const PendingQueries&) = delete;
  // Cancels whatever the channel still has pending; after a finished query there is nothing left
  // to cancel. The handle is borrowed, so the Channel must be destroyed later than this object.
  ~PendingQueries() { ares_cancel(channel_); }

 private:
  ares_channel channel_;
};

struct HostPort {
  std::string host;
  int port = kDefaultPort;

  std::string text() const {
    // An IPv6 host is put in brackets, since its own colons would hide where the port starts:
    // "::1" with port 53 gives "[::1]:53".
    return host.find(':') == std::string::npos ? fmt::format("{}:{}", host, port) : fmt::format("[{}]:{}", host, port);
  }
};

std::optional<int> parsePort(std::string_view text) {
  int port = 0;
  const char* end = text.data() + text.size();
  auto [stop, ec] = std::from_chars(text.data(), end, port);
  // The whole text must be a number: "53x" stops before the end, an empty text and one too large
  // for an int set `ec`, and "0" or "70000" falls outside the port range.
  if (ec != std::errc() || stop != end || port < 1 || port > 65535) return std::nullopt;
  return port;
}

// "host", "host:port", a bare IPv6 address, or "[IPv6]" with an optional ":port".
Result<HostPort> splitHostPort(std::string_view text) {
  auto invalid = [text] { return fail(fmt::format("invalid name server address {:?}", text)); };
  std::string_view host = text;
  std::optional<int> port = kDefaultPort;
  if (text.starts_with('[')) {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos) return invalid();
    host = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    // "[::1]" leaves nothing after the bracket and keeps port 53, "[::1]:5353" gives 5353, and
    // "[::1]x" has no port and is refused below.
    if (!rest.empty()) port = rest.starts_with(':') ? parsePort(rest.substr(1)) : std::nullopt;
  } else if (std::size_t colon = text.find(':'); colon != std::string_view::npos && text.rfind(':') == colon) {
    // Only a single colon separates a port: "ns1:5353" is split, while "::1" has several and stays
    // whole as an address with port 53. "ns1:" is refused, because an empty port does not parse.
    host = text.substr(0, colon);
    port = parsePort(text.substr(colon + 1));
  }
  // A zero byte would cut the host short once it is passed on as a C string, so another host than
  // the one given would be used.
  if (host.empty() || !port || host.find('\0') != std::string_view::npos) return invalid();
  return HostPort{std::string(host), *port};
}

// Gives no value when the host is not a literal IPv4 or IPv6 address. configuredServers() treats
// that as an error, resolveServer() as a host name to look up. The `next` link stays null until
// openChannel() chains the nodes.
std::optional<ares_addr_port_node> numericServer(const HostPort& server) {
  ares_addr_port_node node{};
  node.udp_port = server.port;
  node.tcp_port = server.port;
  if (inet_pton(AF_INET, server.host.c_str(), &node.addr.addr4) == 1) {
    node.family = AF_INET;
    return node;
  }
  if (inet_pton(AF_INET6, server.host.c_str(), &node.addr.addr6) == 1) {
    node.family = AF_INET6;
    return node;
  }
  return std::nullopt;
}

// One bad entry fails the whole list instead of being skipped. An empty setting gives an empty
// list, which openChannel() takes to mean the system's name servers.
Result<std::vector<ares_addr_port_node>> configuredServers(const DnsSettings& settings) {
  std::vector<ares_addr_port_node> servers;
  for (const std::string& text : settings.servers) {
    auto server = splitHostPort(text);
    if (!server) return fail(server.error());
    auto node = numericServer(*server);
    if (!node) return fail(fmt::format("invalid name server address {:?}: not an IP address", text));
    servers.push_back(*node);
  }
  return servers;
}

// A channel that asks `servers`, or the system's name servers when empty.
Result<Channel> openChannel(const DnsSettings& settings, std::vector<ares_addr_port_node> servers) {
  if (int status = initLibrary(); status != ARES_SUCCESS) {
    return fail(fmt::format("setting up the DNS resolver: {}", ares_strerror(status)));
  }
  constexpr std::chrono::milliseconds kLongestAttempt{3'600'000};
  // The upper bound of one hour also keeps the count within int for the cast below.
  if (settings.attemptTimeout.count() <= 0 || settings.attemptTimeout > kLongestAttempt || settings.attempts < 1) {
    return fail("invalid DNS settings: a positive attempt time-out and at least one attempt are needed");
  }
  ares_options options{};
  options.timeout = static_cast<int>(settings.attemptTimeout.count());
  options.tries = settings.attempts;
  ares_channel raw = nullptr;
  // The mask makes c-ares take only the time-out and the number of tries from `options`; the rest
  // comes from the system's configuration or its defaults.
  if (int status = ares_init_options(&raw, &options, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES); status != ARES_SUCCESS) {
    return fail(fmt::format("setting up the DNS resolver: {}", ares_strerror(status)));
  }
  // From here the channel has an owner, so the error return below destroys it too.
  Channel channel(raw);
  if (servers.empty()) return channel;
  // c-ares takes the servers as a linked list, so the vector's elements are chained in place. The
  // vector must not grow after this, or the links would point into freed memory. The last node
  // keeps its null link and ends the list.
  for (std::size_t i = 0; i + 1 < servers.size(); ++i) servers[i].next = &servers[i + 1];
  if (int status = ares_set_servers_ports(raw, servers.data()); status != ARES_SUCCESS) {
    return fail(fmt::format("setting the name servers: {}", ares_strerror(status)));
  }
  return channel;
}

// Slot 0 is always the context's descriptor, so that a cancellation wakes poll(); drive() and
// processEvents() rely on that position. The set is built anew for each wait, because c-ares opens
// and closes sockets as it works.
std::vector<pollfd> pollSet(const Context& context, ares_channel channel) {
  std::array<ares_socket_t, ARES_GETSOCK_MAXNUM> sockets{};
  int bits = ares_getsock(channel, sockets.data(), ARES_GETSOCK_MAXNUM);
  std::vector<pollfd> fds{{context.waitFd(), POLLIN, 0}};
  for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
    // ares_getsock() packs the wanted events of all slots into one int, and a slot without either
    // bit holds no socket to watch.
    int events = (ARES_GETSOCK_READABLE(bits, i) ? POLLIN : 0) | (ARES_GETSOCK_WRITABLE(bits, i) ? POLLOUT : 0);
    if (events != 0) fds.push_back({sockets[static_cast<std::size_t>(i)], static_cast<short>(events), 0});
  }
  return fds;
}

// Milliseconds until c-ares next needs to act on a time-out, no later than
// the deadline; -1 for no time-out. Capped so it fits poll()'s int: waking
// early only makes c-ares look at its clock once more.
int nextWakeMs(ares_channel channel, const Deadline& deadline) {
  timeval cap{};
  timeval* capPtr = nullptr;
  if (deadline) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(*deadline - Clock::now());
    // The deadline may pass between the check in drive() and this point; a negative remainder
    // would make an invalid timeval. With 2.5 s left the cap becomes 2 s and 500000 µs.
    left = std::max(left, std::chrono::microseconds(0));
    cap.tv_sec = static_cast<time_t>(left.count() / 1'000'000);
    cap.tv_usec = static_cast<suseconds_t>(left.count() % 1'000'000);
    capPtr = &cap;
  }
  timeval next{};
  // Null comes back only when c-ares has no time-out pending and no cap was given. poll() then
  // waits without limit, though a cancellation still wakes it.
  if (ares_timeout(channel, capPtr, &next) == nullptr) return -1;
  // Rounded up to whole milliseconds: 400 µs gives (400 + 999) / 1000 = 1. Rounded down it would
  // be 0, and drive() would spin without sleeping until the time-out was reached.
  long long ms = static_cast<long long>(next.tv_sec) * 1000 + (next.tv_usec + 999) / 1000;
  return static_cast<int>(std::min<long long>(ms, 60'000));
}

// Starts at 1 to pass over the context's descriptor, which does not belong to c-ares.
void processEvents(ares_channel channel, const std::vector<pollfd>& fds) {
  bool any = false;
  for (std::size_t i = 1; i < fds.size(); ++i) {
    const pollfd& p = fds[i];
    if (p.revents == 0) continue;
    any = true;
    // An error or hang-up counts as readable, so that c-ares reads the socket and finds the
    // failure itself. Left unhandled, it would make every following poll() return at once.
    bool readable = (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0;
    bool writable = (p.revents & POLLOUT) != 0;
    ares_process_fd(channel, readable ? p.fd : ARES_SOCKET_BAD, writable ? p.fd : ARES_SOCKET_BAD);
  }
  // With no socket ready c-ares still has to notice its expired tries.
  if (!any) ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
}

// Runs the channel until `done` turns true, the context is cancelled or the
// deadline passes.
Status drive(const Context& context, ares_channel channel, const bool& done, const Deadline& deadline) {
  // `done` refers to the flag in the caller's answer struct, which the callback sets from inside
  // processEvents(). It may already be set when the query was answered while being started; then
  // the loop is skipped and the answer stands even if the deadline has passed.
  while (!done) {
    if (context.cancelled()) return fail(canceledError());
    if (deadline && Clock::now() >= *deadline) return fail("timed out", kTimedOut);
    std::vector<pollfd> fds = pollSet(context, channel);
    if (poll(fds.data(), fds.size(), nextWakeMs(channel, deadline)) < 0) {
      // A signal is no failure: going round again checks the cancellation and the deadline and
      // works out a new wait.
      if (errno == EINTR) continue;
      return fail(fmt::format("waiting for the name server: {}", errnoText(errno)));
    }
    if (fds[0].revents != 0) return fail(canceledError());
    processEvents(channel, fds);
  }
  return {};
}

// What storeAnswer() leaves for query(). `status` and `reply` mean nothing until `done` is true.
struct Answer {
  bool done = false;
  int status = ARES_SUCCESS;
  Reply reply;
};

// Called by c-ares with `arg` pointing at the Answer. It runs for failures and cancelled queries
// too, so `done` means finished, not successful. The data belongs to c-ares and lasts only for the
// call, hence the copy.
void storeAnswer(void* arg, int status, int /*timeouts*/, unsigned char* data, int length) {
  auto& answer = *static_cast<Answer*>(arg);
  answer.done = true;
  answer.status = status;
  if (status == ARES_SUCCESS && data != nullptr && length > 0) answer.reply.assign(data, data + length);
}

// Asks for the records of one type; "no records" is an empty reply.
Result<Reply> query(const Context& context, const Channel& channel, const std::string& name, int type,
                    const Deadline& deadline) {
  Answer answer;
  // Must be declared after `answer`: locals are destroyed in reverse, so the cancelling callback
  // still finds `answer` alive when drive() gives up early.
  PendingQueries pending(channel);
  ares_query(channel.get(), name.c_str(), ns_c_in, type, storeAnswer, &answer);
  if (auto ok = drive(context, channel.get(), answer.done, deadline); !ok) return fail(ok.error());
  // A name that exists without records of this type is no error, unlike a name that does not
  // exist, which goes through statusError().
  if (answer.status == ARES_ENODATA) return Reply{};
  if (answer.status != ARES_SUCCESS) return fail(statusError(answer.status));
  return std::move(answer.reply);
}

// c-ares has a separate release function for each kind of result. These deleters let a unique_ptr
// call the matching one on every way out.
struct FreeAresData {
  void operator()(void* data) const { ares_free_data(data); }
};
struct FreeHostent {
  void operator()(hostent* host) const { ares_free_hostent(host); }
};
struct FreeAddrinfo {
  void operator()(ares_addrinfo* info) const { ares_freeaddrinfo(info); }
};

// A TXT record may consist of several strings, which c-ares lists one by one, marking the first of
// each record. Strings of one record are joined without a separator: a record of "ab" and "cd"
// followed by a record "x" gives {"abcd", "x"}.
Result<std::vector<std::string>> txtRecords(const Reply& reply) {
  std::vector<std::string> records;
  if (reply.empty()) return records;
  ares_txt_ext* head = nullptr;
  int status = ares_parse_txt_reply_ext(reply.data(), static_cast<int>(reply.size()), &head);
  // Takes ownership before the status is looked at, so the early returns free the list as well.
  std::unique_ptr<ares_txt_ext, FreeAresData> owned(head);
  if (status == ARES_ENODATA) return records;
  if (status != ARES_SUCCESS) return fail(statusError(status));
  for (const ares_txt_ext* part = head; part != nullptr; part = part->next) {
    // The check for an empty list makes sure that back() below has an element to append to.
    if (part->record_start != 0 || records.empty()) records.emplace_back();
    records.back().append(reinterpret_cast<const char*>(part->txt), part->length);
  }
  return records;
}

// c-ares returns the name servers as the null-terminated alias list of a hostent. A final dot is
// dropped, so "ns1.example.com." becomes "ns1.example.com".
Result<std::vector<std::string>> nsHosts(const Reply& reply) {
  std::vector<std::string> hosts;
  if (reply.empty()) return hosts;
  hostent* raw = nullptr;
  int status = ares_parse_ns_reply(reply.data(), static_cast<int>(reply.size()), &raw);
  std::unique_ptr<hostent, FreeHostent> owned(raw);
  if (status == ARES_ENODATA) return hosts;
  if (status != ARES_SUCCESS) return fail(statusError(status));
  for (char** alias = raw->h_aliases; alias != nullptr && *alias != nullptr; ++alias) {
    std::string_view host = *alias;
    if (host.ends_with('.')) host.remove_suffix(1);
    hosts.emplace_back(host);
  }
  return hosts;
}

using Parser = Result<std::vector<std::string>> (*)(const Reply&);

// Passes a failed query's error through untouched, so that the caller adds its "lookup NAME"
// prefix in one place for query and parse errors alike.
Result<std::vector<std::string>> parse(const Result<Reply>& reply, Parser parser) {
  if (!reply) return fail(reply.error());
  return parser(*reply);
}

// A limit of zero or less means no overall deadline; the attempt time-out and the number of
// attempts still apply. The result is a fixed point in time, so later steps get only what earlier
// ones left.
Deadline deadlineOf(const DnsSettings& settings) {
  if (settings.limit.count() <= 0) return std::nullopt;
  return Clock::now() + settings.limit;
}

// Names reach c-ares as C strings, so one with a zero byte inside would be cut there and a shorter
// name looked up instead.
Status checkName(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return fail("invalid name");
  return {};
}

// Opens a channel to `servers` and asks it for the records of one type.
Result<Reply> lookupRaw(const Context& context, std::string_view name, int type, const DnsSettings& settings,
                        std::vector<ares_addr_port_node> servers, const Deadline& deadline) {
  if (auto ok = checkName(name); !ok) return fail(ok.error());
  if (context.cancelled()) return fail(canceledError());
  auto channel = openChannel(settings, std::move(servers));
  if (!channel) return fail(channel.error());
  return query(context, *channel, std::string(name), type, deadline);
}

// The variant for lookups that go to the configured servers; the time limit starts running here.
Result<Reply> lookupRaw(const Context& context, std::string_view name, int type, const DnsSettings& settings) {
  auto servers = configuredServers(settings);
  if (!servers) return fail(servers.error());
  return lookupRaw(context, name, type, settings, std::move(*servers), deadlineOf(settings));
}

struct AddressAnswer {
  bool done = false;
  int status = ARES_SUCCESS;
  std::unique_ptr<ares_addrinfo, FreeAddrinfo> info;
};

// c-ares hands the list over to the callback, which must free it; the unique_ptr does so even when
// the query is cancelled after a partial result.
void storeAddresses(void* arg, int status, int /*timeouts*/, ares_addrinfo* info) {
  auto& answer = *static_cast<AddressAnswer*>(arg);
  answer.done = true;
  answer.status = status;
  answer.info.reset(info);
}

// Takes the first IPv4 or IPv6 entry in the order c-ares gives and passes over other families. The
// address bytes are copied as they are, 4 or 16 of them, and the port comes from the caller, not
// from the entry.
std::optional<ares_addr_port_node> firstAddress(const ares_addrinfo& info, int port) {
  for (const ares_addrinfo_node* node = info.nodes; node != nullptr; node = node->ai_next) {
    ares_addr_port_node server{};
    server.udp_port = port;
    server.tcp_port = port;
    server.family = node->ai_family;
    if (node->ai_family == AF_INET) {
      std::memcpy(&server.addr.addr4, &reinterpret_cast<const sockaddr_in*>(node->ai_addr)->sin_addr, 4);
      return server;
    }
    if (node->ai_family == AF_INET6) {
      std::memcpy(&server.addr.addr6, &reinterpret_cast<const sockaddr_in6*>(node->ai_addr)->sin6_addr, 16);
      return server;
    }
  }
  return std::nullopt;
}

// Every address `name` has (A and AAAA), as the system's resolver gives them:
// the hosts file first, then the name servers.
Result<std::unique_ptr<ares_addrinfo, FreeAddrinfo>> addressInfo(const Context& context, const std::string& name,
                                                                 const DnsSettings& settings,
                                                                 const Deadline& deadline) {
  auto servers = configuredServers(settings);
  if (!servers) return fail(servers.error());
  auto channel = openChannel(settings, std::move(*servers));
  if (!channel) return fail(channel.error());
  AddressAnswer answer;
  // Declared after both the channel and `answer`, as in query(), so that the cancellation runs
  // while both still exist.
  PendingQueries pending(*channel);
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  ares_getaddrinfo(channel->get(), name.c_str(), nullptr, &hints, storeAddresses, &answer);
  std::string prefix = fmt::format("lookup {}", name);
  if (auto ok = drive(context, channel->get(), answer.done, deadline); !ok) return fail(wrap(prefix, ok.error()));
  if (answer.status != ARES_SUCCESS) return fail(wrap(prefix, statusError(answer.status)));
  // Success with an empty list is turned into an error, so callers can rely on a non-null result
  // with at least one node.
  if (!answer.info || answer.info->nodes == nullptr) return fail(wrap(prefix, statusError(ARES_ENODATA)));
  return std::move(answer.info);
}

// The address of a name server given by host name or IP address.
Result<ares_addr_port_node> resolveServer(const Context& context, const HostPort& server, const DnsSettings& settings,
                                          const Deadline& deadline) {
  // A literal address needs no query. A host name is looked up through the configured servers,
  // under the deadline of the lookup that needs it.
  if (auto numeric = numericServer(server)) return *numeric;
  auto info = addressInfo(context, server.host, settings, deadline);
  if (!info) return fail(info.error());
  auto address = firstAddress(**info, server.port);
  if (!address) return fail(wrap(fmt::format("lookup {}", server.host), statusError(ARES_ENODATA)));
  return *address;
}

// An entry of another family leaves `address` null and gives no value, so lookupAddresses() omits
// it. INET6_ADDRSTRLEN has room for either form with its terminating zero.
std::optional<std::string> addressText(const ares_addrinfo_node& node) {
  std::array<char, INET6_ADDRSTRLEN> text{};
  const void* address = nullptr;
  if (node.ai_family == AF_INET) address = &reinterpret_cast<const sockaddr_in*>(node.ai_addr)->sin_addr;
  if (node.ai_family == AF_INET6) address = &reinterpret_cast<const sockaddr_in6*>(node.ai_addr)->sin6_addr;
  if (address == nullptr || inet_ntop(node.ai_family, address, text.data(), text.size()) == nullptr) {
    return std::nullopt;
  }
  return std::string(text.data());
}

}  // namespace

// An existing name without TXT records gives an empty list, not an error.
Result<std::vector<std::string>> lookupTxt(const Context& context, std::string_view name, const DnsSettings& settings) {
  auto records = parse(lookupRaw(context, name, ns_t_txt, settings), txtRecords);
  if (!records) return fail(wrap(fmt::format("lookup {}", name), records.error()));
  return records;
}

Result<std::vector<std::string>> lookupNs(const Context& context, std::string_view name, const DnsSettings& settings) {
  auto hosts = parse(lookupRaw(context, name, ns_t_ns, settings), nsHosts);
  if (!hosts) return fail(wrap(fmt::format("lookup {}", name), hosts.error()));
  return hosts;
}

Result<std::vector<std::string>> lookupAddresses(const Context& context, std::string_view name,
                                                 const DnsSettings& settings) {
  // Checked here because addressInfo() passes the name on as a C string without checking it.
  if (auto ok = checkName(name); !ok) return fail(wrap(fmt::format("lookup {}", name), ok.error()));
  if (context.cancelled()) return fail(wrap(fmt::format("lookup {}", name), canceledError()));
  auto info = addressInfo(context, std::string(name), settings, deadlineOf(settings));
  // Not wrapped again: addressInfo() has already put "lookup NAME" before the errors of the query
  // itself.
  if (!info) return fail(info.error());
  std::vector<std::string> addresses;
  for (const ares_addrinfo_node* node = (*info)->nodes; node != nullptr; node = node->ai_next) {
    if (auto text = addressText(*node)) addresses.push_back(std::move(*text));
  }
  return addresses;
}

// Asks one particular server. The servers in `settings` serve only to find that server's address
// when it is given by name; the TXT query itself goes to that address alone.
Result<std::vector<std::string>> lookupTxtAt(const Context& context, std::string_view server, std::string_view name,
                                             const DnsSettings& settings) {
  auto hostPort = splitHostPort(server);
  if (!hostPort) return fail(hostPort.error());
  if (context.cancelled()) return fail(canceledError());
  // Taken before the server is resolved, so both queries share one limit: with 5 s allowed and 2 s
  // spent on finding the server, the TXT query has 3 s.
  Deadline deadline = deadlineOf(settings);
  auto address = resolveServer(context, *hostPort, settings, deadline);
  if (!address) return fail(address.error());
  auto records = parse(lookupRaw(context, name, ns_t_txt, settings, {*address}, deadline), txtRecords);
  if (!records) return fail(wrap(fmt::format("lookup {} on {}", name, hostPort->text()), records.error()));
  return records;
}

}  // namespace oxel
