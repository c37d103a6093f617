// How the binary copes when the servers it depends on misbehave: answers that
// are not what they claim, servers that go silent, hang up or send it
// elsewhere, or are not there at all; and how a batch ends when it is stopped.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/io.h"
#include "cid.h"
#include "dns_server.h"
#include "e2e.h"
#include "http2_front.h"
#include "loopback_server.h"
#include "netns.h"
#include "nsids.h"
#include "raw_server.h"
#include "records.h"
#include "test_ca.h"
#include "tunnel_proxy.h"

namespace oxel {
namespace {

using testing::CannedAnswer;
using testing::ChildProcess;
using testing::E2eTest;
using testing::Fault;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::RawServer;
using testing::trickle;
using testing::withEnv;

using namespace testing::nsid;

// The last request that `server` received for `path`.
testing::RecordedRequest lastTo(const testing::LoopbackServer& server, const std::string& path) {
  std::vector<testing::RecordedRequest> requests = server.requests();
  auto last = std::find_if(requests.rbegin(), requests.rend(), [&](const auto& r) { return r.path == path; });
  return last == requests.rend() ? testing::RecordedRequest{} : *last;
}

std::string BatchEntry(const std::string& path) {
  return fmt::format("{{\"file\":\"{}\"}}\n", path);
}

class FaultsE2e : public E2eTest {
 protected:
  std::string reference() { return writeFile("ref.json", R"({"cid":{"$link":"bafkreiaaa"}})"); }
  std::string uploadUrl() { return sandbox().env().at("OXEL_SERVER") + "/xrpc/" + kUpload; }

  // A batch that reads its manifest from a pipe, so that the test decides
  // when each entry arrives.
  std::unique_ptr<ChildProcess> startBatch(const std::string& manifest = "-") {
    return std::make_unique<ChildProcess>(std::vector<std::string>{OXEL_BINARY, "upload", "--batch", manifest},
                                          testing::withEnv(testing::sandboxEnv(sandbox())));
  }

  // Whether `line` is a whole record of content the instance stored.
  ::testing::AssertionResult isStoredRecord(const std::string& line) {
    nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
    if (record.is_discarded() || !record.is_object()) return ::testing::AssertionFailure() << "not JSON: " << line;
    const std::string cid = testing::linkOf(record, "cid");
    if (record.value("$type", "") != "dev.oxel.file" || !sandbox().storedFile(cid)) {
      return ::testing::AssertionFailure() << "no record of stored content: " << line;
    }
    return ::testing::AssertionSuccess();
  }

