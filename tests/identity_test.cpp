/*
 * Runs identity lookups against a DNS server, an HTTPS server and a PLC directory on loopback, and
 * checks the DID, handle, error text and traffic that result. A fixture starts the servers for its
 * test, and the tests fill them with records and answers. Its settings point the name server, the
 * PLC address, port 443 of the known hosts and the clock at the fixture. Tests about remembering
 * share one directory and move the clock by hand, while the table of failures builds a new
 * directory for each case. The last test needs no server and only reads settings from a map of
 * variables.
 */
#include "atproto/identity.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "atproto/identity_errors.h"
#include "dns_server.h"
#include "e2e.h"
#include "loopback_server.h"
#include "test_ca.h"

namespace oxel {
namespace {

using namespace std::chrono_literals;
using testing::CannedAnswer;
using testing::DnsBehaviour;
using testing::DnsServer;
using ::testing::HasSubstr;
using testing::LoopbackServer;
using ::testing::StartsWith;
using testing::TempDir;

// Every host name a test may send HTTPS to. Each is mapped to the loopback
// HTTPS server, and a dead loopback proxy catches any other, so that no test
// ever reaches the machine's resolver or network.
const std::vector<std::string> kHosts = {
    "alice.oxel-test.net", "bob.oxel-test.net", "carol.oxel-test.net", "web.oxel-test.net", "dave.skip.oxel-test.net",
    "h1.oxel-test.net",    "h2.oxel-test.net",  "h3.oxel-test.net",    "h4.oxel-test.net",  "h5.oxel-test.net",
    "h6.oxel-test.net",    "h7.oxel-test.net",  "h8.oxel-test.net",    "h9.oxel-test.net"};

// The separator is added only once there is some output, so {"a", "b"} gives "a,b" and an empty
// list gives "". The result serves both as the inside of a JSON array and as the NO_PROXY list.
std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : std::string(separator)) + item;
  return out;
}

// Entries of alsoKnownAs are put in quotes but not escaped, so they must not contain quotes or
// backslashes. An empty list gives "[]", a valid document that declares no handle.
std::string didDocument(const std::string& did, const std::vector<std::string>& alsoKnownAs,
                        const std::string& pds = "https://pds.oxel-test.net") {
  std::vector<std::string> quoted;
  for (const std::string& aka : alsoKnownAs) quoted.push_back("\"" + aka + "\"");
  return fmt::format(R"({{"id": "{}", "alsoKnownAs": [{}],
    "service": [{{"id": "#atproto_pds", "type": "AtprotoPersonalDataServer", "serviceEndpoint": "{}"}}]}})",
                     did, joined(quoted, ","), pds);
}

// The server listens on a port of its own, so the Host header may carry one:
// "h1.oxel-test.net:40001" gives "h1.oxel-test.net". Without a colon, find returns npos and substr
// keeps the whole text.
std::string hostOf(const httplib::Request& request) {
  std::string host = request.get_header_value("Host");
  return host.substr(0, host.find(':'));
}

// Time stands still unless a test adds to it, so expiry can be tested to the second without
// sleeping.
struct FakeClock {
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
};

// Members are public so that the cases of a table can arrange servers.
class IdentityTest : public ::testing::Test {
 public:
  // The servers are started by the member initialisers, where a fatal assertion cannot be used.
  // Checking here stops the test before dns(), https() or plc() dereference a server that did not
  // start.
  void SetUp() override {
    ASSERT_TRUE(dns_) << dns_.error().text();
    ASSERT_TRUE(https_) << https_.error().text();
    ASSERT_TRUE(plc_) << plc_.error().text();
  }

  // Each host name has answers of its own.
  testing::Routes wellKnownRoutes() {
    testing::Routes routes;
    for (const char* path : {"/.well-known/atproto-did", "/.well-known/did.json"}) {
      // The answer is looked up when the request arrives, under a key such as
      // "carol.oxel-test.net/.well-known/atproto-did". Tests can therefore add answers long after
      // the server has started with these routes.
      routes.add("GET", path, [this, path](testing::Exchange& exchange) {
        // Requests are handled while the test's own thread may be in answerHttps(), so both take
        // the lock around the map.
        std::lock_guard lock(mutex_);
        auto found = hostAnswers_.find(hostOf(exchange.request()) + path);
        // A host without an answer gets 404, which a lookup takes as "not found" and not as a
        // failure. The first failure case relies on this.
        exchange.reply(found == hostAnswers_.end() ? CannedAnswer::text(404, "", "") : found->second);
      });
    }
    return routes;
  }

