/*
 * Holds the usage text of the whole program and builds the longer guide of each command. The guide
 * functions pass their description, the password paragraph or nothing, and their examples to one
 * helper that sets the blank lines and the "Examples:" heading. A guide is meant to be given to
 * FlagSet::setGuide, which shows it after the flag listing when help is asked for. The texts are
 * fixed literals, so a change to a flag, a limit or a default has to be carried over here by hand.
 */
#include "cli/help.h"

#include <string>

namespace oxel {

// A raw literal, so quotes, backslashes and line breaks appear just as typed. The text starts
// right after the opening parenthesis to avoid an empty first line, and a closing parenthesis
// followed directly by a double quote would end it early. Figures such as the 1 to 64 jobs or the
// retried HTTP statuses are plain words here, tied to no constant. Flags are written with two
// dashes while FlagSet::help lists them with one; the parser takes both.
const std::string_view kUsage = R"(oxel is a client for an oxel instance.

Usage:
  oxel upload [--mime-type TYPE] [--tag TAG]... [--jobs N] [--json] FILE...
  oxel upload --batch FILE|- [--jobs N]
  oxel cid [--json] FILE|-...
  oxel cid --batch FILE|-
  oxel pin [--jobs N] [--json] [--wait[=DURATION]] FILE|-...
  oxel delete [--json] CID...
  oxel init [HANDLE|DID]
  oxel init --key-file FILE [HANDLE|DID]
  oxel --version

Commands:
  upload   send FILE to the instance and print its file reference record
           (JSON) on standard output; with several files, or with --batch
           every file that a JSON-lines manifest names, send them all over
           one login, one record per line
  cid      print the CID an instance gives each file, without a network or a
           login
  pin      have the instance keep the file that a reference record describes
           (one printed by upload, possibly for another instance), or every
           record of the inputs over one login; prints the instance's pin
           status for each; with --wait, asks again until each is pinned
  delete   release your claim on the file with each CID, over one login; the
           content goes when its last claim does
  init     prepare a new instance: its owner, its identity key and its
           dev.oxel.server record (see init: below)
  Flags go before the arguments. "oxel COMMAND -h" tells more about one
  command, with examples.

Common flags (each also settable by the environment variable in parens):
  --domain DOMAIN  the instance's bare domain, e.g.            (OXEL_DOMAIN)
                   oxel.example.com; fills --server and --aud
                   wherever they're not already set
  --server URL     the instance's base URL,                    (OXEL_SERVER)
                   e.g. https://oxel.example.com
  --user HANDLE    your atproto handle or DID                  (OXEL_USER)
  --aud DID        the instance's service DID: the serviceDid  (OXEL_AUD)
                   field of its dev.oxel.server record
  --retry N        try a call again, up to N more times, after  (OXEL_RETRY)
                   a passing failure (connection refused, reset
                   or idle; HTTP 408, 429, 500, 502, 503, 504)
  --idle-timeout DURATION
                   fail a request that sends and receives    (OXEL_IDLE_TIMEOUT)
                   nothing for this long, e.g. 60s; for CI,
                   --retry 3 --idle-timeout 60s rides out a
                   busy instance or a flaky link
  --verbose        write a log on standard error: each       (OXEL_VERBOSE)
                   request, each finished entry, waits, a long
                   transfer every 30s and a summary (also cid)

upload-only flags:
  --mime-type TYPE  override the detected Content-Type
  --tag TAG         attach a tag to the upload; repeat it for more tags; the
                    server enforces the limits (see dev.oxel.repo.uploadFile)
  --batch FILE|-    upload many files from a JSON-lines manifest (a path, or -
                    for stdin), each line {"file": ..., "mimeType": ...,
                    "tags": [...]}; each file's reference is printed as its own
                    line of JSON, in manifest order. The whole batch uses one
                    login instead of one per file, which keeps a multi-file
                    release under a PDS's login rate limit.
  --jobs N          with --batch or several files (and for pin): up to N    (OXEL_JOBS)
                    entries in flight at once (1 to 64, default 1); records
                    still come out in order, and over a distant link 8 jobs
                    upload several times as many files a second as one
  --dry-run         open, measure, hash and type every file (of the batch),
                    log in and mint one upload token, and upload nothing: one
                    line {"file", "cid", "size", "mimeType", "tags"} per file,
                    every problem reported with its entry and line
  --skip-recorded REFS  with a batch: leave out every entry whose CID and
                    size a record in REFS (records as upload prints them)
                    holds for this instance; neither sent nor printed

cid:
  oxel cid FILE|-... prints the CID an instance gives each file, as
  "CID  NAME" lines; --batch FILE|- does so for every file of a manifest. It
  needs no settings and never touches the network.

Several files, records or CIDs share one login: `oxel upload dist/*` prints
one record per line in argument order, `oxel pin refs.jsonl` pins every
record of a batch's output, `oxel delete CID...` releases each CID. The first
failure stops the rest. Flags go before the files.

The app password is read from OXEL_APP_PASSWORD, or from the file that
OXEL_APP_PASSWORD_FILE names, never from a flag: the argument list is visible
to every other process on the machine. Make one for oxel in your account's
settings. It is never printed, logged or persisted.

init:
  oxel init [HANDLE|DID] prints the two OXEL_* environment variables a new
  instance needs, OXEL_OWNER_DID and OXEL_IDENTITY_KEY (see "Configuration" in
  the README). For this it never talks to an instance: the handle or DID is
  only resolved through atproto identity resolution, and it takes none of the
  common flags.

