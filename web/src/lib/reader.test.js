// The WHEP reader served as "/reader.js", run against a stand-in fetch and
// peer connection.
import { describe, it, expect, vi } from 'vitest';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';

const source = readFileSync(path.resolve(__dirname, '../../static/reader.js'), 'utf8');

const OFFER = [
  'v=0',
  'o=- 1 2 IN IP4 127.0.0.1',
  's=-',
  't=0 0',
  'a=group:BUNDLE 0 1',
  'm=video 9 UDP/TLS/RTP/SAVPF 96',
  'a=ice-ufrag:uf1',
  'a=ice-pwd:pw1',
  'a=mid:0',
  'a=recvonly',
  'm=audio 9 UDP/TLS/RTP/SAVPF 111',
  'a=ice-ufrag:uf1',
  'a=ice-pwd:pw1',
  'a=mid:1',
  'a=recvonly',
  ''
].join('\r\n');

const ANSWER = 'v=0\r\no=- 9 9 IN IP4 127.0.0.1\r\ns=-\r\n';
const URL_ = 'http://vev.local/webrtc/dravel/whep';
const SESSION = 'http://vev.local/webrtc/dravel/whep/5e55-10n';

function response(status, body = '', headers = {}) {
  const lower = Object.fromEntries(Object.entries(headers).map(([k, v]) => [k.toLowerCase(), v]));
  return {
    status,
    ok: status >= 200 && status < 300,
    headers: { get: (n) => lower[n.toLowerCase()] ?? null },
    text: async () => body
  };
}

function world(answers = {}) {
  const calls = [];
  const pcs = [];
  const fetch = vi.fn(async (url, init = {}) => {
    const method = init.method ?? 'GET';
    calls.push({ url: String(url), method, headers: init.headers ?? {}, body: init.body });
    const a = answers[method];
    if (typeof a === 'function') return a();
    if (a) return a;
    switch (method) {
      case 'OPTIONS':
        return response(204, '', {
          Link: '<stun:stun.example:3478>; rel="ice-server", <turn:t.example:3478?transport=udp>; rel="ice-server"; username="u"; credential="p:w"; credential-type="password"'
        });
      case 'POST':
        return response(201, ANSWER, { Location: '/webrtc/dravel/whep/5e55-10n' });
      default:
        return response(method === 'DELETE' ? 200 : 204);
    }
  });
  class FakePC {
    constructor(conf) {
      this.conf = conf;
      this.transceivers = [];
      this.closed = false;
      this.connectionState = 'new';
      pcs.push(this);
    }
    addTransceiver(kind, init) {
      this.transceivers.push([kind, init.direction]);
    }
    async createOffer() {
      return { type: 'offer', sdp: OFFER };
    }
    async setLocalDescription(d) {
      this.local = d;
    }
    async setRemoteDescription(d) {
      this.remote = d;
    }
    close() {
      this.closed = true;
    }
    candidate(c, mid = '0', index = 0) {
      this.onicecandidate?.({ candidate: { candidate: c, sdpMid: mid, sdpMLineIndex: index } });
    }
    setState(st) {
      this.connectionState = st;
      this.onconnectionstatechange?.();
    }
  }
  const ctx = { fetch, RTCPeerConnection: FakePC, URL, console };
  vm.runInNewContext(source, ctx);
  const onError = vi.fn();
  const onTrack = vi.fn();
  const open = () => new ctx.MediaMTXWebRTCReader({ url: URL_, onError, onTrack });
  return { ctx, calls, pcs, open, onError, onTrack, methods: () => calls.map((c) => c.method) };
}

const settle = async () => {
  for (let i = 0; i < 20; i++) await new Promise((r) => setTimeout(r, 0));
};

