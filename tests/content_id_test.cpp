/*
 * Checks that content gets the same CID and size whichever way it is hashed: from a descriptor, in
 * pieces, or by the background hasher. Both hashers are fed with update, thrown back to nothing
 * with restart and read with finish. The last test covers the comparison of CIDs, where a form
 * that cannot be judged is kept apart from a mismatch.
 */
#include "base/content_id.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "base/io.h"
#include "process.h"

namespace oxel {
namespace {

// Bytes count 0 to 250 and start over. As 251 is prime, the pattern does not line up with blocks
// of a power of two, so blocks swapped or hashed twice would change the result.
std::string cycled(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
  return bytes;
}

// Known values, worked out apart from this program (Python's hashlib and
// base64.b32encode). The 5 GiB sparse file is in bench/cid_bench.sh.
TEST(ContentId, OfFilesMatchesKnownValues) {
  struct Case {
    const char* name;
    std::string content;
    const char* cid;
  };
  const Case cases[] = {
      {.name = "empty", .content = "", .cid = "bafkreihdwdcefgh4dqkjv67uzcmw7ojee6xedzdetojuzjevtenxquvyku"},
      {.name = "one byte", .content = "a", .cid = "bafkreigks6arfsq3xxfpvqrrwonchxcnu6do76auprhhfomao6c273sixm"},
      {.name = "1 MiB and one byte",
       .content = cycled((1u << 20) + 1),
       .cid = "bafkreicxnh2sxq7o6kfpuoog7rumvw35bpljqevohi6xcrjpkgpmhr5kky"},
  };
  testing::TempDir dir;
  Context context;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UniqueFd fd(open(dir.write("file", c.content).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    auto id = identifyContent(context, fd.get());
    ASSERT_TRUE(id) << id.error().text();
    EXPECT_EQ(id->cid, c.cid);
    EXPECT_EQ(id->size, static_cast<std::int64_t>(c.content.size()));

    // Fed in uneven pieces after a false start, as a resent body is.
    ContentHasher hasher;
    hasher.update("bytes of an attempt that was cut off");
    hasher.restart();
    // For the largest case this makes 132 pieces of 7919 bytes and a last one of 3269, as substr
    // stops at the end. For empty content the loop does not run, and finish follows restart
    // directly.
    for (std::size_t at = 0; at < c.content.size(); at += 7919) {
      hasher.update(std::string_view(c.content).substr(at, 7919));
    }
    EXPECT_EQ(hasher.finish(), *id);
  }
}

// Blocks still on their way to the helper when a send starts over are
// forgotten with the rest, and the hasher serves a next content afterwards.
TEST(ContentId, BackgroundHasherForgetsWhatWasHandedBeforeARestart) {
  // Three whole blocks and one byte, so the hash is right only if finish also takes in a last
  // block that is not full.
  const std::string content = cycled((BackgroundContentHasher::kBlockSize * 3) + 1);
  ContentHasher inPlace;
  inPlace.update(content);
  const ContentId want = inPlace.finish();
  // Nothing before the restart, less than a full block, and five full blocks with 3 bytes over.
  const std::size_t falseStarts[] = {0, 100, (BackgroundContentHasher::kBlockSize * 5) + 3};
  BackgroundContentHasher hasher;
  for (std::size_t falseStart : falseStarts) {
    SCOPED_TRACE(falseStart);
    hasher.update(std::string(falseStart, 'x'));
    hasher.restart();
    for (std::size_t at = 0; at < content.size(); at += 65521) {
      hasher.update(std::string_view(content).substr(at, 65521));
    }
    EXPECT_EQ(hasher.finish(), want);
  }
  // No restart comes between the last finish and this update, so finish itself must have cleared
  // the hasher; leftover content would give another CID than that of the single byte.
  hasher.update("a");
  EXPECT_EQ(hasher.finish().cid, "bafkreigks6arfsq3xxfpvqrrwonchxcnu6do76auprhhfomao6c273sixm");
}

// judged says whether a CID has the form that can be compared at all, same whether it equals the
// local one. A CID cut to 20 characters is still judged, and so counts as a mismatch, not as an
// unknown form. Upper case throughout is the same CID; mixed case is not.
TEST(ContentId, TellsTheRawSha256FormFromOthers) {
  const std::string local = "bafkreihdwdcefgh4dqkjv67uzcmw7ojee6xedzdetojuzjevtenxquvyku";
  struct Case {
    std::string cid;
    bool judged;
    bool same;
  };
  const Case cases[] = {
      {.cid = local, .judged = true, .same = true},
      {.cid = "BAFKREIHDWDCEFGH4DQKJV67UZCMW7OJEE6XEDZDETOJUZJEVTENXQUVYKU", .judged = true, .same = true},
      {.cid = "bafkreigks6arfsq3xxfpvqrrwonchxcnu6do76auprhhfomao6c273sixm", .judged = true, .same = false},
      {.cid = local.substr(0, 20), .judged = true, .same = false},  // cut short
      {.cid = "bafkreiHDWDCEFGH4DQKJV67UZCMW7OJEE6XEDZDETOJUZJEVTENXQUVYKU",
       .judged = true,
       .same = false},  // mixed case is no base32
      {.cid = "bafybeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbzdi", .judged = false, .same = false},  // dag-pb
      {.cid = "QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbdG", .judged = false, .same = false},               // CIDv0
      {.cid = "", .judged = false, .same = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cid);
    EXPECT_EQ(isRawSha256Cid(c.cid), c.judged);
    EXPECT_EQ(sameRawCid(c.cid, local), c.same);
  }
}

}  // namespace
}  // namespace oxel
