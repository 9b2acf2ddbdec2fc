# SPDX-License-Identifier: Apache-2.0
# fish completion for kestrun, the operator window: options, --sim keys and the firmware file.

function __kestrun_sim --description 'the value of --sim=, item by item'
    set -l settings (string replace -r -- '^--sim=' '' (commandline -ct))
    set -l item (string match -r -- '[^,]*$' $settings)
    set -l done (string replace -r -- '[^,]*$' '' $settings)
    set -l values
    switch $item
        case 'mode=*'
            set values firmware upgrade updater
        case 'id=*'
            set values a7 b7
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

complete -c kestrun -f
complete -c kestrun -l sim -d 'Simulated chips (--sim=SETTINGS)'
# The settings, only after "--sim=": a word after "--sim " is the command.
complete -c kestrun -n 'string match -q -- "--sim=*" (commandline -ct)' -l sim -x -a '(__kestrun_sim)'
complete -c kestrun -l lang -x -a 'en zh' -d 'Language of the window'
complete -c kestrun -l trace -r -F -d 'Write every exchange to FILE'
complete -c kestrun -l record -r -F -d 'Write a recording of the chips and exchanges to FILE'
complete -c kestrun -l updater -r -F -d 'Updater image that pretreatment writes'
complete -c kestrun -l job -r -k -a '(__fish_complete_suffix .kjob)' -d 'Run the job FILE'
complete -c kestrun -l records -d 'A row per finished run in a database (--records=DEST)'
complete -c kestrun -l line -d 'The production line: a tile per USB port'
complete -c kestrun -l ports -x -d 'With --line: only these USB ports (P1,P2,...)'
complete -c kestrun -l start -d 'With --line: start the line at once'
complete -c kestrun -l report -r -F -d 'With --line: a JSON line per finished run to FILE'
complete -c kestrun -s h -l help -d 'Show the options'
complete -c kestrun -l version -d 'Show the version'
complete -c kestrun -k -a '(__fish_complete_suffix .bin; __fish_complete_suffix .hex)'
