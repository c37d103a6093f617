/*
 * Runs the upload command either for a single file or, when a manifest is named, for a batch. The
 * command line is parsed into one struct and its configuration completed, then each mode rejects
 * the other's options before it opens any input. A single upload obtains a service token, measures
 * and rewinds the file, sends it under a progress display and prints the resulting record as JSON.
 * The sending step takes a ready token and an open descriptor, so it depends on neither the
 * command line nor the sign-in.
 */
#include "upload.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "batch.h"
#include "flags.h"
#include "instance.h"
#include "io.h"
#include "json.h"
#include "mime.h"
#include "session.h"
#include "upload_flags.h"
#include "xrpc.h"

namespace oxel {
namespace {

constexpr std::string_view kBatchHelp =
    "upload every file named by a JSON-lines manifest (a path, or - for stdin) in one session; each line is "
    "{\"file\": ..., \"mimeType\": ..., \"tags\": [...]}";
constexpr std::string_view kTagHelp =
    "attach a tag to this upload (repeatable, e.g. --tag oxel --tag v0.1.0); the server enforces the limits (see "
    "dev.oxel.repo.uploadFile)";

constexpr std::string_view kJobsHelp =
    "with --batch: upload up to this many entries at once (1 to 64), records still in manifest order (env "
    "OXEL_JOBS)";

// The command line as parsed, before the mode is chosen.
struct UploadCommandLine {
  Config config;
  std::string mimeType;
  std::string batch;
  tagFlags tags;
  // Keeps whether the flag was given as well as its value, because a single upload refuses --jobs
  // outright.
  JobsFlag jobs;
  std::vector<std::string> positional;
};

// The fields of line are registered as the flags' targets and filled during parse(); only the
// positional arguments come back separately and are moved in afterwards.
Status parseCommandLine(const std::vector<std::string>& args, std::FILE* err, UploadCommandLine& line) {
  FlagSet flags = newFlagSet("oxel upload", err);
  registerCommonFlags(flags, line.config);
  flags.stringFlag("mime-type", line.mimeType, "override the detected Content-Type");
  flags.stringFlag("batch", line.batch, std::string(kBatchHelp));
  flags.valueFlag("tag", line.tags, std::string(kTagHelp));
  flags.valueFlag("jobs", line.jobs, std::string(kJobsHelp));
  auto positional = flags.parse(args);
  if (!positional) return fail(positional.error());
  line.positional = std::move(*positional);
  return {};
}

Status uploadBatchCommand(const Context& context, const UploadCommandLine& line, int stdinFd, std::FILE* out,
                          std::FILE* err, IdentityDirectory& directory, const ProgressStyle& progress) {
  if (!line.positional.empty()) {
    return fail("usage: oxel upload --batch FILE|- (the manifest names the files; don't also pass one)");
  }
  if (!line.mimeType.empty() || !line.tags.tags().empty()) {
    return fail("--batch carries a mimeType and tags per entry; --mime-type and --tag are for a single upload");
  }
  // The job count can still turn out invalid here, so it is settled before the manifest is opened.
  auto jobs = line.jobs.jobs();
  if (!jobs) return fail(jobs.error());
  auto manifest = openInput(line.batch, stdinFd);
  if (!manifest) return fail(manifest.error());
  // Only the descriptor number is passed on, so manifest has to stay in scope until the whole
  // batch has returned.
  return runUploadBatch(context, directory, manifest->fd(), out, line.config, err, progress, *jobs);
}

Status uploadSingleCommand(const Context& context, const UploadCommandLine& line, std::FILE* out, std::FILE* err,
                           IdentityDirectory& directory, const ProgressStyle& progress) {
  // Exactly one file is accepted: with none there is nothing to send, and several names need a
  // manifest.
  if (line.positional.size() != 1) return fail("usage: oxel upload [--mime-type TYPE] [--tag TAG]... FILE");
  if (line.jobs.given()) return fail("--jobs is for --batch: a single upload sends one file");
  // Always a path, "-" included: a single upload must be able to seek its body.
  const std::string& name = line.positional.front();
  auto file = openUploadFile(name);
  if (!file) return fail(file.error());
  UploadSettings settings{line.config, line.mimeType, line.tags.tags(), err, progress, 0};
  // The descriptor is lent, not handed over; file closes it after runUpload returns.
  return runUpload(context, directory, file->get(), name, settings, out);
}

XrpcRequest uploadRequest(int fd, std::string_view name, const UploadSettings& settings) {
  XrpcRequest request;
  request.method = "POST";
  request.nsid = std::string(kUploadFile);
  request.body = RequestBody::fromFd(fd);
  request.reopenBody = reopenFromStart(fd);
  request.headers["Content-Type"] = {detectMimeType(fd, name, settings.mimeType)};
  // With no tags the parameter is left out altogether instead of being present with an empty list.
  if (!settings.tags.empty()) request.params["tag"] = settings.tags;
  return request;
}

// The progress line lives exactly as long as the send, so it is gone before
// the warning or the error line that may follow.
Result<HttpResponse> sendWithProgress(const Context& context, const XrpcClient& client, XrpcRequest request,
                                      std::string_view name, std::int64_t size, const UploadSettings& settings) {
  ProgressDisplay progress(settings.err, settings.progress, std::string(name), settings.entry, size);
  // The callback refers to the local progress display, so it must not run once this function has
  // returned. Taking request by value keeps the callback from being left behind in a caller's
  // request.
  request.onBodySent = [&progress, &settings](std::int64_t sent) {
    progress.update(sent);
    // The caller's own hook is optional and gets the same byte count as the display.
    if (settings.onBodySent) settings.onBodySent(sent);
  };
  return client.raw(context, request);
}

}  // namespace

Status cmdUpload(const Context& context, const std::vector<std::string>& args, int stdinFd, std::FILE* out,
                 std::FILE* err, IdentityDirectory& directory) {
  UploadCommandLine line;
  if (Status parsed = parseCommandLine(args, err, line); !parsed) return silenceHelp(parsed);
  // Settings come first, so a missing one is reported even when the command line also breaks a usage rule.
  if (Status finished = line.config.finish(); !finished) return finished;
  // Judged from err because the progress line is drawn there, while out receives the JSON result.
  const ProgressStyle progress = ProgressStyle::forStream(err);
  // The mode depends on the value and not on the flag's presence, so --batch with an empty value
  // is handled as a single upload.
  if (!line.batch.empty()) return uploadBatchCommand(context, line, stdinFd, out, err, directory, progress);
  return uploadSingleCommand(context, line, out, err, directory, progress);
}

Status runUpload(const Context& context, IdentityDirectory& directory, int fd, std::string_view name,
                 const UploadSettings& settings, std::FILE* out) {
  const Config& config = settings.config;
  // Obtained before the file is measured or sent, so a failed sign-in ends the command with
  // nothing uploaded.
  auto token =
      mintServiceAuthToken(context, directory, config.User, config.Password, config.Aud, kUploadFile, settings.err);
  if (!token) return fail(token.error());
  auto record = uploadOne(context, *token, fd, name, settings);
  if (!record) return fail(record.error());
  // Reached only after a complete upload, so a failure before this leaves out untouched. The
  // write's own status is returned, so a record that couldn't be printed fails the command as
  // well.
  return JsonWriter(out, JsonLayout::Indented).write(toJson(*record));
}

Result<fileRef> uploadOne(const Context& context, std::string_view token, int fd, std::string_view name,
                          const UploadSettings& settings) {
  // Has to come before the request is built: it leaves the descriptor at offset 0, and both the
  // client and the progress display need the size.
  auto size = bodySize(fd);
  // The name is added here because bodySize knows only a descriptor and its message says just that
  // a seek failed.
  if (!size) return fail(wrap(fmt::format("measuring {}", name), size.error()));
  XrpcRequest request = uploadRequest(fd, name, settings);
  XrpcClient client = newUploadClient(settings.config.Server, std::string(token), *size);
  auto response = sendWithProgress(context, client, std::move(request), name, *size, settings);
  if (!response) return fail(response.error());
  uploadResponse answer;
  if (Status decoded = decodeXRPCResponse(*response, answer); !decoded) return fail(decoded.error());
  return fileRefFromUpload(answer, settings.config.PublicBase(), settings.err);
}

Result<UniqueFd> openUploadFile(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer. Such a file opens at once
  // and is then turned down by bodySize, since a FIFO can't seek.
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return fail(fmt::format("open {}: {}", path, errnoText(errno)));
  int flags = fcntl(fd.get(), F_GETFL);
  // Non-blocking mode was wanted only for the open. The flags are read first so that clearing this
  // one bit leaves the others as they were.
  if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) < 0) {
    return fail(fmt::format("open {}: {}", path, errnoText(errno)));
  }
  return fd;
}

// Takes the size from the offset of the end, so a 1,500-byte file gives 1500 and an empty one 0.
// Pipes and other inputs that can't seek fail here.
Result<std::int64_t> bodySize(int fd) {
  off_t end = lseek(fd, 0, SEEK_END);
  if (end < 0) return fail(fmt::format("seek: {}", errnoText(errno)));
  // Without going back to the start, the next read would begin at the end and find no data,
  // although the size had promised some.
  if (lseek(fd, 0, SEEK_SET) < 0) return fail(fmt::format("seek: {}", errnoText(errno)));
  return static_cast<std::int64_t>(end);
}

}  // namespace oxel
