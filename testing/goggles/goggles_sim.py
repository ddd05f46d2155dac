#!/usr/bin/python3
"""Goggles simulator: runs the real dravel-capture against a stand-in
FunctionFS directory and plays the USB host's part.

  ffs/ep0   a pty slave in raw mode; the simulator holds the master, reads the
            descriptor and string blobs and the SETUP data stages, and writes
            12-byte control events
  ffs/ep1   a FIFO: the frames the program sends to the goggles
  ffs/ep2   a FIFO: the liveview the simulator sends
  gadget/UDC a regular file
  out.h264  a FIFO read by the simulator, or a regular file

Usage: goggles_sim.py <dravel-capture> <scenario>
"""

import json
import os
import random
import re
import select
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
import tty

UDC_NAME = "sim-udc.0"

# What the goggles expect on ep0, written out from the descriptor tables.
DESCRIPTORS = bytes.fromhex(
    "03000000" "42000000" "03000000" "03000000" "03000000"
    "0904000002FFFF0001" "07058102400000" "07050202400000"   # full speed
    "0904000002FFFF0001" "07058102000200" "07050202000200"   # high speed
)
STRINGS = (bytes.fromhex("02000000" "2E000000" "01000000" "01000000" "0904")
           + b"Android Accessory Interface\x00")

BIND, UNBIND, ENABLE, DISABLE, SETUP, SUSPEND, RESUME = range(7)


def event(kind, req_type=0, req=0, value=0, index=0, length=0):
    return bytes([req_type, req]) + value.to_bytes(2, "little") + index.to_bytes(2, "little") \
        + length.to_bytes(2, "little") + bytes([kind, 0, 0, 0])


def fail(msg):
    raise AssertionError(msg)


def check(cond, msg):
    if not cond:
        fail(msg)


def poll(what, read, timeout=30.0):
    """Asks read() every 20 ms until it answers something true; returns
    that, or fails naming what it awaited."""
    deadline = time.monotonic() + timeout
    while True:
        v = read()
        if v:
            return v
        if time.monotonic() > deadline:
            fail("awaited %s for %.0f s" % (what, timeout))
        time.sleep(0.02)


