/*
 * Follows a stored file through upload, pin and delete, using the command's own output and the
 * instance's record of the file as evidence. The steps of the first test build on one another: the
 * pin needs the upload's output, and the two deletes need both claims in place.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "cid.h"
#include "interop.h"

namespace oxel::testing {
namespace {

class InteropPinDelete : public InteropTest {};

// Two accounts claim one file, by upload and by pin; the content goes only
// with the last claim.
TEST_F(InteropPinDelete, ClaimsByUploadAndPinAreReleasedOneByOne) {
  const InteropAccount& wes = stack().account("wes");
  std::string content = "shared between two accounts\n";
  std::string cid = rawCid(content);
  ProcessResult uploaded = runAsAlice({"upload", writeFile("shared.txt", content)});
  ASSERT_EQ(uploaded.exitCode, 0) << uploaded.err;
  // What upload prints is itself the reference that pin takes, so it is saved unchanged as a file.
  std::string reference = writeFile("shared.oxel.json", uploaded.out);

  ProcessResult pinned = run({"pin", reference}, wes.did, wes.password);
  ASSERT_EQ(pinned.exitCode, 0) << pinned.err;
  nlohmann::json status = nlohmann::json::parse(pinned.out, nullptr, false);
  EXPECT_EQ(status.value("state", ""), "pinned") << pinned.out;
  // The root is expected as a DagPb CID over the digest of the content's own bytes.
  EXPECT_EQ(status.value("ipfsRoot", nlohmann::json()).value("$link", ""), cidV1(CidCodec::DagPb, sha256(content)));

  ProcessResult first = runAsAlice({"delete", cid});
  ASSERT_EQ(first.exitCode, 0) << first.err;
  EXPECT_EQ(first.out, cid + ": claim released (content still served for other claimants)\n");
  // An object means the instance still has a record of the file; after the last claim goes,
  // storedFile() gives null instead.
  ASSERT_TRUE(stack().storedFile(cid)->is_object());

  ProcessResult last = run({"delete", cid}, wes.did, wes.password);
  ASSERT_EQ(last.exitCode, 0) << last.err;
  EXPECT_EQ(last.out, cid + ": content deleted (last claim released)\n");
  EXPECT_TRUE(stack().storedFile(cid)->is_null());
}

TEST_F(InteropPinDelete, InstanceRefusalShowsItsNameAndMessage) {
  // The CID is worked out locally from text that this test uploads nowhere, so it is well formed
  // but unknown to the instance.
  ProcessResult result = runAsAlice({"delete", rawCid("never uploaded")});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(lastLine(result.err), "oxel: FileNotFound: no file with this CID is held for the caller");
}

}  // namespace
}  // namespace oxel::testing
