// The single upload, run as users run it: the built binary against the
// loopback PDS and instance.
#include <sys/stat.h>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "cid.h"
#include "e2e.h"
#include "golden_texts.h"
#include "loopback_server.h"
#include "nsids.h"

namespace oxel {
namespace {

using testing::CannedAnswer;
using testing::E2eTest;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::RecordedRequest;

using namespace testing::nsid;

// Compared with the whole of stderr, final newline included, so a second warning or any other
// output fails the test too.
constexpr const char* kWarning =
    "oxel: warning: instance hasn't resolved an ipfsRoot for this upload yet (async indexing); using the blob cid — "
    "re-check with getFile before pinning this reference elsewhere\n";

// The first bytes of a PNG image, enough for any sniffer, and a tail.
const std::string kPngBytes = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + "pixels";

// Runs the binary in the sandbox and reads back what the two servers saw. The helpers query the
// sandbox anew at each call, so one test can make many uploads and look at the latest, while
// counts such as logins() cover the test so far.
class UploadE2e : public E2eTest {
 protected:
  std::string server() { return sandbox().env().at("OXEL_SERVER"); }
  std::vector<RecordedRequest> uploads() { return sandbox().instance().requests(kUpload); }
  std::size_t logins() { return sandbox().pds().calls(kLogin); }

  // Uploads one file and returns what the instance received for it.
  RecordedRequest uploadAndRecord(const std::vector<std::string>& args) {
    ProcessResult result = run(args);
    // EXPECT and not ASSERT, because a fatal assertion can only return from a void function. The
    // run therefore goes on after a failure, and the return below must cope with an empty list, on
    // which back() is undefined.
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_FALSE(uploads().empty());
    return uploads().empty() ? RecordedRequest{} : uploads().back();
  }
};

TEST_F(UploadE2e, PrintsTheIndentedRecordOfWhatTheInstanceStored) {
  const std::string path = writeFile("photo.png", kPngBytes);
  ProcessResult result = run({"upload", "--tag", "release", "--tag", "v1", path});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  // Worked out here from the bytes themselves, so the stored blob and the printed record are both
  // held against a value the binary had no part in.
  const std::string cid = testing::rawCid(kPngBytes);
  auto stored = sandbox().storedFile(cid);
  ASSERT_TRUE(stored) << "the instance holds no blob of exactly the file's bytes";
  EXPECT_EQ(stored->tags, (std::vector<std::string>{"release", "v1"}));
  // The doubled braces are fmt's way of writing one literal brace. The whole output is compared,
  // so member order, indentation and the last newline all count; the size comes out as 16 + 6 =
  // 22. The two tags sent are stored by the instance but do not appear in the record.
  EXPECT_EQ(result.out, fmt::format(R"({{
  "$type": "dev.oxel.file",
  "cid": {{
    "$link": "{}"
  }},
  "ipfsRoot": {{
    "$link": "{}"
  }},
  "size": {},
  "mimeType": "image/png",
  "providers": [
    "{}"
  ]
}}
)",
                                    cid, stored->ipfsRoot, kPngBytes.size(), server()));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(logins(), 1u);
}

// The record takes the instance's word for the root; only an answer without
// one falls back to the blob's CID, with exactly one warning.
TEST_F(UploadE2e, IpfsRootFromTheAnswerOrTheBlobCidWithAWarning) {
  // A discarded json value stands for a member that is not there at all, which has to stay
  // distinct from null, since null is a value the answer can really carry.
  struct Case {
    const char* name;
    nlohmann::json ipfsRoot;  // discarded: the member is left out
    std::string wantRoot;
    bool warned;
  };
  // The fallback hangs on whether ipfsRoot is there and not null, not on whether it is useful: an
  // object with an empty link, or with none, prints an empty root and gives no warning.
  const Case cases[] = {
      {.name = "absent",
       .ipfsRoot = nlohmann::json(nlohmann::json::value_t::discarded),
       .wantRoot = "bafybeiblob",
       .warned = true},
      {.name = "null", .ipfsRoot = nullptr, .wantRoot = "bafybeiblob", .warned = true},
      {.name = "resolved", .ipfsRoot = {{"$link", "bafybeiroot"}}, .wantRoot = "bafybeiroot", .warned = false},
      {.name = "empty link", .ipfsRoot = {{"$link", ""}}, .wantRoot = "", .warned = false},
      {.name = "no link", .ipfsRoot = nlohmann::json::object(), .wantRoot = "", .warned = false},
  };
  const std::string path = writeFile("notes.txt", "hello");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json answer = {{"blob", {{"ref", {{"$link", "bafybeiblob"}}}, {"mimeType", "text/plain"}, {"size", 5}}}};
    if (!c.ipfsRoot.is_discarded()) answer["ipfsRoot"] = c.ipfsRoot;
    // Set anew in each round, right before the run that is to receive it.
    sandbox().instance().answerOnce(kUpload, CannedAnswer::json(200, answer));
    ProcessResult result = run({"upload", path});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // The search text includes the line breaks and indentation, so it matches the root's own link
    // and not the equal-looking "$link" under "cid".
    EXPECT_NE(result.out.find(fmt::format("\"ipfsRoot\": {{\n    \"$link\": \"{}\"\n  }}", c.wantRoot)),
              std::string::npos)
        << result.out;
    EXPECT_EQ(result.err, c.warned ? kWarning : "");
  }
}