class Capture:
    """One run of dravel-capture in a fresh stand-in gadget directory."""

    def __init__(self, binary, *, output="fifo", ident=True, ep2=True, frames=None, env=None):
        self.binary = binary
        self.dir = tempfile.mkdtemp(prefix="goggles-sim-")
        self.ffs = os.path.join(self.dir, "ffs")
        self.gadget = os.path.join(self.dir, "gadget")
        os.mkdir(self.ffs)
        os.mkdir(self.gadget)
        self.udc = os.path.join(self.gadget, "UDC")
        with open(self.udc, "w") as f:
            f.write("stale-binding-from-earlier\n")
        self.duml = os.path.join(self.dir, "duml.bin")
        self.frames = frames if frames is not None else duml_frames()
        with open(self.duml, "wb") as f:
            for fr in self.frames:
                f.write(len(fr).to_bytes(2, "little") + fr)
        self.out = os.path.join(self.dir, "out.h264")
        if output == "fifo":
            os.mkfifo(self.out)
        self.ident = os.path.join(self.dir, "goggles.json") if ident else None

        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        os.symlink(os.ttyname(self.slave), os.path.join(self.ffs, "ep0"))
        os.mkfifo(os.path.join(self.ffs, "ep1"))
        if ep2:
            self.make_ep2()
        # ep1 is read from the start so that nothing the program sends is lost.
        self.ep1 = os.open(os.path.join(self.ffs, "ep1"), os.O_RDONLY | os.O_NONBLOCK)
        self.ep1_chunks = []
        self.lines = []
        self.cond = threading.Condition()
        self.stop = False
        self.env = dict(os.environ)
        self.env.pop("DRAVEL_DUML_DUMP", None)
        self.env.update(env or {})
        self.proc = None

    def make_ep2(self):
        path = os.path.join(self.ffs, "ep2")
        os.mkfifo(path)
        self.ep2 = os.open(path, os.O_RDWR)

    def args(self):
        a = [self.binary, self.ffs, self.gadget, UDC_NAME, self.duml, self.out]
        return a + ([self.ident] if self.ident else [])

    def start(self):
        self.proc = subprocess.Popen(self.args(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, env=self.env)
        threading.Thread(target=self._stderr, daemon=True).start()
        threading.Thread(target=self._ep1, daemon=True).start()

    def _stderr(self):
        for raw in self.proc.stderr:
            line = raw.decode("utf-8", "replace")
            sys.stderr.write("  | " + line)
            with self.cond:
                self.lines.append((time.monotonic(), line))
                self.cond.notify_all()

    def _ep1(self):
        while not self.stop:
            r, _, _ = select.select([self.ep1], [], [], 0.05)
            if not r:
                continue
            try:
                data = os.read(self.ep1, 65536)
            except BlockingIOError:
                continue
            if data:
                with self.cond:
                    self.ep1_chunks.append((time.monotonic(), data))
            else:
                time.sleep(0.005)

    # --- stderr ---------------------------------------------------------
    def wait_line(self, text, timeout=10.0, after=0):
        """Waits for a line containing text; returns its index."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for i in range(after, len(self.lines)):
                    if text in self.lines[i][1]:
                        return i
                left = deadline - time.monotonic()
                if left <= 0:
                    fail("no log line with %r within %.0f s" % (text, timeout))
                self.cond.wait(left)

    def log(self):
        with self.cond:
            return "".join(l for _, l in self.lines)

    def count(self, text):
        return self.log().count(text)

    # --- ep0 -------------------------------------------------------------
    def read_ep0(self, n, timeout=10.0):
        data = b""
        deadline = time.monotonic() + timeout
        while len(data) < n:
            left = deadline - time.monotonic()
            if left <= 0:
                fail("ep0: %d of %d bytes within %.0f s" % (len(data), n, timeout))
            r, _, _ = select.select([self.master], [], [], left)
            if r:
                data += os.read(self.master, n - len(data))
        return data

    def ep0_quiet(self, wait=0.3):
        """True when nothing arrives on ep0 within wait (a hang-up of the
        program's side counts as nothing)."""
        r, _, _ = select.select([self.master], [], [], wait)
        if not r:
            return True
        try:
            return os.read(self.master, 65536) == b""
        except OSError:
            return True

    def send(self, *events):
        os.write(self.master, b"".join(events))

    def bring_up(self):
        """Start-up up to the event loop: blobs, then the binding."""
        self.start()
        self.wait_line("[main] opened %s/ep0 (fd " % self.ffs)
        blobs = self.read_ep0(len(DESCRIPTORS) + len(STRINGS))
        check(blobs[:66] == DESCRIPTORS, "descriptors differ: %s" % blobs[:66].hex())
        check(blobs[66:] == STRINGS, "strings differ: %s" % blobs[66:].hex())
        os.close(self.slave)
        self.slave = None
        i = self.wait_line("[main] descriptors+strings written (66+46 B)")
        j = self.wait_line("[main] bound gadget to UDC %s" % UDC_NAME, after=i)
        self.wait_line("[main] waiting for goggles to enumerate...", after=j)
        check(read(self.udc) == UDC_NAME, "UDC holds %r after the bind" % read(self.udc))

    def exit_status(self, timeout=10.0):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            fail("the program did not exit within %.0f s" % timeout)

    def ep1_bytes(self):
        with self.cond:
            return b"".join(d for _, d in self.ep1_chunks)

    def close(self):
        self.stop = True
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for fd in (self.master, self.slave):
            if fd is not None:
                os.close(fd)
        self.master = self.slave = None
        shutil.rmtree(self.dir, ignore_errors=True)


def read(path, mode="r"):
    with open(path, mode) as f:
        return f.read()


def duml_frames():
    """A, B, A, C, B, A and 94 frames that occur once: keepalive is A then B."""
    a, b, c = b"\x55\x0d\x04A-frame", b"\x55\x0e\x04B-frame!", b"\x55\x0f\x04C-frame!!"
    rest = [b"\x55\x10\x04unique-%03d" % i for i in range(94)]
    return [a, b, a, c, b, a] + rest


# ---------------------------------------------------------------------------
# Synthetic liveview

def make_h264(path):
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi",
                    "-i", "testsrc2=size=640x360:rate=30", "-t", "4", "-c:v", "libx264", "-preset", "ultrafast",
                    "-g", "30", "-bf", "0", "-qp", "8", "-x264-params", "repeat-headers=1", "-f", "h264", path],
                   check=True)
    es = read(path, "rb")
    starts = [m.start() for m in re.finditer(b"\x00\x00\x01", es)]
    slices = [p for p in starts if es[p + 3] & 0x1F == 1]
    sps = [p for p in starts if es[p + 3] & 0x1F == 7]
    check(len(sps) >= 3, "ffmpeg gave too few sequence parameter sets")
    # Start in the middle of the first group of pictures, on a non-IDR slice.
    begin = [p for p in slices if p < sps[1]][5]
    if es[begin - 1] == 0:
        begin -= 1
    stream = es[begin:]
    first_sps = sps[1] - begin
    if stream[first_sps - 1] == 0:
        first_sps -= 1
    return stream, stream[first_sps:]


