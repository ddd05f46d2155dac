#!/usr/bin/env python3
"""Stand-in for lsblk, mount and umount on a machine without a card reader.

The state lives in the folder named by DRAVEL_CARD_STANDIN:
  lsblk.json        the listing lsblk prints (mount points filled in from the table)
  cards/<name>/     the contents of the card in /dev/<name>
  mounts.json       the mount table: mount point -> {device, target, mode}
  mountinfo         the same table in /proc/self/mountinfo form
  calls             one line per call: the program and its arguments
  drops-writes/<name>  while present, the card keeps none of the writes made
                       through a read-write mount (later mounts serve the old bytes)
  fail-lsblk, fail-mount, fail-umount   while present, that tool fails
A mount makes the mount point a symbolic link to the card folder (or, for a
card that drops writes, to a scratch copy that the unmount throws away); the
unmount puts the empty folder back.
"""
import json
import os
import shutil
import sys

STATE = os.environ.get("DRAVEL_CARD_STANDIN", "")
if not STATE:
    print("card stand-in: DRAVEL_CARD_STANDIN is not set", file=sys.stderr)
    sys.exit(2)


def path(*parts):
    return os.path.join(STATE, *parts)


def load_mounts():
    try:
        with open(path("mounts.json")) as f:
            return json.load(f)
    except FileNotFoundError:
        return {}


def save_mounts(m):
    with open(path("mounts.json.tmp"), "w") as f:
        json.dump(m, f)
    os.replace(path("mounts.json.tmp"), path("mounts.json"))
    lines = []
    for i, (mp, e) in enumerate(sorted(m.items())):
        esc = mp.replace("\\", "\\134").replace(" ", "\\040")
        lines.append(f"{100 + i} 1 8:1 / {esc} {e['mode']},nosuid,nodev,noexec - {e['fstype']} {e['device']} {e['mode']}\n")
    with open(path("mountinfo.tmp"), "w") as f:
        f.writelines(lines)
    os.replace(path("mountinfo.tmp"), path("mountinfo"))


def log_call(argv):
    with open(path("calls"), "a") as f:
        f.write(" ".join([os.path.basename(argv[0])] + argv[1:]) + "\n")


def fail(msg, code=32):
    print(msg, file=sys.stderr)
    sys.exit(code)


def lsblk(args):
    if args != ["-J", "-b", "-o", "NAME,SIZE,RM,TYPE,FSTYPE,LABEL,UUID,MOUNTPOINT"]:
        fail("lsblk: unexpected arguments " + " ".join(args), 1)
    if os.path.exists(path("fail-lsblk")):
        fail("lsblk: failed to access sysfs directory: /sys/dev/block", 1)
    with open(path("lsblk.json")) as f:
        text = f.read()
    try:
        listing = json.loads(text)
    except ValueError:
        sys.stdout.write(text)  # a broken listing is passed on as it is
        return
    mounted = {e["device"]: mp for mp, e in load_mounts().items()}

    def fill(node):
        dev = "/dev/" + node.get("name", "")
        if dev in mounted:
            node["mountpoint"] = mounted[dev]
        for c in node.get("children") or []:
            fill(c)

    for n in listing.get("blockdevices") or []:
        fill(n)
    json.dump(listing, sys.stdout, indent=3)
    sys.stdout.write("\n")


def mount(args):
    if len(args) != 6 or args[0] != "-t" or args[2] != "-o":
        fail("mount: unexpected arguments " + " ".join(args), 1)
    fstype, opts, device, mp = args[1], args[3], args[4], args[5]
    mode = opts.split(",")[0]
    if opts not in ("ro,nosuid,nodev,noexec", "rw,nosuid,nodev,noexec"):
        fail("mount: unexpected options " + opts, 1)
    if os.path.exists(path("fail-mount")):
        fail(f"mount: {mp}: wrong fs type, bad option, bad superblock on {device}, missing codepage or helper program, or other error.")
    name = device[len("/dev/"):] if device.startswith("/dev/") else ""
    card = path("cards", name)
    if not name or not os.path.isdir(card):
        fail(f"mount: {mp}: special device {device} does not exist.")
    mounts = load_mounts()
    if mp in mounts:
        fail(f"mount: {mp}: {device} already mounted on {mp}.")
    if os.path.islink(mp) or not os.path.isdir(mp) or os.listdir(mp):
        fail(f"mount: {mp}: mount point does not exist.")
    target = card
    if mode == "rw" and os.path.exists(path("drops-writes", name)):
        target = path("scratch", name)
        shutil.rmtree(target, ignore_errors=True)
        shutil.copytree(card, target, symlinks=True)
    os.rmdir(mp)
    os.symlink(target, mp)
    mounts[mp] = {"device": device, "target": target, "mode": mode, "fstype": fstype}
    save_mounts(mounts)


def umount(args):
    if len(args) != 1:
        fail("umount: unexpected arguments " + " ".join(args), 1)
    mp = args[0]
    mounts = load_mounts()
    if mp not in mounts:
        fail(f"umount: {mp}: not mounted.")
    if os.path.exists(path("fail-umount")):
        fail(f"umount: {mp}: target is busy.")
    e = mounts.pop(mp)
    os.unlink(mp)
    os.mkdir(mp, 0o700)
    if e["target"].startswith(path("scratch") + os.sep):
        shutil.rmtree(e["target"], ignore_errors=True)
    save_mounts(mounts)


def main():
    prog = os.path.basename(sys.argv[0])
    log_call(sys.argv)
    {"lsblk": lsblk, "mount": mount, "umount": umount}[prog](sys.argv[1:])


if __name__ == "__main__":
    main()
