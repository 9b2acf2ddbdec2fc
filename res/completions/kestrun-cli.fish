# SPDX-License-Identifier: Apache-2.0
# fish completion for kestrun-cli: commands, options, --sim keys and firmware files.

function __kestrun_cli_sim --description 'the value of --sim=, item by item'
    set -l settings (string replace -r -- '^--sim=' '' (commandline -ct))
    set -l item (string match -r -- '[^,]*$' $settings)
    set -l done (string replace -r -- '[^,]*$' '' $settings)
    set -l values
    switch $item
        case 'mode=*'
            set values firmware upgrade updater
        case 'id=*'
            set values a7 b7
        case 'leave=*'
            set values never
        case 'return=*'
            set values new same never
        case 'reports=*'
            set values both id1
        case 'restarting=*'
            set values silent other answering
        case 'restarts=*'
            set values real fast
        case '*=*'
        case '*'
            for key in chips mode flash id others latency fail getfail busy flip reports leave \
                restarting restarts return queue unplug arrive machine content
                echo "$done$key="
            end
    end
    for value in $values
        echo "$done"(string replace -r -- '=.*' '' $item)"=$value"
    end
end

set -l commands list flash watch read verify convert info udev-rule job records bug-report
complete -c kestrun-cli -f
complete -c kestrun-cli -n "not __fish_seen_subcommand_from $commands" -a list -d 'List the supported chips'
complete -c kestrun-cli -n "not __fish_seen_subcommand_from $commands" -a flash -d 'Upgrade one chip'
complete -c kestrun-cli -n "not __fish_seen_subcommand_from $commands" -a watch -d 'Upgrade every chip attached, one at a time'
complete -c kestrun-cli -n "not __fish_seen_subcommand_from $commands" -a read -d 'Read the installed image of a chip into a file'
complete -c kestrun-cli -n "not __fish_seen_subcommand_from $commands" -a verify -d 'Compare the flash of a chip with a firmware file'
complete -c kestrun-cli -n "not __fish_seen_subcommand_from $commands" -a convert -d 'Write the image an upgrade would load'
complete -c kestrun-cli -n "not __fish_seen_subcommand_from $commands" -a info -d 'Show the image loaded from a file'
complete -c kestrun-cli -n "not __fish_seen_subcommand_from $commands" -a udev-rule -d 'Print the udev rule for the chips'
complete -c kestrun-cli -n "not __fish_seen_subcommand_from $commands" -a job -d 'Create or show a job'
complete -c kestrun-cli -n "not __fish_seen_subcommand_from $commands" -a records -d 'Summarise or export the records of finished runs'
complete -c kestrun-cli -n "not __fish_seen_subcommand_from $commands" -a bug-report -d 'Gather what a maintainer needs into one archive'
complete -c kestrun-cli -n '__fish_seen_subcommand_from job; and not __fish_seen_subcommand_from create show' -a create -d 'Write a job for a firmware file'
complete -c kestrun-cli -n '__fish_seen_subcommand_from job; and not __fish_seen_subcommand_from create show' -a show -d 'Show a job and check its files'
complete -c kestrun-cli -n '__fish_seen_subcommand_from create' -s o -l output -r -F -d 'Job file to write'
complete -c kestrun-cli -n '__fish_seen_subcommand_from create' -l name -x -d 'The job name'
complete -c kestrun-cli -n '__fish_seen_subcommand_from create' -l chip -x -a 'a7 b7' -d 'A chip it is for'
complete -c kestrun-cli -n '__fish_seen_subcommand_from create' -l min-flash -x -d 'Smallest flash size'
complete -c kestrun-cli -n '__fish_seen_subcommand_from create' -l from-chip -d 'Bytes and flash of the one chip attached'
complete -c kestrun-cli -n '__fish_seen_subcommand_from create' -l ports -x -d 'The USB ports of the line'
complete -c kestrun-cli -n '__fish_seen_subcommand_from create' -l auto-start -d 'Runs start by themselves'
complete -c kestrun-cli -n '__fish_seen_subcommand_from create' -l notes -x -d 'Text for the operator'
complete -c kestrun-cli -n '__fish_seen_subcommand_from create' -l records -d 'The runs recorded in a database (--records=DEST)'
complete -c kestrun-cli -n '__fish_seen_subcommand_from show' -k -a '(__fish_complete_suffix .kjob)'

