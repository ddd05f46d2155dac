"""WebRTC reading (WHEP) for the stand-in media server.

Each session is a small GStreamer pipeline: the path's H.264 RTP packets,
as the publisher sends them, go into an appsrc, are depayloaded, parsed and
payloaded again with the payload type the browser offered, and leave
through webrtcbin. ICE uses host candidates on 127.0.0.1 only. A session
sends nothing until it is negotiated and its peer connected, and then
starts with the parameter sets and a key frame, so that the first picture
the player gets is one it can decode. A test switch (`media`) keeps every
session answered and connected but silent, as behind a network that drops
WebRTC's packets.

Routes on the WHEP port, as a browser's WHEP player uses them:
  OPTIONS <path>/whep[/<id>]   204 with CORS headers
  POST    <path>/whep          SDP offer in, 201 with the SDP answer and
                               "Location: /<path>/whep/<id>"
  PATCH   <path>/whep/<id>     trickle ICE fragment in, 204
  DELETE  <path>/whep/<id>     ends the session, 200
"""

import asyncio
import json
import re
import threading
import time
import uuid

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstSdp", "1.0")
gi.require_version("GstWebRTC", "1.0")
gi.require_version("Nice", "0.1")
from gi.repository import GLib, Gst, GstSdp, GstWebRTC, Nice  # noqa: E402

# A hang detector: on a busy machine a sound negotiation can take seconds.
ANSWER_TIMEOUT = 60.0
CORS = {
    "Access-Control-Allow-Origin": "*",
    "Access-Control-Allow-Methods": "OPTIONS, GET, POST, PATCH, DELETE",
    "Access-Control-Allow-Headers": "Authorization, Content-Type, If-Match",
    "Access-Control-Expose-Headers": "Link, Location, ETag, Accept-Patch",
}
ROUTE = re.compile(r"^/([^/]+)/whep(?:/([^/]+))?$")


def starts_with_parameter_sets(packet):
    """Whether an H.264 RTP packet starts with a sequence parameter set (alone
    or first in an aggregate): the payloader puts the parameter sets right
    before every key frame."""
    if len(packet) < 13:
        return False
    off = 12 + 4 * (packet[0] & 0x0F)
    if packet[0] & 0x10:  # header extension
        if len(packet) < off + 4:
            return False
        off += 4 + 4 * ((packet[off + 2] << 8) | packet[off + 3])
    if len(packet) <= off:
        return False
    nal = packet[off] & 0x1F
    if nal == 24:  # STAP-A: a 16-bit size, then the first unit
        return len(packet) > off + 3 and packet[off + 3] & 0x1F == 7
    return nal == 7


def pick_payload_type(offer, stream_profile):
    """The H.264 payload type of the offer that suits the stream best, and
    its profile-level-id (empty when the offer gives none)."""
    pts = re.findall(r"a=rtpmap:(\d+) H264/90000", offer, re.IGNORECASE)
    fmtp = dict(re.findall(r"a=fmtp:(\d+) ([^\r\n]*)", offer))

    def profile(pt):
        m = re.search(r"profile-level-id=([0-9a-fA-F]{6})", fmtp.get(pt, ""))
        return m.group(1).lower() if m else ""

    def score(pt):
        s = 0
        if "packetization-mode=1" in fmtp.get(pt, ""):
            s += 4
        if stream_profile and profile(pt)[:2] == stream_profile[:2]:
            s += 2
        if profile(pt).startswith("42e0"):
            s += 1
        return s

    if not pts:
        return None, ""
    best = max(pts, key=score)
    return int(best), profile(best)