  // A failed batch keeps its earlier records, so only the secrets are
  // checked here, not an empty standard output.
  void expectSecretsKept(ProcessResult result) {
    result.exitCode = 0;
    EXPECT_TRUE(testing::ranCleanly(result, sandbox()));
  }
};

TEST_F(FaultsE2e, InstanceAnswersThatAreNotWhatTheyClaim) {
  struct Case {
    const char* name;
    CannedAnswer answer;
    std::string err;
  };
  const Case cases[] = {
      {.name = "server error with binary garbage",
       .answer = CannedAnswer::text(500, "application/json", std::string("\x00\xff{\x80", 4)),
       .err = "oxel: pin: API request failed (HTTP 500)\n"},
      {.name = "server error with a JSON body that names no error",
       .answer = CannedAnswer::json(500, {{"oops", 1}}),
       .err = "oxel: pin: API request failed (HTTP 500)\n"},
      {.name = "success cut off half way",
       .answer = CannedAnswer::text(200, "application/json", R"({"state":"pinn)"),
       .err = "oxel: pin: failed decoding JSON response body: unexpected EOF\n"},
      {.name = "success that is not JSON at all",
       .answer = CannedAnswer::text(200, "application/json", "<html>ok</html>"),
       .err = "oxel: pin: failed decoding JSON response body: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox().instance().answerOnce(kPin, c.answer);
    ProcessResult r = run({"pin", reference()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one error line: " << r.err;
  }
}

// The instance hangs up on an upload, wherever it is in the body: one error
// line that names the request, nothing on standard output, nothing stored.
TEST_F(FaultsE2e, InstanceHangsUpDuringAnUpload) {
  const std::string content = testing::patterned(8 << 20);
  const std::string path = writeFile("big.bin", content);
  struct Case {
    const char* name;
    std::optional<std::uint64_t> hangUpAfter;  // body bytes taken first; nullopt: all of them
  };
  const Case cases[] = {
      {.name = "before the body", .hangUpAfter = 0},
      {.name = "half way through the body", .hangUpAfter = content.size() / 2},
      {.name = "after the whole body, before answering", .hangUpAfter = std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox().instance().faultAlways(kUpload, Fault::disconnect(c.hangUpAfter));
    ProcessResult r = run({"upload", path});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(fmt::format("oxel: Post \"{}\": ", uploadUrl()))) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_FALSE(sandbox().storedFile(testing::rawCid(content)));
  }
}

// A 307 sends the upload on with the same method and the identical bytes,
// but only within the instance's own origin: the token and the file were
// meant for that host and port, so a redirect elsewhere fails the upload
// and the other server receives nothing.
TEST_F(FaultsE2e, UploadRedirectedWithA307) {
  const std::string content = testing::patterned(300000);
  const std::string path = writeFile("letters", content);
  std::vector<std::unique_ptr<testing::LoopbackServer>> servers;
  for (const char* name : {"first", "second"}) {
    auto started = testing::LoopbackServer::start({.name = name});
    ASSERT_TRUE(started) << started.error().text();
    (*started)->answerAlways(
        "/landed",
        testing::CannedAnswer::json(200, {{"blob", {{"ref", {{"$link", testing::rawCid(content)}}}, {"size", 300000}}},
                                          {"ipfsRoot", {{"$link", "bafybeilanded"}}}}));
    servers.push_back(std::move(*started));
  }
  testing::LoopbackServer& first = *servers[0];
  testing::LoopbackServer& second = *servers[1];
  struct Case {
    const char* name;
    std::string location;
    testing::LoopbackServer& lands;
    bool followed;
  };
  const Case cases[] = {
      {.name = "same host and port", .location = first.url() + "/landed", .lands = first, .followed = true},
      {.name = "another port", .location = second.url() + "/landed", .lands = second, .followed = false},
      {.name = "another host name",
       .location = fmt::format("http://localhost:{}/landed", second.port()),
       .lands = second,
       .followed = false},
  };
  ProcessOptions options;
  options.env["OXEL_SERVER"] = first.url();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    first.answerOnce("/xrpc/dev.oxel.repo.uploadFile", testing::CannedAnswer::redirect(307, c.location));
    ProcessResult r = run({"upload", path}, options);
    EXPECT_TRUE(lastTo(first, "/xrpc/dev.oxel.repo.uploadFile").body == content);
    if (!c.followed) {
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_EQ(r.err, fmt::format("oxel: Post \"{}/xrpc/dev.oxel.repo.uploadFile\": refused a redirect to another "
                                   "host, port or scheme: \"{}\" (the request carries credentials or a body meant "
                                   "for 127.0.0.1:{} only)\n",
                                   first.url(), c.location, first.port()));
      EXPECT_TRUE(second.requests().empty());
      continue;
    }
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find(testing::rawCid(content)), std::string::npos) << r.out;
    const testing::RecordedRequest landed = lastTo(c.lands, "/landed");
    EXPECT_EQ(landed.path, "/landed");
    EXPECT_EQ(landed.method, "POST");
    EXPECT_EQ(landed.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(landed.header("Content-Length"), std::to_string(content.size()));
    EXPECT_TRUE(landed.body == content) << "the bytes that landed differ from the file";
    EXPECT_NE(landed.header("Authorization"), "");
  }
}

// A batch cut short after its first record, while it waits for the next
// entry, while the next upload hangs, or by the instance hanging up: the
// first record stays as the one whole line on standard output, and the one
// error line names the entry that was cut off. Standard input stays open, so
// each case ends the batch on its own.
TEST_F(FaultsE2e, BatchCutShortAfterItsFirstRecord) {
  const std::string first = writeFile("first.txt", "first\n");
  const std::string second = writeFile("second.bin", testing::patterned(8 << 20));
  struct Case {
    const char* name;
    std::function<void(ChildProcess&)> cutShort;  // once the first record is out
    std::string errStart;
    std::string errEnd;
  };
  const std::string upload = fmt::format("oxel: upload: {}: Post \"{}\": ", second, uploadUrl());
  const Case cases[] = {
      {.name = "SIGTERM before the next entry arrives",
       .cutShort = [&](ChildProcess& oxel) { kill(oxel.pid(), SIGTERM); },
       .errStart = "oxel: upload: reading batch entry 2 (line 2): interrupted\n",
       .errEnd = "interrupted\n"},
      {.name = "SIGTERM while the next upload waits for an answer",
       .cutShort =
           [&](ChildProcess& oxel) {
             sandbox().instance().faultAlways(kUpload, Fault::stall());
             oxel.write(BatchEntry(second));
             const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
             while (sandbox().instance().calls(kUpload) < 2 && std::chrono::steady_clock::now() < giveUp) {
               std::this_thread::sleep_for(std::chrono::milliseconds(10));
             }
             kill(oxel.pid(), SIGTERM);
           },
       .errStart = upload + "interrupted\n",
       .errEnd = "interrupted\n"},
      {.name = "instance hangs up half way through the next upload",
       .cutShort =
           [&](ChildProcess& oxel) {
             sandbox().instance().faultAlways(kUpload, Fault::disconnect(4 << 20));
             oxel.write(BatchEntry(second));
           },
       .errStart = upload,
       .errEnd = ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (testing::LoopbackServer* server : {&sandbox().pds(), &sandbox().instance()}) {
      server->clearProgramming();
      server->clearRecords();
    }
    std::unique_ptr<ChildProcess> oxel = startBatch();
    oxel->write(BatchEntry(first));
    std::optional<std::string> record = oxel->readLine(std::chrono::seconds(30));
    ASSERT_TRUE(record) << "no record for the first entry";
    EXPECT_TRUE(isStoredRecord(*record));
    c.cutShort(*oxel);
    ProcessResult rest = oxel->waitForExit();
    expectSecretsKept(rest);
    EXPECT_EQ(rest.exitCode, 1);
    EXPECT_EQ(rest.out, "") << "more than the first record";
    // One error line, and after a failure that is no interrupt, the hint
    // that names the entry and how to complete the run.
    const std::size_t hints = rest.err.find("\nhint: entry 2 (");
    const std::string line = rest.err.substr(0, hints == std::string::npos ? rest.err.size() : hints + 1);
    EXPECT_EQ(hints == std::string::npos, c.errEnd == "interrupted\n") << rest.err;
    EXPECT_TRUE(line.starts_with(c.errStart)) << rest.err;
    EXPECT_TRUE(line.ends_with(c.errEnd)) << rest.err;
    EXPECT_EQ(line.find('\n'), line.size() - 1) << rest.err;
  }
}

// SIGTERM at whatever point a long batch has reached: every line already on
// standard output is a whole record, never a piece of one.
TEST_F(FaultsE2e, BatchStoppedBySigtermLeavesOnlyWholeRecords) {
  std::string manifest;
  for (int i = 0; i < 300; ++i) {
    manifest += BatchEntry(writeFile(fmt::format("f{}.txt", i), fmt::format("file {}\n", i)));
  }
  std::unique_ptr<ChildProcess> oxel = startBatch(writeFile("manifest.jsonl", manifest));
  std::vector<std::string> records;
  while (records.size() < 5) {
    std::optional<std::string> line = oxel->readLine(std::chrono::seconds(30));
    ASSERT_TRUE(line) << "the batch stopped early";
    records.push_back(*line);
  }
  kill(oxel->pid(), SIGTERM);
  ProcessResult rest = oxel->finish();
  expectSecretsKept(rest);
  EXPECT_EQ(rest.exitCode, 1) << "the batch got to its end before the signal";
  EXPECT_TRUE(rest.out.empty() || rest.out.ends_with('\n')) << "a piece of a record: " << rest.out;
  for (std::size_t start = 0, end; (end = rest.out.find('\n', start)) != std::string::npos; start = end + 1) {
    records.push_back(rest.out.substr(start, end - start));
  }
  for (const std::string& record : records) EXPECT_TRUE(isStoredRecord(record));
  // Every upload but one cut off by the signal has its record.
  const std::size_t uploads = sandbox().instance().calls(kUpload);
  EXPECT_TRUE(uploads == records.size() || uploads == records.size() + 1) << uploads << " uploads";
  EXPECT_TRUE(rest.err.ends_with("interrupted\n")) << rest.err;
  EXPECT_EQ(rest.err.find('\n'), rest.err.size() - 1) << rest.err;
}

// ^C while the instance keeps the request waiting ends that request, and the
// run with it, instead of waiting for an answer that never comes.
TEST_F(FaultsE2e, InterruptEndsARequestTheInstanceNeverAnswers) {
  sandbox().instance().faultAlways(kPin, Fault::stall());
  ProcessOptions bounded;
  bounded.timeout = std::chrono::seconds(15);  // the stall itself would last until the sandbox stops
  ProcessResult r =
      runInterrupted({"pin", reference()}, [&] { return sandbox().instance().calls(kPin) > 0; }, {}, bounded);
  EXPECT_EQ(r.signal, 0) << "the command had to be killed";
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(r.err.starts_with("oxel: pin: ")) << r.err;
  EXPECT_NE(r.err.find(kPin), std::string::npos) << "names the request: " << r.err;
  EXPECT_TRUE(r.err.ends_with("interrupted\n")) << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
}

TEST_F(FaultsE2e, IdentityServicesThatFail) {
  const std::string did = sandbox().user().did;
  const std::string login = "oxel: logging in as " + did + ": ";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::map<std::string, std::optional<std::string>> env;
    std::string errPrefix;
  };
  const Case cases[] = {
      {.name = "directory not listening",
       .arrange = [] {},
       .env = {{"OXEL_PLC_URL", "http://127.0.0.1:" + std::to_string(testing::closedLoopbackPort())}},
       .errPrefix = login + "DID resolution failed: PLC directory lookup: "},
      {.name = "document that is not JSON",
       .arrange =
           [&] { sandbox().plc().answerOnce("/" + did, CannedAnswer::text(200, "application/json", "{\"id\": ")); },
       .env = {},
       .errPrefix = login + "DID resolution failed: JSON DID document parse: "},
      {.name = "document of another DID",
       .arrange =
           [&] {
             nlohmann::json other = *sandbox().document(did);
             other["id"] = "did:plc:someoneelse";
             sandbox().plc().answerOnce("/" + did, CannedAnswer::json(200, other));
           },
       .env = {},
       .errPrefix = login + "document ID did not match DID\n"},
      {.name = "directory failing",
       .arrange = [&] { sandbox().plc().answerOnce("/" + did, CannedAnswer::text(503, "text/plain", "")); },
       .env = {},
       .errPrefix = login + "DID resolution failed: PLC directory status 503\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    ProcessResult r = run({"pin", reference()}, withEnv(c.env));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.starts_with(c.errPrefix)) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_EQ(sandbox().pds().requests().size(), 0u);
    EXPECT_EQ(sandbox().instance().requests().size(), 0u);
  }
}

// An answer that does not begin with an HTTP status line, or whose status is
// no three-digit code, is the server's fault: the error says so and names the
// server, not the URL's scheme, which is fine.
TEST_F(FaultsE2e, AnAnswerThatIsNotHttpIsCalledSo) {
  const char* answers[] = {
      "HTTP/1.1 2000 OK\r\nContent-Length: 0\r\n\r\n",
      "HTTP/1.1 099 Early\r\nContent-Length: 0\r\n\r\n",
      "HTTP/9.9 200 OK\r\nContent-Length: 0\r\n\r\n",
      "SSH-2.0-OpenSSH_9.2\r\n\r\n",
  };
  for (const char* answer : answers) {
    SCOPED_TRACE(answer);
    RawServer instance("127.0.0.1", [answer](int fd, const std::atomic<bool>& stopping) {
      trickle(fd, stopping, answer, std::chrono::milliseconds(0), 1);
    });
    ASSERT_FALSE(instance.url().empty());
    ProcessResult r = run({"pin", reference()}, withEnv({{"OXEL_SERVER", instance.url()}}));
    EXPECT_EQ(r.exitCode, 1);
    const std::string host = instance.url().substr(std::string("http://").size());
    EXPECT_EQ(r.err, fmt::format("oxel: pin: Post \"{}/xrpc/{}\": the answer from {} is not HTTP\n", instance.url(),
                                 kPin, host));
  }
}

// An instance that keeps sending, but so slowly that it is never idle: an
// answer of 100 bytes at one a time, or a header that never ends. With
// --idle-timeout the call still ends, within a small multiple of the limit;
// without one of its own a server could hold the command for hours.
TEST_F(FaultsE2e, ATricklingAnswerEndsWithinALimitDerivedFromTheIdleTimeout) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    RawServer::Answer answer;
  };
  const Case cases[] = {
      {.name = "a body a byte at a time",
       .answer =
           [](int fd, const std::atomic<bool>& stopping) {
             trickle(fd, stopping, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n",
                     milliseconds(0), 1);
             trickle(fd, stopping, " ", milliseconds(300), 100);
           }},
      {.name = "a header without end",
       .answer =
           [](int fd, const std::atomic<bool>& stopping) {
             trickle(fd, stopping, "HTTP/1.1 200 OK\r\n", milliseconds(0), 1);
             trickle(fd, stopping, "X-A: b\r\n", milliseconds(300));
           }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer instance("127.0.0.1", c.answer);
    ASSERT_FALSE(instance.url().empty());
    const auto started = std::chrono::steady_clock::now();
    ProcessResult r = run({"pin", "--idle-timeout", "1s", reference()}, withEnv({{"OXEL_SERVER", instance.url()}}));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("timeout: no whole answer 3s after the request was sent"), std::string::npos) << r.err;
    EXPECT_LT(took, std::chrono::seconds(15));
  }
}

// A name server that never answers: the lookup gives up at its own limit and
// says so, rather than hanging the command.
TEST(FaultsInPrivateNetwork, SilentNameServer) {
  OXEL_REQUIRE_PRIVATE_NETWORK();
  const std::string handle = "erin.oxel-test.net";
  testing::PrivateNetworkFiles files;
  // Known to the hosts file, so that the fallback over HTTPS is refused at
  // once instead of asking the silent server too.
  files.hosts = "127.0.0.1 localhost " + handle + "\n";

  std::string seen = runInPrivateNetwork(files, [&] {
    auto sandbox = testing::Sandbox::start();
    auto dns = testing::DnsServer::start({.address = "127.0.0.1", .port = 53});
    if (!sandbox || !dns) return std::string("netns: the servers did not start");
    (*dns)->setBehaviour("_atproto." + handle, testing::DnsBehaviour::Silent);
    ProcessOptions options;
    options.env = testing::sandboxEnv(**sandbox);
    options.env["OXEL_USER"] = handle;
    ProcessResult r = testing::runOxel({"delete", "bafkreiaaa"}, options);
    ::testing::AssertionResult clean = testing::ranCleanly(r, **sandbox);
    return fmt::format("exit {}\nstdout: {}stderr: {}clean: {}\nlogins: {}\n", r.exitCode, r.out, r.err,
                       clean ? "yes" : clean.message(), (*sandbox)->pds().requests().size());
  });

  EXPECT_EQ(seen,
            "exit 1\nstdout: stderr: oxel: logging in as erin.oxel-test.net: handle resolution failed: "
            "lookup _atproto.erin.oxel-test.net: timed out\nclean: yes\nlogins: 0\n");
}

// The PDS address comes from the DID document, which is outside input: one
// that sends the login to plain http on an address that is not loopback gets
// no password. The refusal comes once the connection is made and before a
// byte of the request goes out, and names the one setting that lets plain
// http through on a private network.
TEST(FaultsInPrivateNetwork, NoCredentialsOverPlainHttpBeyondLoopback) {
  OXEL_REQUIRE_PRIVATE_NETWORK();
  std::string seen = testing::runInPrivateNetwork({}, [] {
    if (std::system("PATH=/usr/sbin:/sbin:$PATH ip address add 10.23.0.1/32 dev lo") != 0) {
      return std::string("netns: no address for the PDS");
    }
    auto sandbox = testing::Sandbox::start();
    if (!sandbox) return std::string("netns: the sandbox did not start");
    // Takes the request, then hangs up without an answer.
    RawServer pds("10.23.0.1", [](int, const std::atomic<bool>&) {});
    if (pds.url().empty()) return std::string("netns: the PDS did not start");
    const std::string did = (*sandbox)->user().did;
    nlohmann::json document = *(*sandbox)->document(did);
    document["service"][0]["serviceEndpoint"] = pds.url();
    (*sandbox)->replaceDocument(did, document);
    std::string report;
    for (const char* allowed : {"", "1"}) {
      ProcessOptions options;
      options.env = testing::sandboxEnv(**sandbox);
      options.env["OXEL_PLAIN_HTTP_PRIVATE"] = allowed;
      const std::size_t before = pds.received();
      ProcessResult r = testing::runOxel({"delete", "bafkreiaaa"}, options);
      ::testing::AssertionResult clean = testing::ranCleanly(r, **sandbox);
      report += fmt::format("allowed={} exit {} refused={} sent={} clean={}\n", allowed, r.exitCode,
                            r.err.find("refusing to send credentials") != std::string::npos, pds.received() > before,
                            clean ? "yes" : clean.message());
      if (*allowed == '\0') report += r.err;
    }
    return report;
  });
  EXPECT_TRUE(seen.starts_with("allowed= exit 1 refused=true sent=false clean=yes\noxel: logging in as ")) << seen;
  EXPECT_NE(seen.find(": refusing to send credentials over plain http to 10.23.0.1, which is not a loopback address: "
                      "use https, or set OXEL_PLAIN_HTTP_PRIVATE=1 to allow plain http to a private network "
                      "address\n"),
            std::string::npos)
      << seen;
  EXPECT_TRUE(seen.ends_with("allowed=1 exit 1 refused=false sent=true clean=yes\n")) << seen;
}

// A local proxy relays a plain-http request in clear to wherever it is
// addressed, so it is the destination that decides whether credentials may go
// (198.51.100.7 stands for a public address): the refusal comes before the
// proxy gets a byte, for a PDS named by address or by a name that resolves
// there and for the instance alike. Through a CONNECT tunnel to an https://
// PDS the same proxy carries the login as before.
TEST(FaultsInPrivateNetwork, NoCredentialsOverPlainHttpThroughAProxy) {
  OXEL_REQUIRE_PRIVATE_NETWORK();
  testing::PrivateNetworkFiles files;
  files.hosts = "127.0.0.1 localhost pds.oxel-test.net\n198.51.100.7 far.oxel-test.net\n";
  std::string seen = testing::runInPrivateNetwork(files, [] {
    if (std::system("PATH=/usr/sbin:/sbin:$PATH ip address add 198.51.100.7/32 dev lo") != 0) {
      return std::string("netns: no address for the far servers");
    }
    auto sandbox = testing::Sandbox::start();
    auto proxy = testing::TunnelProxy::start();
    if (!sandbox || !proxy) return std::string("netns: the sandbox or the proxy did not start");
    RawServer far("198.51.100.7", [](int, const std::atomic<bool>&) {});
    testing::TempDir dir;
    testing::TestCertificate certificate = testing::makeTestCertificate(dir, {"pds.oxel-test.net"});
    auto front = testing::Http2Front::start("pds", (*sandbox)->pds().port(), certificate, dir);
    if (far.url().empty() || !front) return std::string("netns: the far server or the TLS front did not start");
    dir.write("a.txt", "hello");
    const std::string farPort = far.url().substr(far.url().rfind(':') + 1);
    const std::string did = (*sandbox)->user().did;
    const nlohmann::json original = *(*sandbox)->document(did);
    struct Case {
      const char* name;
      std::string pds;  // empty: the sandbox's own, on loopback
      std::string instance;
    };
    const Case cases[] = {
        {.name = "PDS by address", .pds = far.url(), .instance = ""},
        {.name = "PDS by name", .pds = "http://far.oxel-test.net:" + farPort, .instance = ""},
        {.name = "instance by address", .pds = "", .instance = far.url()},
        {.name = "https PDS", .pds = fmt::format("https://pds.oxel-test.net:{}", (*front)->port()), .instance = ""},
    };
    std::string report;
    for (const Case& c : cases) {
      nlohmann::json document = original;
      if (!c.pds.empty()) document["service"][0]["serviceEndpoint"] = c.pds;
      (*sandbox)->replaceDocument(did, document);
      ProcessOptions options;
      options.env = testing::sandboxEnv(**sandbox);
      options.env["HTTP_PROXY"] = (*proxy)->url();
      options.env["HTTPS_PROXY"] = (*proxy)->url();
      options.env["SSL_CERT_FILE"] = certificate.caFile;
      if (!c.instance.empty()) options.env["OXEL_SERVER"] = c.instance;
      const std::size_t proxied = (*proxy)->received();
      const std::size_t tunnels = (*proxy)->tunnels();
      ProcessResult r = testing::runOxel({"upload", dir.file("a.txt")}, options);
      ::testing::AssertionResult clean = testing::ranCleanly(r, **sandbox);
      report += fmt::format("{}: exit {}, proxy got bytes: {}, tunnelled: {}, far got bytes: {}, clean: {}\n{}", c.name,
                            r.exitCode, (*proxy)->received() > proxied, (*proxy)->tunnels() > tunnels, far.received(),
                            clean ? "yes" : clean.message(), r.err);
    }
    return report;
  });
  const std::string refusal =
      ", which is not a loopback address: use https, or set OXEL_PLAIN_HTTP_PRIVATE=1 to allow plain http to a "
      "private network address\n";
  EXPECT_NE(seen.find("PDS by address: exit 1, proxy got bytes: false, tunnelled: false, far got bytes: 0, clean: yes\n"
                      "oxel: logging in as "),
            std::string::npos)
      << seen;
  EXPECT_NE(seen.find(": refusing to send credentials over plain http to 198.51.100.7" + refusal), std::string::npos)
      << seen;
  EXPECT_NE(seen.find("PDS by name: exit 1, proxy got bytes: false, tunnelled: false, far got bytes: 0, clean: yes\n"),
            std::string::npos)
      << seen;
  EXPECT_NE(seen.find(": refusing to send credentials over plain http to far.oxel-test.net (198.51.100.7)" + refusal),
            std::string::npos)
      << seen;
  EXPECT_NE(seen.find("instance by address: exit 1, proxy got bytes: false, tunnelled: false, far got bytes: 0, clean: "
                      "yes\noxel: Post \"http://198.51.100.7:"),
            std::string::npos)
      << seen;
  EXPECT_NE(seen.find("https PDS: exit 0, proxy got bytes: true, tunnelled: true, far got bytes: 0, clean: yes\n"),
            std::string::npos)
      << seen;
}

}  // namespace
}  // namespace oxel