// The Content-Type comes from the override, else the extension, else the
// content; sniffing must leave the body starting at its first byte.
TEST_F(UploadE2e, ContentTypeByOverrideExtensionOrContent) {
  struct Case {
    std::string name;
    std::string content;
    std::string override;
    std::string want;
  };
  // The expected type shows which route was taken: the .txt extension gives a bare "text/plain",
  // while sniffing the same words adds a charset. Extensions match in upper case too, and the dot
  // in "dir.d/data" belongs to the directory, so that file is sniffed. Its content is built with
  // an explicit length because its first byte is NUL.
  const Case cases[] = {
      {.name = "notes.txt", .content = "plain words\n", .override = "", .want = "text/plain"},
      {.name = "NOTES.TXT", .content = "plain words\n", .override = "", .want = "text/plain"},
      {.name = "notes", .content = "plain words\n", .override = "", .want = "text/plain; charset=utf-8"},
      {.name = "empty", .content = "", .override = "", .want = "text/plain; charset=utf-8"},
      {.name = "page", .content = "  <!DOCTYPE html><p>hi", .override = "", .want = "text/html; charset=utf-8"},
      {.name = "dir.d/data",
       .content = std::string("\x00\x01\x02\xff", 4),
       .override = "",
       .want = "application/octet-stream"},
      {.name = "image", .content = kPngBytes, .override = "", .want = "image/png"},
      {.name = "photo.png", .content = kPngBytes, .override = "image/x-custom; q=1", .want = "image/x-custom; q=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"upload"};
    // An empty override leaves the flag out of the command line altogether, rather than passing an
    // empty type.
    if (!c.override.empty()) args.insert(args.end(), {"--mime-type", c.override});
    args.push_back(writeFile(c.name, c.content));
    RecordedRequest upload = uploadAndRecord(args);
    EXPECT_EQ(upload.header("Content-Type"), c.want);
    // Catches a sniffer that reads the start of the file and does not go back, which would send a
    // shortened body.
    EXPECT_EQ(upload.body, c.content);
  }
}

TEST_F(UploadE2e, TagsAreRepeatedFormEncodedParameters) {
  struct Case {
    std::vector<std::string> tags;
    std::string wantQuery;
  };
  // Tags go out in the order given, with nothing sorted, merged or split: "same" twice stays two
  // parameters, an empty tag is still sent, and "a,b" is one tag with its comma as %2C. Form
  // encoding writes a space as a plus sign, and "&" must become %26 or it would begin a new
  // parameter.
  const Case cases[] = {
      {.tags = {}, .wantQuery = ""},
      {.tags = {"b", "a"}, .wantQuery = "tag=b&tag=a"},
      {.tags = {"two words", "this&that"}, .wantQuery = "tag=two+words&tag=this%26that"},
      {.tags = {"same", "same"}, .wantQuery = "tag=same&tag=same"},
      {.tags = {"", "a,b"}, .wantQuery = "tag=&tag=a%2Cb"},
  };
  const std::string path = writeFile("notes.txt", "hello");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wantQuery);
    std::vector<std::string> args{"upload"};
    for (const std::string& tag : c.tags) args.insert(args.end(), {"--tag", tag});
    args.push_back(path);
    RecordedRequest upload = uploadAndRecord(args);
    EXPECT_EQ(upload.query, c.wantQuery);
  }
  // The tag travels in the query; the record printed for the user has no "tags" member.
  EXPECT_EQ(run({"upload", "--tag", "x", path}).out.find("\"tags\""), std::string::npos);
}

