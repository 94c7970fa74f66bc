#!/usr/bin/env python3
"""Every command and option that `talven-l COMMAND --help` prints must be
offered by the bash completion script and described in the manual page, and
neither may offer one the program does not have. Prints one line per
difference, naming the option, the command and the file, and exits 1 when
there is one."""

import argparse
import os
import re
import subprocess
import sys

OPTION = re.compile(r"^\s+(?:-\w,)?(--[a-z0-9][a-z0-9-]*)")


def help_text(program, *args):
    proc = subprocess.run([program, *args, "--help"], capture_output=True, text=True,
                          timeout=120, stdin=subprocess.DEVNULL)
    if proc.returncode != 0:
        sys.exit(f"'{program} {' '.join(args)} --help' exited with {proc.returncode}: "
                 f"{proc.stderr.strip()}")
    return proc.stdout


def commands_of(text):
    """The subcommands listed under 'Subcommands:' in a --help text."""
    commands, inside = [], False
    for line in text.splitlines():
        if line.startswith("Subcommands:"):
            inside = True
        elif inside and line.strip():
            commands.append(line.split()[0])
        elif inside and commands and not line.strip():
            break
    return commands


def options_of(text):
    """The long options in the 'Options:' part of a --help text."""
    options, inside = [], False
    for line in text.splitlines():
        if line.startswith("Options:"):
            inside = True
            continue
        if inside and line and not line.startswith(" "):
            break
        match = OPTION.match(line) if inside else None
        if match:
            options.append(match.group(1))
    return options


def completion(script, words):
    """What the completion function offers for the command line words, the
    last one being the word under the cursor."""
    quoted = " ".join("'" + w.replace("'", "'\\''") + "'" for w in words)
    code = (f"source '{script}'\n"
            f"COMP_WORDS=({quoted}); COMP_CWORD={len(words) - 1}\n"
            "_talven_l\n"
            "printf '%s\\n' \"${COMPREPLY[@]}\"\n")
    proc = subprocess.run(["bash", "--norc", "--noprofile", "-c", code], capture_output=True,
                          text=True, timeout=60)
    if proc.returncode != 0:
        sys.exit(f"the completion script {script} failed in bash: {proc.stderr.strip()}")
    return set(proc.stdout.split())


def manpage_sections(path):
    """{section heading: (the options of its .TP entries)} of a roff page,
    for the .SS subsections and the .SH OPTIONS section."""
    sections, heading, after_tp = {}, None, False
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith(".SS ") or line.startswith(".SH "):
                heading = line[4:].strip().strip('"')
                sections.setdefault(heading, [])
                after_tp = False
                continue
            if line.startswith(".TP"):
                after_tp = True
                continue
            if after_tp and heading is not None:
                text = line.replace("\\-", "-")
                sections[heading].extend(re.findall(r"--[a-z0-9][a-z0-9-]*", text))
            after_tp = False
    return sections


def check_manpage(path, program_name, commands, problems):
    sections = manpage_sections(path)
    covered = {}
    for heading, options in sections.items():
        for word in re.split(r"[,\s|]+", heading):
            if word in commands:
                covered[word] = (heading, options)
    for command, options in commands.items():
        if command not in covered:
            problems.append(f"command '{program_name} {command}' has no subsection (.SS) in the "
                            f"manual page {path}")
            continue
        heading, listed = covered[command]
        for option in options:
            if option != "--help" and option not in listed:
                problems.append(f"option {option} of '{program_name} {command}' is missing from "
                                f"the manual page {path} (subsection '{heading}')")
        for option in sorted(set(listed) - set(options)):
            problems.append(f"option {option} in the manual page {path} (subsection "
                            f"'{heading}') is not an option of '{program_name} {command}'")


def check_completion(script, program_name, top_options, commands, problems):
    offered = completion(script, [program_name, ""])
    for word in list(commands) + top_options:
        if word not in offered:
            problems.append(f"'{word}' of '{program_name}' is missing from the completion "
                            f"script {script} (not offered after '{program_name} ')")
    for word in sorted(offered - set(commands) - set(top_options)):
        problems.append(f"the completion script {script} offers '{word}' after "
                        f"'{program_name} ', which '{program_name} --help' does not list")
    for command, options in commands.items():
        offered = completion(script, [program_name, command, "--"])
        for option in options:
            if option not in offered:
                problems.append(f"option {option} of '{program_name} {command}' is missing from "
                                f"the completion script {script}")
        for option in sorted(offered - set(options)):
            problems.append(f"the completion script {script} offers {option} for "
                            f"'{program_name} {command}', which its --help does not list")


def check_program(program, name, completion_script, manpage, problems):
    top = help_text(program)
    commands = {c: options_of(help_text(program, c)) for c in commands_of(top)}
    if not commands:
        sys.exit(f"'{program} --help' lists no subcommand")
    top_options = [o for o in options_of(top)]
    check_completion(completion_script, name, top_options, commands, problems)
    check_manpage(manpage, name, commands, problems)
    listed = manpage_sections(manpage).get("OPTIONS", [])
    for option in top_options:
        if option not in listed:
            problems.append(f"option {option} of '{name}' is missing from the OPTIONS section "
                            f"of the manual page {manpage}")
    return commands


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--talven-l", required=True)
    parser.add_argument("--completion", required=True)
    parser.add_argument("--manpage", required=True)
    parser.add_argument("--mpi")
    parser.add_argument("--mpi-manpage")
    args = parser.parse_args()

    problems = []
    commands = check_program(args.talven_l, "talven-l", args.completion, args.manpage, problems)
    checked = sum(len(o) for o in commands.values())
    if args.mpi:
        mpi = check_program(args.mpi, "talven-l-mpi", args.completion, args.mpi_manpage,
                            problems)
        checked += sum(len(o) for o in mpi.values())
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} difference(s) between the programs' --help and their "
              "completion script or manual pages")
        return 1
    print(f"every command and its {checked} options are in the completion script and the "
          "manual pages")
    return 0


if __name__ == "__main__":
    sys.exit(main())
