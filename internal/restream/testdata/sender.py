#!/usr/bin/python3
"""Stand-in ffmpeg that sends a made-up stream to the address it is given
(its last argument, tcp:// or udp://) and prints progress lines like
ffmpeg's -stats: "time=" is how much of the stream went out.

The address's query shapes the source: rate (bytes of stream a second,
default 200000), pauseAfter and pauseFor (seconds: the source delivers
nothing for pauseFor once pauseAfter has passed), jump=1 (the source's
timestamps run on through the pause, so the position jumps), dropEvery and
dropFor (seconds: the source delivers nothing for the last dropFor of every
dropEvery, what it should have delivered then is lost and its timestamps go
on where they were).

With a tcp:// input (-i), the source is passed through it: every piece of
the stream is sent there and read back before it goes out, so the input
connection receives the source as it delivers, and stays open while the
source is silent.
"""
import socket
import sys
import time
import urllib.parse

url = urllib.parse.urlsplit(sys.argv[-1])
query = dict(urllib.parse.parse_qsl(url.query))
rate = float(query.get("rate", 200000))
pause_after = float(query.get("pauseAfter", 0))
pause_for = float(query.get("pauseFor", 0))
jump = query.get("jump") == "1"
drop_every = float(query.get("dropEvery", 0))
drop_for = float(query.get("dropFor", 0))

if url.scheme == "tcp":
    sock = socket.create_connection((url.hostname, url.port))
    send = sock.sendall
else:
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)

    def send(data):
        try:
            sock.sendto(data, (url.hostname, url.port))
        except OSError:
            pass  # nobody listens: the datagram is lost, as on a network

source = None
if "-i" in sys.argv[:-1]:
    given = urllib.parse.urlsplit(sys.argv[sys.argv.index("-i") + 1])
    if given.scheme == "tcp":
        source = socket.create_connection((given.hostname, given.port))


def take(n):
    """Passes n bytes of the source through the input connection."""
    if source is None:
        return
    source.sendall(bytes(n))
    while n > 0:
        got = source.recv(n)
        if not got:
            sys.exit(0)  # the input ended
        n -= len(got)


start = time.monotonic()


def made(now):
    """Seconds of stream the source has delivered by now."""
    t = now - start
    if pause_for and t >= pause_after:
        t = max(pause_after, t - pause_for)
    if drop_every:
        drops, into = divmod(t, drop_every)
        t = drops * (drop_every - drop_for) + min(into, drop_every - drop_for)
    return t


def position(sent):
    resumed = pause_for and time.monotonic() - start >= pause_after + pause_for
    return sent / rate + (pause_for if jump and resumed else 0)


sent = 0
printed = 0.0
printed_sent = 0
while True:
    due = int(made(time.monotonic()) * rate) - sent
    while due > 0:
        n = min(due, 1316 * 12)
        take(n)
        send(bytes(n))
        sent += n
        due -= n
        now = time.monotonic()
        if now - printed >= 0.5 and sent > printed_sent:
            printed, printed_sent = now, sent
            t = int(position(sent) * 100)
            s = t // 100
            sys.stderr.write("frame=%5d fps= 30 q=-1.0 size=%8dkB time=%02d:%02d:%02d.%02d bitrate=N/A speed=N/A\r"
                             % (t * 30 // 100, sent // 1024, s // 3600, s // 60 % 60, s % 60, t % 100))
            sys.stderr.flush()
    time.sleep(0.02)