TEST_F(UploadE2e, DeclaresTheExactLengthOfEveryFile) {
  RecordedRequest five = uploadAndRecord({"upload", writeFile("five.bin", "12345")});
  EXPECT_EQ(five.header("Content-Length"), "5");
  EXPECT_EQ(five.body, "12345");

  RecordedRequest empty = uploadAndRecord({"upload", writeFile("empty.bin", "")});
  EXPECT_EQ(empty.header("Content-Length"), "0");
  // An empty body must still be declared as zero bytes long and not fall back to chunked transfer.
  EXPECT_EQ(empty.header("Transfer-Encoding"), "");
  EXPECT_EQ(empty.bodySize, 0u);
}

// A redirect that keeps the body makes the file go out a second time, and
// it must go out whole from its first byte although sniffing and the first
// send both moved the read position.
TEST_F(UploadE2e, ARedirectSendsTheIdenticalBytesAgain) {
  auto started = testing::LoopbackServer::start();
  ASSERT_TRUE(started) << started.error().text();
  // A server of its own, because this test needs two paths with fixed answers; OXEL_SERVER below
  // points the binary at it in place of the sandbox's instance.
  testing::LoopbackServer& server = **started;
  std::string content(300000, '\0');
  // The alphabet repeats, so byte 25 is "z" and byte 26 is "a" again. The text has no file
  // extension to go by in the upload below, which forces the sniffing read.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  // Status 307 obliges the client to repeat the same method and body at the new address.
  server.answerAlways("/xrpc/dev.oxel.repo.uploadFile", testing::CannedAnswer::redirect(307, "/moved"));
  // The answer names the whole file's CID, which only a hash started over
  // for the second send matches.
  const std::string cid = testing::rawCid(content);
  server.answerAlways("/moved",
                      testing::CannedAnswer::json(200, {{"blob", {{"ref", {{"$link", cid}}}, {"size", 300000}}},
                                                        {"ipfsRoot", {{"$link", "bafybeimoved"}}}}));
  ProcessOptions options;
  options.env["OXEL_SERVER"] = server.url();
  ProcessResult result = run({"upload", writeFile("letters", content)}, options);
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_NE(result.out.find(cid), std::string::npos);
  auto requests = server.requests();
  // One request to the first path and one to the new one. The count is asserted because the loop
  // below would pass on an empty list.
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    SCOPED_TRACE(request.path);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(request.header("Content-Length"), std::to_string(content.size()));
    // A plain comparison inside EXPECT_TRUE keeps a failure from printing two bodies of 300000
    // bytes.
    EXPECT_TRUE(request.body == content);
  }
}

// Standard input is never read in single mode: "-" is a file of that name.
TEST_F(UploadE2e, DashIsAFileInTheWorkingDirectory) {
  const std::string path = writeFile("-", "from the file");
  ProcessOptions options;
  // The path ends in "/-", so dropping two characters leaves the directory, and "-" on the command
  // line then resolves to the file just written.
  options.workDir = path.substr(0, path.size() - 2);
  // Standard input holds different text, so the body received shows which of the two was read.
  options.stdinData = "from standard input";
  ProcessResult result = run({"upload", "-"}, options);
  ASSERT_EQ(result.exitCode, 0) << result.err;
  ASSERT_EQ(uploads().size(), 1u);
  EXPECT_EQ(uploads().front().body, "from the file");
}

// A FIFO has no size to declare. It must be refused even when nobody writes
// to it, rather than hang in the open, and before the login.
TEST_F(UploadE2e, AFifoIsRefusedBeforeTheLogin) {
  // This file serves only to learn the directory that writeFile uses, so the FIFO can be made
  // beside it.
  const std::string placeholder = writeFile("placeholder", "");
  const std::string path = placeholder.substr(0, placeholder.rfind('/')) + "/fifo";
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  ProcessOptions options;
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here;
  // the limit is there to end a run that hangs.
  options.timeout = std::chrono::seconds(20);
  ProcessResult result = run({"upload", path}, options);
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.err, fmt::format("oxel: {} is a pipe, not a regular file: only a file whose size is known before "
                                    "the upload can be sent\n",
                                    path));
  EXPECT_EQ(logins(), 0u);
  EXPECT_TRUE(uploads().empty());
}

