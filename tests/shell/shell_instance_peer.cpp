// A second copy of the program for the single-instance tests:
//     shell_instance_peer <private folder> [arguments...]
// Exit code 0 when it handed over (or the hand-over ended), 3 when it became the first copy,
// 4 when it found a first copy it could not reach, 5 when the facility failed.

#include <cstdio>
#include <string>
#include <vector>

#include "shell/single_instance.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    zv::shell::Handover handover;
    handover.cwd = zv::shell::current_dir_text();
    handover.args.assign(argv, argv + argc);
    auto start = zv::shell::SingleInstance::start(argv[1], handover, {});
    if (!start) return 5;
    switch (start->role) {
        case zv::shell::SingleInstance::Role::HandedOver:
            return 0;
        case zv::shell::SingleInstance::Role::First:
            return 3;
        case zv::shell::SingleInstance::Role::Alone:
            return 4;
    }
    return 5;
}
