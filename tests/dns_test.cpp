/*
 * Runs the DNS lookups against real name servers on loopback, started by the tests themselves. A
 * test loads records or a behaviour into a DnsServer, calls lookupTxt, lookupNs, lookupAddresses
 * or lookupTxtAt with settings that name this server, and compares the answer or the exact error
 * text. The server also keeps the queries it received, which is how the tests prove what was sent,
 * over which transport, and that nothing was sent at all. Timing tests bound the elapsed time
 * generously, so that a slow machine does not fail them.
 */
#include "net/dns.h"

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dns_server.h"

namespace oxel {
namespace {

using namespace std::chrono_literals;
using testing::DnsBehaviour;
using testing::DnsQuery;
using testing::DnsServer;
using testing::DnsType;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Records = std::vector<std::string>;

// Returns null when the server cannot start, after recording the failure and its reason. EXPECT is
// used because ASSERT returns without a value and so cannot stand in a function that returns one;
// callers must check the pointer before using it.
std::unique_ptr<DnsServer> startServer() {
  auto server = DnsServer::start();
  EXPECT_TRUE(server) << server.error().text();
  return server ? std::move(*server) : nullptr;
}

// Every lookup in these tests goes to a loopback server named here, never to
// the machine's own resolver.
DnsSettings askOnly(const DnsServer& server) {
  // Callers change the returned copy for their own case. Two seconds is ample for loopback, and
  // short enough that a lost answer does not stall the run for long.
  DnsSettings settings;
  settings.servers = {server.endpoint()};
  settings.attemptTimeout = 2s;
  return settings;
}

bool anyOverTcp(const std::vector<DnsQuery>& queries) {
  for (const DnsQuery& q : queries) {
    if (q.overTcp) return true;
  }
  return false;
}

// Each test gets a fresh fixture, and with it a server without records, behaviours or logged
// queries from other tests. The server starts in a member initializer, where a fatal assertion is
// not possible, so SetUp makes the check: a fatal failure there keeps the test body from running
// with a null server.
class DnsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(server_, nullptr); }

  // Stays uncancelled unless a test cancels it, so the lookups that share it end by answer, error
  // or time-out.
  Context context_;
  std::unique_ptr<DnsServer> server_ = startServer();
};

// A TXT record is a list of strings of at most 255 bytes each. The lookup joins the strings of one
// record without a separator and keeps separate records apart: three strings become
// "did=did:plc:joined", and the 700 characters, which need at least three strings, come back as
// one text. An empty string is still a record, unlike a name without TXT records, which gives an
// empty list and no error. Names match whatever their letter case.
TEST_F(DnsTest, TxtRecordsOneTextPerRecord) {
  const std::string longText(700, 'x');
  server_->addTxt("_atproto.one.test", "did=did:plc:abc");
  server_->addTxt("_atproto.many.test", "v=spf1 -all");
  server_->addTxt("_atproto.many.test", "did=did:plc:second");
  server_->addTxtStrings("_atproto.split.test", {"did=did:", "plc:", "joined"});
  server_->addTxt("_atproto.long.test", longText);
  server_->addTxtStrings("_atproto.empty.test", {""});
  server_->addA("noTxt.test", "127.0.0.1");
  struct Case {
    const char* name;
    Records records;
  };
  const Case cases[] = {
      {.name = "_atproto.one.test", .records = {"did=did:plc:abc"}},
      {.name = "_atproto.many.test", .records = {"v=spf1 -all", "did=did:plc:second"}},
      {.name = "_atproto.split.test", .records = {"did=did:plc:joined"}},
      {.name = "_atproto.long.test", .records = {longText}},
      {.name = "_atproto.empty.test", .records = {""}},
      {.name = "_ATPROTO.One.Test", .records = {"did=did:plc:abc"}},
      {.name = "notxt.test", .records = {}},  // the name exists without TXT records
  };
  for (const Case& c : cases) {
    auto records = lookupTxt(context_, c.name, askOnly(*server_));
    ASSERT_TRUE(records) << c.name << ": " << records.error().text();
    EXPECT_EQ(*records, c.records) << c.name;
  }
}