complete -c kestrun-cli -l sim -d 'Simulated chips (--sim=SETTINGS)'
# The settings, only after "--sim=": a word after "--sim " is the command.
complete -c kestrun-cli -n 'string match -q -- "--sim=*" (commandline -ct)' -l sim -x -a '(__kestrun_cli_sim)'
complete -c kestrun-cli -l lang -x -a 'en zh' -d 'Language of the texts'
complete -c kestrun-cli -l trace -r -F -d 'Write every exchange to FILE'
complete -c kestrun-cli -l record -r -F -d 'Write a recording of the chips and exchanges to FILE'
complete -c kestrun-cli -l updater -r -F -d 'Updater image that pretreatment writes'
complete -c kestrun-cli -l json -d 'One JSON object per line on stdout'
complete -c kestrun-cli -s q -l quiet -d 'No notes and no progress bar'
complete -c kestrun-cli -l no-color -d 'No colours'
complete -c kestrun-cli -s h -l help -d 'Show the options and commands'
complete -c kestrun-cli -l version -d 'Show the version'

complete -c kestrun-cli -n '__fish_seen_subcommand_from list' -s v -l verbose -d 'Every HID interface and why it was probed or skipped'
complete -c kestrun-cli -n '__fish_seen_subcommand_from list' -l hash -d 'Read each installed image whole for its SHA-256'
complete -c kestrun-cli -n '__fish_seen_subcommand_from flash' -l device -x -d 'Chip N of the list'
complete -c kestrun-cli -n '__fish_seen_subcommand_from flash' -l wait -x -d 'Wait up to SECONDS for a chip'
complete -c kestrun-cli -n '__fish_seen_subcommand_from watch' -l count -x -d 'Stop after N upgrades'
complete -c kestrun-cli -n '__fish_seen_subcommand_from flash' -l all -d 'Every chip at once, one station per USB port'
complete -c kestrun-cli -n '__fish_seen_subcommand_from watch' -l parallel -d 'One station per USB port, several runs at once'
complete -c kestrun-cli -n '__fish_seen_subcommand_from flash watch' -l ports -x -d 'Only these USB ports (P1,P2,...)'
complete -c kestrun-cli -n '__fish_seen_subcommand_from flash watch' -l report -r -F -d 'Append a JSON line per finished run'
complete -c kestrun-cli -n '__fish_seen_subcommand_from flash watch' -l job -r -k -a '(__fish_complete_suffix .kjob)' -d 'Run the job FILE'
complete -c kestrun-cli -n '__fish_seen_subcommand_from flash watch' -l records -d 'A row per finished run in a database (--records=DEST)'
complete -c kestrun-cli -n '__fish_seen_subcommand_from records' -l since -x -d 'Only runs from this day on (YYYY-MM-DD)'
complete -c kestrun-cli -n '__fish_seen_subcommand_from records' -l job -x -d 'Only the runs of this job'
complete -c kestrun-cli -n '__fish_seen_subcommand_from records' -l csv -d 'Every record as CSV'
complete -c kestrun-cli -n '__fish_seen_subcommand_from records' -l json -d 'Every record as a JSON object a line'
complete -c kestrun-cli -n '__fish_seen_subcommand_from records' -l status -d 'The records waiting in the spool'
complete -c kestrun-cli -n '__fish_seen_subcommand_from records' -F
complete -c kestrun-cli -n '__fish_seen_subcommand_from flash' -l backup -x -a '(__fish_complete_directories)' -d 'Save each installed image into DIR first'
complete -c kestrun-cli -n '__fish_seen_subcommand_from convert' -s o -l output -r -F -d 'Image file to write'
complete -c kestrun-cli -n '__fish_seen_subcommand_from bug-report' -s o -l output -r -F -d 'Archive to write'
complete -c kestrun-cli -n '__fish_seen_subcommand_from bug-report' -l with-firmware -d 'Keep the firmware bytes of the recording'
complete -c kestrun-cli -n '__fish_seen_subcommand_from read' -s o -l output -r -F -d 'File to write what is read'
complete -c kestrun-cli -n '__fish_seen_subcommand_from udev-rule' -s o -l output -r -F -d 'Write the rule to FILE'
complete -c kestrun-cli -n '__fish_seen_subcommand_from udev-rule' -l installed-as -r -F -d 'The place the rule header names'
complete -c kestrun-cli -n '__fish_seen_subcommand_from read verify' -l device -x -d 'Chip N of the list'
complete -c kestrun-cli -n '__fish_seen_subcommand_from read' -l port -x -d 'The chip on this USB port'
complete -c kestrun-cli -n '__fish_seen_subcommand_from read' -l whole-flash -d 'The whole flash, not only the image'
complete -c kestrun-cli -n '__fish_seen_subcommand_from verify' -l all -d 'Every chip attached, one after another'
complete -c kestrun-cli -n '__fish_seen_subcommand_from flash watch verify convert info create' -k \
    -a '(__fish_complete_suffix .bin; __fish_complete_suffix .hex)'