  // Builds a new value on each call, so a test can change its copy without affecting other
  // directories. The clock function captures the fixture, so a directory made from these settings
  // must not outlive it.
  IdentitySettings settings() {
    IdentitySettings s;
    s.plcUrl = plc().url();
    s.dnsSkipSuffixes = {".skip.oxel-test.net"};
    s.dnsServers = {dns().endpoint()};
    // Only the destination of the connection changes. The request still carries the original host
    // name, on which the choice of answer in wellKnownRoutes() depends.
    for (const std::string& host : kHosts) s.connectTo[host + ":443"] = fmt::format("127.0.0.1:{}", https().port());
    s.clock = [this] { return clock_.now; };
    // The CA file and the proxy come from the fixture's environment and not from that of the
    // process, so the machine's own proxy variables have no influence.
    s.http = HttpClientOptions::fromEnvironment(environment_);
    return s;
  }

  // Created on first use and then kept for the whole test, so what one lookup remembers is there
  // for the next. Server answers may still change afterwards, but the settings are fixed by the
  // first call.
  IdentityDirectory& directory() {
    if (!directory_) directory_ = std::make_unique<IdentityDirectory>(settings());
    return *directory_;
  }

  // The first star unwraps the Result and the second the unique_ptr; SetUp() has made sure that
  // there is a server.
  DnsServer& dns() { return **dns_; }
  LoopbackServer& https() { return **https_; }
  LoopbackServer& plc() { return **plc_; }

  void answerHttps(const std::string& host, const std::string& path, CannedAnswer answer) {
    std::lock_guard lock(mutex_);
    hostAnswers_[host + path] = std::move(answer);
  }
  void wellKnown(const std::string& host, const std::string& body) {
    answerHttps(host, "/.well-known/atproto-did", CannedAnswer::text(200, "text/plain", body));
  }
  void publish(const std::string& did, const std::vector<std::string>& alsoKnownAs) {
    plc().answerAlways("/" + did, CannedAnswer::jsonText(200, didDocument(did, alsoKnownAs)));
  }
  void txt(const std::string& handle, const std::string& did) { dns().addTxt("_atproto." + handle, "did=" + did); }

  // Counts what has reached the three servers so far. An equal count before and after a lookup
  // proves that it was answered from memory.
  std::size_t traffic() { return dns().queries().size() + https().requests().size() + plc().requests().size(); }

  // The order of these members matters. The certificate needs the directory, the environment needs
  // the certificate, and the HTTPS server needs the certificate as well as the mutex and the map
  // its routes use. Destruction runs in reverse, so the identity directory goes first and the
  // HTTPS server goes before the answers and the lock that its handler reads.
  Context context_;
  TempDir dir_;
  testing::TestCertificate certificate_ = testing::makeTestCertificate(dir_, kHosts);
  // A proxy that would refuse every connection, which the hosts bypass.
  Environment environment_{{
      {"SSL_CERT_FILE", certificate_.caFile},
      {"HTTPS_PROXY", fmt::format("http://127.0.0.1:{}", testing::closedLoopbackPort())},
      {"NO_PROXY", joined(kHosts, ",")},
  }};
  Result<std::unique_ptr<DnsServer>> dns_ = DnsServer::start();
  FakeClock clock_;
  std::mutex mutex_;
  std::map<std::string, CannedAnswer> hostAnswers_;
  Result<std::unique_ptr<LoopbackServer>> https_ =
      LoopbackServer::start({.name = "https", .certificate = &certificate_}, wellKnownRoutes());
  Result<std::unique_ptr<LoopbackServer>> plc_ = LoopbackServer::start({.name = "plc"});
  std::unique_ptr<IdentityDirectory> directory_;
};

