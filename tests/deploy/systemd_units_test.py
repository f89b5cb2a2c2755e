#!/usr/bin/env python3
"""The systemd units as installed: systemd-analyze verifies them and rates
their sandboxes, and every command line they run passes the binary's --check.

  systemd_units_test.py --build-dir build [--binary build/tolvex]
      installs the build directory into a scratch root (as make install and
      make deb do) and checks the units there;
  systemd_units_test.py --root DIR
      checks an unpacked package (tests/deploy/deb_test.sh).

Exits 77 (skipped) where systemd-analyze is missing.
"""

import argparse
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

UNITS = ["tolvex-relay.service", "tolvex-dispatcher.service", "tolvex-wakeup@.service"]
INSTANCE = "slot-1"  # the template's instance in every check
# The relay and the dispatcher must rate "OK" or better.
MAX_EXPOSURE = 2.0
# What `--check` is given for each credential a unit loads. The relay refuses
# a webhook secret shorter than 16 bytes, so none is short.
CREDENTIAL_VALUES = {
    "service-token": "5f3c8e1a9b7d4c2e6f0a1b3c5d7e9f1a",
    "slot-token": "3b8f0c6d2a9e4f1b7c5d0e8a6f2b4c9d1e7a3f5b0c8d6e2a4f9b1c7d3e5a0f8b",
    "relay-secret": "0d9e8c7b6a5f4e3d2c1b0a9f8e7d6c5b",
    "forgejo-token": "aa11bb22cc33dd44ee55ff6677889900aabbccdd",
    "matrix-bot-token": "syt_bot_0123456789abcdef",
    "matrix-sync-token": "syt_sync_0123456789abcdef",
}

ARGS = None  # parsed command line
ROOT = None  # the installed tree: <root>/usr/bin/tolvex, <root>/etc/default, ...
SCRATCH = None


# ----------------------------------------------------------------------------
# Reading units and environment files the way systemd does, for the subset
# these units use; anything outside that subset fails loudly rather than
# being read differently from systemd.


def parse_unit(path):
    """{section: [(key, value), ...]} in file order, continuation lines joined."""
    sections = {}
    current = None
    pending = ""
    with open(path, encoding="utf-8") as f:
        for raw in f:
            line = raw.rstrip("\n")
            if pending:
                line = pending + line.lstrip()
                pending = ""
            stripped = line.strip()
            if not stripped or stripped[0] in "#;":
                continue
            if stripped.endswith("\\"):
                pending = stripped[:-1] + " "
                continue
            if stripped.startswith("["):
                current = stripped.strip("[]")
                sections.setdefault(current, [])
                continue
            key, sep, value = stripped.partition("=")
            if not sep or current is None:
                raise ValueError(f"{path}: cannot read line {raw!r}")
            sections[current].append((key.strip(), value.strip()))
    return sections


def values(unit, section, key):
    return [v for k, v in unit.get(section, []) if k == key]


def expand_specifiers(text, specifiers):
    def one(m):
        c = m.group(1)
        if c not in specifiers:
            raise ValueError(f"specifier %{c} in {text!r} is not handled by this test")
        return specifiers[c]

    return re.sub(r"%(.)", one, text)


def parse_environment_file(path):
    """KEY=VALUE lines; a value may be in double or single quotes."""
    env = {}
    with open(path, encoding="utf-8") as f:
        for n, raw in enumerate(f, 1):
            line = raw.strip()
            if not line or line[0] in "#;":
                continue
            m = re.fullmatch(r"([A-Za-z_][A-Za-z0-9_]*)=(.*)", line)
            if not m:
                raise ValueError(f"{path}:{n}: not KEY=VALUE: {raw!r}")
            key, value = m.groups()
            if len(value) >= 2 and value[0] == value[-1] and value[0] in "\"'":
                value = value[1:-1]
                if "\\" in value or '"' in value:
                    raise ValueError(f"{path}:{n}: escapes are not handled by this test")
            elif re.search(r"[\s\"'\\]", value):
                raise ValueError(f"{path}:{n}: quote a value with spaces or quotes")
            env[key] = value
    return env