  At a real terminal it goes further: it prompts for a handle if none is
  named, and after printing the variables offers to write the dev.oxel.server
  record too, given the account password or an app password. Pressing enter
  instead prints the record rather than writing it, and a wrong password does
  the same rather than failing outright. Piped or scripted (no terminal
  attached, as in CI) it behaves as before: an argument is required and only
  the variables are printed.
  A refused password is first asked for again, up to three tries in all;
  after the record come the next steps: the client settings that reach the
  instance, and how to create a printed record.

  With only its output redirected (oxel init alice.example.com > server.env)
  the form still runs on the terminal, and the file receives the variables
  alone. The key is a secret: create the file with umask 077.

  oxel init --key-file FILE [HANDLE|DID] takes the OXEL_IDENTITY_KEY of FILE,
  a settings file as oxel init wrote it, instead of making a new key, and its
  OXEL_OWNER_DID unless an owner is named: the same settings and peer ID
  again, and at a terminal the record for that key.

Every command exits with status 0 on success and 1 on any error; errors go to
standard error, often with a "hint:" line that says what to do.

Examples:
  oxel upload ./photo.jpg > photo.oxel.json
  oxel upload --tag oxel --tag v0.1.0 --tag nanopi-zero2 ./sdcard.img > sdcard.oxel.json
  oxel upload --tag v1.2.0 dist/* > refs.jsonl
  oxel upload --batch release.jsonl > refs.jsonl
  oxel upload --batch release.jsonl --jobs 8 > refs.jsonl
  oxel upload --batch release.jsonl --skip-recorded refs.jsonl >> refs.jsonl
  oxel upload --dry-run --batch release.jsonl
  oxel cid dist/*
  oxel pin photo.oxel.json
  oxel pin refs.jsonl
  oxel pin - < photo.oxel.json
  oxel delete bafkrei...
  oxel init
  oxel init alice.example.com > server.env
)";

namespace {

// Shared by the guides of upload, pin and delete, so that the rule about the password is worded
// once. It ends in a single newline, and guide() adds the one that makes the blank line after it.
// The "(env ...)" it speaks of belongs to the help texts of the flags, which are printed above the
// guide.
constexpr std::string_view kPasswordParagraph =
    "The app password is read from OXEL_APP_PASSWORD, or from the file that\n"
    "OXEL_APP_PASSWORD_FILE names; never from a flag. A flag whose text names an\n"
    "environment variable (env ...) can be set by that variable instead.\n";

// A command's guide: what it does and its arguments, where the password
// comes from (for the commands that log in), then examples.
std::string guide(std::string_view about, std::string_view password, std::string_view examples) {
  // FlagSet::help ends with a newline, so the one put in front here shows as a blank line between
  // the flags and the guide. `about` must end with its own newline, for the one added after it to
  // leave a blank line too.
  std::string text = "\n" + std::string(about) + "\n";
  // With no password text the whole paragraph is left out, its blank line included, so "Examples:"
  // follows the description after just one blank line.
  if (!password.empty()) text += std::string(password) + "\n";
  // The examples bring their own final newline; none is added, and without it the shell prompt
  // would follow on the same line.
  return text + "Examples:\n" + std::string(examples);
}

}  // namespace

// The note on "-" matters because it differs between commands: as an operand of upload it is a
// path like any other, which openUploadFile opens by name, while pin and cid read standard input
// for it. An upload needs the length before it starts, and a pipe has none to give. For --batch it
// does mean standard input, since only the manifest is read from there.
std::string uploadGuide() {
  return guide(
      "Sends FILE to the oxel instance and prints its file reference record, as\n"
      "indented JSON, on standard output. With several files, or with --batch\n"
      "every file that a JSON-lines manifest names, sends them over one login and\n"
      "prints one record per line in their order; the first failure stops the rest.\n"
      "\n"
      "Arguments:\n"
      "  FILE...         the files to send; flags go before them (\"-\" names a\n"
      "                  file called -)\n"
      "  --batch FILE|-  the manifest instead, or - to read it from standard input;\n"
      "                  each entry is {\"file\": ..., \"mimeType\": ..., \"tags\": [...]}\n",
      kPasswordParagraph,
      "  oxel upload --tag v0.1.0 ./photo.jpg > photo.oxel.json\n"
      "  oxel upload --tag v1.2.0 dist/* > refs.jsonl\n"
      "  oxel upload --batch release.jsonl --jobs 8 > refs.jsonl\n");
}

// The warning about "=" follows from how FlagSet handles a flag that may stand alone. In "oxel pin
// --wait 30m refs.jsonl" the flag takes its default limit, parsing stops at "30m" as the first
// positional argument, and "30m" is then looked for as an input. Written "--wait=30m", the value
// is split off at the "=" and refs.jsonl is the first input.
std::string pinGuide() {
  return guide(
      "Has the oxel instance keep (pin) the file that each file reference record\n"
      "of the inputs describes, over one login, and prints the instance's pin\n"
      "status for each as indented JSON. A record may come from another\n"
      "instance. The first failure stops the rest.\n"
      "\n"
      "With --wait it asks again about every record not yet pinned, when the\n"
      "instance's nextAttemptIn (seconds) says, with a token per call, until\n"
      "each is pinned or failed or the limit is reached (10m, or\n"
      "--wait=DURATION, with \"=\": a word after --wait is an input). Then it\n"
      "prints each record's last status, in input order, and on standard error\n"
      "a count by state (oxel: pin: 3 records: 2 pinned, 1 queued); it fails\n"
      "naming the records that are not pinned.\n"
      "\n"
      "Arguments:\n"
      "  FILE|-...  files holding records (as oxel upload prints them, one or\n"
      "             many), or - to read them from standard input; every JSON\n"
      "             value is pinned in turn\n",
      kPasswordParagraph,
      "  oxel pin photo.oxel.json\n"
      "  oxel pin --jobs 4 refs.jsonl\n"
      "  oxel pin --wait=30m refs.jsonl\n"
      "  oxel pin --domain mirror.example.com - < photo.oxel.json\n");
}

// The second example has to survive two layers of quoting. The backslashes are for C++ alone; the
// shell sees single quotes around the jq filter, which keep it from expanding $link as a variable.
// For a record holding {"cid": {"$link": "bafk..."}} the filter picks bafk..., and -r prints it
// without JSON quotes, which would otherwise be sent as part of the CID.
std::string deleteGuide() {
  return guide(
      "Releases your claim on each file at the oxel instance, over one login, and\n"
      "prints one line for each: whether the content went with it (the last\n"
      "claim) or is still kept for others. The first failure stops the rest.\n"
      "\n"
      "Arguments:\n"
      "  CID...  the files' content IDs, the \"cid\" of their records; sent as\n"
      "          typed\n",
      kPasswordParagraph,
      "  oxel delete bafkreihdwdcefgh4dqkjv67uzcmw7ojee6xedzdetojuzjevtenxquvyku\n"
      "  oxel delete \"$(jq -r '.cid.\"$link\"' photo.oxel.json)\"\n");
}

// Passes no password paragraph: init asks for its password in the form on the terminal, so the
// text on OXEL_APP_PASSWORD would mislead here. In the examples umask comes before the redirection
// because the shell creates server.env before oxel starts: a mode of 0666 masked with 077 becomes
// 0600, readable by its owner alone. A file that already exists keeps the mode it had. The last
// example reads back the file that the second one wrote.
std::string initGuide() {
  return guide(
      "Prepares a new oxel instance: resolves the account that will own it,\n"
      "generates the instance's identity key, and prints the two settings the\n"
      "instance needs, OXEL_OWNER_DID and OXEL_IDENTITY_KEY. It never talks to an\n"
      "instance and takes none of the common flags.\n"
      "\n"
      "Arguments:\n"
      "  HANDLE|DID       the owning account, as alice.example.com or did:plc:...;\n"
      "                   required unless standard input is a terminal or the\n"
      "                   key file names the owner\n"
      "  --key-file FILE  a settings file that oxel init wrote: its key is used\n"
      "                   again instead of a new one, so the peer ID stays the\n"
      "                   same, and its owner unless HANDLE|DID is given\n"
      "\n"
      "When standard input is a terminal, a form asks for the owner (unless given),\n"
      "the domain the instance will be reachable at, the accounts that may upload,\n"
      "and a password (the account's, or an app password) to write the instance's\n"
      "dev.oxel.server record. A refused password is asked for again, up to three\n"
      "tries; press enter at the password to have the record printed instead. The\n"
      "next steps follow: the client settings for the instance, and how to create\n"
      "a printed record. The form stays on the terminal when standard output is\n"
      "redirected, and the output then receives the three settings lines alone.\n"
      "OXEL_IDENTITY_KEY is a secret: keep the file private.\n",
      "",
      "  oxel init\n"
      "  umask 077; oxel init alice.example.com > server.env\n"
      "  oxel init --key-file server.env\n");
}

// Passes no password paragraph, as the command logs in nowhere. The "bafkrei" start is the same
// for every such CID: "b" marks base32, and the bytes 01 55 12 20 (version 1, raw codec, SHA-256,
// 32 bytes of digest) encode to "afkrei" with two bits left over, which join the digest in the
// next letter. Unlike upload, pin and delete, whose guides say that the first failure stops the
// rest, this one promises to go on to the later files, so the exit status is what tells a script
// that a line is absent.
std::string cidGuide() {
  return guide(
      "Prints the CID an oxel instance gives each file's content (CIDv1, raw\n"
      "codec, SHA-256, base32: bafkrei...), one line \"CID  NAME\" per file in\n"
      "argument order, as sha256sum does. It needs no settings, logs in nowhere\n"
      "and never touches the network. A file that cannot be read is reported and\n"
      "the later files are still printed; the status is then 1.\n"
      "\n"
      "Arguments:\n"
      "  FILE|-...       the files; - reads standard input\n"
      "  --batch FILE|-  a JSON-lines manifest as oxel upload --batch reads it (or\n"
      "                  - for standard input) instead: a line for each file it\n"
      "                  names, in manifest order\n",
      "",
      "  oxel cid dist/*\n"
      "  oxel cid - < photo.jpg\n"
      "  oxel cid --batch release.jsonl\n");
}

}  // namespace oxel