TEST_F(IdentityTest, HandleThroughDnsIsVerifiedAndRemembered) {
  txt("alice.oxel-test.net", "did:plc:alice111");
  publish("did:plc:alice111", {"https://elsewhere", "at://Alice.oxel-test.net"});

  auto identity = directory().lookup(context_, "Alice.OXEL-test.net");
  ASSERT_TRUE(identity) << identity.error().text();
  EXPECT_EQ(identity->did, "did:plc:alice111");
  EXPECT_EQ(identity->handle, "alice.oxel-test.net");
  EXPECT_EQ(identity->pdsEndpoint(), "https://pds.oxel-test.net");

  auto queries = dns().queries();
  // Fatal, because the next line indexes the list and an empty one would be undefined behaviour.
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0].name, "_atproto.alice.oxel-test.net");
  ASSERT_EQ(plc().requests().size(), 1u);
  EXPECT_EQ(plc().requests()[0].path, "/did:plc:alice111");
  EXPECT_THAT(plc().requests()[0].header("User-Agent"), StartsWith("oxel-identity/"));
  EXPECT_TRUE(https().requests().empty());

  // The same account again, by either name, costs nothing.
  std::size_t before = traffic();
  // The identity is remembered under its DID as well as its handle, although only the handle was
  // looked up, and the spelling of the handle does not matter.
  for (const char* again : {"alice.oxel-test.net", "did:plc:alice111", "ALICE.oxel-test.net"}) {
    auto repeated = directory().lookup(context_, again);
    ASSERT_TRUE(repeated) << again;
    EXPECT_EQ(repeated->handle, "alice.oxel-test.net");
  }
  EXPECT_EQ(traffic(), before);
}

TEST_F(IdentityTest, HandleOverHttpsWellKnown) {
  // The spaces and the newline around the DID are there to be trimmed.
  wellKnown("carol.oxel-test.net", "  did:plc:carol333\n");
  publish("did:plc:carol333", {"at://carol.oxel-test.net"});

  auto identity = directory().lookup(context_, "carol.oxel-test.net");
  ASSERT_TRUE(identity) << identity.error().text();
  EXPECT_EQ(identity->did, "did:plc:carol333");
  EXPECT_EQ(identity->handle, "carol.oxel-test.net");
  auto requests = https().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/.well-known/atproto-did");
  EXPECT_THAT(requests[0].header("User-Agent"), StartsWith("oxel-identity/"));
  EXPECT_FALSE(dns().queries().empty());  // DNS was asked first
}

TEST_F(IdentityTest, SkipSuffixesGoStraightToHttps) {
  wellKnown("dave.skip.oxel-test.net", "did:plc:dave444");
  publish("did:plc:dave444", {"at://dave.skip.oxel-test.net"});
  auto identity = directory().lookup(context_, "dave.skip.oxel-test.net");
  ASSERT_TRUE(identity) << identity.error().text();
  EXPECT_EQ(identity->did, "did:plc:dave444");
  // The connectTo mapping supplies the address of the host, so any query seen here would come from
  // the handle lookup itself.
  EXPECT_TRUE(dns().queries().empty());
}

TEST_F(IdentityTest, DidWebDocumentComesFromItsHost) {
  answerHttps("web.oxel-test.net", "/.well-known/did.json",
              CannedAnswer::jsonText(200, didDocument("did:web:web.oxel-test.net", {"at://web.oxel-test.net"})));
  // Lets the handle that the document declares lead back to the same DID. Since DNS settles that
  // check, the document stays the only HTTPS request.
  txt("web.oxel-test.net", "did:web:web.oxel-test.net");

  auto identity = directory().lookup(context_, "did:web:web.oxel-test.net");
  ASSERT_TRUE(identity) << identity.error().text();
  EXPECT_EQ(identity->handle, "web.oxel-test.net");
  ASSERT_EQ(https().requests().size(), 1u);
  EXPECT_EQ(https().requests()[0].path, "/.well-known/did.json");
  EXPECT_TRUE(plc().requests().empty());
}