class Session:
    def __init__(self, owner, path, track, sprop):
        self.owner = owner
        self.path = path
        self.track = track
        self.id = str(uuid.uuid4())
        self.sprop = sprop
        self.pipeline = None
        self.bus = None
        self.src = None
        self.wb = None
        self.closed = False
        self.started = time.monotonic()
        self.pushed = 0
        # Set in the GLib thread: the local description is in place, the peer
        # is connected (ICE and DTLS), the first key frame went out.
        self.negotiated = False
        self.connected = False
        self.sending = False
        self.held = 0
        self.sent = 0
        self.withheld = 0  # held back by the test switch from a connected peer
        self.muted = False

    def build(self, pt, offer_profile):
        caps = "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=96"
        if self.sprop:
            caps += ',sprop-parameter-sets="%s"' % self.sprop
        desc = (
            "appsrc name=src is-live=true format=time do-timestamp=true max-bytes=8000000 "
            "! rtph264depay ! h264parse config-interval=-1 "
            "! rtph264pay config-interval=-1 aggregate-mode=zero-latency mtu=1200 pt=%d "
            "! capssetter name=fix "
            "! application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=%d "
            "! webrtcbin name=wb bundle-policy=max-bundle latency=0"
        ) % (pt, pt)
        self.pipeline = Gst.parse_launch(desc)
        src = self.pipeline.get_by_name("src")
        src.set_property("caps", Gst.Caps.from_string(caps))
        # webrtcbin answers only when what it sends matches the offer; the
        # browser decodes this stream under the profile it offered.
        fix = "application/x-rtp,packetization-mode=(string)1"
        if offer_profile:
            fix += ",profile-level-id=(string)%s" % offer_profile
        self.pipeline.get_by_name("fix").set_property("caps", Gst.Caps.from_string(fix))
        self.wb = self.pipeline.get_by_name("wb")
        # Keep the wrappers: webrtcbin's ICE object must outlive this call.
        self.ice = self.wb.get_property("ice-agent")
        self.agent = agent = self.ice.get_property("agent")
        loop = Nice.Address.new()
        loop.set_from_string("127.0.0.1")
        agent.add_local_address(loop)
        # Keepalives that expect answers: a player that vanished without
        # DELETE fails ICE and its session ends.
        agent.set_property("keepalive-conncheck", True)
        # The payloader's caps are only known once data flows; tell the
        # transceiver up front what it sends, so the offer can be matched.
        trans = self.wb.emit("get-transceiver", 0)
        trans.set_property("direction", GstWebRTC.WebRTCRTPTransceiverDirection.SENDONLY)
        trans.set_property("codec-preferences", Gst.Caps.from_string(
            "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=%d" % pt))
        self.wb.connect("notify::ice-connection-state", self.on_ice_state)
        # The connection state follows DTLS too: ICE up with DTLS stuck
        # shows here, not in the ICE state.
        self.wb.connect("notify::connection-state", self.on_connection_state)
        # The pipeline runs from the start (webrtcbin answers only once caps
        # reached it), but what it payloads goes to webrtcbin only once the
        # session can deliver it: a key frame sent before the peer is there
        # is lost, and the player would wait for the next one, or for a
        # backlog that webrtcbin held while unnegotiated.
        fix_src = self.pipeline.get_by_name("fix").get_static_pad("src")
        fix_src.add_probe(Gst.PadProbeType.BUFFER | Gst.PadProbeType.BUFFER_LIST, self.on_outgoing)
        # The feed pushes from the other thread as soon as it sees the appsrc.
        # A packet queued ahead of the caps would reach the depayloader
        # without them, and the stream would stop there for good.
        self.src = src

    def on_connection_state(self, wb, _pspec):
        st = wb.get_property("connection-state")
        self.owner.logf("whep: session %s: connection %s", self.id, st.value_nick)
        if st == GstWebRTC.WebRTCPeerConnectionState.CONNECTED:
            self.connected = True

    def on_outgoing(self, _pad, info):
        """Streaming thread: holds back the payloaded packets until the
        session is negotiated and connected, then lets them through from
        the parameter sets of the next key frame on. While the test switch
        holds media back, nothing goes out; afterwards the session starts
        again from a key frame, as a new one would."""
        if not self.owner.media:
            if not self.muted:
                self.muted = True
                self.owner.logf("whep: session %s: media held back by the test switch", self.id)
            self.sending = False
            self.held += 1
            if self.negotiated and self.connected:
                self.withheld += 1
            return Gst.PadProbeReturn.DROP
        self.muted = False
        if self.sending:
            self.sent += 1
            return Gst.PadProbeReturn.OK
        if not (self.negotiated and self.connected):
            self.held += 1
            return Gst.PadProbeReturn.DROP
        if info.type & Gst.PadProbeType.BUFFER_LIST:
            lst = info.get_buffer_list()
            first = lst.get(0) if lst is not None and lst.length() > 0 else None
        else:
            first = info.get_buffer()
        if first is None or not starts_with_parameter_sets(first.extract_dup(0, min(first.get_size(), 64))):
            self.held += 1
            return Gst.PadProbeReturn.DROP
        self.sending = True
        self.sent += 1
        self.owner.logf("whep: session %s: key frame out first (%d packets held back before it)", self.id, self.held)
        return Gst.PadProbeReturn.OK

    def on_ice_state(self, wb, _pspec):
        st = wb.get_property("ice-connection-state")
        self.owner.logf("whep: session %s: ICE %s", self.id, st.value_nick)
        if st in (GstWebRTC.WebRTCICEConnectionState.FAILED, GstWebRTC.WebRTCICEConnectionState.CLOSED):
            self.owner.call_in_loop(self.owner.end_session, self.id)

    def negotiate(self, offer_text, done):
        """Runs in the GLib thread; done(answer_text or None, error) is called once."""
        res, sdp = GstSdp.SDPMessage.new_from_text(offer_text)
        if res != GstSdp.SDPResult.OK:
            done(None, "invalid SDP offer")
            return
        offer = GstWebRTC.WebRTCSessionDescription.new(GstWebRTC.WebRTCSDPType.OFFER, sdp)
        finished = {"done": False}

        def finish(answer, err):
            if not finished["done"]:
                finished["done"] = True
                done(answer, err)

        # A pipeline that stopped on an error answers no offer: say why, now.
        def on_error(_bus, msg):
            err, _debug = msg.parse_error()
            self.owner.logf("whep: session %s: pipeline error: %s", self.id, err.message)
            finish(None, "pipeline error: %s" % err.message)

        self.bus = self.pipeline.get_bus()
        self.bus.add_signal_watch()
        self.bus.connect("message::error", on_error)

        def on_gathering(wb, _pspec):
            if wb.get_property("ice-gathering-state") == GstWebRTC.WebRTCICEGatheringState.COMPLETE:
                desc = wb.get_property("local-description")
                if desc is not None:
                    finish(desc.sdp.as_text(), None)

        def on_answer(promise, _data):
            promise.wait()
            reply = promise.get_reply()
            answer = reply.get_value("answer") if reply is not None else None
            if answer is None:
                finish(None, "could not create an answer")
                return
            self.wb.connect("notify::ice-gathering-state", on_gathering)

            def on_local_set(promise, _data):
                promise.wait()
                self.negotiated = True
                self.owner.logf("whep: session %s: local description set", self.id)

            self.wb.emit("set-local-description", answer, Gst.Promise.new_with_change_func(on_local_set, None))
            on_gathering(self.wb, None)

        def on_remote_set(promise, _data):
            promise.wait()
            self.wb.emit("create-answer", None, Gst.Promise.new_with_change_func(on_answer, None))

        once = {"done": False}
        lock = threading.Lock()

        def negotiate_now():
            with lock:
                if once["done"]:
                    return False
                once["done"] = True
            self.wb.emit("set-remote-description", offer, Gst.Promise.new_with_change_func(on_remote_set, None))
            return False

        # webrtcbin matches the offer against what its sink pad carries, so
        # the answer waits until the first caps arrived there. The probe is in
        # place before anything can flow, so no caps event can slip past it.
        sink = self.wb.get_static_pad("sink_0")
        if sink is None:
            done(None, "no sink pad on webrtcbin")
            return

        def on_event(pad, info):
            if info.get_event().type == Gst.EventType.CAPS:
                GLib.idle_add(negotiate_now)
                return Gst.PadProbeReturn.REMOVE
            return Gst.PadProbeReturn.OK

        sink.add_probe(Gst.PadProbeType.EVENT_DOWNSTREAM, on_event)
        self.pipeline.set_state(Gst.State.PLAYING)
        if sink.get_current_caps() is not None:
            negotiate_now()

    def add_candidates(self, frag):
        mline = 0
        for line in frag.splitlines():
            line = line.strip()
            if line.startswith("m="):
                mline = 0
            if line.startswith("a=candidate:"):
                self.wb.emit("add-ice-candidate", mline, line[2:])

    def push(self, payload):
        if not self.closed and self.src is not None:
            if self.pushed == 0:
                self.owner.logf("whep: session %s: first packet of %s in", self.id, self.path)
            self.pushed += 1
            self.src.emit("push-buffer", Gst.Buffer.new_wrapped(bytes(payload)))

    def close(self):
        if self.closed:
            return
        self.closed = True

        # Queued behind the session's start, so it sees what start built.
        def stop():
            if self.bus is not None:
                self.bus.remove_signal_watch()
            if self.pipeline is not None:
                self.pipeline.set_state(Gst.State.NULL)
            return False

        GLib.idle_add(stop)