def split_command(line, env):
    """An Exec line as systemd runs it: words split and unquoted, then a word
    that is exactly $VAR replaced by the value's white-space separated words,
    ${VAR} replaced in place, $$ a dollar sign."""
    if line[:1] in "-@+!:":
        raise ValueError(f"Exec prefix in {line!r} is not handled by this test")
    argv = []
    for word in shlex.split(line):
        m = re.fullmatch(r"\$([A-Za-z_][A-Za-z0-9_]*)", word)
        if m:
            argv.extend(env.get(m.group(1), "").split())
            continue
        word = re.sub(r"\$\{([A-Za-z_][A-Za-z0-9_]*)\}", lambda m: env.get(m.group(1), ""), word)
        argv.append(word.replace("$$", "$"))
    return argv


# ----------------------------------------------------------------------------


def unit_path(name):
    return os.path.join(ROOT, "usr/lib/systemd/system", name)


def binary():
    return os.path.join(ROOT, "usr/bin/tolvex")


def instance_name(name):
    return name.replace("@.", f"@{INSTANCE}.")


def tolvex_lines(unit, key):
    return [v for v in values(unit, "Service", key) if v.split()[0] == "/usr/bin/tolvex"]


def runnable_copies():
    """The units with ExecStart naming the installed binary, for systemd-analyze
    (which checks that the binary exists) outside the scratch root."""
    d = os.path.join(SCRATCH, "units")
    if not os.path.isdir(d):
        os.makedirs(d)
        for name in UNITS:
            with open(unit_path(name), encoding="utf-8") as f:
                text = f.read()
            with open(os.path.join(d, name), "w", encoding="utf-8") as f:
                f.write(text.replace("/usr/bin/tolvex", binary()))
    return d


def exposure(unit_file):
    r = subprocess.run(
        ["systemd-analyze", "security", "--offline=yes", "--no-pager", unit_file],
        capture_output=True, text=True)
    m = re.search(r"Overall exposure level for \S+: ([0-9.]+) (\w+)", r.stdout)
    if r.returncode != 0 or not m:
        raise AssertionError(f"systemd-analyze security {unit_file}: {r.returncode}\n"
                             f"{r.stdout}{r.stderr}")
    return float(m.group(1)), m.group(2)


