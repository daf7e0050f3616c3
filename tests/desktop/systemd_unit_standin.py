#!/usr/bin/env python3
"""Starts a system unit's service the way systemd would, where systemd cannot run (a test's throw-away
root): the unit's User= and Group=, Environment=, UMask=, StateDirectory= and RuntimeDirectory= with their
modes, NoNewPrivileges=, an empty CapabilityBoundingSet=, MemoryDenyWriteExecute= (the kernel's own
PR_SET_MDWE), and in a mount namespace of its own ProtectSystem=strict (everything read-only but the state
and runtime folders), ProtectHome= and PrivateTmp=. The service's sd_notify messages are written to
standard output, one per line ("READY=1", "STATUS=..."). SIGTERM and SIGHUP are passed on to the service.
The system-call filter, the address-family and namespace restrictions and the rest of the unit's
sandbox are not applied here; systemd-analyze scores them.

Usage: systemd_unit_standin.py UNIT_FILE
"""
import ctypes
import os
import pwd
import grp
import shlex
import signal
import socket
import subprocess
import sys
import threading

PR_SET_NO_NEW_PRIVS = 38
PR_CAPBSET_DROP = 24
PR_SET_MDWE = 65
PR_MDWE_REFUSE_EXEC_GAIN = 1
NOTIFY_SOCKET = "/run/systemd-standin-notify.socket"


def read_unit(path):
    service = {}
    section = None
    for raw in open(path):
        line = raw.strip()
        if not line or line.startswith("#"):
            continue
        if line.startswith("["):
            section = line.strip("[]")
            continue
        if section == "Service" and "=" in line:
            key, value = line.split("=", 1)
            service.setdefault(key, []).append(value)
    return service


def one(service, key, default=None):
    return service.get(key, [default])[-1]


def yes(service, key):
    return one(service, key, "no") in ("yes", "true", "1", "strict", "full")


def prepare_folders(service, account):
    made = {}
    for key, base in (("StateDirectory", "/var/lib"), ("RuntimeDirectory", "/run")):
        name = one(service, key)
        if not name:
            continue
        path = os.path.join(base, name)
        os.makedirs(path, exist_ok=True)
        os.chown(path, account.pw_uid, account.pw_gid)
        os.chmod(path, int(one(service, key + "Mode", "0755"), 8))
        made[key] = path
    return made


def relay_notifications():
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    if os.path.exists(NOTIFY_SOCKET):
        os.unlink(NOTIFY_SOCKET)
    listener.bind(NOTIFY_SOCKET)
    os.chmod(NOTIFY_SOCKET, 0o666)

    def relay():
        while True:
            message = listener.recv(4096).decode("utf-8", "replace")
            for line in message.split("\n"):
                if line:
                    print(line, flush=True)

    threading.Thread(target=relay, daemon=True).start()


def sandbox_mounts(service, folders):
    def mount(*args):
        subprocess.run(["mount", *args], check=True)

    writable = list(folders.values())
    for path in writable:
        mount("--bind", path, path)
    if one(service, "ProtectSystem") == "strict":
        for path in ("/", "/run"):
            mount("-o", "remount,bind,ro", path)
    if yes(service, "ProtectHome"):
        for path in ("/home", "/root"):
            if os.path.isdir(path):
                mount("-t", "tmpfs", "-o", "ro,mode=000", "tmpfs", path)
    if yes(service, "PrivateTmp"):
        for path in ("/tmp", "/var/tmp"):
            mount("-t", "tmpfs", "-o", "mode=1777", "tmpfs", path)


def become_service(service, account, folders):
    libc = ctypes.CDLL(None, use_errno=True)
    if one(service, "CapabilityBoundingSet", None) == "":
        for capability in range(64):
            libc.prctl(PR_CAPBSET_DROP, capability, 0, 0, 0)
    group = grp.getgrnam(one(service, "Group", account.pw_name))
    os.setgroups([])
    os.setgid(group.gr_gid)
    os.setuid(account.pw_uid)
    if yes(service, "NoNewPrivileges") and libc.prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0:
        sys.exit("NoNewPrivileges failed")
    if yes(service, "MemoryDenyWriteExecute") and libc.prctl(PR_SET_MDWE, PR_MDWE_REFUSE_EXEC_GAIN, 0, 0, 0) != 0:
        sys.exit("MemoryDenyWriteExecute (PR_SET_MDWE) failed: errno %d" % ctypes.get_errno())
    os.umask(int(one(service, "UMask", "0022"), 8))
    environment = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                   "USER": account.pw_name, "LOGNAME": account.pw_name, "HOME": account.pw_dir,
                   "NOTIFY_SOCKET": NOTIFY_SOCKET, "INVOCATION_ID": "0" * 32}
    # A sanitizer build under test keeps its settings (systemd would take them from the unit's drop-ins).
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
        if name in os.environ:
            environment[name] = os.environ[name]
    for assignment in service.get("Environment", []):
        for pair in shlex.split(assignment):
            key, value = pair.split("=", 1)
            environment[key] = value
    if "RuntimeDirectory" in folders:
        environment["RUNTIME_DIRECTORY"] = folders["RuntimeDirectory"]
    if "StateDirectory" in folders:
        environment["STATE_DIRECTORY"] = folders["StateDirectory"]
    command = shlex.split(one(service, "ExecStart"))
    os.execve(command[0], command, environment)


def main():
    unit = sys.argv[-1]
    service = read_unit(unit)
    account = pwd.getpwnam(one(service, "User"))
    if sys.argv[1] == "--inner":
        folders = prepare_folders(service, account)
        sandbox_mounts(service, folders)
        become_service(service, account, folders)
        return
    prepare_folders(service, account)
    relay_notifications()
    child = subprocess.Popen(["unshare", "--mount", "--propagation", "private", sys.executable, __file__, "--inner", unit])
    for number in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(number, lambda received, _frame: child.send_signal(received))
    status = child.wait()
    print("EXITED=%d" % status, flush=True)
    sys.exit(0 if status == 0 else 1)


if __name__ == "__main__":
    main()
