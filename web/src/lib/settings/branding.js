// Overlays & Branding's fixed lists and the broadcast branch's row.

/** The viewer page message's nine places: [value, title]. */
export const POSITIONS = [
  ['top-left', 'Top left'],
  ['top', 'Top'],
  ['top-right', 'Top right'],
  ['left', 'Left'],
  ['center', 'Center'],
  ['right', 'Right'],
  ['bottom-left', 'Bottom left'],
  ['bottom', 'Bottom'],
  ['bottom-right', 'Bottom right']
];

/** The named place; a value outside the list is shown as "Centre". */
export function positionName(value) {
  return POSITIONS.find(([v]) => v === value)?.[1] ?? 'Centre';
}

export const PRESET_MESSAGES = [
  'Waiting for the flight to start…',
  'Swapping batteries — back in a moment',
  'Taking a short break',
  'Getting set up — starting soon',
  'Finished for now — thanks for watching'
];
export const OTHER_MESSAGE = 'Something else…';

/** The logo's corners: [value, title]. */
export const CORNERS = [
  ['tl', 'Top-left'],
  ['tr', 'Top-right'],
  ['bl', 'Bottom-left'],
  ['br', 'Bottom-right']
];

/** The "Broadcast branch" row: badge, sub line and whether the proof shows. */
export function overlayBranch(b, switchedOn) {
  const live = b?.state === 'live';
  if (live) {
    return {
      live,
      badge: ['on', 'Live'],
      sub:
        b?.auto === true
          ? 'Running because a destination is sending the branded version. Your overlays are being burned in — proof below. Switch it on here to keep it running on its own.'
          : 'Running — your overlays are being burned in. Proof below.'
    };
  }
  if (switchedOn === true || b?.enabled === true) {
    return { live, badge: ['warn', 'Starting'], sub: 'Starting — the preview appears here once it is live.' };
  }
  return {
    live,
    badge: ['off', 'Off'],
    sub: 'Off — your settings below are saved, but nothing burns them in until the broadcast branch runs.'
  };
}