// A name that does not exist has the kind kHostNotFound, so a caller can take it as a definite
// answer. A server that fails, refuses or is not there gives a shared text and no kind, because it
// says nothing about the name.
TEST_F(DnsTest, FailuresAreToldApart) {
  server_->setBehaviour("servfail.test", DnsBehaviour::ServFail);
  server_->setBehaviour("refused.test", DnsBehaviour::Refused);
  server_->setBehaviour("nx.test", DnsBehaviour::NxDomain);
  std::string closedPort = startServer()->endpoint();  // the server is gone again at once
  const std::string failedServers = "no name server answered (connection refused or server failure)";
  // A DNS label holds at most 63 bytes, so 64 is the shortest one that is too long.
  const std::string longLabel(64, 'a');
  struct Case {
    std::string name;
    std::string server;
    const ErrorKind* kind;
    std::string text;
  };
  const Case cases[] = {
      {.name = "nx.test",
       .server = server_->endpoint(),
       .kind = &kHostNotFound,
       .text = "lookup nx.test: no such host"},
      {.name = "unknown.test",
       .server = server_->endpoint(),
       .kind = &kHostNotFound,
       .text = "lookup unknown.test: no such host"},
      {.name = "servfail.test",
       .server = server_->endpoint(),
       .kind = nullptr,
       .text = "lookup servfail.test: " + failedServers},
      {.name = "refused.test",
       .server = server_->endpoint(),
       .kind = nullptr,
       .text = "lookup refused.test: " + failedServers},
      {.name = "alice.test", .server = closedPort, .kind = nullptr, .text = "lookup alice.test: " + failedServers},
      {.name = "", .server = server_->endpoint(), .kind = nullptr, .text = "lookup : invalid name"},
      {.name = longLabel + ".test",
       .server = server_->endpoint(),
       .kind = nullptr,
       .text = "lookup " + longLabel + ".test: invalid name"},
  };
  for (const Case& c : cases) {
    DnsSettings settings = askOnly(*server_);
    settings.servers = {c.server};
    auto records = lookupTxt(context_, c.name, settings);
    ASSERT_FALSE(records) << c.name;
    EXPECT_EQ(records.error().text(), c.text);
    // Going through all three kinds also proves that the other ones are absent; where the case has
    // nullptr, none of the three may be present.
    for (const ErrorKind* kind : {&kHostNotFound, &kTimedOut, &kCanceled}) {
      EXPECT_EQ(hasKind(records.error(), *kind), kind == c.kind) << c.name;
    }
  }
}

TEST_F(DnsTest, TruncatedUdpAnswerIsFetchedOverTcp) {
  // Ten texts of 69 characters and two of 70 make 830 bytes, more than the 512 that a DNS message
  // over UDP holds without extensions.
  Records expected;
  for (int i = 0; i < 12; ++i) {
    expected.push_back("record-" + std::to_string(i) + "-" + std::string(60, 'z'));
    server_->addTxt("_atproto.big.test", expected.back());
  }
  auto records = lookupTxt(context_, "_atproto.big.test", askOnly(*server_));
  ASSERT_TRUE(records) << records.error().text();
  // The whole list is compared, in order, so neither the part that came with the truncated answer
  // nor a doubled record can pass for the full one.
  EXPECT_EQ(*records, expected);
  // Without this check the test would also pass if the records had fitted into the UDP answer and
  // the second fetch had not taken place.
  EXPECT_TRUE(anyOverTcp(server_->queries()));
}

// One host is stored with the final dot and one without, and both are returned without it. A name
// that exists but has no NS records is a success with an empty list; a name that does not exist is
// an error.
TEST_F(DnsTest, NsHostsWithoutFinalDot) {
  server_->addNs("alice.test", "ns1.provider.test.");
  server_->addNs("alice.test", "ns2.provider.test");
  server_->addA("bob.test", "127.0.0.1");
  auto hosts = lookupNs(context_, "alice.test", askOnly(*server_));
  ASSERT_TRUE(hosts) << hosts.error().text();
  EXPECT_THAT(*hosts, ElementsAre("ns1.provider.test", "ns2.provider.test"));

  auto none = lookupNs(context_, "bob.test", askOnly(*server_));
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_THAT(*none, IsEmpty());

  auto missing = lookupNs(context_, "carol.test", askOnly(*server_));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(hasKind(missing.error(), kHostNotFound));
  EXPECT_EQ(missing.error().text(), "lookup carol.test: no such host");
}