// Looking up a DID succeeds even if its handle cannot be confirmed; the handle is then replaced by
// "handle.invalid". For did:plc:taken, the document claims alice, but alice's TXT record names
// did:plc:alice111. For did:plc:vanished, the TXT record of h1 holds no DID and its HTTPS answer
// is 404.
TEST_F(IdentityTest, DidWhoseHandleDoesNotLeadBackKeepsAnInvalidHandle) {
  txt("alice.oxel-test.net", "did:plc:alice111");  // alice is someone else's
  dns().addTxt("_atproto.h1.oxel-test.net", "v=spf1 -all");
  struct Case {
    const char* did;
    std::vector<std::string> alsoKnownAs;
  };
  const Case cases[] = {
      {.did = "did:plc:taken", .alsoKnownAs = {"at://alice.oxel-test.net"}},  // leads to another DID
      {.did = "did:plc:vanished", .alsoKnownAs = {"at://h1.oxel-test.net"}},  // not found any more
      {.did = "did:plc:silent", .alsoKnownAs = {"https://only.a.website"}},   // declares none
  };
  for (const Case& c : cases) {
    publish(c.did, c.alsoKnownAs);
    auto identity = directory().lookup(context_, c.did);
    ASSERT_TRUE(identity) << c.did << ": " << identity.error().text();
    EXPECT_EQ(identity->did, c.did);
    EXPECT_EQ(identity->handle, "handle.invalid") << c.did;
  }
}

// Starting from a handle, a mismatch is an error, unlike a lookup that starts from the DID.
// Carol's record leads to did:plc:alice111, whose document declares alice, so carol is refused
// even though the DID itself exists.
TEST_F(IdentityTest, HandleMustBeTheOneTheDocumentDeclares) {
  txt("alice.oxel-test.net", "did:plc:alice111");
  txt("bob.oxel-test.net", "did:plc:bob222");
  txt("carol.oxel-test.net", "did:plc:alice111");
  publish("did:plc:alice111", {"at://alice.oxel-test.net"});
  publish("did:plc:bob222", {"https://no.handle"});
  auto mismatch = directory().lookup(context_, "carol.oxel-test.net");
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().text(), "handle/DID mismatch: alice.oxel-test.net != carol.oxel-test.net");
  auto undeclared = directory().lookup(context_, "bob.oxel-test.net");
  ASSERT_FALSE(undeclared);
  EXPECT_EQ(undeclared.error().text(), "could not verify handle/DID match: DID document did not declare a handle");
}