class Whep:
    def __init__(self, srv, logf, read_request, write_answer):
        self.srv = srv
        self.logf = logf
        self.read_request = read_request
        self.write_answer = write_answer
        self.sessions = {}   # id -> Session
        # Test switch: off, sessions are answered and connect but carry no
        # media (as behind a network that drops WebRTC's packets).
        self.media = True
        self.port = 0
        self.loop = asyncio.get_running_loop()
        self.glib = GLib.MainLoop()
        self.thread = threading.Thread(target=self.glib.run, name="glib", daemon=True)
        self.thread.start()
        self.server = None

    # hooks used by the stand-in
    def session_ids(self, path):
        return [s.id for s in self.sessions.values() if s.path == path]

    def sessions_state(self):
        return [{"id": s.id, "path": s.path, "connected": s.connected, "sending": s.sending,
                 "sent": s.sent, "held": s.held, "withheld": s.withheld} for s in self.sessions.values()]

    def set_media(self, on):
        if on != self.media:
            self.media = on
            self.logf("whep: media %s", "flows" if on else "held back by the test switch")

    def publisher_left(self, path):
        for s in [s for s in self.sessions.values() if s.path == path]:
            self.end_session(s.id)

    def feed_rtp(self, path, track, payload):
        for s in self.sessions.values():
            if s.path == path and s.track == track:
                s.push(payload)

    def call_in_loop(self, fn, *args):
        self.loop.call_soon_threadsafe(fn, *args)

    def end_session(self, sid):
        s = self.sessions.pop(sid, None)
        if s is not None:
            s.close()
            self.logf("whep: session %s on %s ended", sid, s.path)

    def close(self):
        for sid in list(self.sessions):
            self.end_session(sid)
        if self.server is not None:
            self.server.close()
        GLib.idle_add(lambda: (self.glib.quit(), False)[1])

    # HTTP
    async def serve(self, reader, writer):
        try:
            req = await self.read_request(reader)
            ans = await self.dispatch(req, reader)
            if ans is not None:
                status, headers, body = ans
                await self.write_answer(writer, status, dict(CORS, **headers), body)
        except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ValueError, ConnectionError, OSError):
            pass
        finally:
            try:
                writer.close()
            except Exception:  # noqa: BLE001
                pass

    def text(self, status, msg):
        return status, {"Content-Type": "application/json"}, json.dumps({"error": msg}).encode()

    async def dispatch(self, req, reader):
        api = self.srv.api
        api.note(req)
        m = ROUTE.match(req.path)
        if not m:
            return self.text(404, "not found")
        fault = await api.apply_fault("whep", reader)
        if fault == "closed":
            return None
        if fault is not None:
            status, headers, body = fault
            return status, headers, body
        name, sid = m.group(1), m.group(2)
        path = self.srv.paths.get(name)
        if path is None:
            return self.text(404, "path not found")
        if req.method == "OPTIONS":
            return 204, {}, b""
        if sid is None:
            if req.method != "POST":
                return self.text(405, "method not allowed")
            return await self.post(path, req)
        s = self.sessions.get(sid)
        if s is None or s.path != name:
            return self.text(404, "session not found")
        if req.method == "PATCH":
            if not req.headers.get("content-type", "").startswith("application/trickle-ice-sdpfrag"):
                return self.text(400, "invalid Content-Type")
            frag = req.body.decode("utf-8", "replace")
            GLib.idle_add(lambda: (s.add_candidates(frag), False)[1])
            return 204, {}, b""
        if req.method == "DELETE":
            self.end_session(sid)
            return 200, {}, b""
        return self.text(405, "method not allowed")

    async def post(self, path, req):
        if not req.headers.get("content-type", "").startswith("application/sdp"):
            return self.text(400, "invalid Content-Type")
        if path.publisher is None:
            return self.text(404, "no stream is available on path '%s'" % path.name)
        track = next((i for i, m in enumerate(path.medias) if m[0].startswith("m=video")
                      and any(re.match(r"a=rtpmap:\d+ H264/", l, re.IGNORECASE) for l in m)), None)
        if track is None:
            return self.text(400, "the stream has no H264 track")
        offer = req.body.decode("utf-8", "replace")
        sprop, stream_profile = "", ""
        for line in path.medias[track]:
            mm = re.search(r"sprop-parameter-sets=([^;\s]+)", line)
            if mm:
                sprop = mm.group(1)
            mm = re.search(r"profile-level-id=([0-9a-fA-F]{6})", line)
            if mm:
                stream_profile = mm.group(1).lower()
        pt, offer_profile = pick_payload_type(offer, stream_profile)
        if pt is None:
            return self.text(400, "the offer has no H264 codec")
        s = Session(self, path.name, track, sprop)
        fut = self.loop.create_future()

        def done(answer, err):
            self.loop.call_soon_threadsafe(lambda: fut.done() or fut.set_result((answer, err)))

        def start():
            try:
                s.build(pt, offer_profile)
                s.negotiate(offer, done)
            except Exception as e:  # noqa: BLE001 - reported to the client
                done(None, str(e))
            return False

        self.sessions[s.id] = s
        GLib.idle_add(start)
        try:
            answer, err = await asyncio.wait_for(fut, ANSWER_TIMEOUT)
        except asyncio.TimeoutError:
            answer, err = None, "negotiation timed out"
        if answer is None:
            self.end_session(s.id)
            self.logf("whep: %s: %s", path.name, err)
            return self.text(400, err)
        if path.publisher is None or s.closed:
            self.end_session(s.id)
            return self.text(404, "no stream is available on path '%s'" % path.name)
        self.logf("whep: session %s on %s started (%d candidates in the answer)", s.id, path.name,
                  answer.count("a=candidate:"))
        return 201, {"Content-Type": "application/sdp", "Location": "/%s/whep/%s" % (path.name, s.id),
                     "ETag": '"*"', "Accept-Patch": "application/trickle-ice-sdpfrag"}, answer.encode()


async def start(srv, port, logf, read_request, write_answer):
    Gst.init(None)
    w = Whep(srv, logf, read_request, write_answer)
    w.server = await asyncio.start_server(w.serve, "127.0.0.1", port, limit=64 << 10)
    w.port = w.server.sockets[0].getsockname()[1]
    logf("whep: WebRTC on 127.0.0.1:%d", w.port)
    return w