// Where a proxy would send a request: every address of both families, so
// that one public address among private ones cannot go unseen.
TEST_F(DnsTest, AddressesOfBothFamilies) {
  server_->addA("both.test", "10.1.2.3");
  server_->addA("both.test", "198.51.100.7");
  server_->addAaaa("both.test", "fd00::1");
  server_->addTxt("textonly.test", "v=1");
  auto addresses = lookupAddresses(context_, "both.test", askOnly(*server_));
  ASSERT_TRUE(addresses) << addresses.error().text();
  // Compared without regard to order, because the order in which the two families arrive is not
  // part of the contract.
  EXPECT_THAT(*addresses, ::testing::UnorderedElementsAre("10.1.2.3", "198.51.100.7", "fd00::1"));

  // Here an existing name without a result is an error, unlike in the TXT and NS lookups, where it
  // gives an empty list. A caller that gets a list can therefore count on at least one address.
  auto none = lookupAddresses(context_, "textonly.test", askOnly(*server_));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "lookup textonly.test: no address found");

  auto missing = lookupAddresses(context_, "carol.test", askOnly(*server_));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(hasKind(missing.error(), kHostNotFound));
  EXPECT_EQ(missing.error().text(), "lookup carol.test: no such host");
}

// Both servers hold a TXT record for the same name with different values, so an answer of "usual"
// would show that the wrong server was asked. The server from the settings has one task left,
// finding the address of a name server given by name.
TEST_F(DnsTest, DirectQueryGoesOnlyToTheNamedServer) {
  std::unique_ptr<DnsServer> own = startServer();
  ASSERT_NE(own, nullptr);
  own->addTxt("_atproto.alice.test", "did=did:plc:own");
  own->setBehaviour("_atproto.gone.test", DnsBehaviour::NxDomain);
  server_->addA("ns1.provider.test", "127.0.0.1");
  server_->addTxt("_atproto.alice.test", "did=did:plc:usual");
  const std::string port = std::to_string(own->port());

  // The port belongs to the named server and is kept when its name is resolved. The last form is
  // an IPv4 address written as IPv6, which needs the brackets to set the port apart from the
  // colons of the address.
  for (const std::string& at : {"ns1.provider.test:" + port, "127.0.0.1:" + port, "[::ffff:127.0.0.1]:" + port}) {
    auto records = lookupTxtAt(context_, at, "_atproto.alice.test", askOnly(*server_));
    ASSERT_TRUE(records) << at << ": " << records.error().text();
    EXPECT_THAT(*records, ElementsAre("did=did:plc:own")) << at;
  }
  for (const DnsQuery& q : server_->queries()) EXPECT_EQ(q.name, "ns1.provider.test");  // only the address

  // The error of a direct query also names the server asked, since the usual one might have
  // answered differently.
  auto gone = lookupTxtAt(context_, "127.0.0.1:" + port, "_atproto.gone.test", askOnly(*server_));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "lookup _atproto.gone.test on 127.0.0.1:" + port + ": no such host");
  EXPECT_TRUE(hasKind(gone.error(), kHostNotFound));

  // When the server's own name cannot be resolved, the error is that of the address lookup: it
  // names the server without its port and not the TXT name.
  auto unknownServer = lookupTxtAt(context_, "ns9.provider.test:" + port, "_atproto.alice.test", askOnly(*server_));
  ASSERT_FALSE(unknownServer);
  EXPECT_EQ(unknownServer.error().text(), "lookup ns9.provider.test: no such host");
}

