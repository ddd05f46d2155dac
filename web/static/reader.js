/*
 * WHEP reader: plays one WebRTC session from a WHEP endpoint.
 *
 *   const reader = new MediaMTXWebRTCReader({ url, onError, onTrack });
 *   ...
 *   reader.close();
 *
 * Signalling: OPTIONS on the endpoint (ICE servers from its Link headers),
 * POST of the offer as application/sdp, PATCH of local ICE candidates to the
 * session address as application/trickle-ice-sdpfrag, DELETE of the session
 * on close. The reader never retries: on any failure it tears the session
 * down and calls onError once with a sentence and, for a refused offer,
 * { status } (its HTTP status); the caller starts a new one.
 */
(function (global) {
  'use strict';

  // "<stun:host:3478>; rel="ice-server"; username="u"; credential="p"; credential-type="password""
  function parseLinkHeader(value) {
    var servers = [];
    if (!value) return servers;
    var parts = value.split(/,(?=\s*<)/);
    for (var i = 0; i < parts.length; i++) {
      var m = /^\s*<([^>]+)>(.*)$/.exec(parts[i]);
      if (!m) continue;
      var params = {};
      var re = /;\s*([A-Za-z-]+)\s*=\s*(?:"([^"]*)"|([^;,\s]*))/g;
      var p;
      while ((p = re.exec(m[2])) !== null) {
        params[p[1].toLowerCase()] = p[2] !== undefined ? p[2] : p[3];
      }
      if (params.rel !== 'ice-server') continue;
      var server = { urls: [m[1]] };
      if (params.username !== undefined) {
        server.username = params.username;
        server.credential = params.credential || '';
        server.credentialType = 'password';
      }
      servers.push(server);
    }
    return servers;
  }

  // ICE user fragment and password of an SDP, for trickle fragments.
  function iceCredentials(sdp) {
    var ufrag = /^a=ice-ufrag:(.*)$/m.exec(sdp || '');
    var pwd = /^a=ice-pwd:(.*)$/m.exec(sdp || '');
    return {
      ufrag: ufrag ? ufrag[1].trim() : '',
      pwd: pwd ? pwd[1].trim() : ''
    };
  }

  // The media lines of an SDP, in order: kind and media identifier.
  function mediaLines(sdp) {
    var lines = [];
    var sections = (sdp || '').split(/\r?\nm=/).slice(1);
    for (var i = 0; i < sections.length; i++) {
      var kind = /^(\S+)/.exec(sections[i]);
      var m = /^a=mid:(.*)$/m.exec(sections[i]);
      lines.push({ kind: kind ? kind[1] : 'video', mid: m ? m[1].trim() : String(i) });
    }
    return lines;
  }

  // An SDP fragment carrying candidates, grouped by media line (RFC 8840).
  function sdpFragment(offerSdp, candidates) {
    var cred = iceCredentials(offerSdp);
    var media = mediaLines(offerSdp);
    var kindOf = {};
    for (var n = 0; n < media.length; n++) kindOf[media[n].mid] = media[n].kind;
    var byMid = {};
    var order = [];
    for (var i = 0; i < candidates.length; i++) {
      var c = candidates[i];
      var line = media[c.sdpMLineIndex || 0];
      var mid = c.sdpMid != null ? String(c.sdpMid) : line ? line.mid : '0';
      if (!byMid[mid]) {
        byMid[mid] = [];
        order.push(mid);
      }
      byMid[mid].push(c.candidate);
    }
    var frag = 'a=ice-ufrag:' + cred.ufrag + '\r\n' + 'a=ice-pwd:' + cred.pwd + '\r\n';
    for (var j = 0; j < order.length; j++) {
      frag += 'm=' + (kindOf[order[j]] || 'video') + ' 9 UDP/TLS/RTP/SAVPF 0\r\n' + 'a=mid:' + order[j] + '\r\n';
      var list = byMid[order[j]];
      for (var k = 0; k < list.length; k++) frag += 'a=' + list[k] + '\r\n';
    }
    return frag;
  }

  function MediaMTXWebRTCReader(conf) {
    if (!(this instanceof MediaMTXWebRTCReader)) {
      throw new TypeError('MediaMTXWebRTCReader must be called with new');
    }
    this.conf = conf || {};
    this.state = 'starting';
    this.pc = null;
    this.sessionUrl = null;
    this.offerSdp = '';
    this.queued = [];
    this.patching = false;
    this.trickle = true;
    this.start();
  }

  MediaMTXWebRTCReader.parseLinkHeader = parseLinkHeader;
  MediaMTXWebRTCReader.sdpFragment = sdpFragment;

  // info: { status } of a refused offer (its HTTP status), else {}.
  MediaMTXWebRTCReader.prototype.fail = function (message, info) {
    if (this.state === 'failed' || this.state === 'closed') return;
    this.state = 'failed';
    this.teardown();
    if (typeof this.conf.onError === 'function') this.conf.onError(message, info || {});
  };

  MediaMTXWebRTCReader.prototype.teardown = function () {
    if (this.pc) {
      var pc = this.pc;
      this.pc = null;
      pc.onicecandidate = null;
      pc.ontrack = null;
      pc.onconnectionstatechange = null;
      try {
        pc.close();
      } catch (e) {
        // already closed
      }
    }
  };

  MediaMTXWebRTCReader.prototype.alive = function () {
    return this.state !== 'failed' && this.state !== 'closed';
  };

  MediaMTXWebRTCReader.prototype.start = function () {
    var self = this;
    var fetchFn = global.fetch;
    if (typeof fetchFn !== 'function' || typeof global.RTCPeerConnection !== 'function') {
      Promise.resolve().then(function () {
        self.fail('this browser cannot play WebRTC');
      });
      return;
    }
    fetchFn(this.conf.url, { method: 'OPTIONS' })
      .then(function (res) {
        if (!self.alive()) return null;
        return self.connect(parseLinkHeader(res.headers.get('Link')));
      })
      .catch(function (err) {
        self.fail(err && err.message ? err.message : String(err), err && err.status ? { status: err.status } : {});
      });
  };

  MediaMTXWebRTCReader.prototype.connect = function (iceServers) {
    var self = this;
    var pc = new global.RTCPeerConnection({ iceServers: iceServers });
    this.pc = pc;
    pc.addTransceiver('video', { direction: 'recvonly' });
    pc.addTransceiver('audio', { direction: 'recvonly' });

    pc.onicecandidate = function (evt) {
      if (!self.alive() || !evt.candidate || !self.trickle) return;
      self.queued.push(evt.candidate);
      self.sendCandidates();
    };
    pc.ontrack = function (evt) {
      if (!self.alive()) return;
      self.state = 'running';
      if (typeof self.conf.onTrack === 'function') self.conf.onTrack(evt);
    };
    pc.onconnectionstatechange = function () {
      if (!self.pc) return;
      var st = self.pc.connectionState;
      if (st === 'failed' || st === 'closed') self.fail('peer connection ' + st);
    };

    return pc
      .createOffer()
      .then(function (offer) {
        if (!self.alive()) return null;
        self.offerSdp = offer.sdp;
        return pc.setLocalDescription(offer).then(function () {
          return self.postOffer(offer.sdp);
        });
      });
  };

  MediaMTXWebRTCReader.prototype.postOffer = function (sdp) {
    var self = this;
    return global
      .fetch(this.conf.url, {
        method: 'POST',
        headers: { 'Content-Type': 'application/sdp' },
        body: sdp
      })
      .then(function (res) {
        if (!self.alive()) {
          // closed while the offer was on its way: end the session it made
          var loc = res.headers.get('Location');
          if (res.status === 201 && loc) self.deleteSession(new URL(loc, self.conf.url).toString());
          return null;
        }
        if (res.status !== 201) {
          var reason = res.status === 404 ? 'stream not found' : 'bad status code ' + res.status;
          return res
            .text()
            .catch(function () {
              return '';
            })
            .then(function (text) {
              var err = new Error(text.trim() || reason);
              err.status = res.status;
              throw err;
            });
        }
        var location = res.headers.get('Location');
        if (location) self.sessionUrl = new URL(location, self.conf.url).toString();
        return res.text().then(function (answer) {
          if (!self.alive() || !self.pc) return null;
          return self.pc.setRemoteDescription({ type: 'answer', sdp: answer }).then(function () {
            self.sendCandidates();
          });
        });
      });
  };

  // Sends the queued candidates in one PATCH, one request at a time.
  MediaMTXWebRTCReader.prototype.sendCandidates = function () {
    var self = this;
    if (!this.alive() || !this.sessionUrl || this.patching || this.queued.length === 0) return;
    var batch = this.queued;
    this.queued = [];
    this.patching = true;
    global
      .fetch(this.sessionUrl, {
        method: 'PATCH',
        headers: { 'Content-Type': 'application/trickle-ice-sdpfrag', 'If-Match': '*' },
        body: sdpFragment(this.offerSdp, batch)
      })
      .then(function (res) {
        self.patching = false;
        if (!self.alive()) return;
        if (res.status === 405 || res.status === 501) {
          // The server takes no trickled candidates; it still learns ours
          // from the connectivity checks.
          self.trickle = false;
          self.queued = [];
          return;
        }
        if (res.status !== 204 && res.status !== 200) throw new Error('bad status code ' + res.status);
        self.sendCandidates();
      })
      .catch(function (err) {
        self.patching = false;
        self.fail(err && err.message ? err.message : String(err));
      });
  };

  MediaMTXWebRTCReader.prototype.deleteSession = function (url) {
    try {
      global.fetch(url, { method: 'DELETE' }).catch(function () {});
    } catch (e) {
      // nothing more to do for a session we leave
    }
  };

  /** Ends the session: closes the peer connection and deletes the session. */
  MediaMTXWebRTCReader.prototype.close = function () {
    if (this.state === 'closed') return;
    this.state = 'closed';
    this.teardown();
    if (this.sessionUrl) {
      var url = this.sessionUrl;
      this.sessionUrl = null;
      this.deleteSession(url);
    }
  };

  global.MediaMTXWebRTCReader = MediaMTXWebRTCReader;
})(typeof window !== 'undefined' ? window : globalThis);
