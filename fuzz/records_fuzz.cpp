// Reading the records the program takes in: a file reference given to pin,
// an entry of a batch manifest, the instance's answers to upload, pin and
// delete, and the error body of a failed XRPC call. The input is the JSON text as it would arrive.
//
// Beside not crashing: a record that decodes and that the program writes
// back out (file reference, link, pin status, pin progress) is written in
// both layouts, read again, and comes back the same; a failed call keeps its
// HTTP status whatever its body holds; and an answer decodes exactly when its
// first JSON value does.

#include "base/json.h"
#include "cli/manifest.h"
#include "cli/report.h"
#include "fuzz_support.h"
#include "instance/fileref.h"
#include "instance/instance.h"
#include "net/xrpc.h"

namespace oxel::fuzz {
namespace {

template <class Record>
concept Writable = requires(const Record& record) {
  { toJson(record) } -> std::same_as<Json>;
};

template <Writable Record>
void checkWriteBack(const Record& record) {
  const Json written = toJson(record);
  for (JsonLayout layout : {JsonLayout::Line, JsonLayout::Indented}) {
    std::string text = encodeJson(written, layout);
    JsonReader reader{std::string_view(text)};
    Result<Json> value = reader.next();
    require(value.has_value(), "a written record reads as JSON");
    Record again;
    require(decodeJson(*value, again).has_value(), "a written record decodes");
    require(toJson(again) == written, "a written record reads back the same");
  }
}

template <JsonDecodable Record>
void checkRecord(const Json& value) {
  Record record;
  Status decoded = decodeJson(value, record);
  if (!decoded) {
    require(!decoded.error().text().empty(), "a decoding error says what is wrong");
    return;
  }
  if constexpr (Writable<Record>) checkWriteBack(record);
}

void checkRecords(const Json& value) {
  checkRecord<FileRef>(value);
  checkRecord<ManifestEntry>(value);
  checkRecord<CidLink>(value);
  checkRecord<UploadResponse>(value);
  checkRecord<UploadedBlob>(value);
  checkRecord<PinResponse>(value);
  checkRecord<PinProgress>(value);
  checkRecord<DeleteResponse>(value);
}

void checkErrorBody(const std::string& body) {
  XrpcError error = xrpcErrorFrom(HttpResponse{.status = 400, .body = body});
  require(error.status == 400, "an XRPC error keeps the HTTP status");
  require(!explainError(Error(error)).empty(), "an XRPC error explains itself");
  const Context context;
  require(!decodeXrpcResponse(context, HttpResponse{.status = 413, .body = body}, JsonAnswer()),
          "an answer too large is a failure");
  UploadResponse answer;
  Status decoded = decodeXrpcResponse(context, HttpResponse{.status = 200, .body = body}, answer);
  JsonReader reader{std::string_view(body)};
  Result<Json> first = reader.next();
  UploadResponse direct;
  require(decoded.has_value() == (first.has_value() && decodeJson(*first, direct).has_value()),
          "an answer decodes exactly when its first value does");
}

}  // namespace
}  // namespace oxel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace oxel;
  std::string body(fuzz::asText(data, size));
  JsonReader reader{std::string_view(body)};
  if (Result<Json> value = reader.next()) fuzz::checkRecords(*value);
  fuzz::checkErrorBody(body);
  return 0;
}