TEST_F(DnsTest, DirectQueryUsesPort53WhenNoneIsGiven) {
  // Binding a port this low often needs privileges, or the port is taken by a local resolver; both
  // say nothing about the lookup, so the test is skipped.
  auto own = DnsServer::start({.address = "127.0.0.1", .port = 53});
  if (!own) GTEST_SKIP() << "port 53 not available here: " << own.error().text();
  (*own)->addTxt("_atproto.alice.test", "did=did:plc:default-port");
  auto records = lookupTxtAt(context_, "127.0.0.1", "_atproto.alice.test", askOnly(*server_));
  ASSERT_TRUE(records) << records.error().text();
  EXPECT_THAT(*records, ElementsAre("did=did:plc:default-port"));
}

// Servers in the settings must be IP addresses, so "localhost:53" is refused, whereas lookupTxtAt
// also takes host names. Ports run from 1 to 65535: 0 and 65536 lie just outside. A bad entry in
// the settings is reported under the name looked up; a bad server argument is reported alone,
// without the "lookup" prefix.
TEST_F(DnsTest, BadServerOrSettingsAreClearErrors) {
  struct Case {
    std::string server;  // for lookupTxtAt; empty: lookupTxt with `servers`
    std::vector<std::string> servers;
    int attempts;
    std::string text;
  };
  const std::string name = "_atproto.alice.test";
  const Case cases[] = {
      {.server = "",
       .servers = {"localhost:53"},
       .attempts = 1,
       .text = "lookup " + name + ": invalid name server address \"localhost:53\": not an IP address"},
      {.server = "",
       .servers = {"127.0.0.1:0"},
       .attempts = 1,
       .text = "lookup " + name + ": invalid name server address \"127.0.0.1:0\""},
      {.server = "",
       .servers = {"127.0.0.1:x"},
       .attempts = 1,
       .text = "lookup " + name + ": invalid name server address \"127.0.0.1:x\""},
      {.server = "",
       .servers = {"[::1"},
       .attempts = 1,
       .text = "lookup " + name + ": invalid name server address \"[::1\""},
      {.server = "",
       .servers = {server_->endpoint()},
       .attempts = 0,
       .text = "lookup " + name +
               ": invalid DNS settings: a positive attempt time-out and at least one attempt are needed"},
      {.server = ":53", .servers = {server_->endpoint()}, .attempts = 1, .text = "invalid name server address \":53\""},
      {.server = "ns1.test:65536",
       .servers = {server_->endpoint()},
       .attempts = 1,
       .text = "invalid name server address \"ns1.test:65536\""},
      {.server = "[::1]x",
       .servers = {server_->endpoint()},
       .attempts = 1,
       .text = "invalid name server address \"[::1]x\""},
  };
  for (const Case& c : cases) {
    DnsSettings settings = askOnly(*server_);
    settings.servers = c.servers;
    settings.attempts = c.attempts;
    auto records =
        c.server.empty() ? lookupTxt(context_, name, settings) : lookupTxtAt(context_, c.server, name, settings);
    ASSERT_FALSE(records) << c.text;
    EXPECT_EQ(records.error().text(), c.text);
  }
  // Every case must fail before a packet leaves, including those whose settings name the working
  // server.
  EXPECT_THAT(server_->queries(), IsEmpty());
}

// Two bounds can end the wait. With 100 ms per attempt and two attempts the tries run out, and the
// zero limit does not cut them short. With 30 s per attempt the 300 ms limit ends the call during
// the first try, so the server sees one query. Both give the same text and kind.
TEST_F(DnsTest, SilentServerGivesUpAtTheLimit) {
  server_->setBehaviour("_atproto.silent.test", DnsBehaviour::Silent);
  struct Case {
    const char* what;
    std::chrono::milliseconds attemptTimeout;
    int attempts;
    std::chrono::milliseconds limit;
    std::size_t queries;  // how many tries reach the server; 0: not checked
  };
  const Case cases[] = {
      {.what = "tries run out", .attemptTimeout = 100ms, .attempts = 2, .limit = 0ms, .queries = 2},
      {.what = "whole-call limit", .attemptTimeout = 30s, .attempts = 3, .limit = 300ms, .queries = 1},
  };
  for (const Case& c : cases) {
    // The cases share one server, so the count has to start from zero for each.
    server_->clearQueries();
    DnsSettings settings = askOnly(*server_);
    settings.attemptTimeout = c.attemptTimeout;
    settings.attempts = c.attempts;
    settings.limit = c.limit;
    auto started = std::chrono::steady_clock::now();
    auto records = lookupTxt(context_, "_atproto.silent.test", settings);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(records) << c.what;
    EXPECT_EQ(records.error().text(), "lookup _atproto.silent.test: timed out") << c.what;
    EXPECT_TRUE(hasKind(records.error(), kTimedOut)) << c.what;
    // Far below the 30 s of a single attempt in the second case, so a limit that is not applied
    // fails here.
    EXPECT_LT(took, 10s) << c.what;
    EXPECT_EQ(server_->queries().size(), c.queries) << c.what;
  }
}