describe('WHEP reader', () => {
  it('signals OPTIONS, POST, PATCH and DELETE', async () => {
    const w = world();
    const reader = w.open();
    await settle();
    expect(w.methods()).toEqual(['OPTIONS', 'POST']);
    expect(w.calls[0].url).toBe(URL_);
    const post = w.calls[1];
    expect(post.url).toBe(URL_);
    expect(post.headers['Content-Type']).toBe('application/sdp');
    expect(post.body).toBe(OFFER);

    const pc = w.pcs[0];
    expect(JSON.parse(JSON.stringify(pc.conf.iceServers))).toEqual([
      { urls: ['stun:stun.example:3478'] },
      { urls: ['turn:t.example:3478?transport=udp'], username: 'u', credential: 'p:w', credentialType: 'password' }
    ]);
    expect(pc.transceivers).toEqual([
      ['video', 'recvonly'],
      ['audio', 'recvonly']
    ]);
    expect(pc.remote).toEqual({ type: 'answer', sdp: ANSWER });

    pc.candidate('candidate:1 1 udp 2122260223 192.168.1.5 50000 typ host');
    await settle();
    const patch = w.calls[2];
    expect(patch.method).toBe('PATCH');
    expect(patch.url).toBe(SESSION);
    expect(patch.headers['Content-Type']).toBe('application/trickle-ice-sdpfrag');
    expect(patch.body).toBe(
      'a=ice-ufrag:uf1\r\na=ice-pwd:pw1\r\nm=video 9 UDP/TLS/RTP/SAVPF 0\r\na=mid:0\r\n' +
        'a=candidate:1 1 udp 2122260223 192.168.1.5 50000 typ host\r\n'
    );

    const evt = { streams: [{ id: 'ms' }] };
    pc.ontrack(evt);
    expect(w.onTrack).toHaveBeenCalledWith(evt);

    reader.close();
    reader.close();
    await settle();
    expect(pc.closed).toBe(true);
    expect(w.methods()).toEqual(['OPTIONS', 'POST', 'PATCH', 'DELETE']);
    expect(w.calls[3].url).toBe(SESSION);
    expect(w.onError).not.toHaveBeenCalled();
  });

  it('queues candidates found before the answer and sends them together', async () => {
    let answerPost;
    const w = world({ POST: () => new Promise((r) => (answerPost = r)) });
    w.open();
    await settle();
    const pc = w.pcs[0];
    pc.candidate('candidate:1 1 udp 1 10.1.1.1 1 typ host', '0', 0);
    pc.candidate('candidate:2 1 udp 1 10.1.1.1 2 typ host', '1', 1);
    await settle();
    expect(w.methods()).toEqual(['OPTIONS', 'POST']);
    answerPost(response(201, ANSWER, { Location: 'whep/5e55-10n' }));
    await settle();
    expect(w.methods()).toEqual(['OPTIONS', 'POST', 'PATCH']);
    // a relative session address is resolved against the endpoint
    expect(w.calls[2].url).toBe('http://vev.local/webrtc/dravel/whep/5e55-10n');
    expect(w.calls[2].body).toContain('m=video 9 UDP/TLS/RTP/SAVPF 0\r\na=mid:0\r\na=candidate:1 ');
    expect(w.calls[2].body).toContain('m=audio 9 UDP/TLS/RTP/SAVPF 0\r\na=mid:1\r\na=candidate:2 ');
  });

  it.each([
    ['a refused offer', { POST: response(404, '') }, 'stream not found', { status: 404 }],
    ['a refusal with a text', { POST: response(502, 'live preview is temporarily unavailable\n') }, 'live preview is temporarily unavailable', { status: 502 }],
    ['a busy refusal', { POST: response(503, 'Too many people.\n') }, 'Too many people.', { status: 503 }],
    ['an unreachable server', { OPTIONS: () => Promise.reject(new TypeError('Failed to fetch')) }, 'Failed to fetch', {}]
  ])('%s fails once without retrying', async (_, answers, message, info) => {
    const w = world(answers);
    const reader = w.open();
    await settle();
    expect(w.onError).toHaveBeenCalledTimes(1);
    expect(w.onError).toHaveBeenCalledWith(message, info);
    const count = w.calls.length;
    await settle();
    expect(w.calls.length).toBe(count);
    if (w.pcs[0]) expect(w.pcs[0].closed).toBe(true);
    reader.close();
    await settle();
    expect(w.methods()).not.toContain('DELETE');
  });

  it('a failed connection reports once; close still ends the session', async () => {
    const w = world();
    const reader = w.open();
    await settle();
    const pc = w.pcs[0];
    pc.setState('failed');
    pc.setState('failed');
    expect(w.onError).toHaveBeenCalledTimes(1);
    expect(pc.closed).toBe(true);
    pc.ontrack?.({ streams: [] });
    expect(w.onTrack).not.toHaveBeenCalled();
    reader.close();
    await settle();
    expect(w.methods()).toEqual(['OPTIONS', 'POST', 'DELETE']);
  });

  it('stops trickling when the server takes no candidates', async () => {
    const w = world({ PATCH: response(405) });
    w.open();
    await settle();
    w.pcs[0].candidate('candidate:1 1 udp 1 10.1.1.1 1 typ host');
    await settle();
    w.pcs[0].candidate('candidate:2 1 udp 1 10.1.1.1 2 typ host');
    await settle();
    expect(w.methods()).toEqual(['OPTIONS', 'POST', 'PATCH']);
    expect(w.onError).not.toHaveBeenCalled();
  });

  it('a session made after close is deleted', async () => {
    let answerPost;
    const w = world({ POST: () => new Promise((r) => (answerPost = r)) });
    const reader = w.open();
    await settle();
    reader.close();
    answerPost(response(201, ANSWER, { Location: '/webrtc/dravel/whep/late' }));
    await settle();
    expect(w.methods()).toEqual(['OPTIONS', 'POST', 'DELETE']);
    expect(w.calls[2].url).toBe('http://vev.local/webrtc/dravel/whep/late');
    expect(w.onError).not.toHaveBeenCalled();
  });
});