TEST_F(IdentityTest, EveryFailureSaysWhatWentWrong) {
  // Nothing listens on this port, so connecting to it fails at once instead of waiting for a
  // timeout.
  const std::string closed = fmt::format("127.0.0.1:{}", testing::closedLoopbackPort());
  struct Case {
    std::string identifier;
    // Prepares the servers through the fixture, whereas `adjust` changes the settings of this one
    // case before its directory is built.
    std::function<void(IdentityTest&)> arrange;
    std::string text;  // exact, or the start when `prefixOnly`
    // Null where the case checks only the text of the error.
    const ErrorKind* kind;
    bool prefixOnly = false;
    std::function<void(IdentitySettings&)> adjust = nullptr;
  };
  // Hosts keep apart what could be confused. A name with no records and a 404 is "not found",
  // while a server failure, a 500 or a malformed DID is "resolution failed". The DNS failure of h4
  // sits on its _atproto name and that of h9 on the host name itself, which gives two different
  // texts.
  const std::vector<Case> cases = {
      {.identifier = "h1.oxel-test.net",
       .arrange = nullptr,
       .text = "handle not found: h1.oxel-test.net",
       .kind = &kHandleNotFound},
      {.identifier = "h2.oxel-test.net",
       .arrange = [](IdentityTest& t) { t.dns().addTxt("_atproto.h2.oxel-test.net", "v=spf1 -all"); },
       .text = "handle not found",
       .kind = &kHandleNotFound},
      {.identifier = "h3.oxel-test.net",
       .arrange = [](IdentityTest& t) { t.txt("h3.oxel-test.net", "not:a:did!"); },
       .text = "handle resolution failed: invalid DID in handle DNS record: DID syntax didn't validate via regex",
       .kind = &kHandleResolutionFailed},
      {.identifier = "h4.oxel-test.net",
       .arrange = [](IdentityTest& t) { t.dns().setBehaviour("_atproto.h4.oxel-test.net", DnsBehaviour::ServFail); },
       .text = "handle resolution failed: lookup _atproto.h4.oxel-test.net: ",
       .kind = &kHandleResolutionFailed,
       .prefixOnly = true},
      {.identifier = "h5.oxel-test.net",
       .arrange =
           [](IdentityTest& t) {
             // The status decides the kind of error: 500 is a failed resolution, where a 404 from
             // the same path would mean that the handle does not exist.
             t.answerHttps("h5.oxel-test.net", "/.well-known/atproto-did", CannedAnswer::jsonText(500, "{}"));
           },
       .text = "handle resolution failed: HTTP well-known status 500 for h5.oxel-test.net",
       .kind = &kHandleResolutionFailed},
      {.identifier = "h6.oxel-test.net",
       .arrange = [](IdentityTest& t) { t.wellKnown("h6.oxel-test.net", std::string(4096, ' ')); },
       .text = "handle resolution failed: HTTP well-known body too large for h6.oxel-test.net",
       .kind = &kHandleResolutionFailed},
      {.identifier = "h7.oxel-test.net",
       .arrange = [](IdentityTest& t) { t.wellKnown("h7.oxel-test.net", "<html>did:plc:x</html>"); },
       .text = "handle resolution failed: invalid DID in HTTP well-known for h7.oxel-test.net",
       .kind = &kHandleResolutionFailed},
      {.identifier = "h8.oxel-test.net",
       .arrange = nullptr,
       .text =
           fmt::format("handle resolution failed: HTTP well-known request error: Get \"https://h8.oxel-test.net:{}/",
                       closed.substr(closed.find(':') + 1)),
       .kind = &kHandleResolutionFailed,
       .prefixOnly = true,
       .adjust = [closed](IdentitySettings& s) { s.connectTo["h8.oxel-test.net:443"] = closed; }},
      {.identifier = "h9.oxel-test.net",
       .arrange = [](IdentityTest& t) { t.dns().setBehaviour("h9.oxel-test.net", DnsBehaviour::ServFail); },
       .text = "handle resolution failed: DNS error: lookup h9.oxel-test.net: ",
       .kind = &kHandleResolutionFailed,
       .prefixOnly = true},
      {.identifier = "handle.invalid",
       .arrange = nullptr,
       .text = "can not resolve handle: invalid handle",
       .kind = nullptr},
      {.identifier = "printer.local",
       .arrange = nullptr,
       .text = "handle top-level domain is disallowed",
       .kind = nullptr},
      {.identifier = "did:plc:missing",
       .arrange = nullptr,
       .text = "DID not found: PLC directory 404",
       .kind = &kDidNotFound},
      {.identifier = "did:plc:broken",
       .arrange = [](IdentityTest& t) { t.plc().answerAlways("/did:plc:broken", CannedAnswer::jsonText(502, "")); },
       .text = "DID resolution failed: PLC directory status 502",
       .kind = &kDidResolutionFailed},
      {.identifier = "did:plc:unreachable",
       .arrange = nullptr,
       .text = fmt::format("DID resolution failed: PLC directory lookup: Get \"http://{}/", closed),
       .kind = &kDidResolutionFailed,
       .prefixOnly = true,
       .adjust = [closed](IdentitySettings& s) { s.plcUrl = "http://" + closed; }},
      {.identifier = "did:plc:html",
       .arrange = [](IdentityTest& t) { t.plc().answerAlways("/did:plc:html", CannedAnswer::text(200, "", "<html>")); },
       .text = "DID resolution failed: JSON DID document parse: ",
       .kind = &kDidResolutionFailed,
       .prefixOnly = true},
      {.identifier = "did:plc:impostor",
       .arrange =
           [](IdentityTest& t) {
             // The document is well formed but carries the id of another DID, so it must be
             // rejected although the directory served it under the requested one.
             t.plc().answerAlways("/did:plc:impostor", CannedAnswer::jsonText(200, didDocument("did:plc:other", {})));
           },
       .text = "document ID did not match DID",
       .kind = nullptr},
      {.identifier = "did:web:h1.oxel-test.net%3A8443",
       .arrange = nullptr,
       .text = "did:web identifier not a simple hostname: did:web:h1.oxel-test.net%3A8443",
       .kind = nullptr},
      {.identifier = "did:web:printer.local",
       .arrange = nullptr,
       .text = "did:web hostname has disallowed TLD: printer.local",
       .kind = nullptr},
      {.identifier = "did:web:h1.oxel-test.net",
       .arrange = nullptr,
       .text = "DID not found: did:web HTTP status 404",
       .kind = &kDidNotFound},
      {.identifier = "did:web:h5.oxel-test.net",
       .arrange =
           [](IdentityTest& t) {
             t.answerHttps("h5.oxel-test.net", "/.well-known/did.json", CannedAnswer::jsonText(503, ""));
           },
       .text = "DID resolution failed: did:web HTTP status 503",
       .kind = &kDidResolutionFailed},
      {.identifier = "did:web:h8.oxel-test.net",
       .arrange = nullptr,
       .text = "DID resolution failed: did:web HTTP well-known fetch: Get \"https://",
       .kind = &kDidResolutionFailed,
       .prefixOnly = true,
       .adjust = [closed](IdentitySettings& s) { s.connectTo["h8.oxel-test.net:443"] = closed; }},
      {.identifier = "did:key:z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK",
       .arrange = nullptr,
       .text = "DID method not supported: key",
       .kind = nullptr},
  };
  // The servers are shared by all cases and arrangements pile up, so cases must not disturb each
  // other's names. Where h5 is used twice, the two answers are for different paths. Each case gets
  // a new directory, so nothing remembered from an earlier one can answer it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.identifier);
    if (c.arrange) c.arrange(*this);
    IdentitySettings s = settings();
    if (c.adjust) c.adjust(s);
    IdentityDirectory fresh(s);
    auto identity = fresh.lookup(context_, c.identifier);
    // Fatal, because the lines below read the error, which exists only if the lookup failed.
    ASSERT_FALSE(identity);
    if (c.prefixOnly) {
      EXPECT_THAT(identity.error().text(), StartsWith(c.text));
    } else {
      EXPECT_EQ(identity.error().text(), c.text);
    }
    if (c.kind != nullptr) {
      EXPECT_TRUE(hasKind(identity.error(), *c.kind)) << identity.error().text();
    }
  }
}