// Covers each place where a lookup can be waiting, including both stages of a direct query:
// finding the server's address and waiting for its answer.
TEST_F(DnsTest, CancellationEndsAPendingQuery) {
  server_->setBehaviour("_atproto.silent.test", DnsBehaviour::Silent);
  server_->setBehaviour("ns.silent.test", DnsBehaviour::Silent);
  std::unique_ptr<DnsServer> own = startServer();
  ASSERT_NE(own, nullptr);
  own->setBehaviour("_atproto.silent.test", DnsBehaviour::Silent);
  const std::string ownAddress = own->endpoint();
  using Lookup = std::function<Result<Records>(const Context&, const DnsSettings&)>;
  struct Case {
    const char* what;
    Lookup lookup;
  };
  const Case cases[] = {
      {.what = "TXT",
       .lookup = [](const Context& c, const DnsSettings& s) { return lookupTxt(c, "_atproto.silent.test", s); }},
      {.what = "NS",
       .lookup = [](const Context& c, const DnsSettings& s) { return lookupNs(c, "_atproto.silent.test", s); }},
      {.what = "direct, resolving the server",
       .lookup = [](const Context& c,
                    const DnsSettings& s) { return lookupTxtAt(c, "ns.silent.test", "_atproto.x.test", s); }},
      {.what = "direct, asking the server",
       .lookup = [&](const Context& c,
                     const DnsSettings& s) { return lookupTxtAt(c, ownAddress, "_atproto.silent.test", s); }},
  };
  for (const Case& c : cases) {
    // Each case needs a new context, because one already cancelled would end the next lookup
    // before it had anything to wait for.
    Context context;
    DnsSettings settings = askOnly(*server_);
    settings.attemptTimeout = 60s;
    // Cancels from a second thread while the lookup blocks this one. The thread holds a reference
    // to the context and is declared after it, so its destructor joins before the context is
    // destroyed, even when an assertion leaves the loop early.
    std::jthread canceller([&context] {
      std::this_thread::sleep_for(100ms);
      context.cancel();
    });
    auto started = std::chrono::steady_clock::now();
    auto records = c.lookup(context, settings);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(records) << c.what;
    EXPECT_TRUE(hasKind(records.error(), kCanceled)) << c.what << ": " << records.error().text();
    EXPECT_TRUE(records.error().text().ends_with(": interrupted")) << records.error().text();
    // An attempt may last 60 s, so ending within 20 s can only come from the cancellation.
    EXPECT_LT(took, 20s) << c.what;
  }
}

// The record exists and the server would answer, so the failure comes from the context alone. The
// text is the same as for a query interrupted while it waits.
TEST_F(DnsTest, CancelledContextSendsNothing) {
  server_->addTxt("_atproto.alice.test", "did=did:plc:abc");
  context_.cancel();
  auto txt = lookupTxt(context_, "_atproto.alice.test", askOnly(*server_));
  auto direct = lookupTxtAt(context_, server_->endpoint(), "_atproto.alice.test", askOnly(*server_));
  for (const auto* result : {&txt, &direct}) {
    ASSERT_FALSE(*result);
    EXPECT_TRUE(hasKind(result->error(), kCanceled));
  }
  EXPECT_EQ(txt.error().text(), "lookup _atproto.alice.test: interrupted");
  EXPECT_THAT(server_->queries(), IsEmpty());
}

}  // namespace
}  // namespace oxel
