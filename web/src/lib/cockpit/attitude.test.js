import { describe, it, expect, afterEach } from 'vitest';
import { render as renderComponent, cleanup } from '../testRender.js';
import AttitudeIndicator from './AttitudeIndicator.svelte';

afterEach(cleanup);
const render = (props) => renderComponent(AttitudeIndicator, props);

describe('AttitudeIndicator', () => {
  it('live: moves the world, turns the scale and reads the heading', () => {
    const el = render({ pitchDeg: 10, rollDeg: 30, headingDeg: -90, live: true });
    const root = el.querySelector('[role="img"]');
    expect(root.getAttribute('aria-label')).toBe('Attitude: pitch 10 degrees, roll 30 degrees, heading 270');
    expect(el.querySelector('.world').style.transform).toBe('rotate(-30deg) translate(0px, 26px)');
    expect(el.querySelector('.scale').style.transform).toBe('rotate(-30deg)');
    expect(el.querySelector('.readout').textContent.replace(/\s+/g, ' ').trim()).toBe('270° W');
    expect(root.classList.contains('caged')).toBe(false);
    expect(el.querySelectorAll('.rung')).toHaveLength(2);
  });

  it('not live: caged, level, and says why', () => {
    const el = render({ pitchDeg: 40, rollDeg: 50, headingDeg: 10, live: false });
    const root = el.querySelector('[role="img"]');
    expect(root.classList.contains('caged')).toBe(true);
    expect(root.getAttribute('aria-label')).toBe('Attitude unavailable — the flight controller is not sending it');
    expect(el.querySelector('.world').style.transform).toBe('rotate(0deg) translate(0px, 0px)');
    expect(el.querySelector('.readout').textContent.replace(/\s+/g, ' ').trim()).toBe('— no attitude');
    expect(el.textContent).toContain("Your flight controller isn't sending attitude.");
  });
});
