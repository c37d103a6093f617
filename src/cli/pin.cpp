#include "cli/pin.h"

#include <string_view>

#include "atproto/session.h"
#include "base/io.h"
#include "base/json.h"
#include "cli/flags.h"
#include "cli/help.h"
#include "cli/hints.h"
#include "cli/instance_call.h"
#include "cli/report.h"
#include "instance/fileref.h"
#include "instance/instance.h"

namespace oxel {
namespace {

constexpr std::string_view kReadingPrefix = "pin: reading dev.oxel.file reference";

// Only the first value counts, so the output of a batch upload pins its first
// record. Everything is settled here, before the login, so that a bad input
// costs no request.
Result<FileRef> readReference(const Context& context, int input) {
  JsonReader reader(context, input, kMaxInputValue);
  Result<Json> value = reader.next();
  if (!value) return fail(wrap(kReadingPrefix, value.error()));
  FileRef record;
  if (Status decoded = decodeJson(*value, record); !decoded) return fail(wrap(kReadingPrefix, decoded.error()));
  // The instance pins file references only, whatever the input called itself.
  record.type = std::string(kFileRecordType);
  return record;
}

}  // namespace

Status cmdPin(const CommandEnv& env, const std::vector<std::string>& args) {
  FlagSet flags = newFlagSet("oxel pin", env.err);
  flags.setGuide(pinGuide());
  Config config;
  Result<std::vector<std::string>> positional = parseInstanceCommand(env, flags, config, args);
  if (!positional) return silenceHelp(fail(positional.error()));
  if (positional->size() != 1) return fail(usageError("usage: oxel pin FILE|-", *positional));
  Result<Input> input = openInput(positional->front(), env.stdinFd);
  if (!input) return fail(input.error());
  return withHint(runPin(env, config, input->fd()), hintFactsOf(config));
}

Status runPin(const CommandEnv& env, const Config& config, int input) {
  Result<FileRef> record = readReference(env.context, input);
  if (!record) return fail(record.error());
  StreamReporter reporter(env.err);
  auto session = logIn(env, config, reporter);
  if (!session) return fail(session.error());
  PinResponse answer;
  // Pinning what is pinned already changes nothing, so any passing failure may be tried again.
  const InstanceCall call{kPinFile, RetryScope::Repeatable, ""};
  Status pinned = callInstance(env.context, **session, config, reporter, call, [&](const std::string& token) {
    auto called = instanceOf(config).pin(env.context, token, *record);
    if (!called) return Status(fail(wrap("pin", called.error())));
    answer = std::move(*called);
    return Status();
  });
  if (!pinned) return fail(pinned.error());
  return writeAll(env.out, encodeJson(toJson(answer), JsonLayout::Indented) + "\n");
}

}  // namespace oxel
