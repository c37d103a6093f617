# fish completion for oxel

set -l oxel_commands upload cid pin delete init help version

# Where the word being typed stands, read the way oxel's flag parser reads the
# words before it: "flags" while flags may still come, "value:NAME" for the
# value of the flag NAME, and "argument" once "--" or the first argument
# ended the flags: every later word is another argument.
function __oxel_position
    set -l tokens (commandline -opc)
    set -l command $tokens[2]
    set -l valued aud domain server user retry idle-timeout max-wait
    test "$command" = upload; and set -a valued batch jobs mime-type tag skip-recorded
    test "$command" = pin; and set -a valued jobs
    test "$command" = cid; and set valued batch
    test "$command" = init; and set valued key-file
    set -l state flags
    for token in $tokens[3..-1]
        switch $state
            case 'value:*'
                set state flags
            case argument
                set state argument
            case flags
                switch $token
                    case --
                        set state argument
                    case '-?*'
                        set -l name (string replace -r '^--?' '' -- $token)
                        if not string match -q -- '*=*' $name; and contains -- $name $valued
                            set state value:$name
                        end
                    case '*'
                        set state argument
                end
        end
    end
    echo $state
end

function __oxel_batch_given
    for token in (commandline -opc)
        string match -qr -- '^--?batch(=|$)' $token; and return 0
        test "$token" = --; and return 1
    end
    return 1
end

# Nothing but what is listed here: files only where a file is expected.
complete -c oxel -f

complete -c oxel -n "not __fish_seen_subcommand_from $oxel_commands" -a upload \
    -d 'Send a file, or a batch of files, and print its file reference'
complete -c oxel -n "not __fish_seen_subcommand_from $oxel_commands" -a cid \
    -d 'Print the CID of files without uploading them'
complete -c oxel -n "not __fish_seen_subcommand_from $oxel_commands" -a pin \
    -d 'Ask the instance to pin the content a file reference describes'
complete -c oxel -n "not __fish_seen_subcommand_from $oxel_commands" -a delete -d 'Release your claim on a CID'
complete -c oxel -n "not __fish_seen_subcommand_from $oxel_commands" -a init \
    -d 'Prepare a new instance: owner DID and identity key'
complete -c oxel -n "not __fish_seen_subcommand_from $oxel_commands" -a help -d 'Show the usage'
complete -c oxel -n "not __fish_seen_subcommand_from $oxel_commands" -a version -d 'Show the version'
complete -c oxel -n "not __fish_seen_subcommand_from $oxel_commands" -l help -d 'Show the usage'
complete -c oxel -n "not __fish_seen_subcommand_from $oxel_commands" -l version -d 'Show the version'

set -l in_flags "test (__oxel_position) = flags"
complete -c oxel -n "__fish_seen_subcommand_from upload cid pin delete init; and $in_flags" -s h -l help \
    -d 'Show the flags of this command'
complete -c oxel -n "__fish_seen_subcommand_from upload pin delete; and $in_flags" -l domain -x \
    -d "The instance's bare domain; fills --server and --aud"
complete -c oxel -n "__fish_seen_subcommand_from upload pin delete; and $in_flags" -l server -x \
    -d "The instance's base URL"
complete -c oxel -n "__fish_seen_subcommand_from upload pin delete; and $in_flags" -l user -x \
    -d 'Your atproto handle or DID'
complete -c oxel -n "__fish_seen_subcommand_from upload pin delete; and $in_flags" -l aud -x \
    -d "The instance's service DID"
complete -c oxel -n "__fish_seen_subcommand_from upload pin delete; and $in_flags" -l retry -x \
    -d 'Try a call again up to N more times after a passing failure'
complete -c oxel -n "__fish_seen_subcommand_from upload pin delete; and $in_flags" -l idle-timeout -x \
    -d 'Fail a request that moves nothing for this long'
complete -c oxel -n "__fish_seen_subcommand_from upload pin delete; and $in_flags" -l max-wait -x \
    -d 'Wait at most this long for a rate limit to open again'
complete -c oxel -n "__fish_seen_subcommand_from upload cid pin delete; and $in_flags" -l verbose \
    -d 'Write a log of requests, entries, waits and a summary on standard error'
complete -c oxel -n "__fish_seen_subcommand_from upload; and $in_flags" -l mime-type -x \
    -d 'Override the detected Content-Type'
complete -c oxel -n "__fish_seen_subcommand_from upload; and $in_flags" -l tag -x \
    -d 'Attach a tag to the upload (repeatable)'
complete -c oxel -n "__fish_seen_subcommand_from upload; and $in_flags" -l batch -r -F \
    -d 'Upload every file a JSON-lines manifest names (- for stdin)'
complete -c oxel -n "__fish_seen_subcommand_from upload; and $in_flags" -l jobs -x \
    -d 'With --batch or several files, upload up to N at once'
complete -c oxel -n "__fish_seen_subcommand_from pin; and $in_flags" -l jobs -x \
    -d 'Pin up to N records at once'
complete -c oxel -n "__fish_seen_subcommand_from pin; and $in_flags" -l wait \
    -d 'Ask again until every record is pinned or has failed (--wait=DURATION: the limit, 10m alone)'
complete -c oxel -n "__fish_seen_subcommand_from upload; and $in_flags" -l dry-run \
    -d 'Hash and check every file, log in, and upload nothing'
complete -c oxel -n "__fish_seen_subcommand_from upload; and $in_flags" -l skip-recorded -r -F \
    -d 'With --batch, leave out files these records hold'
complete -c oxel -n "__fish_seen_subcommand_from upload; and $in_flags" -l strict \
    -d 'With --batch, an unknown manifest key is an error'
complete -c oxel -n "__fish_seen_subcommand_from upload cid pin delete; and $in_flags" -l json \
    -d 'Print only JSON lines, one per input, and a summary'
complete -c oxel -n "__fish_seen_subcommand_from cid; and $in_flags" -l batch -r -F \
    -d 'Print the CID of every file a JSON-lines manifest names (- for stdin)'
complete -c oxel -n "__fish_seen_subcommand_from init; and $in_flags" -l key-file -r -F \
    -d 'Use the identity key of a settings file oxel init wrote'

# The file to upload or the file reference to pin, and a manifest given
# with a single dash, which fish does not take for a flag of its own.
complete -c oxel -n "__fish_seen_subcommand_from upload; and not __oxel_batch_given; \
    and contains (__oxel_position) flags argument" -F
complete -c oxel -n "__fish_seen_subcommand_from pin; and contains (__oxel_position) flags argument" -F
complete -c oxel -n "__fish_seen_subcommand_from upload; and test (__oxel_position) = value:batch" -F
complete -c oxel -n "__fish_seen_subcommand_from upload; and test (__oxel_position) = value:skip-recorded" -F
complete -c oxel -n "__fish_seen_subcommand_from cid; and not __oxel_batch_given; \
    and contains (__oxel_position) flags argument" -F
complete -c oxel -n "__fish_seen_subcommand_from cid; and test (__oxel_position) = value:batch" -F
complete -c oxel -n "__fish_seen_subcommand_from init; and test (__oxel_position) = value:key-file" -F