def version_reply(sub, ident, version, loader, length=48):
    r = bytearray([0xEE] * length)
    r[0] = 0x55
    r[1] = length & 0xFF
    r[2] = 0x04 | ((length >> 8) & 3)
    r[4] = sub
    r[8], r[9], r[10], r[11] = 0x80, 0, 1, 0
    raw = ident.encode()
    r[13:29] = (raw + b"\x00" * 16)[:16]
    r[29:33] = version
    r[33:37] = loader
    return bytes(r)


UNITS = [  # (subdevice, id, version, loader) in the order they are sent
    (0x0A, "GOGGLES V2", b"\x01\x02\x03\x04", b"\x0a\x0b\x0c\x0d"),
    (0x02, 'AIR "O3" UNIT', b"\x00\x10\x20\x30", b"\xff\xee\xdd\xcc"),
    (0x0A, "GOGGLES AGAIN", b"\x09\x09\x09\x09", b"\x09\x09\x09\x09"),  # same unit: ignored
    (0xC1, "REMOTE\\X", b"\x05\x06\x07\x08", b"\x00\x00\x00\x01"),
]


def expected_ident():
    seen, out = set(), []
    for sub, ident, ver, ldr in UNITS:
        if sub in seen:
            continue
        seen.add(sub)
        out.append({"subdevice": sub, "id": ident, "version": ver.hex(), "loader": ldr.hex()})
    return json.dumps({"equipment": out}, separators=(",", ":")) + "\n"


def liveview(stream, rng):
    """Cuts the stream into 'J' frames of random sizes with 'I' frames and
    garbage between them. Returns the bytes and the control payloads."""
    def frame(kind, payload):
        return b"\x55\xcc" + kind + b"W" + len(payload).to_bytes(2, "little") + bytes([rng.randrange(256)] * 2) \
            + payload

    out, ctrl, units, pos, n = [], [], list(UNITS), 0, 0
    while pos < len(stream):
        size = rng.choice([rng.randrange(1, 300), rng.randrange(300, 8000), rng.randrange(8000, 65536)])
        out.append(frame(b"J", stream[pos:pos + size]))
        pos += size
        n += 1
        roll = rng.random()
        if roll < 0.15:
            payload = bytes(rng.randrange(256) for _ in range(rng.randrange(0, 120)))
            if units and n % 3 == 0:
                payload += version_reply(*units.pop(0)) + bytes(rng.randrange(256) for _ in range(5))
            out.append(frame(b"I", payload))
            ctrl.append(payload)
        elif roll < 0.25:
            out.append(bytes(rng.choice([b for b in range(256) if b != 0x55]) for _ in range(rng.randrange(1, 50))))
    check(not units, "stream too short for the version replies")
    return b"".join(out), ctrl