class Units(unittest.TestCase):
    def test_systemd_analyze_verify_is_silent(self):
        # Warnings (an unknown key, a bad value) leave the exit code 0, so any
        # output fails. MANPATH: Documentation= must name installed pages.
        d = runnable_copies()
        env = dict(os.environ, MANPATH=os.path.join(ROOT, "usr/share/man"))
        for name in UNITS:
            with self.subTest(unit=name):
                r = subprocess.run(["systemd-analyze", "verify", os.path.join(d, name)],
                                   capture_output=True, text=True, env=env)
                self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))

    def test_sandbox_exposure(self):
        d = runnable_copies()
        for name in UNITS:
            level, word = exposure(os.path.join(d, instance_name(name)))
            print(f"exposure {instance_name(name)}: {level} {word}", flush=True)
            if "@" not in name:
                with self.subTest(unit=name):
                    self.assertLessEqual(level, MAX_EXPOSURE, word)
        # The listener as an operator runs it: with its User= drop-in.
        dropin = os.path.join(d, instance_name("tolvex-wakeup@.service") + ".d")
        os.makedirs(dropin, exist_ok=True)
        with open(os.path.join(dropin, "user.conf"), "w", encoding="utf-8") as f:
            f.write("[Service]\nUser=slotuser\n")
        level, word = exposure(os.path.join(d, instance_name("tolvex-wakeup@.service")))
        print(f"exposure {instance_name('tolvex-wakeup@.service')} with User=: {level} {word}",
              flush=True)
        shutil.rmtree(dropin)

    def test_check_line_is_the_service_line_with_check(self):
        for name in UNITS:
            with self.subTest(unit=name):
                unit = parse_unit(unit_path(name))
                main = tolvex_lines(unit, "ExecStart")
                pre = tolvex_lines(unit, "ExecStartPre")
                self.assertEqual(len(main), 1, main)
                self.assertEqual(len(pre), 1, pre)
                words = shlex.split(pre[0])
                self.assertIn("--check", words)
                words.remove("--check")
                self.assertEqual(words, shlex.split(main[0]))

    def test_listener_shares_tmp_with_its_session(self):
        # The WAKEUP log and the pending queue live in the host's /tmp.
        unit = parse_unit(unit_path("tolvex-wakeup@.service"))
        for key in ("PrivateTmp", "DynamicUser"):
            for v in values(unit, "Service", key):
                self.assertIn(v, ("no", "false", "0"), f"{key}={v}")
        self.assertNotIn("strict", values(unit, "Service", "ProtectSystem"))

    def test_listener_holds_only_its_slot_token(self):
        # Its agent session may try whatever the listener can: the slot's own
        # token, from a file per slot, and never the service token.
        unit = parse_unit(unit_path("tolvex-wakeup@.service"))
        loaded = [entry.split(":", 1) for entry in values(unit, "Service", "LoadCredential")]
        self.assertEqual(loaded, [["slot-token", "/etc/tolvex/slot-tokens/%i"]])
        given = " ".join(values(unit, "Service", "Environment") +
                         values(unit, "Service", "SetCredential"))
        options = parse_environment_file(os.path.join(ROOT, "etc/default/tolvex-wakeup"))
        given += " " + " ".join(options.values())
        for word in ("TOLVEX_SERVICE_TOKEN", "--service-token", "service-token:"):
            self.assertNotIn(word, given)

    def test_listener_refuses_to_run_as_root(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to run the guard as root and as another user")
        unit = parse_unit(unit_path("tolvex-wakeup@.service"))
        guards = [v for v in values(unit, "Service", "ExecStartPre") if v.startswith("/bin/sh ")]
        self.assertEqual(len(guards), 1, guards)
        argv = split_command(expand_specifiers(guards[0], {"i": INSTANCE, "%": "%"}), {})
        r = subprocess.run(argv, capture_output=True, text=True)
        self.assertEqual(r.returncode, 1)
        self.assertIn(f"systemctl edit tolvex-wakeup@{INSTANCE}", r.stderr)
        r = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] + argv,
                           capture_output=True, text=True)
        self.assertEqual((r.returncode, r.stderr), (0, ""))

    def test_every_command_line_passes_check(self):
        for name in UNITS:
            with self.subTest(unit=name):
                self.check_unit(name)

    def check_unit(self, name):
        unit = parse_unit(unit_path(name))
        words = tolvex_lines(unit, "ExecStart")[0].split()
        family = words[1:3]  # ["relay", "run"]
        help_text = subprocess.run([binary()] + family + ["--help"], capture_output=True,
                                   text=True).stdout
        if "--check" not in help_text:
            self.skipTest(f"`tolvex {' '.join(family)} --help` shows no --check yet")

        work = tempfile.mkdtemp(dir=SCRATCH)
        state = os.path.join(work, "state")
        creds = os.path.join(work, "credentials")
        home = os.path.join(work, "home")
        for d in (state, creds, home):
            os.makedirs(d)
        specifiers = {"i": INSTANCE, "I": INSTANCE, "S": state, "%": "%"}

        # The environment systemd gives the service: Environment=, then the
        # files of EnvironmentFile= (the shipped option files), credentials.
        env = {}
        for assignment in values(unit, "Service", "Environment"):
            for word in shlex.split(expand_specifiers(assignment, specifiers)):
                key, _, value = word.partition("=")
                env[key] = value
        for f in values(unit, "Service", "EnvironmentFile"):
            optional = f.startswith("-")
            path = expand_specifiers(f.lstrip("-"), specifiers)
            local = os.path.join(ROOT, path.lstrip("/"))
            if os.path.exists(local):
                env.update(parse_environment_file(local))
            else:
                self.assertTrue(optional, f"EnvironmentFile={f} is not installed")
        loaded = []
        for entry in values(unit, "Service", "LoadCredential"):
            cred, _, _ = entry.partition(":")
            self.assertIn(cred, CREDENTIAL_VALUES, f"LoadCredential={entry}: not a credential "
                          "the services read")
            with open(os.path.join(creds, cred), "w", encoding="utf-8") as fh:
                fh.write(CREDENTIAL_VALUES[cred] + "\n")
            loaded.append(cred)
        # As systemd lays them out: with DynamicUser= the directory is
        # private/NAME and NAME a symbolic link to it, so the path the unit
        # gives goes through a link.
        dynamic = values(unit, "Service", "DynamicUser")[-1:] == ["yes"]
        for d in values(unit, "Service", "StateDirectory"):
            if dynamic:
                os.makedirs(os.path.join(state, "private", d))
                os.symlink(os.path.join("private", d), os.path.join(state, d))
            else:
                os.makedirs(os.path.join(state, d))
        proc_env = dict(env, PATH="/usr/bin:/bin", HOME=home, LANG="C.UTF-8",
                        CREDENTIALS_DIRECTORY=creds)

        for key in ("ExecStartPre", "ExecStart"):
            line = tolvex_lines(unit, key)[0]
            argv = split_command(expand_specifiers(line, specifiers), env)
            if "--check" not in argv:
                argv.insert(3, "--check")
            argv[0] = binary()
            shown = " ".join(shlex.quote(a) for a in argv[1:])
            print(f"{name} {key}: tolvex {shown}", flush=True)
            r = subprocess.run(argv, capture_output=True, text=True, env=proc_env, timeout=60)
            self.assertEqual(r.returncode, 0, f"tolvex {shown}\n{r.stdout}{r.stderr}")
            # Each credential the unit loads is one the command reads.
            for cred in loaded:
                self.assertIn(f"credential {cred}", r.stdout + r.stderr,
                              f"--check does not report the credential {cred} as read")
            for secret in CREDENTIAL_VALUES.values():
                self.assertNotIn(secret, r.stdout + r.stderr, "--check printed a secret")