TEST_F(IdentityTest, FailuresAreTriedAgainAfterTwoMinutes) {
  // The single 500 is used up by the first request, after which the standing document answers. A
  // second request to the directory would therefore succeed, and a failure at 119 seconds can only
  // be the remembered one.
  plc().answerOnce("/did:plc:flaky", CannedAnswer::jsonText(500, ""));
  publish("did:plc:flaky", {});
  EXPECT_FALSE(directory().lookup(context_, "did:plc:flaky"));
  clock_.now += 119s;
  EXPECT_FALSE(directory().lookup(context_, "did:plc:flaky"));
  EXPECT_EQ(plc().requests().size(), 1u);
  // Completes 120 seconds, the moment at which the failure is no longer used. The document
  // declares no handle, yet the lookup by DID succeeds.
  clock_.now += 1s;
  EXPECT_TRUE(directory().lookup(context_, "did:plc:flaky"));
  EXPECT_EQ(plc().requests().size(), 2u);
}

TEST_F(IdentityTest, AnInvalidHandleIsLookedAtAgainAfterFiveMinutes) {
  publish("did:plc:late", {"at://h1.oxel-test.net"});
  auto first = directory().lookup(context_, "did:plc:late");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->handle, "handle.invalid");

  txt("h1.oxel-test.net", "did:plc:late");  // the record appears
  // The clock has not moved since the first lookup, so this reaches four minutes, when the old
  // result still stands although DNS has changed. The next step reaches five, and the handle is
  // checked again.
  clock_.now += 4min;
  EXPECT_EQ(directory().lookup(context_, "did:plc:late")->handle, "handle.invalid");
  clock_.now += 1min;
  EXPECT_EQ(directory().lookup(context_, "did:plc:late")->handle, "h1.oxel-test.net");

  // A verified identity stays for the day.
  std::size_t before = traffic();
  // Far beyond the five minutes that an invalid handle is kept, so the unchanged traffic shows
  // that a verified identity is held for longer.
  clock_.now += 23h;
  EXPECT_EQ(directory().lookup(context_, "did:plc:late")->handle, "h1.oxel-test.net");
  EXPECT_EQ(traffic(), before);
}