TEST_F(UploadE2e, CommandLineMistakesFailBeforeAnyNetworkTraffic) {
  const std::string file = writeFile("a.txt", "a");
  const std::string missing = file + ".missing";
  constexpr const char* kSingleUsage = "usage: oxel upload [--mime-type TYPE] [--tag TAG]... FILE...";
  constexpr const char* kBatchUsage =
      "usage: oxel upload --batch FILE|- (the manifest names the files; don't also pass one)";
  constexpr const char* kConflict =
      "--batch carries a mimeType and tags per entry; --mime-type and --tag are for files on the command line";
  struct Case {
    std::vector<std::string> args;
    std::string want;
    // A variable mapped to nullopt is to be absent from the environment, as in the case without
    // OXEL_USER; a string sets it. The default initialisers let most cases leave the member out.
    std::map<std::string, std::optional<std::string>> env{};
    std::string hint{};
  };
  // Several cases hold two mistakes and fix which is reported. With a missing file and a late
  // "-x", the flag order wins, so the arguments are checked before files are opened. An empty
  // --batch value counts as no batch and gets the single usage, whereas an empty --tag still
  // counts as given and conflicts with a batch. "4x" shows that a number with trailing characters
  // is refused whole.
  const Case cases[] = {
      {.args = {"upload"}, .want = kSingleUsage},
      {.args = {"upload", file, "--tag", "x"},
       .want = "\"--tag\" comes after the first of the files: flags go before the files"},
      {.args = {"upload", file, missing, "-x"},
       .want = "\"-x\" comes after the first of the files: flags go before the files"},
      {.args = {"upload", "--batch", "", "--tag", "x"}, .want = kSingleUsage},
      {.args = {"upload", "--batch", file, "--tag", "x", file}, .want = kBatchUsage},
      {.args = {"upload", "--batch", file, "--mime-type", "text/plain"}, .want = kConflict},
      {.args = {"upload", "--batch", file, "--tag", ""}, .want = kConflict},
      {.args = {"upload"}, .want = "--user (or OXEL_USER) is required", .env = {{"OXEL_USER", std::nullopt}}},
      {.args = {"upload", missing}, .want = fmt::format("open {}: no such file or directory", missing)},
      {.args = {"upload", "--batch", missing}, .want = fmt::format("open {}: no such file or directory", missing)},
      {.args = {"upload", "--jobs", "2", file},
       .want = "--jobs is for a batch (--batch, or several files): a single upload sends one file"},
      {.args = {"upload", "--batch", file},
       .want = "OXEL_JOBS=\"0\": want a whole number from 1 to 64",
       .env = {{"OXEL_JOBS", "0"}}},
      {.args = {"upload", "--batch", file},
       .want = "OXEL_JOBS=\"4x\": want a whole number from 1 to 64",
       .env = {{"OXEL_JOBS", "4x"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    ProcessOptions options;
    options.env = c.env;
    ProcessResult result = run(c.args, options);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, "oxel: " + c.want + "\n" + c.hint);
  }
  // Checked after the loop, so one login or request from any of the cases is enough to fail.
  EXPECT_EQ(logins(), 0u);
  EXPECT_TRUE(sandbox().instance().requests().empty());
}

// The instance's verdict reaches the user as it is, with no prefix of ours.
TEST_F(UploadE2e, InstanceRefusalsAreShownAsTheyCame) {
  struct Case {
    CannedAnswer answer;
    std::string want;
  };
  // An error name and message from the instance are joined as "name: message". HTML bodies are not
  // shown to the user: 413 gets its own explanation and 502 just the status. A 200 with an empty
  // body is a failure as well, since there is no record to print.
  const Case cases[] = {
      {.answer = CannedAnswer::xrpcError(400, "BlobTooLarge", "over the limit"),
       .want = "BlobTooLarge: over the limit"},
      {.answer = CannedAnswer::text(413, "text/html", "<html>too big</html>"), .want = testing::kTooLargeExplained},
      {.answer = CannedAnswer::text(502, "text/html", "<html>bad gateway</html>"),
       .want = "API request failed (HTTP 502)"},
      {.answer = CannedAnswer::text(200, "application/json", ""), .want = "EOF"},
  };
  const std::string path = writeFile("notes.txt", "hello");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    sandbox().instance().answerOnce(kUpload, c.answer);
    ProcessResult result = run({"upload", path});
    EXPECT_EQ(result.exitCode, 1);
    // The whole of stderr is compared, so nothing but the program name may stand before the
    // instance's words.
    EXPECT_EQ(result.err, "oxel: " + c.want + "\n");
  }
}

}  // namespace
}  // namespace oxel
