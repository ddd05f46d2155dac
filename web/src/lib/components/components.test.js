import { describe, it, expect, afterEach, vi } from 'vitest';
import { flushSync } from 'svelte';
import { render, cleanup } from '../testRender.js';
import Toggle from './Toggle.svelte';
import Slider from './Slider.svelte';
import TextField from './TextField.svelte';
import Select from './Select.svelte';
import Segmented from './Segmented.svelte';
import ArcGauge from './ArcGauge.svelte';
import Metrics from './Metrics.svelte';
import { gaugeFraction, gaugeTone, gaugeLabel, valueDash, ARC_LENGTH } from '../arcGauge.js';

afterEach(cleanup);

const fire = (el, type, init = {}) => {
  el.dispatchEvent(new Event(type, { bubbles: true, ...init }));
  flushSync();
};

describe('Toggle', () => {
  it('flips and reports the new value', () => {
    const onchange = vi.fn();
    const el = render(Toggle, { checked: false, label: 'Record', onchange });
    const btn = el.querySelector('button');
    expect(btn.getAttribute('role')).toBe('switch');
    expect(btn.getAttribute('aria-label')).toBe('Record');
    expect(btn.getAttribute('aria-checked')).toBe('false');
    btn.click();
    flushSync();
    expect(onchange).toHaveBeenLastCalledWith(true);
    expect(btn.getAttribute('aria-checked')).toBe('true');
    btn.click();
    flushSync();
    expect(onchange).toHaveBeenLastCalledWith(false);
  });
});

describe('Slider', () => {
  it('reports every movement and resets on double-click', () => {
    const onchange = vi.fn();
    const el = render(Slider, { value: 10, reset: 0, format: (v) => `${v}%`, onchange });
    const input = el.querySelector('input');
    expect(input.title).toBe('Double-click to reset');
    input.value = '20';
    fire(input, 'input');
    input.value = '30';
    fire(input, 'input');
    expect(onchange.mock.calls).toEqual([[20], [30]]);
    expect(el.querySelector('output').textContent).toBe('30%');
    fire(input, 'dblclick');
    expect(onchange).toHaveBeenLastCalledWith(0);
    expect(el.querySelector('output').textContent).toBe('0%');
    // already at the reset value: nothing
    fire(input, 'dblclick');
    expect(onchange).toHaveBeenCalledTimes(3);
  });

  it('is named by its own label when given one', () => {
    const input = render(Slider, { value: 5, label: 'Bitrate' }).querySelector('input');
    expect(input.getAttribute('aria-label')).toBe('Bitrate');
    expect(input.hasAttribute('aria-labelledby')).toBe(false);
  });

  it('has no reset without a reset value', () => {
    const onchange = vi.fn();
    const el = render(Slider, { value: 5, onchange });
    const input = el.querySelector('input');
    expect(input.hasAttribute('title')).toBe(false);
    fire(input, 'dblclick');
    expect(onchange).not.toHaveBeenCalled();
  });
});

describe('TextField', () => {
  it('reports on commit only, once per change', () => {
    const onchange = vi.fn();
    const el = render(TextField, { value: 'old', onchange, mono: true, width: '12ch' });
    const input = el.querySelector('input');
    expect(input.classList.contains('mono')).toBe(true);
    expect(input.style.width).toBe('12ch');
    fire(input, 'focus');
    input.value = 'ne';
    fire(input, 'input');
    input.value = 'new';
    fire(input, 'input');
    expect(onchange).not.toHaveBeenCalled();
    input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    flushSync();
    expect(onchange.mock.calls).toEqual([['new']]);
    fire(input, 'blur'); // nothing new since Enter
    expect(onchange).toHaveBeenCalledTimes(1);
    fire(input, 'focus');
    fire(input, 'blur');
    expect(onchange).toHaveBeenCalledTimes(1);
    fire(input, 'focus');
    input.value = 'newer';
    fire(input, 'input');
    fire(input, 'blur');
    expect(onchange).toHaveBeenLastCalledWith('newer');
  });
});

