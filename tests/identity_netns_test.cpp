// Identity lookups as they happen on a real machine: the system's resolver
// configuration, HTTPS on port 443 by host name. Each test runs inside a
// private network namespace, where those are the test's own.

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "atproto/identity.h"
#include "dns_server.h"
#include "loopback_server.h"
#include "netns.h"
#include "test_ca.h"

namespace oxel {
namespace {

using testing::CannedAnswer;
using testing::DnsServer;
using testing::LoopbackServer;
using testing::runInPrivateNetwork;
using testing::TempDir;

// Doubled braces are how fmt writes a literal brace; only the two single pairs are filled in. The
// service endpoint can be fixed because describe() prints just the DID and the handle.
std::string didDocument(const std::string& did, const std::string& handle) {
  return fmt::format(R"({{"id": "{}", "alsoKnownAs": ["at://{}"],
    "service": [{{"id": "#atproto_pds", "type": "AtprotoPersonalDataServer", "serviceEndpoint": "https://pds"}}]}})",
                     did, handle);
}

// Success and failure both become one line of text, so that a single string can carry all results
// out of the private network.
std::string describe(const Result<ResolvedIdentity>& identity) {
  return identity ? identity->did + " " + identity->handle : identity.error().text();
}

TEST(IdentityInPrivateNetwork, SystemResolverOwnNameServerAndPort443) {
  OXEL_REQUIRE_PRIVATE_NETWORK();
  TempDir dir;
  // The certificate has to name both hosts that are reached over HTTPS below, or the TLS host name
  // check would fail.
  auto certificate = testing::makeTestCertificate(dir, {"carol.oxel-test.net", "web.oxel-test.net"});
  testing::PrivateNetworkFiles files;
  // Only carol and web need an address for HTTPS. The did:web host "nowhere" is left out on
  // purpose, so its lookup ends in NXDOMAIN.
  files.hosts = "127.0.0.1 localhost carol.oxel-test.net web.oxel-test.net\n";

  // A server that does not start is reported through the returned text as well, so the reason
  // shows up in the comparison at the end.
  std::string seen = runInPrivateNetwork(files, [&] {
    auto dns = DnsServer::start({.address = "127.0.0.1", .port = 53});
    auto own = DnsServer::start({.address = "127.0.0.2", .port = 53});
    if (!dns || !own) return std::string("netns: the DNS servers did not start");
    (*dns)->addTxt("_atproto.alice.oxel-test.net", "did=did:plc:alice111");
    (*dns)->addNs("bob.oxel-test.net", "ns.bob-dns.oxel-test.net");
    (*dns)->addA("ns.bob-dns.oxel-test.net", "127.0.0.2");
    (*own)->addTxt("_atproto.bob.oxel-test.net", "did=did:plc:bob222");
    (*dns)->addNs("dan.oxel-test.net", "ns.bob-dns.oxel-test.net");
    (*own)->setBehaviour("_atproto.dan.oxel-test.net", testing::DnsBehaviour::Refused);
    (*dns)->addTxt("_atproto.web.oxel-test.net", "did=did:web:web.oxel-test.net");

    // No connectTo mapping is set in this test, so HTTPS goes to the real default port and the
    // server must bind 443.
    auto httpsStarted = LoopbackServer::start({.name = "https", .certificate = &certificate, .port = 443});
    if (!httpsStarted) return "netns: port 443 could not be bound: " + httpsStarted.error().text();
    LoopbackServer& https = **httpsStarted;
    // One answer serves whichever host asks, which works because carol is the only host here whose
    // handle is resolved over HTTPS. The trailing newline must not end up in the DID.
    https.answerAlways("/.well-known/atproto-did", CannedAnswer::text(200, "text/plain", "did:plc:carol333\n"));
    https.answerAlways("/.well-known/did.json",
                       CannedAnswer::jsonText(200, didDocument("did:web:web.oxel-test.net", "web.oxel-test.net")));

    auto plcStarted = LoopbackServer::start({.name = "plc"});
    if (!plcStarted) return "netns: the PLC directory did not start: " + plcStarted.error().text();
    LoopbackServer& plc = **plcStarted;
    plc.answerAlways("/did:plc:alice111",
                     CannedAnswer::jsonText(200, didDocument("did:plc:alice111", "alice.oxel-test.net")));
    plc.answerAlways("/did:plc:bob222",
                     CannedAnswer::jsonText(200, didDocument("did:plc:bob222", "bob.oxel-test.net")));
    plc.answerAlways("/did:plc:carol333",
                     CannedAnswer::jsonText(200, didDocument("did:plc:carol333", "carol.oxel-test.net")));

    IdentitySettings settings;  // the system's name servers: the namespace's resolv.conf
    settings.plcUrl = plc.url();
    // With this suffix "nobody" goes to HTTPS without a TXT lookup, and then fails because its
    // host name has no address.
    settings.dnsSkipSuffixes = {".skip.oxel-test.net"};
    settings.http.caFile = certificate.caFile;
    IdentityDirectory directory(settings);
    Context context;
    std::string lines;
    for (const char* identifier :
         {"alice.oxel-test.net", "bob.oxel-test.net", "dan.oxel-test.net", "carol.oxel-test.net",
          "did:web:web.oxel-test.net", "nobody.skip.oxel-test.net", "did:web:nowhere.oxel-test.net"}) {
      lines += std::string(identifier) + " -> " + describe(directory.lookup(context, identifier)) + "\n";
    }
    return lines;
  });

  // Dan's line names ns.bob-dns.oxel-test.net:53, which shows that the refusal came from the
  // domain's own name server and not from the system's. The last two lines both end in NXDOMAIN,
  // but one reports a missing handle and the other a missing DID.
  EXPECT_EQ(seen,
            "alice.oxel-test.net -> did:plc:alice111 alice.oxel-test.net\n"
            "bob.oxel-test.net -> did:plc:bob222 bob.oxel-test.net\n"
            "dan.oxel-test.net -> handle resolution failed: DNS resolution failed: lookup _atproto.dan.oxel-test.net "
            "on ns.bob-dns.oxel-test.net:53: no name server answered (connection refused or server failure)\n"
            "carol.oxel-test.net -> did:plc:carol333 carol.oxel-test.net\n"
            "did:web:web.oxel-test.net -> did:web:web.oxel-test.net web.oxel-test.net\n"
            "nobody.skip.oxel-test.net -> handle not found: DNS NXDOMAIN for HTTP well-known resolution of "
            "nobody.skip.oxel-test.net\n"
            "did:web:nowhere.oxel-test.net -> DID not found: DNS NXDOMAIN\n");
}

}  // namespace
}  // namespace oxel
