#include "pin.h"

#include <string_view>

#include "fileref.h"
#include "flags.h"
#include "instance.h"
#include "instance_call.h"
#include "io.h"
#include "json.h"
#include "session.h"
#include "xrpc.h"

namespace oxel {
namespace {

constexpr std::string_view kReadingPrefix = "pin: reading dev.oxel.file reference";

// Only the first value counts, so the output of a batch upload pins its first
// record. Everything is settled here, before the login, so that a bad input
// costs no request.
Result<fileRef> readReference(int input) {
  JsonReader reader(input);
  Result<Json> value = reader.next();
  if (!value) return fail(wrap(kReadingPrefix, value.error()));
  fileRef record;
  if (Status decoded = decodeJson(*value, record); !decoded) return fail(wrap(kReadingPrefix, decoded.error()));
  // The instance pins file references only, whatever the input called itself.
  record.Type = std::string(kFileRecordType);
  return record;
}

}  // namespace

Status cmdPin(const Context& context, const std::vector<std::string>& args, int stdinFd, std::FILE* out, std::FILE* err,
              IdentityDirectory& directory) {
  FlagSet flags = newFlagSet("oxel pin", err);
  Config config;
  registerCommonFlags(flags, config);
  Result<std::vector<std::string>> positional = flags.parse(args);
  if (!positional) return silenceHelp(fail(positional.error()));
  if (Status finished = config.finish(); !finished) return finished;
  if (positional->size() != 1) return fail("usage: oxel pin FILE|-");
  Result<Input> input = openInput(positional->front(), stdinFd);
  if (!input) return fail(input.error());
  return runPin(context, directory, config, input->fd(), out, err);
}

Status runPin(const Context& context, IdentityDirectory& directory, const Config& config, int input, std::FILE* out,
              std::FILE* err) {
  Result<fileRef> record = readReference(input);
  if (!record) return fail(record.error());
  auto session = login(context, directory, config.User, config.Password, err, config.Network);
  if (!session) return fail(session.error());
  const Json request = toJson(pinRequest{std::move(*record)});
  pinResponse answer;
  // Pinning what is pinned already changes nothing, so any passing failure may be tried again.
  const InstanceCall call{kPinFile, RetryScope::Repeatable, ""};
  Status pinned = callInstance(context, **session, config, err, call, [&](const std::string& token) {
    answer = pinResponse();
    Status called = instanceClient(config, token).procedure(context, kPinFile, request, answer);
    return called ? called : fail(wrap("pin", called.error()));
  });
  if (!pinned) return fail(pinned.error());
  return writeAll(out, encodeJson(toJson(answer), JsonLayout::Indented) + "\n");
}

}  // namespace oxel