describe('Select and Segmented', () => {
  it('Select reports a new choice', () => {
    const onchange = vi.fn();
    const el = render(Select, { value: 'b', options: ['a', 'b', 'c'], onchange });
    const select = el.querySelector('select');
    expect([...select.options].map((o) => o.value)).toEqual(['a', 'b', 'c']);
    expect(select.value).toBe('b');
    select.value = 'c';
    fire(select, 'change');
    expect(onchange).toHaveBeenCalledWith('c');
  });

  it('Segmented presses the value, or the first option when unset', () => {
    const onchange = vi.fn();
    const el = render(Segmented, { options: ['fit', 'fill', 'crop'], onchange });
    const pressed = () => [...el.querySelectorAll('button')].map((b) => b.getAttribute('aria-pressed'));
    expect(pressed()).toEqual(['true', 'false', 'false']);
    el.querySelectorAll('button')[2].click();
    flushSync();
    expect(onchange).toHaveBeenCalledWith('crop');
    expect(pressed()).toEqual(['false', 'false', 'true']);
  });
});

describe('ArcGauge', () => {
  it('fraction and tone', () => {
    expect(gaugeFraction(50, 0, 100, true)).toBe(0.5);
    expect(gaugeFraction(150, 0, 100, true)).toBe(1);
    expect(gaugeFraction(-5, 0, 100, true)).toBe(0);
    expect(gaugeFraction(50, 0, 100, false)).toBe(0);
    expect(gaugeFraction(50, 100, 100, true)).toBe(0);
    expect(gaugeTone(0.1, true, 0.3, 0.1)).toBe('danger');
    expect(gaugeTone(0.3, true, 0.3, 0.1)).toBe('warn');
    expect(gaugeTone(0.31, true, 0.3, 0.1)).toBe('ok');
    expect(gaugeTone(0, true, 0, 0)).toBe('ok');
    expect(gaugeTone(0, false, 0.3, 0.1)).toBe('off');
    expect(valueDash(0.5)).toBe(`${ARC_LENGTH / 2} 263.89378290154264`);
    expect(gaugeLabel('Battery', 15.456, 'V', true, 1)).toBe('Battery: 15.5 V');
    expect(gaugeLabel('Battery', 0, 'V', false, 1)).toBe('Battery: no reading — the sensor is not reporting');
  });

  it('draws the track, the value arc and the reading', () => {
    const el = render(ArcGauge, { value: 25, label: 'Link', unit: '%', live: true, warnBelow: 0.3 });
    const fig = el.querySelector('figure');
    const circles = el.querySelectorAll('circle');
    expect(circles[0].getAttribute('stroke-dasharray')).toBe('175.92918860102841 263.89378290154264');
    expect(circles[0].getAttribute('transform')).toBe('rotate(150 50 50)');
    expect(circles[1].getAttribute('stroke-dasharray')).toBe(valueDash(0.25));
    expect(fig.dataset.tone).toBe('warn');
    expect(fig.getAttribute('aria-label')).toBe('Link: 25 %');
    expect(el.querySelector('.mid').textContent).toBe('25%');
  });

  it('shows a dash and no value arc when not live', () => {
    const el = render(ArcGauge, { value: 25, label: 'Link', live: false });
    expect(el.querySelectorAll('circle')).toHaveLength(1);
    expect(el.querySelector('figure').dataset.tone).toBe('off');
    expect(el.querySelector('.mid').textContent.trim()).toBe('—');
  });
});

describe('Metrics', () => {
  it('renders one tile per item', () => {
    const el = render(Metrics, { items: [{ k: 'Bitrate', v: '6 Mb/s' }, { k: 'Path', v: 'dravel', sm: true }] });
    const tiles = el.querySelectorAll('.tile');
    expect(tiles).toHaveLength(2);
    expect(tiles[1].querySelector('.v').classList.contains('sm')).toBe(true);
    expect(tiles[0].textContent).toContain('Bitrate');
  });
});
