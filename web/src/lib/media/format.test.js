import { describe, it, expect } from 'vitest';
import { sizeParts, sizeText, bytesText, clipTime } from './format.js';

describe('size rule', () => {
  it.each([
    [0, '0', 'MB'],
    [0.4, '0', 'MB'],
    [12.5, '13', 'MB'],
    [999.4, '999', 'MB'],
    [999.6, '1000', 'MB'],
    [1000, '1.0', 'GB'],
    [1549, '1.5', 'GB'],
    [12345.6, '12.3', 'GB'],
    [NaN, '0', 'MB'],
    [-5, '0', 'MB']
  ])('%s MB shows as %s %s', (mb, num, unit) => {
    expect(sizeParts(mb)).toEqual({ num, unit });
    expect(sizeText(mb)).toBe(`${num} ${unit}`);
  });

  it('bytes go through the same rule', () => {
    expect(bytesText(574425000)).toBe('574 MB');
    expect(bytesText(2.5e9)).toBe('2.5 GB');
  });
});

describe('clip time', () => {
  it.each([
    [0, '00:00.000'],
    [83.9999, '01:24.000'],
    [83.9994, '01:23.999'],
    [5.25, '00:05.250'],
    [3599.9996, '01:00:00.000'],
    [3723.5, '01:02:03.500'],
    [-2, '00:00.000'],
    [null, '—'],
    [undefined, '—'],
    [NaN, '—']
  ])('%s s is %s', (sec, text) => {
    expect(clipTime(sec)).toBe(text);
  });
});