TEST_F(IdentityTest, CancelledLookupFailsAndIsNotRemembered) {
  txt("alice.oxel-test.net", "did:plc:alice111");
  publish("did:plc:alice111", {"at://alice.oxel-test.net"});
  Context cancelled;
  // Cancelled before the lookup starts, although the servers are ready to answer it.
  cancelled.cancel();
  auto identity = directory().lookup(cancelled, "alice.oxel-test.net");
  ASSERT_FALSE(identity);
  EXPECT_TRUE(hasKind(identity.error(), kCanceled)) << identity.error().text();
  EXPECT_THAT(identity.error().text(), HasSubstr("interrupted"));

  // The clock has not moved, so an ordinary failure would still be returned here. Success shows
  // that a cancellation is not stored as a result for the handle.
  auto again = directory().lookup(context_, "alice.oxel-test.net");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->handle, "alice.oxel-test.net");
}

TEST_F(IdentityTest, CancellingStopsAWaitingLookupWithoutFallingBackToHttps) {
  // A silent server keeps the lookup waiting, so that it can be cancelled while its query is open.
  dns().setBehaviour("_atproto.bob.oxel-test.net", DnsBehaviour::Silent);
  Context waiting;
  // Waits until the query has reached the server, so the cancellation hits a lookup in progress
  // and not one that has yet to begin.
  std::thread canceller([&] {
    while (dns().queries().empty()) std::this_thread::sleep_for(10ms);
    waiting.cancel();
  });
  auto identity = directory().lookup(waiting, "bob.oxel-test.net");
  // Must come before the fatal assertion: returning from the test with a joinable thread would end
  // the whole program through std::terminate.
  canceller.join();
  ASSERT_FALSE(identity);
  EXPECT_TRUE(hasKind(identity.error(), kCanceled)) << identity.error().text();
  EXPECT_TRUE(https().requests().empty());
}

TEST(IdentitySettings, ReadFromTheEnvironment) {
  struct Case {
    std::optional<std::string> plc;
    std::optional<std::string> suffixes;
    std::string wantPlc;
    std::vector<std::string> wantSuffixes;
  };
  // A trailing slash is removed from the PLC address. Suffixes are split at commas, trimmed and
  // put in lower case, and blank pieces are dropped, so " .One.example, ,.two.example " yields two
  // entries.
  const Case cases[] = {
      {.plc = std::nullopt,
       .suffixes = std::nullopt,
       .wantPlc = "https://plc.directory",
       .wantSuffixes = {".bsky.social"}},
      // Empty counts as unset, as for every variable; a list of nothing but
      // separators is how to turn the default off.
      {.plc = "http://127.0.0.1:2582/",
       .suffixes = "",
       .wantPlc = "http://127.0.0.1:2582",
       .wantSuffixes = {".bsky.social"}},
      {.plc = std::nullopt, .suffixes = " , ", .wantPlc = "https://plc.directory", .wantSuffixes = {}},
      {.plc = "",
       .suffixes = " .One.example, ,.two.example ",
       .wantPlc = "https://plc.directory",
       .wantSuffixes = {".one.example", ".two.example"}},
  };
  for (const Case& c : cases) {
    Environment::Variables variables;
    // Unset variables are left out of the map, which keeps "unset" and "empty" as separate inputs
    // even though both lead to the default.
    if (c.plc) variables["OXEL_PLC_URL"] = *c.plc;
    if (c.suffixes) variables["OXEL_DNS_SKIP_SUFFIXES"] = *c.suffixes;
    IdentitySettings settings = IdentitySettings::fromEnvironment(Environment(variables));
    EXPECT_EQ(settings.plcUrl, c.wantPlc);
    EXPECT_EQ(settings.dnsSkipSuffixes, c.wantSuffixes);
  }
}

}  // namespace
}  // namespace oxel