def install_build(build_dir, scratch):
    """The build directory installed into a scratch root with prefix /usr, as
    the Debian package lays it out."""
    root = os.path.join(scratch, "root")
    r = subprocess.run(["cmake", "--install", build_dir, "--prefix", "/usr"],
                       capture_output=True, text=True, env=dict(os.environ, DESTDIR=root))
    if r.returncode != 0:
        sys.exit(f"installing {build_dir} failed:\n{r.stdout}{r.stderr}")
    return root


def main():
    global ARGS, ROOT, SCRATCH
    p = argparse.ArgumentParser()
    g = p.add_mutually_exclusive_group(required=True)
    g.add_argument("--build-dir")
    g.add_argument("--root")
    p.add_argument("--binary", help="the build's binary (only checked to exist)")
    ARGS, rest = p.parse_known_args()
    if not shutil.which("systemd-analyze"):
        print("skipped: no systemd-analyze (scripts/install-deps.sh installs systemd)")
        sys.exit(77)
    if ARGS.binary and not os.path.exists(ARGS.binary):
        sys.exit(f"no binary at {ARGS.binary}: build it first")
    SCRATCH = tempfile.mkdtemp(prefix="tolvex-units-")
    try:
        ROOT = os.path.abspath(ARGS.root) if ARGS.root else install_build(ARGS.build_dir, SCRATCH)
        prog = unittest.main(argv=[sys.argv[0], "-v"] + rest, exit=False)
        ok = prog.result.wasSuccessful()
    finally:
        shutil.rmtree(SCRATCH, ignore_errors=True)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