class OutputReader:
    """Reads the output FIFO in the background."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        self.data = bytearray()
        self.stop = False
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stop:
            r, _, _ = select.select([self.fd], [], [], 0.05)
            if not r:
                continue
            try:
                chunk = os.read(self.fd, 1 << 20)
            except BlockingIOError:
                continue
            if not chunk:
                time.sleep(0.01)
                continue
            with self.lock:
                self.data += chunk

    def wait_size(self, n, timeout=60.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                if len(self.data) >= n:
                    return bytes(self.data)
            time.sleep(0.02)
        with self.lock:
            fail("output: %d of %d bytes within %.0f s" % (len(self.data), n, timeout))

    def close(self):
        self.stop = True
        self.thread.join()
        os.close(self.fd)


def write_chunks(fd, data, rng):
    pos = 0
    while pos < len(data):
        n = rng.randrange(1, 100000)
        pos += os.write(fd, data[pos:pos + n])


def check_ffprobe(path, want_frames):
    out = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-show_entries",
                          "stream=codec_name,width,height,nb_read_frames", "-of", "json", path],
                         capture_output=True, text=True, check=True)
    check(out.stderr.strip() == "", "ffprobe complains: %s" % out.stderr)
    s = json.loads(out.stdout)["streams"][0]
    check((s["codec_name"], s["width"], s["height"]) == ("h264", 640, 360), "ffprobe reads %s" % s)
    check(int(s["nb_read_frames"]) == want_frames, "ffprobe counts %s frames, want %d" % (s, want_frames))


# ---------------------------------------------------------------------------
# Scenarios

def scenario_usage(binary):
    for n in (4, 7):
        p = subprocess.run([binary] + ["x%d" % i for i in range(n)], capture_output=True, text=True)
        check(p.returncode == 2, "%d arguments: status %d" % (n, p.returncode))
        check(p.stderr == "usage: %s <ffs_dir> <gadget_dir> <udc> <duml.bin> <out.h264> [ident.json]\n" % binary,
              "usage line: %r" % p.stderr)
        check(not any(os.path.exists("x%d" % i) for i in range(n)), "files created")


def scenario_startup_failures(binary):
    # No ep0: status 1 before anything is bound.
    cap = Capture(binary)
    try:
        os.unlink(os.path.join(cap.ffs, "ep0"))
        cap.start()
        check(cap.exit_status() == 1, "missing ep0: status is not 1")
        cap.wait_line("[main] open %s/ep0: No such file or directory" % cap.ffs)
        check(read(cap.udc) == "stale-binding-from-earlier\n", "UDC touched without ep0")
    finally:
        cap.close()
    # No UDC attribute: status 1 after the blobs.
    cap = Capture(binary)
    try:
        os.unlink(cap.udc)
        cap.start()
        cap.read_ep0(112)
        check(cap.exit_status() == 1, "missing UDC: status is not 1")
        cap.wait_line("[main] open UDC: No such file or directory")
        check(not os.path.exists(cap.udc), "UDC created")
        check(cap.count("DUML frames (2 keepalive)") == 1, "duml.bin not loaded first")
    finally:
        cap.close()


def scenario_bringup(binary):
    """Blobs, bind, SETUP answers, ENABLE retries, bring-up and keepalive
    frames with their timing, and the UNBIND exit."""
    cap = Capture(binary, ep2=False)
    try:
        cap.bring_up()
        cap.wait_line("[ctrl] loaded 100 DUML frames (2 keepalive)")
        # SETUP to the host, longer than the data stage buffer: 4096 zeros.
        cap.send(event(SETUP, 0xC0, 0x51, 0x0102, 0x0304, 8000))
        data = cap.read_ep0(4096)
        check(data == bytes(4096), "SETUP IN data is not 4096 zero bytes")
        check(cap.ep0_quiet(), "more than 4096 bytes answered")
        cap.wait_line("[ep0] SETUP type=0xc0 req=0x51 val=0x0102 idx=0x0304 len=8000")
        # SETUP from the host: its data stage is read after the event.
        cap.send(event(SETUP, 0x40, 0x01, 7, 0, 10))
        i = cap.wait_line("[ep0] SETUP type=0x40 req=0x01 val=0x0007 idx=0x0000 len=10")
        time.sleep(0.1)
        cap.send(b"\xff" * 10)  # would read as bad events if not consumed
        cap.send(event(SUSPEND), event(RESUME), event(77))
        j = cap.wait_line("[ep0] ?", after=i)
        check(cap.log().count("[ep0] ") == 7, "unexpected ep0 lines:\n" + cap.log())
        check(j > i and cap.ep0_quiet(0.1), "unexpected ep0 answer")
        check(cap.ep1_bytes() == b"", "frames sent before ENABLE")

        # ENABLE without ep2: nothing starts; a later ENABLE retries.
        cap.send(event(ENABLE))
        cap.wait_line("[main] open %s/ep2: No such file or directory" % cap.ffs)
        cap.wait_line("[main] endpoint open failed")
        cap.make_ep2()
        out = OutputReader(cap.out)
        cap.send(event(ENABLE))
        cap.wait_line("[read] draining ep2 -> demux -> %s" % cap.out)
        k = cap.wait_line("[ctrl] replaying 100-frame bring-up on ep1")
        cap.send(event(ENABLE))
        m = cap.wait_line("[ctrl] bring-up sent; keepalive loop")
        # Five keepalive rounds after the bring-up frames (about 2.5 s).
        frames = cap.frames
        bringup = b"".join(frames)
        ab = frames[0] + frames[1]
        poll("five keepalive rounds on ep1", lambda: len(cap.ep1_bytes()) >= len(bringup) + 5 * len(ab))
        poll("the third ENABLE line", lambda: cap.count("[ep0] ENABLE") >= 3)
        check(cap.count("[ep0] ENABLE") == 3, "ENABLE lines")
        check(cap.count("[ctrl] replaying") == 1, "a second ENABLE started threads again")
        check(cap.lines[m][0] - cap.lines[k][0] >= 0.3, "100 bring-up frames in less than 4 ms each")

        # ep1: the 100 frames in file order, then rounds of A, B.
        got = cap.ep1_bytes()
        check(got.startswith(bringup), "bring-up frames differ")
        rounds = got[len(bringup):]
        n = len(rounds) // len(ab)
        check(rounds == ab * n + ab[:len(rounds) % len(ab)], "keepalive is not A, B rounds")
        check(n >= 5, "%d keepalive rounds" % n)
        # Round times: the chunk that carried each round's first byte.
        with cap.cond:
            chunks = list(cap.ep1_chunks)
        times, off, want = [], 0, [len(bringup) + r * len(ab) for r in range(n)]
        for t, d in chunks:
            while want and want[0] < off + len(d):
                times.append(t)
                want.pop(0)
            off += len(d)
        gaps = [b - a for a, b in zip(times, times[1:])]
        check(all(0.25 <= g <= 2.0 for g in gaps), "keepalive gaps %s" % gaps)
        check(0.45 <= (times[-1] - times[0]) / len(gaps) <= 1.0, "keepalive period %s" % gaps)

        cap.send(event(UNBIND), event(SETUP, 0xC0, 0, 0, 0, 64))
        check(cap.exit_status() == 0, "UNBIND: status is not 0")
        cap.wait_line("[main] session ended (UNBIND) — exiting for clean restart")
        check(cap.ep0_quiet(0.2), "SETUP after UNBIND answered")
        check(read(cap.udc) == "\n", "UDC not cleared: %r" % read(cap.udc))
        check("[main] exit." not in cap.log(), "session end ran the normal exit path")
        out.close()
    finally:
        cap.close()


def scenario_liveview(binary):
    """The synthetic liveview through a FIFO whose reader comes late: the
    output is byte-exact from the first SPS; identification file and dump."""
    rng = random.Random(4)
    work = tempfile.mkdtemp(prefix="goggles-h264-")
    stream, want = make_h264(os.path.join(work, "src.h264"))
    lv, ctrl = liveview(stream, rng)
    dump = os.path.join(work, "duml.log")
    cap = Capture(binary, env={"DRAVEL_DUML_DUMP": dump})
    try:
        cap.bring_up()
        cap.send(event(ENABLE))
        cap.wait_line("[read] waiting for a reader of %s" % cap.out)
        # The output has no reader yet: ep0 must still be answered.
        cap.send(event(SETUP, 0x80, 0x06, 0x0300, 0, 4))
        check(cap.read_ep0(4, timeout=5) == bytes(4), "SETUP not answered while the output waits")
        threading.Thread(target=write_chunks, args=(cap.ep2, lv, rng), daemon=True).start()
        time.sleep(0.5)
        out = OutputReader(cap.out)
        got = out.wait_size(len(want))
        time.sleep(0.3)
        got = out.wait_size(len(want))
        check(len(got) == len(want), "output has %d bytes, want %d" % (len(got), len(want)))
        check(got == want, "output differs from the stream at its first SPS")
        cap.wait_line("[read] clean H.264 started (first SPS reached)")
        with open(os.path.join(work, "out.h264"), "wb") as f:
            f.write(got)
        es_frames = sum(1 for m in re.finditer(b"\x00\x00\x01", want) if want[m.start() + 3] & 0x1F in (1, 5))
        check_ffprobe(os.path.join(work, "out.h264"), es_frames)

        check(read(cap.ident) == expected_ident(), "identification file: %r" % read(cap.ident))
        check(not os.path.exists(cap.ident + ".tmp"), "temporary identification file left")
        check(cap.count('[ident] subdevice 0x02 reports "AIR "O3" UNIT" ver=00102030 ldr=ffeeddcc') >= 1,
              "ident log line")
        check(cap.count("[ident] subdevice 0x0a reports") == cap.count("[ident] subdevice 0xc1 reports") + 2,
              "the file was not written once per new unit")

        cap.wait_line("[read] DUML control dump ON -> %s" % dump)
        check(stat.S_IMODE(os.stat(dump).st_mode) == 0o600, "dump mode %o" % os.stat(dump).st_mode)
        lines = read(dump).splitlines()
        want_lines = [p for p in ctrl if p]
        check(len(lines) == len(want_lines), "%d dump lines, want %d" % (len(lines), len(want_lines)))
        last = 0.0
        for line, payload in zip(lines, want_lines):
            m = re.fullmatch(r"(\d+\.\d{3}) (\d+) ([0-9a-f]*)", line)
            check(m and int(m[2]) == len(payload) and m[3] == payload.hex(), "dump line %r" % line)
            check(float(m[1]) >= last, "dump times go back")
            last = float(m[1])

        cap.send(event(DISABLE), event(ENABLE))
        check(cap.exit_status() == 0, "DISABLE: status is not 0")
        cap.wait_line("[main] session ended (DISABLE) — exiting for clean restart")
        check(read(cap.udc) == "\n", "UDC not cleared")
        out.close()
    finally:
        cap.close()


def scenario_signals(binary):
    """SIGTERM and SIGINT stop the program within a second, before and after
    ENABLE, with the normal exit path."""
    cases = ((signal.SIGTERM, "enabled"), (signal.SIGINT, "idle"), (signal.SIGTERM, "idle"),
             (signal.SIGTERM, "waiting for the output"))
    for sig, state in cases:
        enable = state == "enabled"
        cap = Capture(binary, output="fifo" if state == "waiting for the output" else "file", ident=False)
        try:
            cap.bring_up()
            if state == "waiting for the output":
                cap.send(event(ENABLE))
                cap.wait_line("[read] waiting for a reader of %s" % cap.out)
                cap.wait_line("[ctrl] bring-up sent; keepalive loop")
            if enable:
                cap.send(event(ENABLE))
                cap.wait_line("[ctrl] bring-up sent; keepalive loop")
                sps = b"\x00\x00\x00\x01\x67\x42\x00\x1e" + b"\x80" * 100
                os.write(cap.ep2, b"\x55\xccJW" + len(sps).to_bytes(2, "little") + b"\0\0" + sps)
                cap.wait_line("[read] clean H.264 started")
                poll("the SPS in the output file", lambda: len(read(cap.out, "rb")) >= len(sps), timeout=10)
                check(read(cap.out, "rb") == sps, "output file content")
            t = time.monotonic()
            cap.proc.send_signal(sig)
            status = cap.exit_status(timeout=5)
            took = time.monotonic() - t
            check(status == 0, "signal %d (%s): status %d" % (sig, state, status))
            check(took < 1.5, "signal %d (%s): took %.2f s" % (sig, state, took))
            cap.wait_line("[main] exit. written %d bytes -> %s" % (108 if enable else 0, cap.out))
            check(read(cap.udc) == "\n", "UDC not cleared")
        finally:
            cap.close()


def scenario_output_closed(binary):
    """The reader of the output goes away: the program exits with status 0."""
    rng = random.Random(9)
    work = tempfile.mkdtemp(prefix="goggles-h264-")
    stream, want = make_h264(os.path.join(work, "src.h264"))
    lv, _ = liveview(stream, rng)
    cap = Capture(binary, ident=False)
    try:
        cap.bring_up()
        out = OutputReader(cap.out)
        cap.send(event(ENABLE))
        writer = threading.Thread(target=write_chunks, args=(cap.ep2, lv[:len(lv) // 3], rng), daemon=True)
        writer.start()
        got = out.wait_size(1)
        out.close()
        check(want.startswith(got[:len(want)]), "output is not the stream from its first SPS")
        threading.Thread(target=write_chunks, args=(cap.ep2, lv[len(lv) // 3:], rng), daemon=True).start()
        check(cap.exit_status(timeout=30) == 0, "output closed: status is not 0")
        cap.wait_line("[sink] output closed (Broken pipe); exiting so systemd republishes")
        check("[main] exit." not in cap.log(), "the normal exit path ran")
    finally:
        cap.close()


def scenario_ep0_gone(binary):
    """A read error on ep0 ends the loop: unbind, exit line, status 0."""
    cap = Capture(binary, output="file")
    try:
        cap.bring_up()
        os.close(cap.master)
        cap.master = None
        check(cap.exit_status() == 0, "ep0 error: status is not 0")
        cap.wait_line("[ep0] read: ")
        cap.wait_line("[main] exit. written 0 bytes -> %s" % cap.out)
        check(read(cap.udc) == "\n", "UDC not cleared")
        check(not os.path.exists(cap.ident), "identification file without a unit")
    finally:
        cap.close()


SCENARIOS = {name[len("scenario_"):]: fn for name, fn in globals().items() if name.startswith("scenario_")}


def main():
    if len(sys.argv) != 3 or sys.argv[2] not in SCENARIOS:
        print("usage: %s <dravel-capture> {%s}" % (sys.argv[0], ",".join(SCENARIOS)), file=sys.stderr)
        return 2
    binary = os.path.abspath(sys.argv[1])
    try:
        SCENARIOS[sys.argv[2]](binary)
    except AssertionError as e:
        print("FAIL %s: %s" % (sys.argv[2], e), file=sys.stderr)
        return 1
    print("ok %s" % sys.argv[2])
    return 0


if __name__ == "__main__":
    sys.exit(main())
