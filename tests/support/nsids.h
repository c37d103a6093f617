#pragma once

// The methods that tests call, answer or look for in a server's log, by their
// wire names. A test file takes them all with `using namespace testing::nsid;`.
namespace oxel::testing::nsid {

inline constexpr const char* kUpload = "dev.oxel.repo.uploadFile";
inline constexpr const char* kPin = "dev.oxel.repo.pinFile";
inline constexpr const char* kDelete = "dev.oxel.repo.deleteFile";
inline constexpr const char* kLogin = "com.atproto.server.createSession";
inline constexpr const char* kRefresh = "com.atproto.server.refreshSession";
inline constexpr const char* kMint = "com.atproto.server.getServiceAuth";
inline constexpr const char* kPutRecord = "com.atproto.repo.putRecord";

}  // namespace oxel::testing::nsid
